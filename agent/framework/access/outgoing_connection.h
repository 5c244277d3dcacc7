#pragma once

// Relayed connections: the device's end of a connection that a partner asked
// for, kept by UUID. The partner's bytes are written to the local end; bytes
// read from the local end are handed to the data callback one block at a
// time, the next block only after SendMoreData (the partner's
// acknowledgement).
//
// A connection reports its close once, through the closed callback, whether
// the local end closed, the connect failed, it sat idle too long, or the
// partner pushed more unwritten data than it may hold. Close() by the owner
// does not report.

#include "base/byte_array.h"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ksasyncwrapper {
class IIOServiceImpl;
class ISteadyTimerFactory;
}  // namespace ksasyncwrapper

namespace ksembeddedrelayconnection {

using DataCallback = std::function<void(const ksstd::ByteArrayTuple& data, const boost::uuids::uuid& id)>;
using ClosedCallback = std::function<void(const boost::uuids::uuid& id)>;
// Tells the manager to forget a connection that closed by itself.
using RemovalCallback = std::function<void(const boost::uuids::uuid& id)>;

class IOutgoingConnection {
 public:
  virtual ~IOutgoingConnection() = default;
  // Called once by the manager after it stored the connection, so that a
  // close reported at once finds it stored.
  virtual void Start() = 0;
  // Ignored once closed.
  virtual void Write(const ksstd::ByteArrayTuple& data) = 0;
  virtual void Close() = 0;
  virtual void SendMoreData() = 0;
};

struct OutgoingConnectionLimits {
  // A connection with no traffic in either direction for this long is closed.
  std::chrono::seconds idleTimeout{std::chrono::minutes(10)};
  // Partner bytes accepted but not yet written; beyond this the connection
  // is closed rather than buffering without end.
  std::size_t maxPendingWriteBytes = 8u * 1024u * 1024u;
  // Size of one block read from the local end.
  std::size_t readBlockBytes = 64u * 1024u;
};

struct ConnectionCreationRequest {
  using CreateFunction = std::function<std::shared_ptr<IOutgoingConnection>(const boost::uuids::uuid& id,
                                                                           RemovalCallback removal)>;
  CreateFunction create;
};

// A TCP connection to host and port on the pool; the connect runs in the
// background and a failure is reported through `closed`.
ConnectionCreationRequest MakeTcpConnectionRequest(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool,
                                                   std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers,
                                                   OutgoingConnectionLimits limits, std::string host,
                                                   std::uint16_t port, DataCallback data, ClosedCallback closed);

class OutgoingConnectionManager : public std::enable_shared_from_this<OutgoingConnectionManager> {
 public:
  OutgoingConnectionManager() = default;
  // Closes every connection still held.
  ~OutgoingConnectionManager();

  // False (logged) when the request yields no connection or the UUID is in
  // use already; the existing connection then stays.
  bool CreateConnection(const boost::uuids::uuid& id, const ConnectionCreationRequest& request);
  void CloseConnection(const boost::uuids::uuid& id);
  std::shared_ptr<IOutgoingConnection> Find(const boost::uuids::uuid& id);
  std::size_t Count();

 private:
  void Remove(const boost::uuids::uuid& id, const IOutgoingConnection* connection);

  std::mutex m_Mutex;
  std::map<boost::uuids::uuid, std::shared_ptr<IOutgoingConnection>> m_Connections;
};

}  // namespace ksembeddedrelayconnection
