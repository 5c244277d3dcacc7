#include "agent/framework/access/outgoing_connection.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/timers.h"
#include "base/timers_impl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace ksembeddedrelayconnection {
namespace {

using boost::asio::ip::tcp;

// The device's end of one relayed TCP connection. Every state change runs on
// the connection's strand; callbacks are called from it with no lock held.
class TcpOutgoingConnection final : public IOutgoingConnection,
                                    public std::enable_shared_from_this<TcpOutgoingConnection> {
 public:
  TcpOutgoingConnection(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool,
                        std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers, OutgoingConnectionLimits limits,
                        const boost::uuids::uuid& id, std::string host, std::uint16_t port, DataCallback data,
                        ClosedCallback closed, RemovalCallback removal)
      : m_Pool(std::move(pool)),
        m_Strand(boost::asio::make_strand(m_Pool->GetIOService())),
        m_Resolver(m_Strand),
        m_Socket(m_Strand),
        m_Timer(timers->Create()),
        m_Limits(limits),
        m_Id(id),
        m_Host(std::move(host)),
        m_Port(port),
        m_Data(std::move(data)),
        m_Closed(std::move(closed)),
        m_Removal(std::move(removal)) {}

  ~TcpOutgoingConnection() override {
    boost::system::error_code ignored;
    m_Socket.close(ignored);
  }

  void Start() override {
    Post([](TcpOutgoingConnection& self) { self.Resolve(); });
    ArmIdleTimer();
  }

  void Write(const ksstd::ByteArrayTuple& data) override {
    Post([data](TcpOutgoingConnection& self) { self.QueueWrite(data); });
  }

  // Holds the connection until the close ran: the owner usually drops its
  // reference right after asking.
  void Close() override {
    boost::asio::post(m_Strand, [self = shared_from_this()] { self->Shutdown(false); });
  }

  void SendMoreData() override {
    Post([](TcpOutgoingConnection& self) {
      self.m_MayRead = true;
      self.ReadNext();
    });
  }

 private:
  template <typename Step>
  void Post(Step step) {
    boost::asio::post(m_Strand, [weak = weak_from_this(), step = std::move(step)]() mutable {
      const auto self = weak.lock();
      if (!self) {
        return;
      }
      try {
        step(*self);
      } catch (const std::exception& e) {
        kslogging::Log(kslogging::Error, L"TcpOutgoingConnection: %1%", e.what());
        self->Shutdown(true);
      }
    });
  }

  void Resolve() {
    if (m_State != State::Connecting) {
      return;
    }
    m_Resolver.async_resolve(
        m_Host, std::to_string(m_Port),
        [self = shared_from_this()](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
          if (error) {
            self->LogFailure(L"resolve", error);
            self->Shutdown(true);
            return;
          }
          boost::asio::async_connect(self->m_Socket, results,
                                     [self](const boost::system::error_code& connectError, const tcp::endpoint&) {
                                       self->OnConnected(connectError);
                                     });
        });
  }

  void OnConnected(const boost::system::error_code& error) {
    if (m_State != State::Connecting) {
      return;
    }
    if (error) {
      LogFailure(L"connect", error);
      Shutdown(true);
      return;
    }
    m_State = State::Open;
    m_Active = true;
    WriteNext();
    ReadNext();
  }

  void QueueWrite(const ksstd::ByteArrayTuple& data) {
    if (m_State == State::Closed || ksstd::IsByteArrayTupleEmpty(data)) {
      return;
    }
    const std::size_t size = ksstd::ByteArrayTupleSize(data);
    if (size > m_Limits.maxPendingWriteBytes - m_PendingWriteBytes) {
      kslogging::Log(kslogging::Warning,
                     L"TcpOutgoingConnection: closing %1%, more than %2% bytes wait to be written",
                     ksstd::Utf8ToWide(boost::uuids::to_string(m_Id)), m_Limits.maxPendingWriteBytes);
      Shutdown(true);
      return;
    }
    m_PendingWriteBytes += size;
    m_WriteQueue.push_back(data);
    WriteNext();
  }

  void WriteNext() {
    if (m_State != State::Open || m_Writing || m_WriteQueue.empty()) {
      return;
    }
    m_Writing = true;
    const ksstd::ByteArrayTuple& front = m_WriteQueue.front();
    boost::asio::async_write(
        m_Socket, boost::asio::buffer(ksstd::ByteArrayTupleData(front), ksstd::ByteArrayTupleSize(front)),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
          self->m_Writing = false;
          if (self->m_State != State::Open) {
            return;
          }
          if (error) {
            self->LogFailure(L"write", error);
            self->Shutdown(true);
            return;
          }
          self->m_Active = true;
          self->m_PendingWriteBytes -= ksstd::ByteArrayTupleSize(self->m_WriteQueue.front());
          self->m_WriteQueue.pop_front();
          self->WriteNext();
        });
  }

  void ReadNext() {
    if (m_State != State::Open || m_Reading || !m_MayRead) {
      return;
    }
    m_Reading = true;
    m_ReadBuffer.resize(m_Limits.readBlockBytes);
    m_Socket.async_read_some(boost::asio::buffer(m_ReadBuffer), [self = shared_from_this()](
                                                                     const boost::system::error_code& error,
                                                                     std::size_t count) {
      self->m_Reading = false;
      if (self->m_State != State::Open) {
        return;
      }
      if (error) {
        // The local end's close (eof) ends the relay like any failure.
        if (error != boost::asio::error::eof) {
          self->LogFailure(L"read", error);
        }
        self->Shutdown(true);
        return;
      }
      self->m_Active = true;
      // The next block waits for the partner's acknowledgement.
      self->m_MayRead = false;
      const auto data = ksstd::ByteArrayTupleFromBuffer(self->m_ReadBuffer.data(), count);
      if (self->m_Data) {
        self->m_Data(data, self->m_Id);
      }
    });
  }

  void ArmIdleTimer() {
    m_Timer->ExpiresAfter(m_Limits.idleTimeout);
    m_Timer->AsyncWait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) {
        return;
      }
      if (const auto self = weak.lock()) {
        self->Post([](TcpOutgoingConnection& connection) { connection.OnIdleCheck(); });
      }
    });
  }

  // A connection is idle when a whole timeout passed without traffic; one
  // with traffic gets another period.
  void OnIdleCheck() {
    if (m_State == State::Closed) {
      return;
    }
    if (m_Active) {
      m_Active = false;
      ArmIdleTimer();
      return;
    }
    kslogging::Log(kslogging::Info, L"TcpOutgoingConnection: closing idle connection %1%",
                   ksstd::Utf8ToWide(boost::uuids::to_string(m_Id)));
    Shutdown(true);
  }

  void LogFailure(const wchar_t* step, const boost::system::error_code& error) {
    kslogging::Log(kslogging::Info, L"TcpOutgoingConnection: %1% to %2%:%3% failed: %4%", step,
                   ksstd::Utf8ToWide(m_Host), m_Port, ksstd::Utf8ToWide(error.message()));
  }

  // `report`: the connection closed by itself, so the owner is told; a close
  // that the owner asked for is not reported back.
  void Shutdown(bool report) {
    if (m_State == State::Closed) {
      return;
    }
    m_State = State::Closed;
    boost::system::error_code ignored;
    m_Resolver.cancel();
    m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_Socket.close(ignored);
    m_Timer->Cancel();
    m_WriteQueue.clear();
    m_PendingWriteBytes = 0;
    if (!report) {
      return;
    }
    if (m_Removal) {
      m_Removal(m_Id);
    }
    if (m_Closed) {
      m_Closed(m_Id);
    }
  }

  enum class State { Connecting, Open, Closed };

  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;
  tcp::resolver m_Resolver;
  tcp::socket m_Socket;
  const std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  const OutgoingConnectionLimits m_Limits;
  const boost::uuids::uuid m_Id;
  const std::string m_Host;
  const std::uint16_t m_Port;
  const DataCallback m_Data;
  const ClosedCallback m_Closed;
  const RemovalCallback m_Removal;

  State m_State = State::Connecting;
  bool m_Writing = false;
  bool m_Reading = false;
  bool m_MayRead = true;
  bool m_Active = false;
  std::deque<ksstd::ByteArrayTuple> m_WriteQueue;
  std::size_t m_PendingWriteBytes = 0;
  std::vector<unsigned char> m_ReadBuffer;
};

}  // namespace

ConnectionCreationRequest MakeTcpConnectionRequest(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool,
                                                   std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers,
                                                   OutgoingConnectionLimits limits, std::string host,
                                                   std::uint16_t port, DataCallback data, ClosedCallback closed) {
  ConnectionCreationRequest request;
  request.create = [pool = std::move(pool), timers = std::move(timers), limits, host = std::move(host), port,
                    data = std::move(data), closed = std::move(closed)](
                       const boost::uuids::uuid& id, RemovalCallback removal) -> std::shared_ptr<IOutgoingConnection> {
    if (!pool || !timers) {
      return nullptr;
    }
    return std::make_shared<TcpOutgoingConnection>(pool, timers, limits, id, host, port, data, closed,
                                                   std::move(removal));
  };
  return request;
}

OutgoingConnectionManager::~OutgoingConnectionManager() {
  for (auto& [id, connection] : m_Connections) {
    connection->Close();
  }
}

bool OutgoingConnectionManager::CreateConnection(const boost::uuids::uuid& id,
                                                 const ConnectionCreationRequest& request) {
  if (!request.create) {
    kslogging::Log(kslogging::Error, L"OutgoingConnectionManager: CreateConnection function null");
    return false;
  }
  {
    std::lock_guard lock(m_Mutex);
    if (m_Connections.count(id) != 0) {
      kslogging::Log(kslogging::Warning, L"OutgoingConnectionManager: connection %1% exists already",
                     ksstd::Utf8ToWide(boost::uuids::to_string(id)));
      return false;
    }
  }
  std::weak_ptr<OutgoingConnectionManager> weak = weak_from_this();
  // The removal names the connection it is about: a later connection under
  // the same UUID is not removed by the earlier one's close.
  auto holder = std::make_shared<const IOutgoingConnection*>(nullptr);
  std::shared_ptr<IOutgoingConnection> connection = request.create(id, [weak, holder](const boost::uuids::uuid& gone) {
    if (const auto self = weak.lock()) {
      self->Remove(gone, *holder);
    }
  });
  if (!connection) {
    kslogging::Log(kslogging::Error, L"OutgoingConnectionManager: Outgoing connection is null");
    return false;
  }
  *holder = connection.get();
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Connections.emplace(id, connection).second) {
      return false;
    }
  }
  connection->Start();
  return true;
}

void OutgoingConnectionManager::CloseConnection(const boost::uuids::uuid& id) {
  std::shared_ptr<IOutgoingConnection> connection;
  {
    std::lock_guard lock(m_Mutex);
    const auto it = m_Connections.find(id);
    if (it == m_Connections.end()) {
      return;
    }
    connection = std::move(it->second);
    m_Connections.erase(it);
  }
  connection->Close();
}

std::shared_ptr<IOutgoingConnection> OutgoingConnectionManager::Find(const boost::uuids::uuid& id) {
  std::lock_guard lock(m_Mutex);
  const auto it = m_Connections.find(id);
  return it == m_Connections.end() ? nullptr : it->second;
}

std::size_t OutgoingConnectionManager::Count() {
  std::lock_guard lock(m_Mutex);
  return m_Connections.size();
}

void OutgoingConnectionManager::Remove(const boost::uuids::uuid& id, const IOutgoingConnection* connection) {
  std::shared_ptr<IOutgoingConnection> removed;
  std::lock_guard lock(m_Mutex);
  const auto it = m_Connections.find(id);
  if (it != m_Connections.end() && (connection == nullptr || it->second.get() == connection)) {
    removed = std::move(it->second);
    m_Connections.erase(it);
  }
}

}  // namespace ksembeddedrelayconnection
