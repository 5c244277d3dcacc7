#include "crypto/securenetworktls/bcommand_transport.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Protocols::Utils {

ksstd::SignalConnection BCommandTransport::Send(const ksstd::nn_shared_ptr<Records::IHandshakeTransport>& transport,
                                                Records::IProtocol& protocol, const ksbcommand::BCommand& command,
                                                SendCompletion completion) {
  std::vector<unsigned char> plaintext;
  try {
    plaintext = ksstd::ByteArrayTupleToVector(command.Serialize());
  } catch (const std::exception&) {
    // Only a record holding all 256 parameter IDs cannot be written.
    completion(MakeError(ErrorCode::ApplicationProtocolError, "serialization failed"));
    return {};
  }
  ksresult::Result<Records::ProtectedRecord> sealed = protocol.EncryptApplicationData(plaintext);
  if (sealed.HasError()) {
    completion(ksresult::Error(sealed.GetError(), "encryption failed"));
    return {};
  }
  return transport->SendRecord(sealed.Value().payload.fragment, Records::kContentTypeApplicationData,
                               [completion = std::move(completion)](ksresult::Error error) {
                                 if (error.Code().failed()) {
                                   completion(ksresult::Error(error, "send failed"));
                                   return;
                                 }
                                 completion(std::move(error));
                               });
}

ksstd::SignalConnection BCommandTransport::Receive(const ksstd::nn_shared_ptr<Records::IHandshakeTransport>& transport,
                                                   ReceiveCallback callback, std::size_t maximumRecordLength) {
  return transport->ReceiveRecord([callback = std::move(callback),
                                   maximumRecordLength](ksresult::Result<Records::Payload> received) {
    auto held = std::make_shared<const ksresult::Result<Records::Payload>>(std::move(received));
    callback([held, maximumRecordLength](Records::IProtocol& protocol,
                                         std::uint64_t sequenceNumber) -> ksresult::Result<ksbcommand::BCommand> {
      if (held->HasError()) {
        return ksresult::Error(held->GetError(), "receive failed");
      }
      const Records::Payload& record = held->Value();
      if (record.fragment.size() > maximumRecordLength) {
        return MakeError(ErrorCode::ApplicationProtocolError, "record too large");
      }
      ksresult::Result<std::vector<unsigned char>> plaintext =
          protocol.DecryptApplicationData(sequenceNumber, record.fragment, record.contentType);
      if (plaintext.HasError()) {
        return ksresult::Error(plaintext.GetError(), "decryption failed");
      }
      const std::vector<unsigned char>& bytes = plaintext.Value();
      ksbcommand::BCommand command;
      if (bytes.empty() || command.TryDeserialize(bytes.data(), bytes.size()) == 0) {
        return MakeError(ErrorCode::ApplicationProtocolError, "deserialization failed");
      }
      return command;
    });
  });
}

}  // namespace kssecurenetworktls::Protocols::Utils
