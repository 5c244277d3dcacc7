#include "agent/discovery/discovery_client.h"

#include "agent/discovery/avahi_vtables.h"
#include "base/log_format.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <utility>

namespace ksavahi {

namespace {

using ReturnCodes = std::vector<AvahiReturnCode>;

// Names that wait for the daemon. A client whose loop has ended keeps
// queueing until its owner restarts it; same names replace each other, and
// this bounds how many different ones can pile up.
constexpr std::size_t kMaxQueuedDiscoveryServices = 64;

constexpr AvahiIfIndex kAnyInterface = AVAHI_IF_UNSPEC;
constexpr AvahiProtocol kAnyProtocol = AVAHI_PROTO_UNSPEC;

struct DiscoveryServiceRecord {
  std::vector<std::string> txtRecords;
  std::string domain;
  std::string type;
  std::string name;
};

}  // namespace

// The Avahi client of one start: owned by its loop thread (and by the
// DiscoveryClient until Stop). Every Avahi call happens under the client
// lock, which the loop thread holds whenever it is not blocked in poll(), so
// the Avahi callbacks run under it too.
//
// Codes produced by a caller's operation are handed back to that caller,
// which emits them once it has released every lock. Codes produced in the
// Avahi callbacks are collected under the client lock and delivered by the
// loop thread after it has released the lock (before it blocks in poll(),
// and when the loop ends).
class DiscoveryClient::AvahiClientImpl {
 public:
  using Forwarder = std::function<void(AvahiReturnCode)>;

  static std::shared_ptr<AvahiClientImpl> Create(const AvahiClientVTable& clientTable,
                                                 const AvahiCommonVTable& commonTable, Forwarder forwarder) {
    auto impl = std::shared_ptr<AvahiClientImpl>(new AvahiClientImpl(clientTable, commonTable, std::move(forwarder)));
    impl->m_Self = impl;
    return impl;
  }

  ~AvahiClientImpl() { Shutdown(); }
  AvahiClientImpl(const AvahiClientImpl&) = delete;
  AvahiClientImpl& operator=(const AvahiClientImpl&) = delete;

  // Body of the loop thread.
  void StartAndRun();

  // Asks the loop to stop; a loop that has not started will not start.
  void Shutdown() {
    kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
    std::lock_guard lock(m_ClientLock);
    ShutdownLocked();
  }

  AvahiReturnCode AddService(const std::string& name, const std::string& type, const std::string& domain,
                                     const std::vector<std::string>& txtRecords, ReturnCodes& codes);
  AvahiReturnCode PublishIfRunning(ReturnCodes& codes);
  AvahiReturnCode UpdateServiceTXT(const std::string& name, const std::vector<std::string>& txtRecords,
                                   ReturnCodes& codes);

  bool HasService(const std::string& name) {
    std::lock_guard lock(m_PublishedMutex);
    return m_Published.count(name) != 0;
  }

  bool IsRunning() {
    std::lock_guard lock(m_ClientLock);
    return m_Client != nullptr && m_Running;
  }

  // Set as the loop thread's last step: joining it then waits for nothing.
  void MarkThreadFinished() { m_ThreadFinished.store(true); }
  bool HasThreadFinished() const { return m_ThreadFinished.load(); }

 private:
  enum LoopState : std::uint8_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  AvahiClientImpl(const AvahiClientVTable& clientTable, const AvahiCommonVTable& commonTable, Forwarder forwarder)
      : m_Api(clientTable), m_Common(commonTable), m_Forward(std::move(forwarder)) {}

  void ShutdownLocked() {
    m_LoopState = kFinished;
    if (m_Poll != nullptr) {
      m_Common.avahi_simple_poll_quit(m_Poll);
      m_Poll = nullptr;
    }
  }

  int RunPollLoop(AvahiSimplePoll* poll);
  AvahiReturnCode PublishServices(AvahiClient* client, ReturnCodes& codes);
  AvahiStringList* MakeStringList(const std::vector<std::string>& txtRecords) const;
  void Deliver(const ReturnCodes& codes) const;

  // Both under the client lock.
  void OnClientState(AvahiClient* client, AvahiClientState state);
  void OnEntryGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state);

  static void ClientStateThunk(AvahiClient* client, AvahiClientState state, void* userdata) {
    static_cast<AvahiClientImpl*>(userdata)->OnClientState(client, state);
  }
  static void EntryGroupStateThunk(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    static_cast<AvahiClientImpl*>(userdata)->OnEntryGroupState(group, state);
  }
  // Runs on the loop thread with the client lock held once.
  static int PollThunk(struct pollfd* descriptors, unsigned int count, int timeout, void* userdata);

  const AvahiClientVTable& m_Api;
  const AvahiCommonVTable& m_Common;
  std::weak_ptr<AvahiClientImpl> m_Self;

  std::recursive_mutex m_ClientLock;
  // Guarded by the client lock.
  AvahiClient* m_Client = nullptr;
  AvahiEntryGroup* m_EntryGroup = nullptr;
  AvahiSimplePoll* m_Poll = nullptr;
  LoopState m_LoopState = kNotStarted;
  bool m_Running = false;
  ReturnCodes m_CallbackCodes;

  const Forwarder m_Forward;

  std::mutex m_QueueMutex;
  std::vector<DiscoveryServiceRecord> m_Queue;

  std::mutex m_PublishedMutex;
  std::map<std::string, DiscoveryServiceRecord> m_Published;

  std::atomic<bool> m_ThreadFinished{false};
};

void DiscoveryClient::AvahiClientImpl::StartAndRun() {
  kslogging::Log(kslogging::Info, L"[Avahi] start and run: starting...");
  AvahiSimplePoll* poll = m_Common.avahi_simple_poll_new();
  if (poll == nullptr) {
    kslogging::Log(kslogging::Error, L"[Avahi] start and run: failed to create avahi_simple_poll");
    std::lock_guard lock(m_ClientLock);
    m_LoopState = kFinished;
    return;
  }

  ReturnCodes codes;
  bool created = false;
  {
    // Held across creation: the client callback runs inside it already.
    std::lock_guard lock(m_ClientLock);
    int error = 0;
    AvahiClient* client = m_Api.avahi_client_new(m_Common.avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                                 &ClientStateThunk, this, &error);
    if (client == nullptr) {
      kslogging::Log(kslogging::Error, L"[Avahi] start and run: failed to create avahi_client: %1%",
                     m_Common.ErrorText(error));
      m_LoopState = kFinished;
      m_Running = false;
      codes.swap(m_CallbackCodes);
    } else {
      m_Client = client;
      created = true;
    }
  }
  if (!created) {
    m_Common.avahi_simple_poll_free(poll);
    Deliver(codes);
    return;
  }

  kslogging::Log(kslogging::Info, L"[Avahi] start and run: running the loop...");
  const int result = RunPollLoop(poll);
  if (result < 0) {
    kslogging::Log(kslogging::Error, L"[Avahi] start and run: poll start failed [Error: %1%]",
                   m_Common.ErrorText(result));
  }

  kslogging::Log(kslogging::Info, L"[Avahi] start and run: loop finished, cleaning up...");
  {
    std::lock_guard lock(m_ClientLock);
    if (m_Client != nullptr) {
      // Frees the entry group with it.
      m_Api.avahi_client_free(m_Client);
    }
    m_Running = false;
    m_Client = nullptr;
    m_EntryGroup = nullptr;
    m_LoopState = kFinished;
    codes.swap(m_CallbackCodes);
  }
  m_Common.avahi_simple_poll_free(poll);
  {
    std::lock_guard lock(m_PublishedMutex);
    m_Published.clear();
  }
  kslogging::Log(kslogging::Info, L"[Avahi] start and run: loop finished");
  Deliver(codes);
}

int DiscoveryClient::AvahiClientImpl::RunPollLoop(AvahiSimplePoll* poll) {
  std::unique_lock lock(m_ClientLock);
  if (m_LoopState != kNotStarted) {
    return -1;
  }
  m_LoopState = kRunning;
  m_Poll = poll;
  m_Common.avahi_simple_poll_set_func(poll, &PollThunk, this);
  const int result = m_Common.avahi_simple_poll_loop(poll);
  m_Poll = nullptr;
  m_LoopState = kFinished;
  return result;
}

int DiscoveryClient::AvahiClientImpl::PollThunk(struct pollfd* descriptors, unsigned int count, int timeout,
                                                void* userdata) {
  auto* self = static_cast<AvahiClientImpl*>(userdata);
  ReturnCodes codes;
  codes.swap(self->m_CallbackCodes);
  self->m_ClientLock.unlock();
  int result = -1;
  try {
    self->Deliver(codes);
    do {
      result = ::poll(descriptors, count, timeout);
    } while (result < 0 && errno == EINTR);
  } catch (...) {
    result = -1;
  }
  self->m_ClientLock.lock();
  return result;
}

void DiscoveryClient::AvahiClientImpl::Deliver(const ReturnCodes& codes) const {
  for (const AvahiReturnCode code : codes) {
    try {
      m_Forward(code);
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"[DiscoveryClient] return code handler failed: %1%", e.what());
    } catch (...) {
      kslogging::Log(kslogging::Error, L"[DiscoveryClient] return code handler failed");
    }
  }
}

AvahiReturnCode DiscoveryClient::AvahiClientImpl::AddService(const std::string& name, const std::string& type,
                                                             const std::string& domain,
                                                             const std::vector<std::string>& txtRecords,
                                                             ReturnCodes& codes) {
  if (HasService(name)) {
    codes.push_back(AvahiReturnCode::ServiceExistsOrAddFailed);
    return AvahiReturnCode::ServiceExistsOrAddFailed;
  }
  std::lock_guard lock(m_QueueMutex);
  DiscoveryServiceRecord record{txtRecords, domain, type, name};
  const auto queued = std::find_if(m_Queue.begin(), m_Queue.end(),
                                   [&](const DiscoveryServiceRecord& entry) { return entry.name == name; });
  if (queued != m_Queue.end()) {
    *queued = std::move(record);
    return AvahiReturnCode::Done;
  }
  if (m_Queue.size() >= kMaxQueuedDiscoveryServices) {
    kslogging::Log(kslogging::Error, L"[DiscoveryClient] too many services wait for the daemon; %1% not queued",
                   name);
    codes.push_back(AvahiReturnCode::ServiceExistsOrAddFailed);
    return AvahiReturnCode::ServiceExistsOrAddFailed;
  }
  m_Queue.push_back(std::move(record));
  return AvahiReturnCode::Done;
}

AvahiReturnCode DiscoveryClient::AvahiClientImpl::PublishIfRunning(ReturnCodes& codes) {
  std::lock_guard lock(m_ClientLock);
  AvahiReturnCode result = AvahiReturnCode::NotPossibleNow;
  if (m_Client != nullptr && m_Api.avahi_client_get_state(m_Client) == AVAHI_CLIENT_S_RUNNING) {
    result = PublishServices(m_Client, codes);
  }
  // Callbacks that Avahi ran inside these calls.
  codes.insert(codes.end(), m_CallbackCodes.begin(), m_CallbackCodes.end());
  m_CallbackCodes.clear();
  return result;
}

AvahiStringList* DiscoveryClient::AvahiClientImpl::MakeStringList(const std::vector<std::string>& txtRecords) const {
  AvahiStringList* list = nullptr;
  for (const std::string& record : txtRecords) {
    list = m_Common.avahi_string_list_add(list, record.c_str());
  }
  return list;
}

AvahiReturnCode DiscoveryClient::AvahiClientImpl::PublishServices(AvahiClient* client, ReturnCodes& codes) {
  std::lock_guard lock(m_ClientLock);
  if (client == nullptr) {
    codes.push_back(AvahiReturnCode::NotPossibleNow);
    return AvahiReturnCode::NotPossibleNow;
  }
  const bool groupExisted = m_EntryGroup != nullptr;
  if (!groupExisted) {
    AvahiEntryGroup* group = m_Api.avahi_entry_group_new(client, &EntryGroupStateThunk, this);
    if (group == nullptr) {
      kslogging::Log(kslogging::Error, L"[Avahi] Could not create a entry group! [Error: %1%]",
                     m_Common.ErrorText(m_Api.avahi_client_errno(client)));
      codes.push_back(AvahiReturnCode::EntryGroupFailed);
      return AvahiReturnCode::EntryGroupFailed;
    }
    m_EntryGroup = group;
  }

  std::vector<DiscoveryServiceRecord> queue;
  {
    std::lock_guard queueLock(m_QueueMutex);
    queue.swap(m_Queue);
  }
  if (groupExisted && queue.empty()) {
    // The daemon came back (or nothing was waiting): what is out stays out.
    return AvahiReturnCode::Done;
  }
  if (groupExisted) {
    // The daemon refuses new entries in a committed group: the group is
    // emptied and the published services go out again with the new ones,
    // then the group is committed anew.
    m_Api.avahi_entry_group_reset(m_EntryGroup);
    std::vector<DiscoveryServiceRecord> republish;
    {
      std::lock_guard publishedLock(m_PublishedMutex);
      for (const auto& [name, record] : m_Published) {
        const bool replaced = std::any_of(queue.begin(), queue.end(),
                                          [&](const DiscoveryServiceRecord& queued) { return queued.name == name; });
        if (!replaced) {
          republish.push_back(record);
        }
      }
    }
    queue.insert(queue.begin(), std::make_move_iterator(republish.begin()),
                 std::make_move_iterator(republish.end()));
  }
  const AvahiPublishFlags flags = static_cast<AvahiPublishFlags>(0);

  int result = 0;
  for (DiscoveryServiceRecord& service : queue) {
    kslogging::Log(kslogging::Info, L"[Avahi] Publish Service [Name: %1%]!", service.name);
    AvahiStringList* list = MakeStringList(service.txtRecords);
    result = m_Api.avahi_entry_group_add_service_strlst(m_EntryGroup, kAnyInterface, kAnyProtocol, flags,
                                                        service.name.c_str(), service.type.c_str(),
                                                        service.domain.c_str(), nullptr, 0, list);
    m_Common.avahi_string_list_free(list);
    if (result != 0) {
      kslogging::Log(kslogging::Error, L"[Avahi] Creation of the service %1% failed: %2%", service.name,
                     m_Common.ErrorText(result));
      codes.push_back(AvahiReturnCode::ServiceExistsOrAddFailed);
    } else {
      std::lock_guard publishedLock(m_PublishedMutex);
      const std::string name = service.name;
      m_Published.insert_or_assign(name, std::move(service));
    }
  }

  if (result == 0) {
    kslogging::Log(kslogging::Verbose, L"[Avahi] Commit Services!");
    result = m_Api.avahi_entry_group_commit(m_EntryGroup);
    if (result == 0) {
      return AvahiReturnCode::Done;
    }
  }
  m_Api.avahi_entry_group_free(m_EntryGroup);
  m_EntryGroup = nullptr;
  {
    // Every service of this client lived in that group: none is published
    // any more, and keeping the names would turn later requests for them
    // into TXT updates of a group that no longer exists.
    std::lock_guard publishedLock(m_PublishedMutex);
    m_Published.clear();
  }
  kslogging::Log(kslogging::Error, L"[Avahi] Commit of the services failed: %1%", m_Common.ErrorText(result));
  codes.push_back(AvahiReturnCode::EntryGroupFailed);
  return AvahiReturnCode::EntryGroupFailed;
}

AvahiReturnCode DiscoveryClient::AvahiClientImpl::UpdateServiceTXT(const std::string& name,
                                                                   const std::vector<std::string>& txtRecords,
                                                                   ReturnCodes& codes) {
  std::lock_guard lock(m_ClientLock);
  AvahiReturnCode code = AvahiReturnCode::NotPossibleNow;
  if (m_Client != nullptr && m_Running && m_EntryGroup != nullptr && HasService(name)) {
    std::string type;
    std::string domain;
    {
      std::lock_guard publishedLock(m_PublishedMutex);
      const DiscoveryServiceRecord& stored = m_Published.at(name);
      type = stored.type;
      domain = stored.domain;
    }
    AvahiStringList* list = MakeStringList(txtRecords);
    const int result = m_Api.avahi_entry_group_update_service_txt_strlst(
        m_EntryGroup, kAnyInterface, kAnyProtocol, static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
        domain.c_str(), list);
    m_Common.avahi_string_list_free(list);
    if (result != 0) {
      kslogging::Log(kslogging::Error, L"[Avahi] Could not update service TXT  [Name: %1% failed: %2%]", name,
                     m_Common.ErrorText(result));
      kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
      ShutdownLocked();
      code = AvahiReturnCode::RestartRequired;
    } else {
      kslogging::Log(kslogging::Verbose, L"[Avahi] Update service TXT was successfully [Name: %1%]!", name);
      code = AvahiReturnCode::Done;
      // Kept current: the service goes out again with these records when
      // the group is rebuilt for another service.
      std::lock_guard publishedLock(m_PublishedMutex);
      const auto stored = m_Published.find(name);
      if (stored != m_Published.end()) {
        stored->second.txtRecords = txtRecords;
      }
    }
  }
  codes.insert(codes.end(), m_CallbackCodes.begin(), m_CallbackCodes.end());
  m_CallbackCodes.clear();
  codes.push_back(code);
  return code;
}

void DiscoveryClient::AvahiClientImpl::OnClientState(AvahiClient* client, AvahiClientState state) {
  std::lock_guard lock(m_ClientLock);
  if (client == nullptr) {
    kslogging::Log(kslogging::Error, L"[Avahi] There is no client!");
    return;
  }
  switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      if (m_EntryGroup != nullptr) {
        m_Api.avahi_entry_group_reset(m_EntryGroup);
      }
      kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
      ShutdownLocked();
      m_CallbackCodes.push_back(AvahiReturnCode::RestartRequired);
      break;
    case AVAHI_CLIENT_S_RUNNING:
      kslogging::Log(kslogging::Verbose, L"[Avahi] There is a avahi daemon and we can publish services");
      PublishServices(client, m_CallbackCodes);
      m_Running = true;
      break;
    case AVAHI_CLIENT_FAILURE:
      kslogging::Log(kslogging::Error, L"[Avahi] Client failure: %1%",
                     m_Common.ErrorText(m_Api.avahi_client_errno(client)));
      m_CallbackCodes.push_back(AvahiReturnCode::RestartRequired);
      kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
      ShutdownLocked();
      break;
    default:
      break;
  }
}

void DiscoveryClient::AvahiClientImpl::OnEntryGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
  std::lock_guard lock(m_ClientLock);
  if (m_EntryGroup == nullptr) {
    // The first call comes from inside avahi_entry_group_new.
    m_EntryGroup = group;
  } else if (m_EntryGroup != group) {
    kslogging::Log(kslogging::Error, L"[Avahi] Wrong entry group!");
    kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
    ShutdownLocked();
    return;
  }
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      kslogging::Log(kslogging::Info, L"[Avahi] Service successfully established.");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      kslogging::Log(kslogging::Critical, L"[Avahi] Service name collision!");
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      kslogging::Log(kslogging::Error, L"[Avahi] Entry group failure: %1%",
                     m_Common.ErrorText(m_Api.avahi_client_errno(m_Api.avahi_entry_group_get_client(group))));
      kslogging::Log(kslogging::Info, L"[Avahi] shutdown. Requesting loop to stop...");
      ShutdownLocked();
      m_CallbackCodes.push_back(AvahiReturnCode::RestartRequired);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<DiscoveryClient> DiscoveryClient::Create() {
  return Create(AvahiClientVTable::Instance(), AvahiCommonVTable::Instance());
}

std::shared_ptr<DiscoveryClient> DiscoveryClient::Create(const AvahiClientVTable& clientTable,
                                                         const AvahiCommonVTable& commonTable) {
  auto client = std::shared_ptr<DiscoveryClient>(new DiscoveryClient(clientTable, commonTable));
  client->m_Self = client;
  return client;
}

DiscoveryClient::DiscoveryClient(const AvahiClientVTable& clientTable, const AvahiCommonVTable& commonTable)
    : m_ClientTable(clientTable), m_CommonTable(commonTable) {}

DiscoveryClient::~DiscoveryClient() {
  Stop();
}

bool DiscoveryClient::IsAvailable() {
  return AvahiClientVTable::Instance().IsAvailable() && AvahiCommonVTable::Instance().IsAvailable();
}

bool DiscoveryClient::TablesAvailable() const {
  return m_ClientTable.IsAvailable() && m_CommonTable.IsAvailable();
}

AvahiReturnCode DiscoveryClient::StartAndPublish(const std::string& serviceName, const std::string& serviceType,
                                                 const std::string& domain,
                                                 const std::vector<std::string>& txtRecords) {
  if (!TablesAvailable()) {
    kslogging::Log(kslogging::Error,
                   L"[DiscoveryClient] start and publish: failed to start and publish service %1%. Avahi Library is "
                   L"not available",
                   serviceName);
    return AvahiReturnCode::NotAvailable;
  }
  ReturnCodes codes;
  AvahiReturnCode result = AvahiReturnCode::Done;
  std::thread finished;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Impl && m_Impl->HasThreadFinished()) {
      // The loop stopped by itself after a failure and its thread is done:
      // a client that can never publish again is replaced, so that the
      // owner's retry after RestartRequired publishes for real. The old
      // thread has returned; joining it waits for nothing.
      kslogging::Log(kslogging::Info, L"[DiscoveryClient] start and publish: client loop ended, restarting");
      finished = std::move(m_LoopThread);
      m_Impl.reset();
    }
    if (m_Impl) {
      kslogging::Log(kslogging::Info, L"[DiscoveryClient] start and publish: already started, publishing");
      if (m_Impl->HasService(serviceName)) {
        kslogging::Log(kslogging::Info, L"[DiscoveryClient] start and publish: service %1% exists", serviceName);
        result = m_Impl->UpdateServiceTXT(serviceName, txtRecords, codes);
      } else {
        kslogging::Log(kslogging::Info, L"[DiscoveryClient] start and publish: publishing service %1%", serviceName);
        result = m_Impl->AddService(serviceName, serviceType, domain, txtRecords, codes);
        if (result == AvahiReturnCode::Done) {
          result = m_Impl->PublishIfRunning(codes);
        }
      }
    } else {
      kslogging::Log(kslogging::Info, L"[DiscoveryClient] start and publish: starting avahi client...");
      std::weak_ptr<DiscoveryClient> weakSelf = m_Self;
      auto impl = AvahiClientImpl::Create(m_ClientTable, m_CommonTable, [weakSelf](AvahiReturnCode code) {
        if (auto self = weakSelf.lock()) {
          self->m_ReturnCodes(code);
        }
      });
      result = impl->AddService(serviceName, serviceType, domain, txtRecords, codes);
      if (result == AvahiReturnCode::Done) {
        m_Impl = impl;
        m_LoopThread = std::thread([impl]() mutable {
          kslogging::Log(kslogging::Info, L"[DiscoveryClient] client loop thread: starting...");
          impl->StartAndRun();
          impl->MarkThreadFinished();
          kslogging::Log(kslogging::Info, L"[DiscoveryClient] client loop thread: stopped");
        });
      }
    }
  }
  Finish(std::move(finished));
  Emit(codes);
  return result;
}

AvahiReturnCode DiscoveryClient::UpdateService(const std::string& serviceName,
                                               const std::vector<std::string>& txtRecords) {
  if (!TablesAvailable()) {
    kslogging::Log(kslogging::Error, L"[DiscoveryClient] update service %1%. Avahi Library is not available",
                   serviceName);
    return AvahiReturnCode::NotAvailable;
  }
  ReturnCodes codes;
  AvahiReturnCode result = AvahiReturnCode::NotStarted;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Impl) {
      result = m_Impl->UpdateServiceTXT(serviceName, txtRecords, codes);
    }
  }
  Emit(codes);
  return result;
}

void DiscoveryClient::Stop() {
  kslogging::Log(kslogging::Info, L"[DiscoveryClient] stopping...");
  std::thread loopThread;
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Impl) {
      kslogging::Log(kslogging::Info, L"[DiscoveryClient] nothing to stop");
      return;
    }
    m_Impl->Shutdown();
    m_Impl.reset();
    loopThread = std::move(m_LoopThread);
  }
  // Joined outside the mutex: the loop thread may be delivering a return
  // code to a subscriber that calls back into this client.
  kslogging::Log(kslogging::Info, L"[DiscoveryClient] waiting for looping thread to finish...");
  Finish(std::move(loopThread));
  kslogging::Log(kslogging::Info, L"[DiscoveryClient] stopped");
}

void DiscoveryClient::Finish(std::thread thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // Stop (or the last release of the client) from a return-code
    // subscriber on the loop thread. The loop has been asked to quit and the
    // thread owns everything it still touches.
    kslogging::Log(kslogging::Warning, L"[DiscoveryClient] stopped from its own loop thread; not waiting for it");
    thread.detach();
    return;
  }
  thread.join();
}

ksstd::SignalConnection DiscoveryClient::ConnectToReturnCodes(ReturnCodeHandler handler) {
  return m_ReturnCodes.Connect(std::move(handler));
}

void DiscoveryClient::Emit(const std::vector<AvahiReturnCode>& codes) {
  for (const AvahiReturnCode code : codes) {
    m_ReturnCodes(code);
  }
}

}  // namespace ksavahi
