#include "system/machineid/reboot_hash.h"

#include "base/uuid_text.h"
#include "crypto/legacy/legacy_byte_array_cipher.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

namespace ksmid {

namespace {

std::optional<std::time_t> ReadBootTime(const std::string& procStatPath) {
  kssystem::StdioFile file(procStatPath, kssystem::StdioFile::kRead);
  if (!file.IsOpen()) {
    return std::nullopt;
  }
  std::optional<std::time_t> bootTime;
  ksmidhandling::internal::ReadLinesUntil(file.GetStream(), [&bootTime](const std::string& line) {
    unsigned long seconds = 0;
    if (std::sscanf(line.c_str(), "btime %lu", &seconds) == 1) {
      bootTime = static_cast<std::time_t>(seconds);
      return true;
    }
    return false;
  });
  return bootTime;
}

std::wstring HashOfBootTime(std::time_t bootTime) {
  std::tm utc{};
  if (::gmtime_r(&bootTime, &utc) == nullptr) {
    return std::wstring();
  }
  wchar_t text[64];
  const int length = std::swprintf(text, sizeof text / sizeof text[0], L"%04d-%02d-%02dT%02d:%02d:%02d",
                                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                   utc.tm_sec);
  if (length <= 0) {
    return std::wstring();
  }
  const std::string digest = kslegacyencryption::CalculateMD5HexOfWideString(std::wstring(text, length));
  // The digest's digits keep their order: read as a UUID and written back
  // braced, dashed and in lower case.
  const boost::uuids::uuid uuid = ksstd::ParseUuidString(digest);
  if (uuid.is_nil()) {
    return std::wstring();
  }
  return ksstd::UuidToString(uuid, ksstd::kUuidBraced);
}

}  // namespace

std::wstring ComputeRebootHash(const std::string& procStatPath) {
  std::wstring hash;
  if (const auto bootTime = ReadBootTime(procStatPath)) {
    hash = HashOfBootTime(*bootTime);
  }
  if (hash.empty()) {
    hash = ksstd::CreateRandomUuidWString(ksstd::kUuidBraced);
  }
  return hash;
}

std::wstring CRebootHash_Lin::GetRebootHash() {
  static std::once_flag once;
  static std::wstring hash;
  std::call_once(once, [] { hash = ComputeRebootHash(); });
  return hash;
}

}  // namespace ksmid
