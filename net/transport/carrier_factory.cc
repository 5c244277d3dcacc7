#include "net/transport/carrier_factory.h"

#include "base/exception.h"
#include "net/transport/carrier_reconnect_logic.h"
#include "net/transport/connection.h"
#include "net/transport/connection_container.h"
#include "net/transport/remote_session.h"
#include "net/transport/tcp_carrier.h"

namespace ksasiolib {

std::shared_ptr<ICarrier> CarrierFactory::Create(const std::shared_ptr<IConnection>& connection,
                                                 const std::shared_ptr<IRemoteSession>& session, uint64_t readSize,
                                                 const CarrierFactoryContext& context,
                                                 ksnetworkprotocol::CarrierType requestedType,
                                                 bool /*udpCreationFlag*/) {
  if (!connection || !session || context.timerFactory == nullptr) {
    throw ksstd::CException(std::string("CarrierFactory::Create: could not create a carrier"));
  }
  std::shared_ptr<TcpCarrier> carrier;
  switch (connection->GetConnectionType()) {
    case ConnectionType::Tcp:
    case ConnectionType::Ssl: {
      auto logic = std::make_unique<CarrierReconnectLogic>(context.timerFactory->Clone(), context.connectionFactory,
                                                           context.connectionManager, context.statistics);
      CarrierArgs args;
      args.session = session;
      args.registry = context.registry;
      args.strand = session->GetStrand();
      args.timerFactory = context.timerFactory;
      args.statistics = context.statistics;
      args.ioService = context.ioService;
      carrier = std::make_shared<TcpCarrier>(std::move(args), MakeTcpReconnectLogic(std::move(logic)),
                                             context.ackAfterNumCmds, context.remoteSessionChunkSize);
      carrier->SetConnectionContainer(
          std::make_shared<ConnectionContainer>(session->GetRemoteSessionID(), *context.timerFactory));
      break;
    }
    case ConnectionType::Udp:
      if (requestedType == ksnetworkprotocol::CarrierType::None) {
        throw ksstd::CException(std::string("CarrierFactory::Create: resulting UDP carrier is ambiguous"));
      }
      if (requestedType != ksnetworkprotocol::CarrierType::UdpToPartner &&
          requestedType != ksnetworkprotocol::CarrierType::UdpToRouter) {
        throw ksstd::CException(std::string("CarrierFactory::Create: incompatible connection"));
      }
      throw ksstd::CException(std::string("Not implemented!"));
    case ConnectionType::Http:
    case ConnectionType::HttpOut:
    case ConnectionType::WebSocket:
      throw ksstd::CException(std::string("Not implemented!"));
    case ConnectionType::WebRtcDataChannel:
      throw ksstd::CException(std::string("CarrierFactory::Create: could not create a carrier"));
    default:
      throw ksstd::CException(std::string("CarrierFactory::Create: wrong connection type"));
  }
  carrier->AddConnection(connection, readSize);
  return carrier;
}

}  // namespace ksasiolib
