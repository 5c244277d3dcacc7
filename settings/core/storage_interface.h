#pragma once

// Where setting values are kept outside the process. The persistent settings
// domain loads every registered property through it and writes each accepted
// change to it; the operation is chosen by the property's storage form.
//
// Loads return nullopt when nothing is stored under the name or the stored
// data cannot be used. `Load` may throw ksstd::CException; so may the saves
// and DeleteValue of an implementation that writes through.
//
// The order of the operations is part of the interface: add new ones at the
// end only.

#include "settings/core/property_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kssettings {

// The text stored under a name and the value-kind flags it was stored with.
// Flags 0: nothing is stored under the name (the text is then empty).
struct StoredText {
  std::string text;
  PropertyFlags flags = 0;
};

class IStorage {
 public:
  virtual ~IStorage() = default;

  virtual void Load() = 0;
  virtual void EndLoad() = 0;
  virtual bool IsAccessible() = 0;

  virtual void SaveInt(const std::wstring& name, int32_t value) = 0;
  virtual std::optional<int32_t> LoadInt(const std::wstring& name) = 0;
  virtual void SaveInt64(const std::wstring& name, int64_t value) = 0;
  virtual std::optional<int64_t> LoadInt64(const std::wstring& name) = 0;
  virtual void SaveDouble(const std::wstring& name, double value) = 0;
  virtual std::optional<double> LoadDouble(const std::wstring& name) = 0;
  virtual void SaveString(const std::wstring& name, const std::wstring& value) = 0;
  virtual std::optional<std::wstring> LoadString(const std::wstring& name) = 0;
  virtual void SaveCryptedString(const std::wstring& name, const std::wstring& value,
                                 PropertyFlags flags) = 0;
  virtual std::optional<std::wstring> LoadCryptedString(const std::wstring& name,
                                                        PropertyFlags flags) = 0;
  virtual void SaveByteArray(const std::wstring& name, const TByteArrayPtrTuple& value) = 0;
  virtual std::optional<TByteArrayPtrTuple> LoadByteArray(const std::wstring& name) = 0;
  virtual void SaveCryptedByteArray(const std::wstring& name, const TByteArrayPtrTuple& value,
                                    PropertyFlags flags) = 0;
  virtual std::optional<TByteArrayPtrTuple> LoadCryptedByteArray(const std::wstring& name,
                                                                 PropertyFlags flags) = 0;
  virtual std::optional<TIntVector> LoadCryptedIntVector(const std::wstring& name,
                                                         PropertyFlags flags) = 0;
  virtual void SaveCryptedIntVector(const std::wstring& name, const TIntVector& value,
                                    PropertyFlags flags) = 0;
  virtual std::optional<TInt64Vector> LoadCryptedInt64Vector(const std::wstring& name,
                                                             PropertyFlags flags) = 0;
  virtual void SaveCryptedInt64Vector(const std::wstring& name, const TInt64Vector& value,
                                      PropertyFlags flags) = 0;
  virtual std::optional<TStringVector> LoadCryptedStringVector(const std::wstring& name,
                                                               PropertyFlags flags) = 0;
  virtual void SaveCryptedStringVector(const std::wstring& name, const TStringVector& value,
                                       PropertyFlags flags) = 0;
  virtual std::optional<std::wstring> LoadProtectedString(const std::wstring& name) = 0;
  virtual void SaveProtectedString(const std::wstring& name, const std::wstring& value) = 0;
  virtual std::optional<TByteArrayVector> LoadProtectedBinaryVector(const std::wstring& name) = 0;
  virtual void SaveProtectedBinaryVector(const std::wstring& name,
                                         const TByteArrayVector& value) = 0;
  virtual std::optional<TByteArrayVector> LoadCryptedBinaryVector(const std::wstring& name,
                                                                  PropertyFlags flags) = 0;
  virtual void SaveCryptedBinaryVector(const std::wstring& name, const TByteArrayVector& value,
                                       PropertyFlags flags) = 0;
  virtual void SaveStringVector(const std::wstring& name, const TStringVector& value) = 0;
  virtual void SaveIntVector(const std::wstring& name, const TIntVector& value) = 0;
  virtual void SaveInt64Vector(const std::wstring& name, const TInt64Vector& value) = 0;
  virtual void SaveBoolVector(const std::wstring& name, const TBoolVector& value) = 0;
  virtual void SaveBinaryVector(const std::wstring& name, const TByteArrayVector& value) = 0;
  virtual std::optional<TStringVector> LoadStringVector(const std::wstring& name) = 0;
  virtual std::optional<TIntVector> LoadIntVector(const std::wstring& name) = 0;
  virtual std::optional<TInt64Vector> LoadInt64Vector(const std::wstring& name) = 0;
  virtual std::optional<TBoolVector> LoadBoolVector(const std::wstring& name) = 0;
  virtual std::optional<TByteArrayVector> LoadBinaryVector(const std::wstring& name) = 0;

  virtual std::vector<std::wstring> GetValueNames() = 0;
  // True when something was deleted.
  virtual bool DeleteValue(const std::wstring& name) = 0;
  virtual void Flush() = 0;
  virtual bool ValueExists(const std::wstring& name) = 0;
  // 1 machine settings, 2 user settings.
  virtual int32_t GetStorageType() = 0;
  // Whether strings are stored in double quotes.
  virtual bool QuotesStrings() = 0;
  virtual void SaveRawValue(const std::wstring& name, const std::string& text,
                            PropertyFlags flags) = 0;
  virtual StoredText LoadRawValue(const std::wstring& name) = 0;
};

}  // namespace kssettings
