#include "crypto/lowleveltls/handshake_codec.h"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"

namespace kslowleveltls {

namespace LowLevel {

namespace {

const std::string kLabelPrefix = "tls13 ";

std::string TypeNumber(ExtensionType type) { return std::to_string(static_cast<std::uint16_t>(type)); }

}  // namespace

const char* HandshakeTypeText(HandshakeType type) {
  switch (type) {
    case HandshakeType::ClientHello: return "client hello";
    case HandshakeType::ServerHello: return "server hello";
    case HandshakeType::EncryptedExtensions: return "encrypted extensions";
    case HandshakeType::Certificate: return "certificate";
    case HandshakeType::CertificateRequest: return "certificate request";
    case HandshakeType::CertificateVerify: return "certificate verify";
    case HandshakeType::Finished: return "finished";
  }
  return nullptr;
}

const char* ExtensionTypeText(ExtensionType type) {
  switch (type) {
    case ExtensionType::ServerName: return "server name";
    case ExtensionType::SupportedGroups: return "supported groups";
    case ExtensionType::SignatureAlgorithms: return "signature algorithms";
    case ExtensionType::ApplicationLayerProtocolNegotiation: return "application layer protocol negotiation";
    case ExtensionType::SupportedVersions: return "supported versions";
    case ExtensionType::Cookie: return "cookie";
    case ExtensionType::SignatureAlgorithmsCert: return "signature algorithms cert";
    case ExtensionType::KeyShare: return "key share";
  }
  return nullptr;
}

ksresult::Result<Bytes> Handshake::Serialize(HandshakeType type, ByteView body) {
  Utils::ByteWriter writer;
  writer.WriteInteger<1>(static_cast<std::uint8_t>(type));
  writer.WriteLengthPrefixedBytes<3>(body);
  return std::move(writer).Take();
}

ksresult::Result<Handshake> Handshake::Deserialize(ByteView bytes) {
  Utils::ByteReader reader(bytes);
  const auto type = reader.ReadInteger<1>();
  if (!type) {
    return MakeError(ErrorCode::DecodeError, "type");
  }
  auto body = reader.ReadLengthPrefixedBytes<3>();
  if (!body) {
    return MakeError(ErrorCode::DecodeError, "data");
  }
  if (reader.Remaining() != 0) {
    return MakeError(ErrorCode::DecodeError, "remaining data");
  }
  return Handshake{static_cast<HandshakeType>(*type), std::move(*body)};
}

std::optional<Extensions> ReadExtensions(Utils::ByteReader& reader) {
  return reader.ReadLengthPrefixed<2>([](Utils::ByteReader& block) -> std::optional<Extensions> {
    Extensions extensions;
    while (block.Remaining() != 0) {
      const auto type = block.ReadInteger<2>();
      if (!type) {
        return std::nullopt;
      }
      auto data = block.ReadLengthPrefixedBytes<2>();
      if (!data) {
        return std::nullopt;
      }
      extensions.push_back(Extension{static_cast<ExtensionType>(*type), std::move(*data)});
    }
    return extensions;
  });
}

void WriteExtensions(Utils::ByteWriter& writer, const Extensions& extensions) {
  writer.WriteLengthPrefixed<2>([&extensions](Utils::ByteWriter& block) {
    for (const Extension& extension : extensions) {
      block.WriteInteger<2>(static_cast<std::uint16_t>(extension.extension_type));
      block.WriteLengthPrefixedBytes<2>(extension.extension_data);
    }
  });
}

const ByteView* ExtensionMap::Find(ExtensionType type) const {
  const auto found = m_Data.find(static_cast<std::uint16_t>(type));
  return found == m_Data.end() ? nullptr : &found->second;
}

ksresult::Result<ExtensionMap> MakeExtensionMap(const Extensions& extensions) {
  ExtensionMap map;
  map.m_Data.reserve(extensions.size());
  map.m_Types.reserve(extensions.size());
  for (const Extension& extension : extensions) {
    const auto type = static_cast<std::uint16_t>(extension.extension_type);
    if (!map.m_Data.emplace(type, ByteView(extension.extension_data)).second) {
      return MakeError(ErrorCode::DecodeError, "duplicate extension: " + std::to_string(type));
    }
    map.m_Types.push_back(extension.extension_type);
  }
  return map;
}

ksresult::Result<ByteView> FindExtension(const ExtensionMap& extensions, ExtensionType type) {
  const ByteView* data = extensions.Find(type);
  if (data == nullptr) {
    return MakeError(ErrorCode::MissingExtension, "not found: " + TypeNumber(type));
  }
  return *data;
}

ksresult::OptionalError CheckAllowedExtensions(const ExtensionMap& extensions,
                                               std::initializer_list<ExtensionType> allowed) {
  for (ExtensionType type : extensions.Types()) {
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
      return MakeError(ErrorCode::UnsupportedExtension, "not whitelisted: " + TypeNumber(type));
    }
  }
  return {};
}

std::string ExtensionContext(ExtensionType type) {
  const char* text = ExtensionTypeText(type);
  return text != nullptr ? std::string(text) : TypeNumber(type);
}

bool IsHelloRetryRequest(ByteView serverHelloBody) {
  constexpr std::size_t kRandomOffset = 2;
  if (serverHelloBody.size() < kRandomOffset + HelloRetryRequestRandom.size()) {
    return false;
  }
  return std::equal(HelloRetryRequestRandom.begin(), HelloRetryRequestRandom.end(),
                    serverHelloBody.begin() + kRandomOffset);
}

ksresult::Result<Bytes> HkdfLabel::Serialize() const {
  Utils::ByteWriter writer;
  writer.WriteInteger<2>(length);
  writer.WriteLengthPrefixed<1>([this](Utils::ByteWriter& block) {
    block.WriteBytes(ByteView(reinterpret_cast<const unsigned char*>(kLabelPrefix.data()), kLabelPrefix.size()));
    block.WriteBytes(ByteView(reinterpret_cast<const unsigned char*>(label.data()), label.size()));
  });
  writer.WriteLengthPrefixedBytes<1>(context);
  return std::move(writer).Take();
}

}  // namespace LowLevel

}  // namespace kslowleveltls
