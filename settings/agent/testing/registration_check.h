#pragma once

// A settings registration recorder for tests. Hand it to a settings
// object's registration sequence in place of the object itself and check
// that no key is registered twice: the settings core accepts a second
// registration silently and drops the first one's observers and verify
// functions, so a clash between two subsystems would go unnoticed.
//
//   ksvornick::testing::RecordingRegistration recorder;
//   ksvornick::RegistrationContext context{recorder, recorder};
//   ksvornick::RegisterStandaloneMachineSettings(context);
//   EXPECT_THAT(recorder.DuplicateKeys(), ::testing::IsEmpty());

#include "settings/core/settings_interfaces.h"

#include <map>
#include <string>
#include <vector>

namespace ksvornick::testing {

class RecordingRegistration : public kssettings::IPropertyInitialization,
                              public kssettings::ISettingsVerification {
 public:
  struct Registered {
    std::wstring key;
    kssettings::PropertyValue defaultValue;
    kssettings::PropertyFlags flags = 0;
  };

  void RegisterProperty(const std::wstring& key, const kssettings::PropertyValue& defaultValue,
                        kssettings::PropertyFlags flags) override {
    m_Registered.push_back(Registered{key, defaultValue, flags});
  }
  void SetVerifyFunctionForProperty(const std::wstring& key, kssettings::VerifyFunction) override {
    m_VerifyKeys.push_back(key);
  }
  void SetVerifyOnLoadFunctionForProperty(const std::wstring& key,
                                          kssettings::VerifyOnLoadFunction) override {
    m_VerifyOnLoadKeys.push_back(key);
  }

  const std::vector<Registered>& Registrations() const { return m_Registered; }

  std::vector<std::wstring> Keys() const {
    std::vector<std::wstring> keys;
    for (const Registered& entry : m_Registered) {
      keys.push_back(entry.key);
    }
    return keys;
  }

  // The first registration of the key, or null.
  const Registered* Find(const std::wstring& key) const {
    for (const Registered& entry : m_Registered) {
      if (entry.key == key) {
        return &entry;
      }
    }
    return nullptr;
  }

  // Every key registered more than once, and every key given a second verify
  // or verify-on-load function; each named once, in first-seen order.
  std::vector<std::wstring> DuplicateKeys() const {
    std::vector<std::wstring> duplicates;
    AppendDuplicates(Keys(), duplicates);
    AppendDuplicates(m_VerifyKeys, duplicates);
    AppendDuplicates(m_VerifyOnLoadKeys, duplicates);
    return duplicates;
  }

 private:
  static void AppendDuplicates(const std::vector<std::wstring>& keys,
                               std::vector<std::wstring>& duplicates) {
    std::map<std::wstring, int> seen;
    for (const std::wstring& key : keys) {
      if (++seen[key] == 2) {
        bool listed = false;
        for (const std::wstring& d : duplicates) {
          listed = listed || d == key;
        }
        if (!listed) {
          duplicates.push_back(key);
        }
      }
    }
  }

  std::vector<Registered> m_Registered;
  std::vector<std::wstring> m_VerifyKeys;
  std::vector<std::wstring> m_VerifyOnLoadKeys;
};

}  // namespace ksvornick::testing
