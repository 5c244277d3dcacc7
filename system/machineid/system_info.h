#pragma once

// The system ID: a text that stays the same for this machine across restarts
// and reinstalls of the agent, read from the machine-id files or, failing
// those, the DMI board name. The settings derive the device's password-login
// identifier from it, so the source that was used before is preferred over
// the others when it can be recognised.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ksmidhandling {

// Maps a candidate text to what the caller stored about the system ID (the
// settings pass a digest).
using SystemIdTransform = std::function<std::wstring(const std::wstring&)>;

class ISystemInfo {
 public:
  virtual ~ISystemInfo() = default;
  virtual int GetSystemIdVersion() const = 0;
  // See SystemInfo::GetSystemId.
  virtual std::wstring GetSystemId(const std::wstring& expected, const SystemIdTransform& transform) = 0;
  virtual std::wstring GetExtraId1() const = 0;
  virtual std::wstring GetExtraId2() const = 0;
  virtual std::wstring GetExtraId3() const = 0;
};

// Sources by number, as they appear in the log: 1 "/etc/machine-id",
// 2 "/var/lib/dbus/machine-id", 3 "/sys/class/dmi/id/board_name". Number 0
// has no source.
inline constexpr int kSystemIdSourceCount = 4;

// The first whitespace-delimited token of the first line of source `number`
// that has one, and whether it is not empty. `fileRoot` is put in front of
// the source's path (tests give a folder of fixture files).
std::pair<std::string, bool> ReadSystemIdFile(int number, const std::string& fileRoot = std::string());

class SystemInfo : public ISystemInfo {
 public:
  // The machine's files and the process-wide cache.
  SystemInfo();
  // The files under `fileRoot`, with a cache of this object's own.
  explicit SystemInfo(std::string fileRoot);

  // 3.
  int GetSystemIdVersion() const override;

  // Returns the cached ID when there is one. Otherwise, with `expected`
  // empty, the token of the first source that has one. With `expected` set,
  // the first source whose transform(version digits + token) equals
  // `expected`, else the first source that has a token; `transform` must
  // then be set. The result is cached; when no source has a token the
  // result is empty, nothing is cached and a later call tries again.
  std::wstring GetSystemId(const std::wstring& expected, const SystemIdTransform& transform) override;

  // Empty on this platform.
  std::wstring GetExtraId1() const override;
  std::wstring GetExtraId2() const override;
  std::wstring GetExtraId3() const override;

 private:
  struct Cache;
  std::string m_FileRoot;
  std::shared_ptr<Cache> m_Cache;
};

}  // namespace ksmidhandling
