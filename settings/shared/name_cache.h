#pragma once

// The process-wide name cache. Session components show participants by name
// and look the names up here by the participant's 64-bit identifier; the
// processes without a user interface of their own keep the two texts another
// process sends for each identifier and ask for them over IPC.
//
// Thread-safe: any thread may look up, update or request names. The cache's
// lock is never held while sending.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ksbcommand {
class BCommand;
}

namespace ksbasesessioncomponents {

class NameCache {
 public:
  virtual ~NameCache() = default;

  // Asks the process that knows the names to send them; no answer awaited.
  virtual void RequestNames(uint64_t identifier) = 0;
  // A name the cache can derive itself; empty unless a cache knows better.
  virtual std::wstring GetLocalName(int64_t identifier, int64_t context);
  // Names sent by a peer process.
  virtual void UpdateFromCommand(const ksbcommand::BCommand& command) = 0;
  // A peer's request for names; ignored unless a cache answers them.
  virtual void HandleNamesRequest(const ksbcommand::BCommand& command);
  virtual std::wstring GetSecondaryName(int64_t identifier) = 0;
  virtual std::wstring GetPrimaryName(int64_t identifier) = 0;

  // The process-wide instance, null until one is installed.
  static std::shared_ptr<NameCache> GetInstance();
  // Under the slot's lock: when no instance is installed yet, installs the
  // one `create` makes and returns true; otherwise returns false without
  // calling `create`.
  static bool InstallInstanceIfEmpty(const std::function<std::shared_ptr<NameCache>()>& create);
  // Tests only: empties the slot.
  static void ResetInstanceForTesting();
};

}  // namespace ksbasesessioncomponents

namespace ksshared {

// Control commands (class 1) of the name cache.
inline constexpr uint8_t kControlNameCachePull = 62;
inline constexpr uint8_t kControlNameCacheUpdate = 63;
// The process type the pull requests go to.
inline constexpr uint32_t kNameCachePullDestination = 2;

// The pull request for one identifier: parameter 1 the identifier, in 4 bytes
// below 2^32 and in 8 bytes otherwise.
ksbcommand::BCommand MakeNameCachePullCommand(uint64_t identifier);

class NameCacheNonGUI : public ksbasesessioncomponents::NameCache {
 public:
  NameCacheNonGUI();
  ~NameCacheNonGUI() override;

  // Sends the pull request through the process's IPC object; nothing when
  // there is none. The cache is neither consulted nor changed.
  void RequestNames(uint64_t identifier) override;
  // Parameter 1 the identifier (absent or undecodable: 0), 2 the primary and
  // 3 the secondary name (absent: empty). Both texts of the identifier are
  // replaced, empty ones included.
  void UpdateFromCommand(const ksbcommand::BCommand& command) override;
  // Empty for an identifier never updated.
  std::wstring GetSecondaryName(int64_t identifier) override;
  std::wstring GetPrimaryName(int64_t identifier) override;

 private:
  std::mutex m_Mutex;
  std::map<int64_t, std::wstring> m_PrimaryNames;
  std::map<int64_t, std::wstring> m_SecondaryNames;
};

// Installs a NameCacheNonGUI as the process-wide cache unless one is
// installed already; true when it did.
bool CreateNameCacheNonGUI();

// The host name of this computer; the two names serve different callers.
std::wstring GetLocalComputerName();
std::wstring GetLocalHostName();

// The process-wide level other components report (5).
int32_t GetSharedLevel();

}  // namespace ksshared
