#include "crypto/lowleveltls/hello_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/hex.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/messages.h"
#include "crypto/lowleveltls/tests/message_samples.h"

namespace kslowleveltls {
namespace {

using ksstd::testing::FromHex;
using LowLevel::Bytes;
using LowLevel::Extension;
using LowLevel::Extensions;
using LowLevel::ExtensionType;
using testing::Frame;
using testing::Repeat;

constexpr auto kPreSharedKey = static_cast<ExtensionType>(41);

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes ExtensionBlock(const Extensions& extensions) {
  LowLevel::Utils::ByteWriter writer;
  LowLevel::WriteExtensions(writer, extensions);
  return std::move(writer).Take().Value();
}

void Remove(Extensions& extensions, ExtensionType type) {
  extensions.erase(std::remove_if(extensions.begin(), extensions.end(),
                                  [type](const Extension& e) { return e.extension_type == type; }),
                   extensions.end());
}

void Replace(Extensions& extensions, ExtensionType type, Bytes data) {
  for (Extension& extension : extensions) {
    if (extension.extension_type == type) {
      extension.extension_data = std::move(data);
    }
  }
}

// A hello body written field by field in wire form (length prefixes
// included), so that each case can break exactly one field.
struct HelloParts {
  Bytes version = {0x03, 0x03};
  Bytes random = Repeat(32, 0xAA);
  Bytes sessionId = {0x00};
  Bytes suites;  // client: the prefixed list; server: the one suite
  Bytes compression;
  Extensions extensions;
  std::optional<Bytes> rawExtensions;
  Bytes trailing;

  Bytes Body() const {
    return Concat({version, random, sessionId, suites, compression,
                   rawExtensions ? *rawExtensions : ExtensionBlock(extensions), trailing});
  }
};

Extensions ValidClientExtensions() {
  const auto body = testing::SampleClientHello().Serialize();
  return LowLevel::ClientHello::Deserialize(body.Value()).Value().extensions;
}

HelloParts ValidClientHello() {
  HelloParts parts;
  parts.suites = {0x00, 0x02, 0x13, 0x01};
  parts.compression = {0x01, 0x00};
  parts.extensions = ValidClientExtensions();
  return parts;
}

HelloParts ValidServerHello(bool retryRequest) {
  HelloParts parts;
  if (retryRequest) {
    parts.random.assign(LowLevel::HelloRetryRequestRandom.begin(), LowLevel::HelloRetryRequestRandom.end());
  }
  parts.suites = {0x13, 0x01};
  parts.compression = {0x00};
  parts.extensions = {{ExtensionType::SupportedVersions, {0x03, 0x04}}};
  if (retryRequest) {
    parts.extensions.push_back({ExtensionType::KeyShare, {0x00, 0x1D}});
  } else {
    parts.extensions.push_back({ExtensionType::KeyShare, Concat({{0x00, 0x1D, 0x00, 0x20}, Repeat(32, 0x22)})});
  }
  return parts;
}

ksresult::Result<Messages::Handshake> DecodeMessage(std::uint8_t type, const HelloParts& parts) {
  return Messages::Handshake::Deserialize(Frame(type, parts.Body()));
}

struct RefusedCase {
  const char* name;
  std::function<void(HelloParts&)> change;
  ErrorCode code;
  const char* text;
};

void ExpectRefused(std::uint8_t type, const HelloParts& valid, const std::vector<RefusedCase>& cases) {
  ASSERT_TRUE(DecodeMessage(type, valid).HasValue()) << DecodeMessage(type, valid).GetError();
  for (const RefusedCase& c : cases) {
    HelloParts parts = valid;
    c.change(parts);
    const auto result = DecodeMessage(type, parts);
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError(), MakeError(c.code, c.text)) << c.name;
  }
}

TEST(ClientHelloTest, EncodesFieldsAndExtensionsInWireOrder) {
  Messages::ClientHello hello;
  hello.random = testing::FilledRandom(0xAA);
  hello.legacy_session_id = {0x01, 0x02};
  hello.cipher_suites = {Crypto::CipherSuite::TLS_AES_128_GCM_SHA256};
  hello.signature_algorithms = {Crypto::SignatureScheme::ed25519};
  hello.supported_groups = {Crypto::NamedGroup::x25519};
  hello.key_shares = {{Crypto::NamedGroup::x25519, {0x11, 0x22}}};
  hello.server_name = "ab";
  hello.application_protocols = {"ksc0"};
  // RFC 8446 section 4.1.2 with the extensions of section 4.2; the server
  // name list is that of RFC 6066, the protocol list that of RFC 7301.
  const Bytes expected = Concat({FromHex("0303"), Repeat(32, 0xAA),
                                 FromHex("02 0102"
                                         "0002 1301"
                                         "01 00"
                                         "0039"
                                         "002b 0003 02 0304"
                                         "000d 0004 0002 0807"
                                         "000a 0004 0002 001d"
                                         "0033 0008 0006 001d 0002 1122"
                                         "0000 0007 0005 00 0002 6162"
                                         "0010 0007 0005 04 6b736330")});
  const auto body = hello.Serialize();
  ASSERT_TRUE(body.HasValue()) << body.GetError();
  EXPECT_EQ(ksstd::testing::LowerHex(body.Value()), ksstd::testing::LowerHex(expected));

  // Certificate algorithms follow the signature algorithms, the cookie goes
  // last; an empty server name and protocol list are still written.
  hello.signature_algorithms_cert = {Crypto::SignatureScheme::ed25519};
  hello.cookie = {0x99};
  hello.server_name.clear();
  hello.application_protocols.clear();
  const auto wire = LowLevel::ClientHello::Deserialize(hello.Serialize().Value());
  ASSERT_TRUE(wire.HasValue());
  std::vector<std::uint16_t> order;
  for (const Extension& extension : wire.Value().extensions) {
    order.push_back(static_cast<std::uint16_t>(extension.extension_type));
  }
  EXPECT_EQ(order, (std::vector<std::uint16_t>{43, 13, 50, 10, 51, 0, 16, 44}));
  EXPECT_EQ(wire.Value().extensions[5].extension_data, FromHex("0000"));
  EXPECT_EQ(wire.Value().extensions[6].extension_data, FromHex("0000"));
  EXPECT_EQ(wire.Value().extensions[7].extension_data, FromHex("0001 99"));
}

TEST(ClientHelloTest, RefusesMalformedAndInvalidHellos) {
  const Bytes sigAlgsWithExtraByte = FromHex("0002 0807 09");
  ExpectRefused(
      1, ValidClientHello(),
      {
          {"cut in the random",
           [](HelloParts& p) {
             p = HelloParts{};
             p.random = Repeat(10, 1);
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "client hello: random"},
          {"cut in the version",
           [](HelloParts& p) {
             p = HelloParts{};
             p.version = {0x03};
             p.random.clear();
             p.sessionId.clear();
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "client hello: legacy version"},
          {"session id longer than the body",
           [](HelloParts& p) {
             p.sessionId = {0xFF, 0x01};
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "client hello: legacy session id"},
          {"odd suite list", [](HelloParts& p) { p.suites = FromHex("0003 1301 13"); }, ErrorCode::DecodeError,
           "client hello: cipher suites"},
          {"no extension block", [](HelloParts& p) { p.rawExtensions = Bytes{}; }, ErrorCode::DecodeError,
           "client hello: extensions"},
          {"byte after the extensions", [](HelloParts& p) { p.trailing = {0x00}; }, ErrorCode::DecodeError,
           "client hello: remaining data"},
          {"33-byte session id",
           [](HelloParts& p) {
             p.sessionId = Concat({{33}, Repeat(33, 7)});
           },
           ErrorCode::IllegalParameter, "client hello: invalid legacy session id length: 33"},
          {"three compression methods", [](HelloParts& p) { p.compression = FromHex("02 0001"); },
           ErrorCode::IllegalParameter, "client hello: invalid legacy compression methods value"},
          {"deflate only", [](HelloParts& p) { p.compression = FromHex("01 01"); }, ErrorCode::IllegalParameter,
           "client hello: invalid legacy compression methods value"},
          {"no compression method", [](HelloParts& p) { p.compression = FromHex("00"); }, ErrorCode::IllegalParameter,
           "client hello: invalid legacy compression methods value"},
          {"pre-shared key twice",
           [](HelloParts& p) {
             p.extensions.push_back({kPreSharedKey, {}});
             p.extensions.push_back({kPreSharedKey, {}});
           },
           ErrorCode::DecodeError, "client hello: extensions: duplicate extension: 41"},
          {"no supported versions", [](HelloParts& p) { Remove(p.extensions, ExtensionType::SupportedVersions); },
           ErrorCode::MissingExtension, "client hello: supported versions: not found: 43"},
          {"no signature algorithms", [](HelloParts& p) { Remove(p.extensions, ExtensionType::SignatureAlgorithms); },
           ErrorCode::MissingExtension, "client hello: signature algorithms: not found: 13"},
          {"no supported groups", [](HelloParts& p) { Remove(p.extensions, ExtensionType::SupportedGroups); },
           ErrorCode::MissingExtension, "client hello: supported groups: not found: 10"},
          {"no key share", [](HelloParts& p) { Remove(p.extensions, ExtensionType::KeyShare); },
           ErrorCode::MissingExtension, "client hello: key share: not found: 51"},
          {"no server name", [](HelloParts& p) { Remove(p.extensions, ExtensionType::ServerName); },
           ErrorCode::MissingExtension, "client hello: server name: not found: 0"},
          {"no protocols",
           [](HelloParts& p) { Remove(p.extensions, ExtensionType::ApplicationLayerProtocolNegotiation); },
           ErrorCode::MissingExtension, "client hello: application layer protocol negotiation: not found: 16"},
          {"odd version list",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("03 0304 00")); },
           ErrorCode::DecodeError, "client hello: supported versions: values"},
          {"byte after the signature algorithms",
           [&](HelloParts& p) { Replace(p.extensions, ExtensionType::SignatureAlgorithms, sigAlgsWithExtraByte); },
           ErrorCode::DecodeError, "client hello: signature algorithms: remaining data"},
          {"odd certificate algorithms",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SignatureAlgorithmsCert, FromHex("0001 08")); },
           ErrorCode::DecodeError, "client hello: signature algorithms cert: values"},
          {"odd group list",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedGroups, FromHex("0003 001d 00")); },
           ErrorCode::DecodeError, "client hello: supported groups: values"},
          {"last key cut short",
           [](HelloParts& p) {
             Replace(p.extensions, ExtensionType::KeyShare, FromHex("000a 001d 0002 1122 001d 0020 33"));
           },
           ErrorCode::DecodeError, "client hello: key share: client shares"},
          {"server name entry cut short",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::ServerName, FromHex("0004 00 0005 61")); },
           ErrorCode::DecodeError, "client hello: server name: name list"},
          {"protocol name cut short",
           [](HelloParts& p) {
             Replace(p.extensions, ExtensionType::ApplicationLayerProtocolNegotiation, FromHex("0003 04 6b73"));
           },
           ErrorCode::DecodeError, "client hello: application layer protocol negotiation: name list"},
          {"empty cookie", [](HelloParts& p) { Replace(p.extensions, ExtensionType::Cookie, FromHex("0000")); },
           ErrorCode::DecodeError, "client hello: cookie: cookie"},
          {"TLS 1.0 legacy version",
           [](HelloParts& p) {
             p.version = {0x03, 0x01};
           },
           ErrorCode::ProtocolVersion, "client hello: invalid legacy version: 769"},
          {"only TLS 1.2 offered",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("02 0303")); },
           ErrorCode::ProtocolVersion, "client hello: TLS version not supported"},
          {"no version offered",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("00")); },
           ErrorCode::ProtocolVersion, "client hello: TLS version not supported"},
      });
}

TEST(ClientHelloTest, AcceptsWhatTheEngineDoesNotUse) {
  struct Case {
    const char* name;
    std::function<void(HelloParts&)> change;
    std::function<void(const Messages::ClientHello&)> check;
  };
  const Case cases[] = {
      {"empty session id", [](HelloParts& p) { p.sessionId = {0x00}; },
       [](const Messages::ClientHello& h) { EXPECT_TRUE(h.legacy_session_id.empty()); }},
      {"foreign extension ignored",
       [](HelloParts& p) {
         p.extensions.insert(p.extensions.begin(), {kPreSharedKey, {0xFF}});
       },
       [](const Messages::ClientHello& h) {
         EXPECT_EQ(h.cookie, (Bytes{0xC0, 0x0C, 0x1E}));
       }},
      {"foreign version beside TLS 1.3",
       [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("04 7f1c 0304")); },
       [](const Messages::ClientHello& h) { EXPECT_EQ(h.cipher_suites.size(), 1u); }},
      {"no certificate algorithms and no cookie",
       [](HelloParts& p) {
         Remove(p.extensions, ExtensionType::SignatureAlgorithmsCert);
         Remove(p.extensions, ExtensionType::Cookie);
       },
       [](const Messages::ClientHello& h) {
         EXPECT_TRUE(h.signature_algorithms_cert.empty());
         EXPECT_TRUE(h.cookie.empty());
       }},
      {"only a name of another type",
       [](HelloParts& p) { Replace(p.extensions, ExtensionType::ServerName, FromHex("0005 01 0002 6162")); },
       [](const Messages::ClientHello& h) { EXPECT_EQ(h.server_name, ""); }},
      {"two host names, the last one counts",
       [](HelloParts& p) {
         Replace(p.extensions, ExtensionType::ServerName, FromHex("000e 00 0002 6162 01 0001 78 00 0002 6364"));
       },
       [](const Messages::ClientHello& h) { EXPECT_EQ(h.server_name, "cd"); }},
      {"empty protocol name and empty key",
       [](HelloParts& p) {
         Replace(p.extensions, ExtensionType::ApplicationLayerProtocolNegotiation, FromHex("0001 00"));
         Replace(p.extensions, ExtensionType::KeyShare, FromHex("0004 001d 0000"));
       },
       [](const Messages::ClientHello& h) {
         EXPECT_EQ(h.application_protocols, std::vector<std::string>{""});
         ASSERT_EQ(h.key_shares.size(), 1u);
         EXPECT_TRUE(h.key_shares[0].key_exchange.empty());
       }},
  };
  for (const Case& c : cases) {
    HelloParts parts = ValidClientHello();
    c.change(parts);
    const auto result = DecodeMessage(1, parts);
    ASSERT_TRUE(result.HasValue()) << c.name << ": " << result.GetError();
    const auto* hello = result.Value().Get<Messages::ClientHello>();
    ASSERT_NE(hello, nullptr) << c.name;
    SCOPED_TRACE(c.name);
    c.check(*hello);
  }
}

TEST(ServerHelloTest, EncodesTheSelectedVersionAndKeyShare) {
  const Messages::ServerHello hello{testing::FilledRandom(0xBB),
                                    {},
                                    Crypto::CipherSuite::TLS_AES_128_GCM_SHA256,
                                    {Crypto::NamedGroup::x25519, Repeat(32, 0x22)}};
  const Bytes expected = Concat({FromHex("0303"), Repeat(32, 0xBB),
                                 FromHex("00 1301 00 002e"
                                         "002b 0002 0304"
                                         "0033 0024 001d 0020"),
                                 Repeat(32, 0x22)});
  const auto body = hello.Serialize();
  ASSERT_TRUE(body.HasValue()) << body.GetError();
  EXPECT_EQ(ksstd::testing::LowerHex(body.Value()), ksstd::testing::LowerHex(expected));
}

TEST(ServerHelloTest, RefusesMalformedAndInvalidHellos) {
  ExpectRefused(
      2, ValidServerHello(false),
      {
          {"33-byte body starting like a retry request",
           [](HelloParts& p) {
             p = HelloParts{};
             p.random.assign(LowLevel::HelloRetryRequestRandom.begin(), LowLevel::HelloRetryRequestRandom.end() - 1);
             p.sessionId.clear();
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "server hello: random"},
          {"no suite",
           [](HelloParts& p) {
             p.suites.clear();
             p.compression.clear();
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "server hello: cipher suite"},
          {"no compression method",
           [](HelloParts& p) {
             p.compression.clear();
             p.rawExtensions = Bytes{};
           },
           ErrorCode::DecodeError, "server hello: legacy compression method"},
          {"byte after the extensions", [](HelloParts& p) { p.trailing = {0x00}; }, ErrorCode::DecodeError,
           "server hello: remaining data"},
          {"33-byte session id",
           [](HelloParts& p) {
             p.sessionId = Concat({{33}, Repeat(33, 7)});
           },
           ErrorCode::IllegalParameter, "server hello: invalid legacy session id length: 33"},
          {"compression method 1", [](HelloParts& p) { p.compression = {0x01}; }, ErrorCode::IllegalParameter,
           "server hello: invalid legacy compression method value"},
          {"pre-shared key",
           [](HelloParts& p) {
             p.extensions.push_back({kPreSharedKey, {0x00, 0x00}});
           },
           ErrorCode::UnsupportedExtension, "server hello: not whitelisted: 41"},
          {"no key share", [](HelloParts& p) { Remove(p.extensions, ExtensionType::KeyShare); },
           ErrorCode::MissingExtension, "server hello: key share: not found: 51"},
          {"no supported versions", [](HelloParts& p) { Remove(p.extensions, ExtensionType::SupportedVersions); },
           ErrorCode::MissingExtension, "server hello: supported versions: not found: 43"},
          {"version list of a client",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("02 0304")); },
           ErrorCode::DecodeError, "server hello: supported versions: remaining data"},
          {"one byte of version",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("03")); },
           ErrorCode::DecodeError, "server hello: supported versions: value"},
          {"group only", [](HelloParts& p) { Replace(p.extensions, ExtensionType::KeyShare, FromHex("001d")); },
           ErrorCode::DecodeError, "server hello: key share: keyExchange"},
          {"no group", [](HelloParts& p) { Replace(p.extensions, ExtensionType::KeyShare, FromHex("")); },
           ErrorCode::DecodeError, "server hello: key share: group"},
          {"byte after the key",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::KeyShare, FromHex("001d 0001 aa bb")); },
           ErrorCode::DecodeError, "server hello: key share: remaining data"},
          {"TLS 1.0 legacy version",
           [](HelloParts& p) {
             p.version = {0x03, 0x01};
           },
           ErrorCode::ProtocolVersion, "server hello: invalid legacy version: 769"},
          {"TLS 1.2 selected",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("0303")); },
           ErrorCode::ProtocolVersion, "server hello: invalid TLS version: 771"},
      });
}

TEST(ServerHelloTest, ToleratesSupportedGroupsWithoutReadingThem) {
  HelloParts parts = ValidServerHello(false);
  parts.extensions.push_back({ExtensionType::SupportedGroups, FromHex("ff")});
  const auto result = DecodeMessage(2, parts);
  ASSERT_TRUE(result.HasValue()) << result.GetError();
  const auto* hello = result.Value().Get<Messages::ServerHello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->key_share.key_exchange, Repeat(32, 0x22));
  EXPECT_EQ(hello->cipher_suite, Crypto::CipherSuite::TLS_AES_128_GCM_SHA256);
}

TEST(HelloRetryRequestTest, EncodesTheReservedRandomAndOptionalExtensions) {
  const Bytes expected = Concat(
      {FromHex("0303"), Bytes(LowLevel::HelloRetryRequestRandom.begin(), LowLevel::HelloRetryRequestRandom.end()),
       FromHex("00 1301 00 0015"
               "002b 0002 0304"
               "0033 0002 001d"
               "002c 0005 0003 010203")});
  Messages::HelloRetryRequest request{
      {}, Crypto::CipherSuite::TLS_AES_128_GCM_SHA256, Crypto::NamedGroup::x25519, {0x01, 0x02, 0x03}};
  const auto body = request.Serialize();
  ASSERT_TRUE(body.HasValue()) << body.GetError();
  EXPECT_EQ(ksstd::testing::LowerHex(body.Value()), ksstd::testing::LowerHex(expected));

  request.selected_group.reset();
  request.cookie.clear();
  const auto bare = Messages::Handshake::Create(request);
  ASSERT_TRUE(bare.HasValue());
  const auto decoded = Messages::Handshake::Deserialize(bare.Value().GetBytes());
  ASSERT_TRUE(decoded.HasValue()) << decoded.GetError();
  const auto* retry = decoded.Value().Get<Messages::HelloRetryRequest>();
  ASSERT_NE(retry, nullptr);
  EXPECT_FALSE(retry->selected_group.has_value());
  EXPECT_TRUE(retry->cookie.empty());
}

TEST(HelloRetryRequestTest, RefusesMalformedAndInvalidRequests) {
  ExpectRefused(
      2, ValidServerHello(true),
      {
          {"empty cookie",
           [](HelloParts& p) {
             p.extensions.push_back({ExtensionType::Cookie, FromHex("0000")});
           },
           ErrorCode::DecodeError, "hello retry request: cookie: cookie"},
          {"cookie longer than its extension",
           [](HelloParts& p) {
             p.extensions.push_back({ExtensionType::Cookie, FromHex("0005 01")});
           },
           ErrorCode::DecodeError, "hello retry request: cookie: cookie"},
          {"key share of a server hello",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::KeyShare, FromHex("001d 0001 aa")); },
           ErrorCode::DecodeError, "hello retry request: key share: remaining data"},
          {"supported groups",
           [](HelloParts& p) {
             p.extensions.push_back({ExtensionType::SupportedGroups, {}});
           },
           ErrorCode::UnsupportedExtension, "hello retry request: not whitelisted: 10"},
          {"no supported versions", [](HelloParts& p) { Remove(p.extensions, ExtensionType::SupportedVersions); },
           ErrorCode::MissingExtension, "hello retry request: supported versions: not found: 43"},
          {"TLS 1.2 selected",
           [](HelloParts& p) { Replace(p.extensions, ExtensionType::SupportedVersions, FromHex("0303")); },
           ErrorCode::ProtocolVersion, "hello retry request: invalid TLS version: 771"},
          {"session id of 33 bytes",
           [](HelloParts& p) {
             p.sessionId = Concat({{33}, Repeat(33, 7)});
           },
           ErrorCode::IllegalParameter, "hello retry request: invalid legacy session id length: 33"},
      });
}

// A retry request's cookie is the server's to choose, up to what its own
// extension block holds; echoed into the client hello, whose block already
// carries the other extensions, it no longer fits. That must be an error
// result for the handshake, never a truncated message or an abort.
TEST(HelloRetryRequestTest, CookieTooLargeToEchoIsAnErrorResult) {
  Messages::HelloRetryRequest request = testing::SampleHelloRetryRequest();
  request.cookie = Repeat(65500, 0xC5);
  const auto sent = Messages::Handshake::Create(request);
  ASSERT_TRUE(sent.HasValue()) << sent.GetError();
  const auto received = Messages::Handshake::Deserialize(sent.Value().GetBytes());
  ASSERT_TRUE(received.HasValue()) << received.GetError();
  ASSERT_EQ(received.Value().Get<Messages::HelloRetryRequest>()->cookie.size(), 65500u);

  Messages::ClientHello hello = testing::SampleClientHello();
  hello.cookie = received.Value().Get<Messages::HelloRetryRequest>()->cookie;
  const auto echoed = Messages::Handshake::Create(hello);
  ASSERT_TRUE(echoed.HasError());
  EXPECT_EQ(echoed.GetError(), MakeError(ErrorCode::InternalError, "length overflow"));
}

TEST(HelloEncodingTest, ValuesTooLongForTheirFieldAreErrors) {
  struct Case {
    const char* name;
    std::function<ksresult::Result<Bytes>()> encode;
  };
  const Case cases[] = {
      {"session id of 256 bytes",
       [] {
         auto hello = testing::SampleClientHello();
         hello.legacy_session_id = Repeat(256, 1);
         return hello.Serialize();
       }},
      {"protocol name of 256 bytes",
       [] {
         auto hello = testing::SampleClientHello();
         hello.application_protocols = {std::string(256, 'p')};
         return hello.Serialize();
       }},
      {"server name filling the extension",
       [] {
         auto hello = testing::SampleClientHello();
         hello.server_name = std::string(65533, 'n');
         return hello.Serialize();
       }},
      {"cookie over 65,535 bytes", [] { return LowLevel::Cookie{Repeat(65536, 1)}.Serialize(); }},
      {"retry request cookie filling its block",
       [] {
         auto request = testing::SampleHelloRetryRequest();
         request.cookie = Repeat(65530, 1);
         return request.Serialize();
       }},
      {"server key share of 65,536 bytes",
       [] {
         auto hello = testing::SampleServerHello();
         hello.key_share.key_exchange = Repeat(65536, 1);
         return hello.Serialize();
       }},
  };
  for (const Case& c : cases) {
    const auto result = c.encode();
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError(), MakeError(ErrorCode::InternalError, "length overflow")) << c.name;
  }
}

TEST(ExtensionBodyTest, ListsRoundTrip) {
  const LowLevel::KeyShareClientHello shares{
      {{Crypto::NamedGroup::x25519, Repeat(32, 3)}, {static_cast<Crypto::NamedGroup>(23), {}}}};
  const auto sharesBytes = shares.Serialize();
  ASSERT_TRUE(sharesBytes.HasValue());
  const auto sharesBack = LowLevel::KeyShareClientHello::Deserialize(sharesBytes.Value());
  ASSERT_TRUE(sharesBack.HasValue());
  EXPECT_EQ(sharesBack.Value().client_shares, shares.client_shares);

  const LowLevel::ProtocolNameList names{{"ksc0", "", "kss0"}};
  EXPECT_EQ(LowLevel::ProtocolNameList::Deserialize(names.Serialize().Value()).Value().protocol_names,
            names.protocol_names);
  EXPECT_EQ(LowLevel::SupportedVersionsClientHello::Deserialize(FromHex("00")).Value().versions.size(), 0u);
  EXPECT_EQ(LowLevel::ServerNameList{"ab"}.Serialize().Value(), FromHex("0005 00 0002 6162"));
}

}  // namespace
}  // namespace kslowleveltls
