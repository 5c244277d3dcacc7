#include "system/latebinding/late_binding.h"

#include "base/log_format.h"

#include <dlfcn.h>

namespace kslatebinding {

namespace {

std::string JoinLibraryNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += name;
  }
  return joined;
}

}  // namespace

LateBinding::LateBinding(const std::string& libraryName) {
  std::string loaderError;
  if (!TryOpen(libraryName, loaderError)) {
    kslogging::Log(kslogging::Error, L"LateBinding [%2%]: Could not open library (%1%)", loaderError,
                   libraryName);
  }
}

LateBinding::LateBinding(const std::vector<std::string>& libraryNames) {
  for (const std::string& name : libraryNames) {
    std::string loaderError;
    if (TryOpen(name, loaderError)) {
      return;
    }
  }
  kslogging::Log(kslogging::Error, L"LateBinding [%1%]: Could not open libraries", JoinLibraryNames(libraryNames));
}

LateBinding::~LateBinding() {
  m_Available.store(false);
  if (m_Library != nullptr) {
    ::dlclose(m_Library);
    m_Library = nullptr;
  }
}

bool LateBinding::TryOpen(const std::string& libraryName) {
  std::string loaderError;
  return TryOpen(libraryName, loaderError);
}

bool LateBinding::TryOpen(const std::string& libraryName, std::string& loaderError) {
  if (m_Library != nullptr) {
    // A second handle would leak and the fields already point into the first.
    return true;
  }
  m_Library = ::dlopen(libraryName.c_str(), RTLD_LAZY);
  if (m_Library == nullptr) {
    const char* text = ::dlerror();
    loaderError = text != nullptr ? text : "";
    kslogging::Log(kslogging::Verbose, L"LateBinding [%2%]: Could not open library (%1%)", loaderError,
                   libraryName);
    return false;
  }
  kslogging::Log(kslogging::Verbose, L"LateBinding [%1%]: Loaded library", libraryName);
  m_LibraryName = libraryName;
  m_Available.store(true);
  return true;
}

void* LateBinding::GetSymbol(const char* functionName) const {
  if (m_Library == nullptr) {
    return nullptr;
  }
  // Drop a message some earlier loader call of this thread left unread, so
  // that the text read after a miss belongs to this lookup.
  ::dlerror();
  return ::dlsym(m_Library, functionName);
}

void LateBinding::ReportUnresolved(const char* functionName) {
  // Without an open library nothing was looked up, and whatever dlerror()
  // still holds would belong to someone else's call.
  const char* text = m_Library != nullptr ? ::dlerror() : nullptr;
  kslogging::Log(kslogging::Error, L"LateBinding [%3%]: Could not resolve required function '%1%' (%2%)",
                 functionName, text != nullptr ? text : "", m_LibraryName);
  m_Available.store(false);
}

}  // namespace kslatebinding
