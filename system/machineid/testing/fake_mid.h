#pragma once

// Stand-ins for what the network sessions and the framework bind the machine
// identity to: a MID object over in-memory settings values, a MAC selection
// with fixed choices, and a handling factory whose handlings put their
// prefix, own text, MAC part and hashed names together.

#include "system/machineid/mid.h"
#include "system/machineid/mid_handling.h"
#include "system/machineid/mid_handling_factory.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ksmid::testing {

// The settings the MID operations use, held in fields. Records the order of
// the settings operations in `calls`.
class FakeMID : public MID {
 public:
  explicit FakeMID(std::pair<std::int32_t, std::int32_t> supportedAndMaxBeta = {2, 2}, std::int32_t flags = 6144,
                   std::shared_ptr<IRebootHash> rebootHash = nullptr)
      : MID(std::move(rebootHash), supportedAndMaxBeta, flags) {}

  // "MIDVersion", "MIDBetaVersion", "MIDForceUpdate".
  std::int32_t midVersionSetting = 0;
  std::int32_t betaVersionSetting = 0;
  std::int32_t forceUpdateSetting = 0;
  std::vector<std::string> calls;
  // Run inside StoreMIDVersion, where the settings would notify observers.
  std::function<void()> onStore;

  // What the settings do when "ClientIC" changes.
  void ChangeClientIC() {
    for (const auto& observer : m_ClientICObservers) {
      observer();
    }
  }
  std::size_t ClientICObserverCount() const { return m_ClientICObservers.size(); }

  std::int32_t GetMIDForceUpdateFlags() override { return forceUpdateSetting; }
  void ClearMIDForceUpdate() override { forceUpdateSetting = 0; }
  void WatchClientIC() override {
    calls.push_back("WatchClientIC");
    m_ClientICObservers.push_back([this] { UpdateMIDv0(); });
  }
  void LoadMIDVersion() override {
    calls.push_back("LoadMIDVersion");
    SetMIDVersion(midVersionSetting);
  }
  void StoreMIDVersion() override {
    calls.push_back("StoreMIDVersion");
    midVersionSetting = GetMIDVersion();
    if (onStore) {
      onStore();
    }
  }
  std::int32_t GetMIDBetaVersion() override { return betaVersionSetting; }

 private:
  std::vector<std::function<void()>> m_ClientICObservers;
};

class FixedMACAddressSelection : public MACAddressSelection {
 public:
  explicit FixedMACAddressSelection(const std::map<std::int32_t, ksmidhandling::MACaddress>& macs) {
    for (const auto& [version, mac] : macs) {
      SetMACAddress(version, mac);
    }
  }
};

// Laid out as the framework's versions are: the prefix, the own text
// brought to 32 characters ("~" on the right, or cut), the MAC part, "<",
// the hashed first alternative name and the hashed base name.
class TestMIDHandling : public MIDHandling {
 public:
  TestMIDHandling(std::int32_t version, std::wstring prefix, std::wstring ownText,
                  std::shared_ptr<MACAddressSelection> macSelection, std::shared_ptr<IMIDInformation> information)
      : MIDHandling(std::move(macSelection), std::move(information)),
        m_Version(version),
        m_Prefix(std::move(prefix)),
        m_OwnText(std::move(ownText)) {}

  void SetOwnText(const std::wstring& text) {
    std::lock_guard lock(m_Mutex);
    m_OwnText = text;
  }
  // Run at the start of every GetMID, as a handling that reads settings
  // would run the settings' code.
  std::function<void()> onGetMID;

  std::wstring GetMID() override {
    if (onGetMID) {
      onGetMID();
    }
    std::wstring own;
    {
      std::lock_guard lock(m_Mutex);
      own = m_OwnText;
    }
    own.resize(kHashLength, L'~');
    return m_Prefix + own + GetMACPart() + L"<" + GetHashedFirstAlternative() + GetHashedBaseName();
  }
  std::int32_t GetMIDVersion() override { return m_Version; }
  std::wstring GetMIDPrefix() override { return m_Prefix; }

 private:
  const std::int32_t m_Version;
  const std::wstring m_Prefix;
  std::mutex m_Mutex;
  std::wstring m_OwnText;
};

// Makes a TestMIDHandling for each listed version, with prefix
// "testmid0<version>" and the version's own text.
class FakeMIDHandlingFactory : public ksnetwork::IMIDHandlingFactory {
 public:
  FakeMIDHandlingFactory(std::map<std::int32_t, std::wstring> ownTexts, std::int32_t flags)
      : m_OwnTexts(std::move(ownTexts)), m_Flags(flags) {}

  std::vector<std::int32_t> GetMIDVersions() const override {
    std::vector<std::int32_t> versions;
    for (const auto& entry : m_OwnTexts) {
      versions.push_back(entry.first);
    }
    return versions;
  }
  std::int32_t GetMIDFlags() const override { return m_Flags; }
  std::shared_ptr<IMIDHandling> CreateMIDHandling(std::int32_t version,
                                                  std::shared_ptr<MACAddressSelection> macSelection,
                                                  std::shared_ptr<IMIDInformation> information) const override {
    const auto found = m_OwnTexts.find(version);
    if (found == m_OwnTexts.end()) {
      return nullptr;
    }
    return std::make_shared<TestMIDHandling>(version, L"testmid0" + std::to_wstring(version), found->second,
                                             std::move(macSelection), std::move(information));
  }

 private:
  const std::map<std::int32_t, std::wstring> m_OwnTexts;
  const std::int32_t m_Flags;
};

}  // namespace ksmid::testing
