#include "agent/discovery/mdns_txt_data.h"

#include "base/string_conversion.h"
#include "crypto/random/random_source.h"

namespace ksdiscovery {

namespace {

constexpr wchar_t kTokenAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";

}  // namespace

bool operator==(const MDNSTXTData& left, const MDNSTXTData& right) {
  return left.clientId == right.clientId && left.serviceProvider == right.serviceProvider &&
         left.contentVendor == right.contentVendor && left.rasToken == right.rasToken && left.token == right.token &&
         left.uuid == right.uuid;
}

std::vector<std::string> BuildTXTRecords(const MDNSTXTData& data) {
  return {
      std::string("ServiceProvider=") + data.serviceProvider,
      std::string("ContentVendor=") + data.contentVendor,
      std::string("RASToken=") + data.rasToken,
      std::string("ProtocolVersion=") + kProtocolVersion,
      std::string("Token=") + data.token,
      std::string("PalliskID=") + std::to_string(data.clientId),
      std::string("UUID=") + UuidText(data.uuid),
  };
}

std::vector<std::string> RestrictedTXTRecords() { return {kRestrictedRecord}; }

std::string UuidText(const UuidBytes& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(kDigits[uuid[i] >> 4]);
    text.push_back(kDigits[uuid[i] & 0x0f]);
  }
  return text;
}

std::string NewToken(ksrandom::IRandomSource& random) {
  const std::unique_ptr<ksrandom::IRandomNumberGenerator> generator = random.CreateRandomNumberGenerator();
  return ksstd::WideToUtf8(ksrandom::RandomString(*generator, kTokenLength, std::wstring(kTokenAlphabet)));
}

UuidBytes NewUuid(ksrandom::IRandomSource& random) {
  UuidBytes uuid{};
  const std::unique_ptr<ksrandom::IRandomNumberGenerator> generator = random.CreateRandomNumberGenerator();
  generator->GenerateBlock(uuid.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

}  // namespace ksdiscovery
