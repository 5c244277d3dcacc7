#pragma once

// Where the agent keeps its files. The layout is fixed once per process from
// the storage options of the command line and only read afterwards: the
// first InitializeLayout call wins, later calls change nothing, so that no
// part of the program can see two different places for the same file.
//
// Nothing here creates a directory; the components that write create what
// they need. Every directory value ends in "/".

#include <string>

namespace ksstorage {

// The texts of one layout, computed from the roots and the application name.
struct StorageLayout {
  std::string prefixRoot;
  std::string persistentRoot;  // empty in the default layout
  std::string temporaryRoot;   // empty in the default layout
  std::string shareDirectory;
  std::string etcDirectory;
  std::string libexecDirectory;
  std::string docDirectory;
  std::string brandingDefaultsPath;
  std::string headlessRunPath;
  std::string libDirectory;
  std::string globalConfigurationPath;
  std::string infoFilePath;
  std::string localDirectory;
  std::string staticConfigurationPath;
  std::string logDirectory;
  std::string crashDirectory;
  std::string runDirectory;
  std::string pidFilePath;
  std::string ipcFilePath;

  // Everything below the prefix, with the application name in the lib, log,
  // crash and run entries.
  static StorageLayout MakeDefault(const std::string& prefix, const std::string& applicationName);
  // Read-only files below the prefix; persistent files below persistent,
  // temporary ones below temporary.
  static StorageLayout MakeExplicit(const std::string& prefix, const std::string& persistent,
                                    const std::string& temporary, const std::string& applicationName);
};

// Both take the UTF-8 application name from the branding values. Only the
// first call of either fixes the layout.
void InitializeLayout(const std::string& prefix);
void InitializeLayout(const std::string& prefix, const std::string& persistent, const std::string& temporary);
bool IsLayoutInitialized();

// The fixed layout; every text is empty before InitializeLayout.
const StorageLayout& GetLayout();

const std::string& GetPrefixRoot();
const std::string& GetPersistentRoot();
const std::string& GetTemporaryRoot();
const std::string& GetShareDirectory();
const std::string& GetEtcDirectory();
const std::string& GetLibexecDirectory();
const std::string& GetDocDirectory();
const std::string& GetBrandingDefaultsPath();
const std::string& GetHeadlessRunPath();
const std::string& GetLibDirectory();
const std::string& GetGlobalConfigurationPath();
const std::string& GetInfoFilePath();
const std::string& GetLocalDirectory();
const std::string& GetStaticConfigurationPath();
const std::string& GetLogDirectory();
const std::string& GetCrashDirectory();
const std::string& GetRunDirectory();
const std::string& GetPidFilePath();
const std::string& GetIpcFilePath();

}  // namespace ksstorage
