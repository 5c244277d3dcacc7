#pragma once

// The two options password keys in memory, both registered with an empty
// default, counting the writes.

#include <map>
#include <string>

#include "base/byte_array.h"
#include "system/services/options_password.h"

namespace ksclientbase::testing {

class FakeOptionsPasswordSettings : public IOptionsPasswordSettings {
 public:
  TByteArrayPtrTuple GetByteArray(const std::wstring& key) override {
    const auto entry = byteArrays.find(key);
    return entry == byteArrays.end() ? TByteArrayPtrTuple{0, nullptr} : ksstd::CopyByteArrayTuple(entry->second);
  }
  std::wstring GetString(const std::wstring& key) override {
    const auto entry = texts.find(key);
    return entry == texts.end() ? std::wstring() : entry->second;
  }
  void SetByteArray(const std::wstring& key, const TByteArrayPtrTuple& value) override {
    ++writes;
    byteArrays[key] = ksstd::CopyByteArrayTuple(value);
  }
  void ResetToDefault(const std::wstring& key) override {
    ++writes;
    byteArrays.erase(key);
    texts.erase(key);
  }

  std::map<std::wstring, TByteArrayPtrTuple> byteArrays;
  std::map<std::wstring, std::wstring> texts;
  int writes = 0;
};

}  // namespace ksclientbase::testing
