#include "net/transport/tcp_connector.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

#include "base/log_format.h"
#include "base/tcp.h"
#include "base/string_conversion.h"

namespace ksasiolib {

using kslogging::Log;

namespace {

boost::asio::ip::address ConnectorAsioAddress(const IpAddress& address) {
  if (address.IsV6()) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes, address.scopeId);
  }
  boost::asio::ip::address_v4::bytes_type bytes;
  std::copy_n(address.bytes.begin(), 4, bytes.begin());
  return boost::asio::ip::address_v4(bytes);
}

std::wstring ConnectorAddressText(const IpAddress& address) {
  return ksstd::Utf8ToWide(ConnectorAsioAddress(address).to_string());
}

}  // namespace

TcpConnector::TcpConnector(uint64_t id, std::shared_ptr<ksstd::IDispatcher> executor,
                           boost::asio::io_context& ioContext, ksasyncwrapper::ISteadyTimerFactory& timerFactory,
                           ConnectedCallback connected, ErrorCallback failed)
    : m_Id(id),
      m_Executor(std::move(executor)),
      m_IoContext(ioContext),
      m_Timer(timerFactory.Create()),
      m_Connected(std::move(connected)),
      m_Failed(std::move(failed)) {}

TcpConnector::~TcpConnector() = default;

void TcpConnector::Start(std::vector<TcpConnectEndpoint> endpoints, int timeoutSeconds) {
  m_Endpoints = std::move(endpoints);
  if (m_Endpoints.empty()) {
    // The owner never passes an empty list; failing keeps the one-callback
    // promise should it happen.
    Finish();
    return;
  }
  m_Name = m_Endpoints.front().address.IsV6() ? L"v6" : L"v4";
  m_Socket = std::make_unique<ksasyncwrapper::TcpSocket>(m_IoContext);
  m_Timer->ExpiresAfter(std::chrono::seconds(timeoutSeconds));
  std::shared_ptr<TcpConnector> self = shared_from_this();
  m_Timer->AsyncWait([self](const boost::system::error_code& error) {
    self->m_Executor->Post(ksstd::MakeDispatcherFunction([self, error] { self->HandleConnectTimeout(error); }));
  });
  ConnectEndpoint(0);
}

void TcpConnector::Stop() { Finish(); }

void TcpConnector::ConnectEndpoint(std::size_t index) {
  const TcpConnectEndpoint& endpoint = m_Endpoints[index];
  Log(kslogging::Info, L"TcpConnector%1%[%2%]::ConnectEndpoint(): Connecting to endpoint %3%:%4%", m_Name, m_Id,
      ConnectorAddressText(endpoint.address), endpoint.port);
  if (!m_Socket) {
    m_Socket = std::make_unique<ksasyncwrapper::TcpSocket>(m_IoContext);
  }
  std::shared_ptr<TcpConnector> self = shared_from_this();
  const std::size_t next = index + 1;
  try {
    m_Socket->AsyncConnect(
        ksasyncwrapper::TcpEndpoint(ConnectorAsioAddress(endpoint.address), endpoint.port),
        [self, next](const boost::system::error_code& error) {
          self->m_Executor->Post(ksstd::MakeDispatcherFunction([self, error, next] { self->HandleConnect(error, next); }));
        });
  } catch (const boost::system::system_error& e) {
    Log(kslogging::Critical,
        L"TcpConnector%1%[%2%]::ConnectEndpoint(): Caught exception on async_connect. ErrorCode: %3%, What: %4%",
        m_Name, m_Id, e.code().value(), ksstd::Utf8ToWide(e.what()));
    Finish();
  }
}

void TcpConnector::HandleConnect(const boost::system::error_code& error, std::size_t nextIndex) {
  if (error) {
    if (CheckForNextEndpoint(error, nextIndex)) {
      return;
    }
    if (ErrorCallback failed = std::exchange(m_Failed, nullptr)) {
      failed(error);
    }
  } else {
    if (ConnectedCallback connected = std::exchange(m_Connected, nullptr)) {
      m_Failed = nullptr;
      connected(std::move(m_Socket));
    }
  }
  Finish();
}

bool TcpConnector::CheckForNextEndpoint(const boost::system::error_code& error, std::size_t nextIndex) {
  if (error == boost::asio::error::operation_aborted) {
    return false;
  }
  if (nextIndex >= m_Endpoints.size()) {
    return false;
  }
  // A connect that ended after Finish (time-out, Stop) must not start over.
  if (!m_Connected && !m_Failed) {
    return false;
  }
  if (m_Socket) {
    boost::system::error_code ignored = m_Socket->Close();
    (void)ignored;
  }
  const TcpConnectEndpoint& failed = m_Endpoints[nextIndex - 1];
  Log(kslogging::Warning,
      L"TcpConnector%1%[%2%]::CheckForNextEndpoint: Connect failed to dest-ip %3%:%4% with error %5%. Trying next "
      L"address.",
      m_Name, m_Id, ConnectorAddressText(failed.address), failed.port, error.value());
  ConnectEndpoint(nextIndex);
  return true;
}

void TcpConnector::HandleConnectTimeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  Log(kslogging::Info, L"TcpConnector%1%[%2%]::HandleConnectTimeout(): Connect timed out", m_Name, m_Id);
  Finish();
}

void TcpConnector::Finish() {
  m_Timer->Cancel();
  m_Connected = nullptr;
  if (ErrorCallback failed = std::exchange(m_Failed, nullptr)) {
    failed(boost::system::error_code(boost::asio::error::operation_aborted));
  }
  if (m_Socket) {
    boost::system::error_code ignored = m_Socket->Close();
    (void)ignored;
  }
}

}  // namespace ksasiolib
