#include "crypto/lowleveltls/handshake_messages.h"

#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/hello_messages.h"
#include "crypto/lowleveltls/message_codec_internal.h"

namespace kslowleveltls {

namespace LowLevel {

using internal::DecodeFailure;
using internal::FinishDecode;
using Utils::ByteReader;
using Utils::ByteWriter;

ksresult::Result<Bytes> EncryptedExtensions::Serialize() const {
  ByteWriter writer;
  WriteExtensions(writer, extensions);
  return std::move(writer).Take();
}

ksresult::Result<EncryptedExtensions> EncryptedExtensions::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto extensions = ReadExtensions(reader);
  if (!extensions) {
    return DecodeFailure("extensions");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return EncryptedExtensions{std::move(*extensions)};
}

ksresult::Result<Bytes> CertificateRequest::Serialize() const {
  ByteWriter writer;
  writer.WriteLengthPrefixedBytes<1>(certificate_request_context);
  WriteExtensions(writer, extensions);
  return std::move(writer).Take();
}

ksresult::Result<CertificateRequest> CertificateRequest::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto context = reader.ReadLengthPrefixedBytes<1>();
  if (!context) {
    return DecodeFailure("context");
  }
  auto extensions = ReadExtensions(reader);
  if (!extensions) {
    return DecodeFailure("extensions");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return CertificateRequest{std::move(*context), std::move(*extensions)};
}

ksresult::Result<Bytes> Certificate::Serialize() const {
  ByteWriter writer;
  writer.WriteLengthPrefixedBytes<1>(certificate_request_context);
  writer.WriteLengthPrefixed<3>([this](ByteWriter& list) {
    for (const CertificateEntry& entry : certificate_list) {
      list.WriteLengthPrefixedBytes<3>(entry.cert_data);
      WriteExtensions(list, entry.extensions);
    }
  });
  return std::move(writer).Take();
}

ksresult::Result<Certificate> Certificate::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto context = reader.ReadLengthPrefixedBytes<1>();
  if (!context) {
    return DecodeFailure("context");
  }
  auto entries = reader.ReadLengthPrefixed<3>([](ByteReader& list) -> std::optional<std::vector<CertificateEntry>> {
    std::vector<CertificateEntry> result;
    while (list.Remaining() != 0) {
      auto data = list.ReadLengthPrefixedBytes<3>();
      if (!data) {
        return std::nullopt;
      }
      auto extensions = ReadExtensions(list);
      if (!extensions) {
        return std::nullopt;
      }
      result.push_back(CertificateEntry{std::move(*data), std::move(*extensions)});
    }
    return result;
  });
  if (!entries) {
    return DecodeFailure("certificates");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return Certificate{std::move(*context), std::move(*entries)};
}

ksresult::Result<Bytes> CertificateVerify::Serialize() const {
  ByteWriter writer;
  writer.WriteInteger<2>(static_cast<std::uint16_t>(algorithm));
  writer.WriteLengthPrefixedBytes<2>(signature);
  return std::move(writer).Take();
}

ksresult::Result<CertificateVerify> CertificateVerify::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto scheme = reader.ReadInteger<2>();
  if (!scheme) {
    return DecodeFailure("signature scheme");
  }
  auto signature = reader.ReadLengthPrefixedBytes<2>();
  if (!signature) {
    return DecodeFailure("signature");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return CertificateVerify{static_cast<Crypto::SignatureScheme>(*scheme), std::move(*signature)};
}

}  // namespace LowLevel

namespace Messages {

using LowLevel::ExtensionType;
using LowLevel::internal::AddExtension;

ksresult::Result<Bytes> EncryptedExtensions::Serialize() const {
  LowLevel::Extensions extensions;
  if (auto error = AddExtension(extensions, ExtensionType::ApplicationLayerProtocolNegotiation,
                                LowLevel::ProtocolNameList{{application_protocol}}.Serialize())) {
    return error.error();
  }
  return LowLevel::EncryptedExtensions{std::move(extensions)}.Serialize();
}

ksresult::Result<EncryptedExtensions> EncryptedExtensions::Deserialize(ByteView body) {
  const auto decoded = LowLevel::EncryptedExtensions::Deserialize(body);
  if (decoded.HasError()) {
    return decoded.GetError();
  }
  const auto map = LowLevel::MakeExtensionMap(decoded.Value().extensions);
  if (map.HasError()) {
    return ksresult::Error::WithContext(map.GetError(), "extensions");
  }
  auto protocols = LowLevel::DecodeMandatoryExtension(map.Value(), ExtensionType::ApplicationLayerProtocolNegotiation,
                                                      LowLevel::ProtocolNameList::Deserialize);
  if (protocols.HasError()) {
    return protocols.GetError();
  }
  if (auto error =
          LowLevel::CheckAllowedExtensions(map.Value(), {ExtensionType::ApplicationLayerProtocolNegotiation})) {
    return error.error();
  }
  std::vector<std::string>& names = protocols.Value().protocol_names;
  if (names.size() != 1) {
    return MakeError(ErrorCode::IllegalParameter,
                     "invalid application layer protocol count: " + std::to_string(names.size()));
  }
  return EncryptedExtensions{std::move(names.front())};
}

ksresult::Result<Bytes> CertificateRequest::Serialize() const {
  LowLevel::Extensions extensions;
  ksresult::OptionalError error = AddExtension(extensions, ExtensionType::SignatureAlgorithms,
                                               LowLevel::SignatureSchemeList{signature_algorithms}.Serialize());
  if (!error && !signature_algorithms_cert.empty()) {
    error = AddExtension(extensions, ExtensionType::SignatureAlgorithmsCert,
                         LowLevel::SignatureSchemeList{signature_algorithms_cert}.Serialize());
  }
  if (error) {
    return error.error();
  }
  return LowLevel::CertificateRequest{certificate_request_context, std::move(extensions)}.Serialize();
}

ksresult::Result<CertificateRequest> CertificateRequest::Deserialize(ByteView body) {
  auto decoded = LowLevel::CertificateRequest::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  const auto map = LowLevel::MakeExtensionMap(decoded.Value().extensions);
  if (map.HasError()) {
    return ksresult::Error::WithContext(map.GetError(), "extensions");
  }
  auto algorithms = LowLevel::DecodeMandatoryExtension(map.Value(), ExtensionType::SignatureAlgorithms,
                                                       LowLevel::SignatureSchemeList::Deserialize);
  if (algorithms.HasError()) {
    return algorithms.GetError();
  }
  auto algorithmsCert = LowLevel::DecodeOptionalExtension(map.Value(), ExtensionType::SignatureAlgorithmsCert,
                                                          LowLevel::SignatureSchemeList::Deserialize);
  if (algorithmsCert.HasError()) {
    return algorithmsCert.GetError();
  }
  CertificateRequest result;
  result.certificate_request_context = std::move(decoded.Value().certificate_request_context);
  result.signature_algorithms = std::move(algorithms).Value().supported_signature_algorithms;
  if (algorithmsCert.Value()) {
    result.signature_algorithms_cert = std::move(algorithmsCert.Value()->supported_signature_algorithms);
  }
  return result;
}

ksresult::Result<Bytes> Certificate::Serialize() const {
  LowLevel::Certificate certificate;
  certificate.certificate_request_context = certificate_request_context;
  certificate.certificate_list.reserve(certificate_list.size());
  for (const Bytes& data : certificate_list) {
    certificate.certificate_list.push_back(LowLevel::CertificateEntry{data, {}});
  }
  return certificate.Serialize();
}

ksresult::Result<Certificate> Certificate::Deserialize(ByteView body) {
  auto decoded = LowLevel::Certificate::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  Certificate result;
  result.certificate_request_context = std::move(decoded.Value().certificate_request_context);
  result.certificate_list.reserve(decoded.Value().certificate_list.size());
  for (LowLevel::CertificateEntry& entry : decoded.Value().certificate_list) {
    if (!entry.extensions.empty()) {
      return MakeError(ErrorCode::UnsupportedExtension,
                       "unexpected extension: " +
                           std::to_string(static_cast<std::uint16_t>(entry.extensions.front().extension_type)));
    }
    result.certificate_list.push_back(std::move(entry.cert_data));
  }
  return result;
}

ksresult::Result<Bytes> CertificateVerify::Serialize() const {
  return LowLevel::CertificateVerify{algorithm, signature}.Serialize();
}

ksresult::Result<CertificateVerify> CertificateVerify::Deserialize(ByteView body) {
  auto decoded = LowLevel::CertificateVerify::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  return CertificateVerify{decoded.Value().algorithm, std::move(decoded.Value().signature)};
}

}  // namespace Messages

}  // namespace kslowleveltls
