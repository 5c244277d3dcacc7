#pragma once

// A string-based storage whose raw texts live in a map: the typed and
// encrypted layers can be tested without a file, and a test can read or
// plant the exact stored text.

#include <map>
#include <string>
#include <vector>

#include "settings/storage/string_storage.h"

namespace kssettings::testing {

class MemoryStorage : public StorageStringBased {
 public:
  void Load() override {}
  void EndLoad() override {}
  bool IsAccessible() override { return true; }
  std::vector<std::wstring> GetValueNames() override {
    std::vector<std::wstring> names;
    for (const auto& [name, stored] : texts) {
      names.push_back(name);
    }
    return names;
  }
  bool DeleteValue(const std::wstring& name) override { return texts.erase(name) != 0; }
  void Flush() override {}
  bool ValueExists(const std::wstring& name) override { return texts.count(name) != 0; }
  int32_t GetStorageType() override { return 1; }
  bool QuotesStrings() override { return true; }
  void SaveRawValue(const std::wstring& name, const std::string& text, PropertyFlags flags) override {
    texts[name] = StoredText{text, flags};
  }
  StoredText LoadRawValue(const std::wstring& name) override {
    auto it = texts.find(name);
    return it == texts.end() ? StoredText{} : it->second;
  }

  // Plants a text as a file would hold it.
  void Plant(const std::wstring& name, const std::string& text, PropertyFlags flags = flags::kKindByteArray) {
    texts[name] = StoredText{text, flags};
  }
  std::string TextOf(const std::wstring& name) const {
    auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second.text;
  }

  std::map<std::wstring, StoredText> texts;
};

}  // namespace kssettings::testing
