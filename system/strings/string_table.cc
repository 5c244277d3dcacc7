#include "system/strings/string_table.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ksshared {

namespace {

// A library's table without its end marker, or a version mark without its
// NUL, must not be read without limit.
constexpr std::size_t kMaxStringTableEntries = 1u << 20;
constexpr std::size_t kMaxVersionLength = 256;

struct StringTableState {
  std::mutex mutex;
  std::map<std::int32_t, std::string> texts;
};

StringTableState& TableState() {
  // Never destroyed: texts may be looked up while static objects go away.
  static StringTableState* state = new StringTableState();
  return *state;
}

struct StringLibraryCloser {
  void* handle;
  ~StringLibraryCloser() { ::dlclose(handle); }
};

}  // namespace

std::optional<StringTableContents> ReadStringTableLibrary(const std::string& libraryPath) {
  if (libraryPath.find('/') == std::string::npos) {
    return std::nullopt;
  }
  void* handle = ::dlopen(libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::nullopt;
  }
  StringLibraryCloser closer{handle};
  const auto* entries = static_cast<const StringTableEntry*>(::dlsym(handle, "ksStringTable"));
  if (entries == nullptr) {
    return std::nullopt;
  }
  StringTableContents contents;
  std::size_t i = 0;
  for (; i < kMaxStringTableEntries && entries[i].text != nullptr; ++i) {
    contents.texts[entries[i].id] = entries[i].text;
  }
  if (i == kMaxStringTableEntries) {
    return std::nullopt;
  }
  const auto* version = static_cast<const char*>(::dlsym(handle, "VERSIONING_GIT_SHORTHASH"));
  if (version != nullptr) {
    contents.version.assign(version, ::strnlen(version, kMaxVersionLength));
  }
  // Everything was copied: nothing refers into the library once it closes.
  return contents;
}

bool StringTable::Load(const std::string& libraryPath, std::string& version) {
  std::optional<StringTableContents> contents = ReadStringTableLibrary(libraryPath);
  if (!contents) {
    return false;
  }
  Replace(std::move(contents->texts));
  version = std::move(contents->version);
  return true;
}

void StringTable::Replace(std::map<std::int32_t, std::string> texts) {
  // The old texts are freed after the lock is released.
  std::map<std::int32_t, std::string> previous;
  std::lock_guard lock(TableState().mutex);
  previous.swap(TableState().texts);
  TableState().texts = std::move(texts);
}

void StringTable::Clear() { Replace({}); }

bool StringTable::IsEmpty() {
  std::lock_guard lock(TableState().mutex);
  return TableState().texts.empty();
}

std::string StringTable::GetText(std::int32_t id) {
  std::lock_guard lock(TableState().mutex);
  return TableState().texts.at(id);
}

std::map<std::int32_t, std::string> StringTable::GetTexts() {
  std::lock_guard lock(TableState().mutex);
  return TableState().texts;
}

std::string GetTextByIdUtf8(std::int32_t id) {
  {
    std::lock_guard lock(TableState().mutex);
    const auto& texts = TableState().texts;
    // Before the resources are loaded every miss is expected.
    if (texts.empty()) {
      return std::string();
    }
    const auto it = texts.find(id);
    if (it != texts.end()) {
      return it->second;
    }
  }
  kslogging::Log(kslogging::Error, L"TL: ID %1% not found", id);
  return std::string();
}

std::wstring GetTextById(std::int32_t id) { return ksstd::Utf8ToWide(GetTextByIdUtf8(id)); }

bool ConvertPlaceholders(std::wstring& /*text*/) { return false; }

}  // namespace ksshared
