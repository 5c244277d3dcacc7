#pragma once

// An in-memory IStorage for tests. Every stored entry remembers the
// operation family that wrote it ("Int", "CryptedString", ...) so tests can
// check which storage form a property took. Failures can be injected: Load,
// the saves and DeleteValue then throw ksstd::CException.
//
//   auto storage = std::make_shared<kssettings::testing::FakeStorage>(1);
//   storage->Put(L"Key", 5, "Int");
//   ... settings.LoadFromStorage(storage, 0) ...
//   EXPECT_EQ(storage->Operation(L"Key"), "Int");

#include "base/exception.h"
#include "settings/core/storage_interface.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kssettings::testing {

class FakeStorage : public IStorage {
 public:
  struct Entry {
    PropertyValue value;
    std::string operation;
    PropertyFlags flags = 0;  // as given to a crypted save
  };

  explicit FakeStorage(int32_t storageType = 1) : m_StorageType(storageType) {}

  // Test helpers.
  void Put(const std::wstring& name, PropertyValue value, std::string operation) {
    std::lock_guard lock(m_Mutex);
    m_Entries[name] = Entry{std::move(value), std::move(operation), 0};
  }
  bool Has(const std::wstring& name) {
    std::lock_guard lock(m_Mutex);
    return m_Entries.count(name) != 0;
  }
  PropertyValue Value(const std::wstring& name) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Entries.find(name);
    return it == m_Entries.end() ? PropertyValue() : it->second.value;
  }
  std::string Operation(const std::wstring& name) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Entries.find(name);
    return it == m_Entries.end() ? std::string() : it->second.operation;
  }
  std::map<std::wstring, Entry> Entries() {
    std::lock_guard lock(m_Mutex);
    return m_Entries;
  }
  // Names passed to the writing operations, in call order ("Save:" or "Delete:" prefix).
  std::vector<std::wstring> Writes() {
    std::lock_guard lock(m_Mutex);
    return m_Writes;
  }
  void ClearWrites() {
    std::lock_guard lock(m_Mutex);
    m_Writes.clear();
  }
  void FailLoad(bool fail) { m_FailLoad = fail; }
  void FailWrites(bool fail) { m_FailWrites = fail; }
  int LoadCount() const { return m_LoadCount; }
  int EndLoadCount() const { return m_EndLoadCount; }

  // IStorage
  void Load() override {
    ++m_LoadCount;
    if (m_FailLoad) {
      throw ksstd::CException(std::string("fake load failure"));
    }
  }
  void EndLoad() override { ++m_EndLoadCount; }
  bool IsAccessible() override { return true; }

  void SaveInt(const std::wstring& n, int32_t v) override { Save(n, v, "Int"); }
  std::optional<int32_t> LoadInt(const std::wstring& n) override { return Fetch<int32_t>(n, "Int"); }
  void SaveInt64(const std::wstring& n, int64_t v) override { Save(n, v, "Int64"); }
  std::optional<int64_t> LoadInt64(const std::wstring& n) override {
    return Fetch<int64_t>(n, "Int64");
  }
  void SaveDouble(const std::wstring& n, double v) override { Save(n, v, "Double"); }
  std::optional<double> LoadDouble(const std::wstring& n) override {
    return Fetch<double>(n, "Double");
  }
  void SaveString(const std::wstring& n, const std::wstring& v) override { Save(n, v, "String"); }
  std::optional<std::wstring> LoadString(const std::wstring& n) override {
    return Fetch<std::wstring>(n, "String");
  }
  void SaveCryptedString(const std::wstring& n, const std::wstring& v, PropertyFlags f) override {
    Save(n, v, "CryptedString", f);
  }
  std::optional<std::wstring> LoadCryptedString(const std::wstring& n, PropertyFlags) override {
    return Fetch<std::wstring>(n, "CryptedString");
  }
  void SaveByteArray(const std::wstring& n, const TByteArrayPtrTuple& v) override {
    Save(n, v, "ByteArray");
  }
  std::optional<TByteArrayPtrTuple> LoadByteArray(const std::wstring& n) override {
    return Fetch<TByteArrayPtrTuple>(n, "ByteArray");
  }
  void SaveCryptedByteArray(const std::wstring& n, const TByteArrayPtrTuple& v,
                            PropertyFlags f) override {
    Save(n, v, "CryptedByteArray", f);
  }
  std::optional<TByteArrayPtrTuple> LoadCryptedByteArray(const std::wstring& n,
                                                         PropertyFlags) override {
    return Fetch<TByteArrayPtrTuple>(n, "CryptedByteArray");
  }
  std::optional<TIntVector> LoadCryptedIntVector(const std::wstring& n, PropertyFlags) override {
    return Fetch<TIntVector>(n, "CryptedIntVector");
  }
  void SaveCryptedIntVector(const std::wstring& n, const TIntVector& v, PropertyFlags f) override {
    Save(n, v, "CryptedIntVector", f);
  }
  std::optional<TInt64Vector> LoadCryptedInt64Vector(const std::wstring& n,
                                                     PropertyFlags) override {
    return Fetch<TInt64Vector>(n, "CryptedInt64Vector");
  }
  void SaveCryptedInt64Vector(const std::wstring& n, const TInt64Vector& v,
                              PropertyFlags f) override {
    Save(n, v, "CryptedInt64Vector", f);
  }
  std::optional<TStringVector> LoadCryptedStringVector(const std::wstring& n,
                                                       PropertyFlags) override {
    return Fetch<TStringVector>(n, "CryptedStringVector");
  }
  void SaveCryptedStringVector(const std::wstring& n, const TStringVector& v,
                               PropertyFlags f) override {
    Save(n, v, "CryptedStringVector", f);
  }
  std::optional<std::wstring> LoadProtectedString(const std::wstring& n) override {
    return Fetch<std::wstring>(n, "ProtectedString");
  }
  void SaveProtectedString(const std::wstring& n, const std::wstring& v) override {
    Save(n, v, "ProtectedString");
  }
  std::optional<TByteArrayVector> LoadProtectedBinaryVector(const std::wstring& n) override {
    return Fetch<TByteArrayVector>(n, "ProtectedBinaryVector");
  }
  void SaveProtectedBinaryVector(const std::wstring& n, const TByteArrayVector& v) override {
    Save(n, v, "ProtectedBinaryVector");
  }
  std::optional<TByteArrayVector> LoadCryptedBinaryVector(const std::wstring& n,
                                                          PropertyFlags) override {
    return Fetch<TByteArrayVector>(n, "CryptedBinaryVector");
  }
  void SaveCryptedBinaryVector(const std::wstring& n, const TByteArrayVector& v,
                               PropertyFlags f) override {
    Save(n, v, "CryptedBinaryVector", f);
  }
  void SaveStringVector(const std::wstring& n, const TStringVector& v) override {
    Save(n, v, "StringVector");
  }
  void SaveIntVector(const std::wstring& n, const TIntVector& v) override {
    Save(n, v, "IntVector");
  }
  void SaveInt64Vector(const std::wstring& n, const TInt64Vector& v) override {
    Save(n, v, "Int64Vector");
  }
  void SaveBoolVector(const std::wstring& n, const TBoolVector& v) override {
    Save(n, v, "BoolVector");
  }
  void SaveBinaryVector(const std::wstring& n, const TByteArrayVector& v) override {
    Save(n, v, "BinaryVector");
  }
  std::optional<TStringVector> LoadStringVector(const std::wstring& n) override {
    return Fetch<TStringVector>(n, "StringVector");
  }
  std::optional<TIntVector> LoadIntVector(const std::wstring& n) override {
    return Fetch<TIntVector>(n, "IntVector");
  }
  std::optional<TInt64Vector> LoadInt64Vector(const std::wstring& n) override {
    return Fetch<TInt64Vector>(n, "Int64Vector");
  }
  std::optional<TBoolVector> LoadBoolVector(const std::wstring& n) override {
    return Fetch<TBoolVector>(n, "BoolVector");
  }
  std::optional<TByteArrayVector> LoadBinaryVector(const std::wstring& n) override {
    return Fetch<TByteArrayVector>(n, "BinaryVector");
  }

  std::vector<std::wstring> GetValueNames() override {
    std::lock_guard lock(m_Mutex);
    std::vector<std::wstring> names;
    for (const auto& [name, entry] : m_Entries) {
      names.push_back(name);
    }
    return names;
  }
  bool DeleteValue(const std::wstring& n) override {
    if (m_FailWrites) {
      throw ksstd::CException(std::string("fake delete failure"));
    }
    std::lock_guard lock(m_Mutex);
    m_Writes.push_back(L"Delete:" + n);
    return m_Entries.erase(n) != 0;
  }
  void Flush() override {}
  bool ValueExists(const std::wstring& n) override { return Has(n); }
  int32_t GetStorageType() override { return m_StorageType; }
  bool QuotesStrings() override { return false; }
  void SaveRawValue(const std::wstring& n, const std::string& text, PropertyFlags f) override {
    Save(n, std::wstring(text.begin(), text.end()), "Raw", f);
  }
  StoredText LoadRawValue(const std::wstring& n) override {
    std::lock_guard lock(m_Mutex);
    auto it = m_Entries.find(n);
    if (it == m_Entries.end() || it->second.operation != "Raw") {
      return StoredText{};
    }
    const std::wstring& w = it->second.value.Get<std::wstring>();
    return StoredText{std::string(w.begin(), w.end()), it->second.flags};
  }

 private:
  void Save(const std::wstring& name, PropertyValue value, const char* operation,
            PropertyFlags flags = 0) {
    if (m_FailWrites) {
      throw ksstd::CException(std::string("fake save failure"));
    }
    std::lock_guard lock(m_Mutex);
    m_Writes.push_back(L"Save:" + name);
    m_Entries[name] = Entry{std::move(value), operation, flags};
  }
  // Found only when written by the same operation family with the same kind,
  // as a real file would fail to parse another kind's text.
  template <typename T>
  std::optional<T> Fetch(const std::wstring& name, const char* operation) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Entries.find(name);
    if (it == m_Entries.end() || it->second.operation != operation) {
      return std::nullopt;
    }
    const T* value = it->second.value.GetIf<T>();
    if (value == nullptr) {
      return std::nullopt;
    }
    return *value;
  }

  std::mutex m_Mutex;
  std::map<std::wstring, Entry> m_Entries;
  std::vector<std::wstring> m_Writes;
  const int32_t m_StorageType;
  std::atomic<bool> m_FailLoad{false};
  std::atomic<bool> m_FailWrites{false};
  std::atomic<int> m_LoadCount{0};
  std::atomic<int> m_EndLoadCount{0};
};

}  // namespace kssettings::testing
