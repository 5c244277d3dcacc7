#include "crypto/lowleveltls/hello_messages.h"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/message_codec_internal.h"

namespace kslowleveltls {

namespace LowLevel {

using internal::DecodeFailure;
using internal::FinishDecode;
using internal::ReadCodeList;
using internal::WriteCodeList;
using Utils::ByteReader;
using Utils::ByteWriter;

namespace {

constexpr std::size_t kMaxLegacySessionIdLength = 32;

// The session id of either hello; longer ones are a peer's parameter error,
// not a malformed field.
ksresult::OptionalError CheckLegacySessionId(const Bytes& sessionId) {
  if (sessionId.size() > kMaxLegacySessionIdLength) {
    return MakeError(ErrorCode::IllegalParameter,
                     "invalid legacy session id length: " + std::to_string(sessionId.size()));
  }
  return {};
}

Random ToRandom(ByteView bytes) {
  Random random{};
  std::copy(bytes.begin(), bytes.end(), random.begin());
  return random;
}

void WriteKeyShareEntry(ByteWriter& writer, const KeyShareEntry& entry) {
  writer.WriteInteger<2>(static_cast<std::uint16_t>(entry.group));
  writer.WriteLengthPrefixedBytes<2>(entry.key_exchange);
}

}  // namespace

ksresult::Result<Bytes> SupportedVersionsClientHello::Serialize() const {
  ByteWriter writer;
  WriteCodeList<1>(writer, versions);
  return std::move(writer).Take();
}

ksresult::Result<SupportedVersionsClientHello> SupportedVersionsClientHello::Deserialize(ByteView bytes) {
  auto versions = ReadCodeList<1, ProtocolVersion>(bytes);
  if (versions.HasError()) {
    return std::move(versions).TakeError();
  }
  return SupportedVersionsClientHello{std::move(versions).Value()};
}

Bytes SupportedVersionsServerHello::Serialize() const {
  const auto value = static_cast<std::uint16_t>(selected_version);
  return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

ksresult::Result<SupportedVersionsServerHello> SupportedVersionsServerHello::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto value = reader.ReadInteger<2>();
  if (!value) {
    return DecodeFailure("value");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return SupportedVersionsServerHello{static_cast<ProtocolVersion>(*value)};
}

ksresult::Result<Bytes> KeyShareClientHello::Serialize() const {
  ByteWriter writer;
  writer.WriteLengthPrefixed<2>([this](ByteWriter& block) {
    for (const KeyShareEntry& entry : client_shares) {
      WriteKeyShareEntry(block, entry);
    }
  });
  return std::move(writer).Take();
}

ksresult::Result<KeyShareClientHello> KeyShareClientHello::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto shares = reader.ReadLengthPrefixed<2>([](ByteReader& block) -> std::optional<std::vector<KeyShareEntry>> {
    std::vector<KeyShareEntry> entries;
    while (block.Remaining() != 0) {
      const auto group = block.ReadInteger<2>();
      if (!group) {
        return std::nullopt;
      }
      auto key = block.ReadLengthPrefixedBytes<2>();
      if (!key) {
        return std::nullopt;
      }
      entries.push_back(KeyShareEntry{static_cast<Crypto::NamedGroup>(*group), std::move(*key)});
    }
    return entries;
  });
  if (!shares) {
    return DecodeFailure("client shares");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return KeyShareClientHello{std::move(*shares)};
}

ksresult::Result<Bytes> KeyShareServerHello::Serialize() const {
  ByteWriter writer;
  WriteKeyShareEntry(writer, server_share);
  return std::move(writer).Take();
}

ksresult::Result<KeyShareServerHello> KeyShareServerHello::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto group = reader.ReadInteger<2>();
  if (!group) {
    return DecodeFailure("group");
  }
  auto key = reader.ReadLengthPrefixedBytes<2>();
  if (!key) {
    return DecodeFailure("keyExchange");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return KeyShareServerHello{KeyShareEntry{static_cast<Crypto::NamedGroup>(*group), std::move(*key)}};
}

Bytes KeyShareHelloRetryRequest::Serialize() const {
  const auto value = static_cast<std::uint16_t>(selected_group);
  return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

ksresult::Result<KeyShareHelloRetryRequest> KeyShareHelloRetryRequest::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto group = reader.ReadInteger<2>();
  if (!group) {
    return DecodeFailure("group");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return KeyShareHelloRetryRequest{static_cast<Crypto::NamedGroup>(*group)};
}

ksresult::Result<Bytes> NamedGroupList::Serialize() const {
  ByteWriter writer;
  WriteCodeList<2>(writer, named_group_list);
  return std::move(writer).Take();
}

ksresult::Result<NamedGroupList> NamedGroupList::Deserialize(ByteView bytes) {
  auto groups = ReadCodeList<2, Crypto::NamedGroup>(bytes);
  if (groups.HasError()) {
    return std::move(groups).TakeError();
  }
  return NamedGroupList{std::move(groups).Value()};
}

ksresult::Result<Bytes> SignatureSchemeList::Serialize() const {
  ByteWriter writer;
  WriteCodeList<2>(writer, supported_signature_algorithms);
  return std::move(writer).Take();
}

ksresult::Result<SignatureSchemeList> SignatureSchemeList::Deserialize(ByteView bytes) {
  auto schemes = ReadCodeList<2, Crypto::SignatureScheme>(bytes);
  if (schemes.HasError()) {
    return std::move(schemes).TakeError();
  }
  return SignatureSchemeList{std::move(schemes).Value()};
}

ksresult::Result<Bytes> ServerNameList::Serialize() const {
  constexpr std::uint8_t kHostNameType = 0;
  ByteWriter writer;
  writer.WriteLengthPrefixed<2>([this](ByteWriter& block) {
    if (host_name.empty()) {
      return;
    }
    block.WriteInteger<1>(kHostNameType);
    block.WriteLengthPrefixedBytes<2>(internal::TextBytes(host_name));
  });
  return std::move(writer).Take();
}

ksresult::Result<ServerNameList> ServerNameList::Deserialize(ByteView bytes) {
  constexpr std::uint32_t kHostNameType = 0;
  ByteReader reader(bytes);
  auto name = reader.ReadLengthPrefixed<2>([](ByteReader& block) -> std::optional<std::string> {
    std::string hostName;
    while (block.Remaining() != 0) {
      const auto type = block.ReadInteger<1>();
      if (!type) {
        return std::nullopt;
      }
      const auto entry = block.ReadLengthPrefixed<2>(
          [](ByteReader& nameReader) { return nameReader.ReadBytesView(nameReader.Remaining()); });
      if (!entry) {
        return std::nullopt;
      }
      if (*type == kHostNameType) {
        hostName.assign(entry->begin(), entry->end());
      }
    }
    return hostName;
  });
  if (!name) {
    return DecodeFailure("name list");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return ServerNameList{std::move(*name)};
}

ksresult::Result<Bytes> ProtocolNameList::Serialize() const {
  ByteWriter writer;
  writer.WriteLengthPrefixed<2>([this](ByteWriter& block) {
    for (const std::string& name : protocol_names) {
      block.WriteLengthPrefixedBytes<1>(internal::TextBytes(name));
    }
  });
  return std::move(writer).Take();
}

ksresult::Result<ProtocolNameList> ProtocolNameList::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto names = reader.ReadLengthPrefixed<2>([](ByteReader& block) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> result;
    while (block.Remaining() != 0) {
      const auto name = block.ReadLengthPrefixed<1>(
          [](ByteReader& nameReader) { return nameReader.ReadBytesView(nameReader.Remaining()); });
      if (!name) {
        return std::nullopt;
      }
      result.emplace_back(name->begin(), name->end());
    }
    return result;
  });
  if (!names) {
    return DecodeFailure("name list");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return ProtocolNameList{std::move(*names)};
}

ksresult::Result<Bytes> Cookie::Serialize() const {
  ByteWriter writer;
  writer.WriteLengthPrefixedBytes<2>(cookie);
  return std::move(writer).Take();
}

ksresult::Result<Cookie> Cookie::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  auto cookie = reader.ReadLengthPrefixedBytes<2>();
  if (!cookie || cookie->empty()) {
    return DecodeFailure("cookie");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  return Cookie{std::move(*cookie)};
}

ksresult::Result<Bytes> ClientHello::Serialize() const {
  ByteWriter writer;
  writer.WriteInteger<2>(static_cast<std::uint16_t>(legacy_version));
  writer.WriteBytes(random);
  writer.WriteLengthPrefixedBytes<1>(legacy_session_id);
  WriteCodeList<2>(writer, cipher_suites);
  // One compression method: null.
  writer.WriteInteger<1>(1);
  writer.WriteInteger<1>(0);
  WriteExtensions(writer, extensions);
  return std::move(writer).Take();
}

ksresult::Result<ClientHello> ClientHello::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto version = reader.ReadInteger<2>();
  if (!version) {
    return DecodeFailure("legacy version");
  }
  const auto random = reader.ReadBytesView(Random().size());
  if (!random) {
    return DecodeFailure("random");
  }
  auto sessionId = reader.ReadLengthPrefixedBytes<1>();
  if (!sessionId) {
    return DecodeFailure("legacy session id");
  }
  auto suites = reader.ReadLengthPrefixedEnums<2, Crypto::CipherSuite>();
  if (!suites) {
    return DecodeFailure("cipher suites");
  }
  const auto compressionMethods = reader.ReadLengthPrefixedBytes<1>();
  if (!compressionMethods) {
    return DecodeFailure("legacy compression methods");
  }
  auto extensions = ReadExtensions(reader);
  if (!extensions) {
    return DecodeFailure("extensions");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  if (auto error = CheckLegacySessionId(*sessionId)) {
    return error.error();
  }
  if (*compressionMethods != Bytes{0}) {
    return MakeError(ErrorCode::IllegalParameter, "invalid legacy compression methods value");
  }
  return ClientHello{static_cast<ProtocolVersion>(*version), ToRandom(*random), std::move(*sessionId),
                     std::move(*suites), std::move(*extensions)};
}

ksresult::Result<Bytes> ServerHello::Serialize() const {
  ByteWriter writer;
  writer.WriteInteger<2>(static_cast<std::uint16_t>(legacy_version));
  writer.WriteBytes(random);
  writer.WriteLengthPrefixedBytes<1>(legacy_session_id_echo);
  writer.WriteInteger<2>(static_cast<std::uint16_t>(cipher_suite));
  writer.WriteInteger<1>(0);
  WriteExtensions(writer, extensions);
  return std::move(writer).Take();
}

ksresult::Result<ServerHello> ServerHello::Deserialize(ByteView bytes) {
  ByteReader reader(bytes);
  const auto version = reader.ReadInteger<2>();
  if (!version) {
    return DecodeFailure("legacy version");
  }
  const auto random = reader.ReadBytesView(Random().size());
  if (!random) {
    return DecodeFailure("random");
  }
  auto sessionId = reader.ReadLengthPrefixedBytes<1>();
  if (!sessionId) {
    return DecodeFailure("legacy session id");
  }
  const auto suite = reader.ReadInteger<2>();
  if (!suite) {
    return DecodeFailure("cipher suite");
  }
  const auto compressionMethod = reader.ReadInteger<1>();
  if (!compressionMethod) {
    return DecodeFailure("legacy compression method");
  }
  auto extensions = ReadExtensions(reader);
  if (!extensions) {
    return DecodeFailure("extensions");
  }
  if (auto error = FinishDecode(reader)) {
    return error.error();
  }
  if (auto error = CheckLegacySessionId(*sessionId)) {
    return error.error();
  }
  if (*compressionMethod != 0) {
    return MakeError(ErrorCode::IllegalParameter, "invalid legacy compression method value");
  }
  return ServerHello{static_cast<ProtocolVersion>(*version), ToRandom(*random), std::move(*sessionId),
                     static_cast<Crypto::CipherSuite>(*suite), std::move(*extensions)};
}

}  // namespace LowLevel

namespace Messages {

using LowLevel::ExtensionType;
using LowLevel::ProtocolVersion;
using LowLevel::internal::AddExtension;

namespace {

ksresult::OptionalError CheckLegacyVersion(ProtocolVersion version) {
  if (version != ProtocolVersion::TLS12) {
    return MakeError(ErrorCode::ProtocolVersion,
                     "invalid legacy version: " + std::to_string(static_cast<std::uint16_t>(version)));
  }
  return {};
}

ksresult::OptionalError CheckSelectedVersion(ProtocolVersion version) {
  if (version != ProtocolVersion::TLS13) {
    return MakeError(ErrorCode::ProtocolVersion,
                     "invalid TLS version: " + std::to_string(static_cast<std::uint16_t>(version)));
  }
  return {};
}

LowLevel::SupportedVersionsServerHello SelectedTls13() {
  return LowLevel::SupportedVersionsServerHello{ProtocolVersion::TLS13};
}

}  // namespace

ksresult::Result<Bytes> ClientHello::Serialize() const {
  LowLevel::Extensions extensions;
  ksresult::OptionalError error;
  const LowLevel::SupportedVersionsClientHello versions{{ProtocolVersion::TLS13}};
  error = AddExtension(extensions, ExtensionType::SupportedVersions, versions.Serialize());
  if (!error) {
    error = AddExtension(extensions, ExtensionType::SignatureAlgorithms,
                         LowLevel::SignatureSchemeList{signature_algorithms}.Serialize());
  }
  if (!error && !signature_algorithms_cert.empty()) {
    error = AddExtension(extensions, ExtensionType::SignatureAlgorithmsCert,
                         LowLevel::SignatureSchemeList{signature_algorithms_cert}.Serialize());
  }
  if (!error) {
    error = AddExtension(extensions, ExtensionType::SupportedGroups,
                         LowLevel::NamedGroupList{supported_groups}.Serialize());
  }
  if (!error) {
    error = AddExtension(extensions, ExtensionType::KeyShare, LowLevel::KeyShareClientHello{key_shares}.Serialize());
  }
  if (!error) {
    error = AddExtension(extensions, ExtensionType::ServerName, LowLevel::ServerNameList{server_name}.Serialize());
  }
  if (!error) {
    error = AddExtension(extensions, ExtensionType::ApplicationLayerProtocolNegotiation,
                         LowLevel::ProtocolNameList{application_protocols}.Serialize());
  }
  if (!error && !cookie.empty()) {
    error = AddExtension(extensions, ExtensionType::Cookie, LowLevel::Cookie{cookie}.Serialize());
  }
  if (error) {
    return error.error();
  }
  return LowLevel::ClientHello{ProtocolVersion::TLS12, random, legacy_session_id, cipher_suites, std::move(extensions)}
      .Serialize();
}

ksresult::Result<ClientHello> ClientHello::Deserialize(ByteView body) {
  auto decoded = LowLevel::ClientHello::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  const LowLevel::ClientHello& hello = decoded.Value();
  const auto map = LowLevel::MakeExtensionMap(hello.extensions);
  if (map.HasError()) {
    return ksresult::Error::WithContext(map.GetError(), "extensions");
  }
  const LowLevel::ExtensionMap& extensions = map.Value();

  const auto versions = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::SupportedVersions,
                                                           LowLevel::SupportedVersionsClientHello::Deserialize);
  if (versions.HasError()) {
    return versions.GetError();
  }
  auto algorithms = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::SignatureAlgorithms,
                                                       LowLevel::SignatureSchemeList::Deserialize);
  if (algorithms.HasError()) {
    return algorithms.GetError();
  }
  auto algorithmsCert = LowLevel::DecodeOptionalExtension(extensions, ExtensionType::SignatureAlgorithmsCert,
                                                          LowLevel::SignatureSchemeList::Deserialize);
  if (algorithmsCert.HasError()) {
    return algorithmsCert.GetError();
  }
  auto groups = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::SupportedGroups,
                                                   LowLevel::NamedGroupList::Deserialize);
  if (groups.HasError()) {
    return groups.GetError();
  }
  auto shares = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::KeyShare,
                                                   LowLevel::KeyShareClientHello::Deserialize);
  if (shares.HasError()) {
    return shares.GetError();
  }
  auto serverName =
      LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::ServerName, LowLevel::ServerNameList::Deserialize);
  if (serverName.HasError()) {
    return serverName.GetError();
  }
  auto protocols = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::ApplicationLayerProtocolNegotiation,
                                                      LowLevel::ProtocolNameList::Deserialize);
  if (protocols.HasError()) {
    return protocols.GetError();
  }
  auto cookie = LowLevel::DecodeOptionalExtension(extensions, ExtensionType::Cookie, LowLevel::Cookie::Deserialize);
  if (cookie.HasError()) {
    return cookie.GetError();
  }
  if (auto error = CheckLegacyVersion(hello.legacy_version)) {
    return error.error();
  }
  const auto& offered = versions.Value().versions;
  if (std::find(offered.begin(), offered.end(), ProtocolVersion::TLS13) == offered.end()) {
    return MakeError(ErrorCode::ProtocolVersion, "TLS version not supported");
  }

  ClientHello result;
  result.random = hello.random;
  result.legacy_session_id = hello.legacy_session_id;
  result.cipher_suites = hello.cipher_suites;
  result.signature_algorithms = std::move(algorithms).Value().supported_signature_algorithms;
  if (algorithmsCert.Value()) {
    result.signature_algorithms_cert = std::move(algorithmsCert.Value()->supported_signature_algorithms);
  }
  result.supported_groups = std::move(groups).Value().named_group_list;
  result.key_shares = std::move(shares).Value().client_shares;
  result.server_name = std::move(serverName).Value().host_name;
  result.application_protocols = std::move(protocols).Value().protocol_names;
  if (cookie.Value()) {
    result.cookie = std::move(cookie.Value()->cookie);
  }
  return result;
}

ksresult::Result<Bytes> ServerHello::Serialize() const {
  LowLevel::Extensions extensions;
  ksresult::OptionalError error =
      AddExtension(extensions, ExtensionType::SupportedVersions, SelectedTls13().Serialize());
  if (!error) {
    error = AddExtension(extensions, ExtensionType::KeyShare, LowLevel::KeyShareServerHello{key_share}.Serialize());
  }
  if (error) {
    return error.error();
  }
  return LowLevel::ServerHello{ProtocolVersion::TLS12, random, legacy_session_id_echo, cipher_suite,
                               std::move(extensions)}
      .Serialize();
}

ksresult::Result<ServerHello> ServerHello::Deserialize(ByteView body) {
  auto decoded = LowLevel::ServerHello::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  LowLevel::ServerHello& hello = decoded.Value();
  const auto map = LowLevel::MakeExtensionMap(hello.extensions);
  if (map.HasError()) {
    return ksresult::Error::WithContext(map.GetError(), "extensions");
  }
  const LowLevel::ExtensionMap& extensions = map.Value();
  const auto version = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::SupportedVersions,
                                                          LowLevel::SupportedVersionsServerHello::Deserialize);
  if (version.HasError()) {
    return version.GetError();
  }
  auto share = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::KeyShare,
                                                  LowLevel::KeyShareServerHello::Deserialize);
  if (share.HasError()) {
    return share.GetError();
  }
  // supported_groups is tolerated from servers that send it, and not read.
  if (auto error = LowLevel::CheckAllowedExtensions(
          extensions, {ExtensionType::SupportedVersions, ExtensionType::SupportedGroups, ExtensionType::KeyShare})) {
    return error.error();
  }
  if (auto error = CheckLegacyVersion(hello.legacy_version)) {
    return error.error();
  }
  if (auto error = CheckSelectedVersion(version.Value().selected_version)) {
    return error.error();
  }
  return ServerHello{hello.random, std::move(hello.legacy_session_id_echo), hello.cipher_suite,
                     std::move(share).Value().server_share};
}

ksresult::Result<Bytes> HelloRetryRequest::Serialize() const {
  LowLevel::Extensions extensions;
  ksresult::OptionalError error =
      AddExtension(extensions, ExtensionType::SupportedVersions, SelectedTls13().Serialize());
  if (!error && selected_group) {
    error = AddExtension(extensions, ExtensionType::KeyShare,
                         LowLevel::KeyShareHelloRetryRequest{*selected_group}.Serialize());
  }
  if (!error && !cookie.empty()) {
    error = AddExtension(extensions, ExtensionType::Cookie, LowLevel::Cookie{cookie}.Serialize());
  }
  if (error) {
    return error.error();
  }
  return LowLevel::ServerHello{ProtocolVersion::TLS12, LowLevel::HelloRetryRequestRandom, legacy_session_id_echo,
                               cipher_suite, std::move(extensions)}
      .Serialize();
}

ksresult::Result<HelloRetryRequest> HelloRetryRequest::Deserialize(ByteView body) {
  auto decoded = LowLevel::ServerHello::Deserialize(body);
  if (decoded.HasError()) {
    return std::move(decoded).TakeError();
  }
  LowLevel::ServerHello& hello = decoded.Value();
  const auto map = LowLevel::MakeExtensionMap(hello.extensions);
  if (map.HasError()) {
    return ksresult::Error::WithContext(map.GetError(), "extensions");
  }
  const LowLevel::ExtensionMap& extensions = map.Value();
  const auto version = LowLevel::DecodeMandatoryExtension(extensions, ExtensionType::SupportedVersions,
                                                          LowLevel::SupportedVersionsServerHello::Deserialize);
  if (version.HasError()) {
    return version.GetError();
  }
  const auto group = LowLevel::DecodeOptionalExtension(extensions, ExtensionType::KeyShare,
                                                       LowLevel::KeyShareHelloRetryRequest::Deserialize);
  if (group.HasError()) {
    return group.GetError();
  }
  auto cookie = LowLevel::DecodeOptionalExtension(extensions, ExtensionType::Cookie, LowLevel::Cookie::Deserialize);
  if (cookie.HasError()) {
    return cookie.GetError();
  }
  if (auto error = LowLevel::CheckAllowedExtensions(
          extensions, {ExtensionType::SupportedVersions, ExtensionType::KeyShare, ExtensionType::Cookie})) {
    return error.error();
  }
  if (auto error = CheckLegacyVersion(hello.legacy_version)) {
    return error.error();
  }
  if (auto error = CheckSelectedVersion(version.Value().selected_version)) {
    return error.error();
  }
  HelloRetryRequest result;
  result.legacy_session_id_echo = std::move(hello.legacy_session_id_echo);
  result.cipher_suite = hello.cipher_suite;
  if (group.Value()) {
    result.selected_group = group.Value()->selected_group;
  }
  if (cookie.Value()) {
    result.cookie = std::move(cookie.Value()->cookie);
  }
  return result;
}

}  // namespace Messages

}  // namespace kslowleveltls
