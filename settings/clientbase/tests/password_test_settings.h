#pragma once

// A machine settings object over an in-memory storage with the keys of the
// permanent password and the SRP identifier registered as the client
// registration does, and a fake system ID in place of the device's own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "settings/clientbase/permanent_password.h"
#include "settings/clientbase/srp_verifier_record.h"
#include "settings/core/settings_object.h"
#include "settings/core/testing/fake_storage.h"

namespace ksclientbase::testing {

inline constexpr kssettings::PropertyFlags kMachineString = 0x800000001;
inline constexpr kssettings::PropertyFlags kMachineBool = 0x1000000001;
inline constexpr kssettings::PropertyFlags kMachineProtectedByteArray = 0x22000000001;

class PasswordSettingsTest : public ::testing::Test {
 protected:
  PasswordSettingsTest() {
    settings_->RegisterProperty(kMIDAttractionGUIDKey, kssettings::PropertyValue(L""),
                                kMachineString);
    settings_->RegisterProperty(kSRPPasswordMachineIdentifierKey, kssettings::PropertyValue(L""),
                                kMachineString);
    settings_->RegisterProperty(kPermanentPasswordKey,
                                kssettings::PropertyValue(TByteArrayPtrTuple(0, nullptr)),
                                kMachineProtectedByteArray);
    settings_->RegisterProperty(kPermanentPasswordDateKey, kssettings::PropertyValue(L""),
                                kMachineString);
    settings_->RegisterProperty(kPersonalPasswordDisableOptionKey, kssettings::PropertyValue(false),
                                kMachineBool);
    settings_->LoadFromStorage(storage_, 0);
    CSRPPasswordHelper::SetSystemIdProvider(
        [this](const std::wstring& stored, const CSRPPasswordHelper::HashFunction& hash) {
          storedSeenBySystemInfo_ = stored;
          hashOfAbc_ = hash(L"abc");
          return systemId_;
        });
  }
  ~PasswordSettingsTest() override { CSRPPasswordHelper::SetSystemIdProvider({}); }

  void Set(const std::wstring& key, const kssettings::PropertyValue& value) {
    settings_->SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::User);
  }

  std::shared_ptr<kssettings::testing::FakeStorage> storage_ =
      std::make_shared<kssettings::testing::FakeStorage>(1);
  std::shared_ptr<kssettings::Settings> settings_ = std::make_shared<kssettings::Settings>(
      L"test", 1, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  std::wstring systemId_;
  std::optional<std::wstring> storedSeenBySystemInfo_;
  std::wstring hashOfAbc_;
};

}  // namespace ksclientbase::testing
