#include "net/http/curl_multi_shared.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/timers_impl.h"
#include "net/http/curl_easy.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kshttp {

namespace {

std::atomic<std::size_t> g_LiveInstances{0};

const void* MultiLogId(const void* handle) { return handle; }

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

boost::asio::ip::address ToAsio(const LocalAddress& address) {
  if (address.isV6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.bytes.data(), 16);
    return boost::asio::ip::address_v6(bytes, address.scopeId);
  }
  boost::asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), address.bytes.data(), 4);
  return boost::asio::ip::address_v4(bytes);
}

}  // namespace

struct CurlMultiShared::SocketEntry {
  // Tells this socket's waits from those of an earlier socket that had the
  // same descriptor number and whose aborted completion is still queued.
  std::uint64_t generation = 0;
  std::unique_ptr<ksasyncwrapper::ITcpSocket> socket;
  int pollAction = CURL_POLL_REMOVE;
  bool closeRequested = false;
  bool readWaitArmed = false;
  bool writeWaitArmed = false;
  bool inSocketAction = false;
};

// The static functions handed to libcurl; their user pointer is the object.
struct CurlMultiShared::Callbacks {
  static int Timer(CURLM*, long timeoutMs, void* user) {
    auto* raw = static_cast<CurlMultiShared*>(user);
    std::shared_ptr<CurlMultiShared> self = raw->m_Self.lock();
    if (!self) {
      return 0;
    }
    self->SetDeadline(timeoutMs);
    return 0;
  }

  static int Socket(CURL*, curl_socket_t socket, int what, void* user, void* socketPointer) {
    auto* raw = static_cast<CurlMultiShared*>(user);
    std::shared_ptr<CurlMultiShared> self = raw->m_Self.lock();
    if (!self) {
      return 0;
    }
    auto* entry = static_cast<SocketEntry*>(socketPointer);
    if (entry == nullptr) {
      const auto found = self->m_Sockets.find(socket);
      if (found == self->m_Sockets.end()) {
        kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::CurlSocketCallback: unknown socket",
                       MultiLogId(self->m_Multi));
        return 0;
      }
      entry = found->second.get();
      const CURLMcode code = curl_multi_assign(self->m_Multi, socket, entry);
      if (code != CURLM_OK) {
        kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::CurlSocketCallback() : curl_multi_assign failed: %2%",
                       MultiLogId(self->m_Multi), curl_multi_strerror(code));
        return 0;
      }
    }
    entry->pollAction = what;
    if (!entry->inSocketAction) {
      self->UpdateSocketNotifiers(socket, *entry);
    }
    return 0;
  }

  static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    // The destination decides the family of the socket: an IPv6 peer needs
    // an IPv6 socket, whatever local binding is configured.
    bool isV6 = false;
    if (address != nullptr && address->family == AF_INET6 &&
        address->addrlen >= static_cast<unsigned int>(sizeof(sockaddr_in6))) {
      isV6 = true;
    } else if (address == nullptr || address->family != AF_INET ||
               address->addrlen < static_cast<unsigned int>(sizeof(sockaddr_in))) {
      isV6 = false;
    }
    auto* raw = static_cast<CurlMultiShared*>(user);
    std::shared_ptr<CurlMultiShared> self = raw->m_Self.lock();
    if (!self) {
      return CURL_SOCKET_BAD;
    }
    if (address == nullptr || address->socktype != SOCK_STREAM) {
      kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::CurlOpenSocketCallback(): unsupported socket type %2%",
                     MultiLogId(self->m_Multi), address == nullptr ? -1 : address->socktype);
      return CURL_SOCKET_BAD;
    }
    if (address->protocol != 0 && address->protocol != IPPROTO_TCP) {
      kslogging::Log(kslogging::Error,
                     L"CurlMultiShared[%1%]::CurlOpenSocketCallback(): unsupported socket protocol %2%",
                     MultiLogId(self->m_Multi), address->protocol);
      return CURL_SOCKET_BAD;
    }
    auto entry = std::make_unique<SocketEntry>();
    entry->generation = ++self->m_SocketGeneration;
    entry->socket = std::make_unique<ksasyncwrapper::TcpSocket>(self->m_Strand->GetIOService());

    const LocalAddress& local = isV6 ? self->m_LocalAddressV6 : self->m_LocalAddressV4;
    const bool bind = local.isV6 == isV6 && !local.IsUnspecified();
    const wchar_t* label = bind ? (isV6 ? L"IPv6" : L"IPv4") : L"empty address";
    boost::system::error_code error;
    auto& socket = entry->socket->GetSocket();
    socket.open(isV6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), error);
    if (!error && bind) {
      socket.bind(ksasyncwrapper::TcpEndpoint(ToAsio(local), 0), error);
    }
    if (error) {
      kslogging::Log(kslogging::Error,
                     L"CurlMultiShared[%1%]::CurlOpenSocketCallback(): opening/binding socket (%2%) failed: %3%",
                     MultiLogId(self->m_Multi), label, error.value());
      const boost::system::error_code closeError = entry->socket->Close();
      if (closeError) {
        kslogging::Log(kslogging::Warning,
                       L"CurlMultiShared[%1%]::CurlOpenSocketCallback(): closing socket (%2%) failed: %3%",
                       MultiLogId(self->m_Multi), label, closeError.value());
      }
      return CURL_SOCKET_BAD;
    }
    const int native = entry->socket->NativeHandle();
    if (native == -1) {
      return CURL_SOCKET_BAD;
    }
    if (self->m_Sockets.count(native) != 0) {
      kslogging::Log(kslogging::Error,
                     L"CurlMultiShared[%1%]::CurlOpenSocketCallback(): new native handle already/still exists in map",
                     MultiLogId(self->m_Multi));
      return CURL_SOCKET_BAD;
    }
    self->m_Sockets.emplace(native, std::move(entry));
    return native;
  }

  static int CloseSocket(void* user, curl_socket_t socket) {
    auto* raw = static_cast<CurlMultiShared*>(user);
    std::shared_ptr<CurlMultiShared> self = raw->m_Self.lock();
    if (!self) {
      return 1;
    }
    const auto found = self->m_Sockets.find(socket);
    if (found == self->m_Sockets.end() || found->second->closeRequested) {
      kslogging::Log(kslogging::Error,
                     L"CurlMultiShared[%1%]::CurlOpensocketCallback(): socket %2% doesn't exists / was already "
                     L"closed in curl CloseSocket callback",
                     MultiLogId(self->m_Multi), socket);
      return 1;
    }
    SocketEntry& entry = *found->second;
    entry.closeRequested = true;
    if (!entry.inSocketAction) {
      if (entry.pollAction == CURL_POLL_REMOVE) {
        self->CloseSocket(socket, entry);
      } else {
        entry.pollAction = CURL_POLL_NONE;
      }
    } else if (entry.pollAction != CURL_POLL_REMOVE) {
      entry.pollAction = CURL_POLL_NONE;
    }
    return 0;
  }
};

std::shared_ptr<CurlMultiShared> CurlMultiShared::Create(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                                         const LocalAddress& localEndpointV4,
                                                         const LocalAddress& localEndpointV6) {
  GlobalInitOnce();
  auto* raw = new CurlMultiShared(strand, localEndpointV4, localEndpointV6);
  std::shared_ptr<CurlMultiShared> owner(raw, [](CurlMultiShared* object) {
    // The tear-down calls libcurl, so it must run on the strand.
    object->m_Strand->Post(ksstd::MakeDispatcherFunction([object] { object->ShutdownOnStrand(); }));
  });
  raw->m_Self = owner;
  return owner;
}

CurlMultiShared::CurlMultiShared(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                 const LocalAddress& localEndpointV4, const LocalAddress& localEndpointV6)
    : m_Strand(std::move(strand)),
      m_Timer(std::make_unique<ksasyncwrapper::AsioSteadyTimer>(m_Strand->GetIOService())),
      m_LocalAddressV4(localEndpointV4),
      m_LocalAddressV6(localEndpointV6) {
  m_Multi = curl_multi_init();
  if (m_Multi == nullptr) {
    throw ksstd::CException(std::string("curl_multi_init failed"));
  }
  auto setMulti = [this](CURLMoption option, const char* name, auto value) {
    const CURLMcode code = curl_multi_setopt(m_Multi, option, value);
    if (code != CURLM_OK) {
      curl_multi_cleanup(m_Multi);
      m_Multi = nullptr;
      throw ksstd::CException(std::string("CurlMulti: curl_multi_setopt(") + name + ") failed: " +
                              curl_multi_strerror(code));
    }
  };
  setMulti(CURLMOPT_SOCKETDATA, "CURLMOPT_SOCKETDATA", static_cast<void*>(this));
  setMulti(CURLMOPT_SOCKETFUNCTION, "CURLMOPT_SOCKETFUNCTION", &Callbacks::Socket);
  setMulti(CURLMOPT_TIMERDATA, "CURLMOPT_TIMERDATA", static_cast<void*>(this));
  setMulti(CURLMOPT_TIMERFUNCTION, "CURLMOPT_TIMERFUNCTION", &Callbacks::Timer);
  m_Share = curl_share_init();
  if (m_Share == nullptr) {
    curl_multi_cleanup(m_Multi);
    m_Multi = nullptr;
    throw ksstd::CException(std::string("curl_share_init failed"));
  }
  curl_share_setopt(m_Share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(m_Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(m_Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  ++g_LiveInstances;
}

CurlMultiShared::~CurlMultiShared() {
  for (CURL* handle : m_Pool) {
    curl_easy_cleanup(handle);
  }
  m_Pool.clear();
  m_Sockets.clear();
  m_Timer.reset();
  m_Strand.reset();
  --g_LiveInstances;
}

std::size_t CurlMultiShared::LiveInstances() { return g_LiveInstances.load(); }

void CurlMultiShared::ShutdownOnStrand() {
  // A fresh owner, so that libcurl's callbacks during the clean-up can still
  // find the object; the last strong reference then destroys it.
  std::shared_ptr<CurlMultiShared> fresh(this, [](CurlMultiShared* object) { delete object; });
  m_Self = fresh;
  CancelTimer();
  if (m_Multi != nullptr) {
    const CURLMcode code = curl_multi_cleanup(m_Multi);
    if (code != CURLM_OK) {
      kslogging::Log(kslogging::Error, L"CurlMultiFree() : curl_multi_cleanup failed: %1%", curl_multi_strerror(code));
    }
    m_Multi = nullptr;
  }
  if (m_Share != nullptr) {
    const CURLSHcode code = curl_share_cleanup(m_Share);
    if (code != CURLSHE_OK) {
      kslogging::Log(kslogging::Error, L"CurlSharedFree() : curl_share_cleanup failed: %1%", curl_share_strerror(code));
    }
    m_Share = nullptr;
  }
}

bool CurlMultiShared::GetEasyHandle(CurlEasy& easy) {
  CURL* handle = nullptr;
  if (!m_Pool.empty()) {
    handle = m_Pool.back();
    m_Pool.pop_back();
  } else {
    handle = curl_easy_init();
    if (handle == nullptr) {
      kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::GetEasyHandle(): curl_easy_init failed",
                     MultiLogId(m_Multi));
      return false;
    }
  }
  if (!Attach(handle)) {
    curl_easy_cleanup(handle);
    return false;
  }
  if (easy.GetHandle() != nullptr) {
    curl_easy_cleanup(easy.GetHandle());
  }
  easy.SetHandle(handle);
  return true;
}

bool CurlMultiShared::Attach(CURL* handle) {
  if (m_Multi == nullptr || m_Share == nullptr) {
    return false;
  }
  auto set = [&](CURLoption option, const char* name, auto value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
      kslogging::Log(kslogging::Error, L"CurlMultiShared::Attach(): curl_easy_setopt(%1%) failed: %2%", name,
                     curl_easy_strerror(code));
      return false;
    }
    return true;
  };
  // The process ignores SIGPIPE before any thread starts (the daemon's and
  // the tests' main do), so libcurl's own guard, two sigaction calls around
  // every call into it, is pure cost; it would also race with other
  // threads changing the disposition.
  const bool ok = set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L) &&
                  set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void*>(this)) &&
                  set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &Callbacks::OpenSocket) &&
                  set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", static_cast<void*>(this)) &&
                  set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &Callbacks::CloseSocket) &&
                  set(CURLOPT_SHARE, "CURLOPT_SHARE", m_Share);
  if (!ok) {
    Detach(handle);
    return false;
  }
  const CURLMcode code = curl_multi_add_handle(m_Multi, handle);
  if (code != CURLM_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlMultiShared[%1%]::Attach(): curl_multi_add_handle() failed for easy handle %2%: %3%",
                   MultiLogId(m_Multi), MultiLogId(handle), curl_multi_strerror(code));
    Detach(handle);
    return false;
  }
  return true;
}

void CurlMultiShared::Detach(CURL* handle) {
  if (m_Multi != nullptr) {
    curl_multi_remove_handle(m_Multi, handle);
  }
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_SHARE, nullptr);
}

void CurlMultiShared::ReleaseEasyHandle(CurlEasy& easy) {
  CURL* handle = easy.GetHandle();
  if (handle == nullptr) {
    return;
  }
  Detach(handle);
  curl_easy_reset(handle);
  m_Pool.push_back(handle);
  easy.SetHandle(nullptr);
}

void CurlMultiShared::RunMultiSocketActionTimeout() {
  if (m_Multi == nullptr) {
    return;
  }
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(m_Multi, CURL_SOCKET_TIMEOUT, 0, &running);
  if (code != CURLM_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlMultiShared[%1%]::RunMultiSocketActionTimeout(): curl_multi_socket_action() failed: %2%",
                   MultiLogId(m_Multi), curl_multi_strerror(code));
  }
  CheckMultiInfo();
}

template <typename Body>
void CurlMultiShared::RunHandler(Body&& body) {
  if (m_InHandler) {
    body();
    return;
  }
  // Also when a caller's callback throws out of the handler: a request to
  // run at once that is left behind is posted instead of lost.
  struct Leave {
    CurlMultiShared& multi;
    ~Leave() {
      multi.m_InHandler = false;
      if (multi.m_RunNowRequested) {
        multi.m_RunNowRequested = false;
        multi.PostRunNow();
      }
    }
  };
  m_InHandler = true;
  const Leave leave{*this};
  body();
  if (m_RunNowRequested && m_Multi != nullptr) {
    m_RunNowRequested = false;
    RunMultiSocketActionTimeout();
  }
}

void CurlMultiShared::SetDeadline(long timeoutMs) {
  if (timeoutMs < 0) {
    m_Deadline.reset();
    CancelTimer();
    return;
  }
  // Far enough for any timeout libcurl is given, near enough that adding it
  // to the clock cannot overflow.
  constexpr long kLongestWaitMs = 10L * 365 * 24 * 3600 * 1000;
  m_Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongestWaitMs));
  if (timeoutMs == 0) {
    // Re-arming the kernel timer for "at once" cost a fifth of the
    // client's time on many small requests. libcurl must not be re-entered
    // from its callback, so the action runs when the current handler
    // returns, or from a post. A wait still armed for a later time stays:
    // libcurl reports its next time after the action anyway.
    if (m_InHandler) {
      m_RunNowRequested = true;
    } else {
      PostRunNow();
    }
    return;
  }
  if (!m_ArmedExpiry || *m_Deadline < *m_ArmedExpiry) {
    ArmTimer(*m_Deadline);
  }
}

void CurlMultiShared::ArmTimer(TimePoint expiry) {
  // Setting the expiry cuts short the wait still outstanding; its
  // completion belongs to an older generation and does nothing.
  const std::uint64_t generation = ++m_TimerGeneration;
  m_ArmedExpiry = expiry;
  try {
    m_Timer->ExpiresAt(expiry);
  } catch (const boost::system::system_error& error) {
    kslogging::Log(kslogging::Critical, L"CurlMultiShared::CurlMultiTimerCallback(): setting timer failed: %1%",
                   error.code().value());
  }
  // Held weakly: libcurl re-arms its timer from inside the timeout action,
  // so a strong reference here would keep an unowned multi alive for as
  // long as libcurl keeps a timer going.
  std::weak_ptr<CurlMultiShared> weak = m_Self;
  auto dispatcher = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  m_Timer->AsyncWait(
      ksstd::MakeDispatchWrapper(dispatcher, [weak, generation](const boost::system::error_code& error) {
        if (auto alive = weak.lock()) {
          alive->OnTimerFired(generation, error == boost::asio::error::operation_aborted);
        }
      }));
}

void CurlMultiShared::CancelTimer() {
  ++m_TimerGeneration;
  m_ArmedExpiry.reset();
  if (!m_Timer) {
    return;
  }
  try {
    m_Timer->Cancel();
  } catch (const boost::system::system_error& error) {
    kslogging::Log(kslogging::Critical, L"CurlMultiShared::CurlMultiTimerCallback(): canceling timer failed: %1%",
                   error.code().value());
  }
}

void CurlMultiShared::OnTimerFired(std::uint64_t generation, bool aborted) {
  if (generation != m_TimerGeneration) {
    return;
  }
  m_ArmedExpiry.reset();
  if (aborted || !m_Deadline || m_Multi == nullptr || m_Share == nullptr) {
    return;
  }
  if (std::chrono::steady_clock::now() < *m_Deadline) {
    // Armed for an earlier time that libcurl has since moved on from.
    ArmTimer(*m_Deadline);
    return;
  }
  RunHandler([this] { RunMultiSocketActionTimeout(); });
}

void CurlMultiShared::PostRunNow() {
  if (m_RunNowPosted) {
    return;
  }
  m_RunNowPosted = true;
  std::weak_ptr<CurlMultiShared> weak = m_Self;
  m_Strand->Post(ksstd::MakeDispatcherFunction([weak] {
    if (auto alive = weak.lock()) {
      alive->OnRunNowPosted();
    }
  }));
}

void CurlMultiShared::OnRunNowPosted() {
  m_RunNowPosted = false;
  if (m_Multi == nullptr || m_Share == nullptr) {
    return;
  }
  RunHandler([this] { RunMultiSocketActionTimeout(); });
}

void CurlMultiShared::UpdateSocketNotifiers(int socket, SocketEntry& entry) {
  if (entry.pollAction == CURL_POLL_REMOVE) {
    if (entry.closeRequested) {
      CloseSocket(socket, entry);
    }
    return;
  }
  if (entry.closeRequested) {
    return;
  }
  // Held weakly for the same reason as the timer's wait: a wait that is no
  // longer wanted is not cancelled and may be outstanding for long.
  std::weak_ptr<CurlMultiShared> weak = m_Self;
  // The completion is posted, not run on the strand straight from the
  // reactor: the worker that saw the readiness goes back to waiting while
  // another runs libcurl, which measured faster on long downloads (and no
  // different on many small requests) than completing on the strand.
  auto dispatcher = ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Strand));
  auto arm = [&](int waitType, int event) {
    entry.socket->AsyncWaitFor(
        waitType, ksstd::MakePostWrapper(dispatcher, [weak, socket, generation = entry.generation,
                                                      event](const boost::system::error_code& error) {
          if (auto alive = weak.lock()) {
            alive->AsioSocketCallback(socket, generation, event, error.value(),
                                      error == boost::asio::error::operation_aborted);
          }
        }));
  };
  if ((entry.pollAction == CURL_POLL_IN || entry.pollAction == CURL_POLL_INOUT) && !entry.readWaitArmed) {
    entry.readWaitArmed = true;
    arm(ksasyncwrapper::kTcpWaitRead, CURL_CSELECT_IN);
  }
  if ((entry.pollAction == CURL_POLL_OUT || entry.pollAction == CURL_POLL_INOUT) && !entry.writeWaitArmed) {
    entry.writeWaitArmed = true;
    arm(ksasyncwrapper::kTcpWaitWrite, CURL_CSELECT_OUT);
  }
}

void CurlMultiShared::AsioSocketCallback(int socket, std::uint64_t generation, int event, int errorValue,
                                         bool aborted) {
  if (m_Multi == nullptr || m_Share == nullptr) {
    return;
  }
  const auto found = m_Sockets.find(socket);
  if (found == m_Sockets.end() || found->second->generation != generation) {
    return;
  }
  SocketEntry& entry = *found->second;
  if (event == CURL_CSELECT_IN) {
    entry.readWaitArmed = false;
    if (entry.pollAction != CURL_POLL_IN && entry.pollAction != CURL_POLL_INOUT) {
      return;
    }
  } else {
    entry.writeWaitArmed = false;
    if (entry.pollAction != CURL_POLL_OUT && entry.pollAction != CURL_POLL_INOUT) {
      return;
    }
  }
  if (errorValue != 0) {
    if (aborted) {
      return;
    }
    kslogging::Log(errorValue == ECONNRESET ? kslogging::Verbose : kslogging::Warning,
                   L"CurlMultiShared[%1%]::AsioSocketCallback(): Error: %2% on socket %3%.", MultiLogId(m_Multi),
                   errorValue, socket);
    event = CURL_CSELECT_ERR;
  }
  RunHandler([&] {
    entry.inSocketAction = true;
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(m_Multi, socket, event, &running);
    // libcurl may have asked for the socket to be closed meanwhile; the entry
    // still exists because closing waits for inSocketAction to clear.
    entry.inSocketAction = false;
    if (code != CURLM_OK) {
      kslogging::Log(kslogging::Error,
                     L"CurlMultiShared[%1%]::AsioSocketCallback(): curl_multi_socket_action() failed: %2%",
                     MultiLogId(m_Multi), curl_multi_strerror(code));
    }
    UpdateSocketNotifiers(socket, entry);
    CheckMultiInfo();
  });
}

void CurlMultiShared::CloseSocket(int socket, SocketEntry& entry) {
  if (entry.socket) {
    const boost::system::error_code error = entry.socket->Close();
    if (error) {
      kslogging::Log(kslogging::Warning, L"CurlMultiShared[%1%]::CloseSocket(): Error %2% while closing socket",
                     MultiLogId(m_Multi), error.value());
    }
  }
  m_Sockets.erase(socket);
}

void CurlMultiShared::CheckMultiInfo() {
  int queued = 0;
  do {
    if (m_Multi == nullptr) {
      return;
    }
    CURLMsg* message = curl_multi_info_read(m_Multi, &queued);
    if (message == nullptr) {
      return;
    }
    if (message->msg == CURLMSG_DONE) {
      char* privateData = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
      auto* easy = reinterpret_cast<CurlEasy*>(privateData);
      if (easy != nullptr && easy->GetHandlers() != nullptr) {
        easy->GetHandlers()->CurlFinished(static_cast<int>(message->data.result));
      }
    }
  } while (queued > 0 && m_Multi != nullptr);
}

ConnectedSocket CurlMultiShared::ExtractConnectSocketFor(CurlEasy& easy) {
  std::shared_ptr<CurlMultiShared> self = m_Self.lock();
  int chosen = -1;
  SocketEntry* entry = nullptr;
  for (auto& [native, candidate] : m_Sockets) {
    if (candidate->closeRequested) {
      continue;
    }
    if (entry != nullptr) {
      kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::ExtractConnectSocketFor(): Too many matching sockets",
                     MultiLogId(m_Multi));
      return nullptr;
    }
    chosen = native;
    entry = candidate.get();
  }
  if (entry == nullptr) {
    kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::ExtractConnectSocketFor(): No matching socket",
                   MultiLogId(m_Multi));
    return nullptr;
  }
  entry->inSocketAction = true;
  easy.Reset();
  if (m_Share != nullptr) {
    curl_share_cleanup(m_Share);
    m_Share = nullptr;
  }
  if (m_Multi != nullptr) {
    curl_multi_cleanup(m_Multi);
    m_Multi = nullptr;
  }
  // The easy handle pooled by Reset belongs to the gone multi's transfer
  // only; it stays pooled and is cleaned up with this object.
  entry->inSocketAction = false;
  if (entry->closeRequested && entry->pollAction == CURL_POLL_REMOVE) {
    ConnectedSocket socket = std::move(entry->socket);
    m_Sockets.erase(chosen);
    return socket;
  }
  kslogging::Log(kslogging::Error, L"CurlMultiShared[%1%]::ExtractConnectSocketFor(): curl didn't release socket curlAction %2%",
                 MultiLogId(m_Multi), entry->pollAction);
  UpdateSocketNotifiers(chosen, *entry);
  return nullptr;
}

}  // namespace kshttp
