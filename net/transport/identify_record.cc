#include "net/transport/identify_record.h"

#include <algorithm>

#include "base/little_endian.h"

namespace ksasiolib {

using ksstd::LoadLittleEndian;
using ksstd::StoreLittleEndian;

std::array<unsigned char, kIdentifyRecordSize> BuildIdentifyRecord(int64_t deviceId, uint32_t firstValue,
                                                                   uint32_t gatewayLevel,
                                                                   uint32_t supportedFeaturesBuddy,
                                                                   uint32_t secondFeatures,
                                                                   bool secondCarrierFlag) {
  std::array<unsigned char, kIdentifyRecordSize> record{};
  const bool fitsIn32 = deviceId >= 0 && deviceId <= int64_t{0xFFFFFFFF};
  StoreLittleEndian<uint32_t>(&record[0], fitsIn32 ? static_cast<uint32_t>(deviceId) : 0);
  StoreLittleEndian<uint32_t>(&record[4], firstValue);
  StoreLittleEndian<uint32_t>(&record[8], gatewayLevel);
  StoreLittleEndian<uint32_t>(&record[12], 2);
  StoreLittleEndian<uint32_t>(&record[16], kIdentifyProtocolLevel);
  StoreLittleEndian<uint32_t>(&record[20], secondCarrierFlag ? kCapabilityWord
                                                             : (kCapabilityWord & ~kCapabilitySecondCarrierFlag));
  StoreLittleEndian<uint32_t>(&record[24], supportedFeaturesBuddy);
  StoreLittleEndian<uint32_t>(&record[28], secondFeatures);
  StoreLittleEndian<int64_t>(&record[32], deviceId);
  return record;
}

std::optional<IdentifyRecord> ReadIdentifyRecord(const unsigned char* bytes, std::size_t count) {
  if (bytes == nullptr || (count != kOldIdentifyRecordSize && count < kIdentifyRecordSize)) {
    return std::nullopt;
  }
  IdentifyRecord record;
  record.clientId = LoadLittleEndian<uint32_t>(bytes + 0);
  record.firstValue = LoadLittleEndian<uint32_t>(bytes + 4);
  record.gatewayLevel = LoadLittleEndian<uint32_t>(bytes + 8);
  record.fixedTwo = LoadLittleEndian<uint32_t>(bytes + 12);
  record.protocolLevel = LoadLittleEndian<uint32_t>(bytes + 16);
  record.capabilities = LoadLittleEndian<uint32_t>(bytes + 20);
  record.supportedFeaturesBuddy = LoadLittleEndian<uint32_t>(bytes + 24);
  record.secondFeatures = LoadLittleEndian<uint32_t>(bytes + 28);
  record.clientId64 = count >= kIdentifyRecordSize ? LoadLittleEndian<int64_t>(bytes + 32) : record.clientId;
  return record;
}

std::vector<unsigned char> BuildSessionIdRecord(const ReconnectInfo& info) {
  const bool withKey = info.key.size() == kReconnectKeySize;
  std::vector<unsigned char> record(kSessionIdRecordSize + (withKey ? kReconnectKeySize : 0));
  StoreLittleEndian<uint16_t>(&record[0], static_cast<uint16_t>(record.size()));
  StoreLittleEndian<uint16_t>(&record[2], info.checkValue);
  StoreLittleEndian<uint32_t>(&record[4], info.sessionNumber);
  if (withKey) {
    std::copy(info.key.begin(), info.key.end(), record.begin() + kSessionIdRecordSize);
  }
  return record;
}

std::optional<ReconnectInfo> ReadSessionIdRecord(const unsigned char* bytes, std::size_t count) {
  if (bytes == nullptr || count < kSessionIdRecordSize) {
    return std::nullopt;
  }
  ReconnectInfo info;
  const uint16_t length = LoadLittleEndian<uint16_t>(bytes);
  info.checkValue = LoadLittleEndian<uint16_t>(bytes + 2);
  info.sessionNumber = LoadLittleEndian<uint32_t>(bytes + 4);
  if (length == kSessionIdRecordSize + kReconnectKeySize && count == length) {
    info.key.assign(bytes + kSessionIdRecordSize, bytes + count);
  }
  return info;
}

}  // namespace ksasiolib
