#include "agent/startup/storage_layout.h"

#include "agent/startup/branding.h"

#include <atomic>
#include <mutex>

namespace ksstorage {

namespace {

std::string RootOf(const std::string& directory) { return directory.empty() ? std::string("/") : directory + "/"; }

// The entries that do not depend on where writable files go.
StorageLayout MakeCommon(const std::string& prefix, const std::string& name) {
  StorageLayout layout;
  const std::string& p = layout.prefixRoot = RootOf(prefix);
  layout.shareDirectory = p + "usr/share/" + name + "/";
  layout.etcDirectory = p + "etc" + "/" + name + "/";
  layout.libexecDirectory = p + "usr/libexec" + "/" + name + "/";
  layout.docDirectory = p + "usr/share/doc/" + name + "/";
  layout.brandingDefaultsPath = p + "etc" + "/default/kestrune";
  layout.headlessRunPath = layout.shareDirectory + "headless_run";
  return layout;
}

void DeriveFromLibDirectory(StorageLayout& layout) {
  layout.globalConfigurationPath = layout.libDirectory + "global.conf";
  layout.infoFilePath = layout.libDirectory + "info";
  layout.localDirectory = layout.libDirectory + ".local" + "/";
}

void SetRunEntries(StorageLayout& layout, const std::string& root, const std::string& name) {
  layout.runDirectory = root + "run" + "/" + name + "/";
  layout.pidFilePath = root + "run" + "/" + name + ".pid";
  layout.ipcFilePath = root + "run" + "/" + name + ".ipc";
}

// Readers load the pointer, so that a reader on another thread sees either
// nothing or the finished layout, never one being filled.
std::atomic<const StorageLayout*> g_Layout{nullptr};
std::once_flag g_LayoutOnce;

const StorageLayout& EmptyLayout() {
  static const StorageLayout empty;
  return empty;
}

template <typename Make>
void FixOnce(Make make) {
  std::call_once(g_LayoutOnce, [&] {
    static StorageLayout fixed;
    fixed = make(ksbranding::GetApplicationNameUtf8());
    g_Layout.store(&fixed, std::memory_order_release);
  });
}

}  // namespace

StorageLayout StorageLayout::MakeDefault(const std::string& prefix, const std::string& applicationName) {
  StorageLayout layout = MakeCommon(prefix, applicationName);
  const std::string& p = layout.prefixRoot;
  layout.libDirectory = p + "var/lib/" + applicationName + "/";
  DeriveFromLibDirectory(layout);
  layout.staticConfigurationPath = p + "etc" + "/kestrune/agent.conf";
  layout.logDirectory = p + "var/log/" + applicationName + "/";
  layout.crashDirectory = p + "var/crash/" + applicationName + "/";
  SetRunEntries(layout, p, applicationName);
  return layout;
}

StorageLayout StorageLayout::MakeExplicit(const std::string& prefix, const std::string& persistent,
                                          const std::string& temporary, const std::string& applicationName) {
  StorageLayout layout = MakeCommon(prefix, applicationName);
  const std::string& s = layout.persistentRoot = RootOf(persistent);
  const std::string& t = layout.temporaryRoot = RootOf(temporary);
  layout.libDirectory = s + "lib/";
  DeriveFromLibDirectory(layout);
  layout.staticConfigurationPath = s + "etc" + "/kestrune/agent.conf";
  layout.logDirectory = t + "log/";
  layout.crashDirectory = t + "crash/";
  SetRunEntries(layout, t, applicationName);
  return layout;
}

void InitializeLayout(const std::string& prefix) {
  FixOnce([&](const std::string& name) { return StorageLayout::MakeDefault(prefix, name); });
}

void InitializeLayout(const std::string& prefix, const std::string& persistent, const std::string& temporary) {
  FixOnce([&](const std::string& name) { return StorageLayout::MakeExplicit(prefix, persistent, temporary, name); });
}

bool IsLayoutInitialized() { return g_Layout.load(std::memory_order_acquire) != nullptr; }

const StorageLayout& GetLayout() {
  const StorageLayout* layout = g_Layout.load(std::memory_order_acquire);
  return layout != nullptr ? *layout : EmptyLayout();
}

const std::string& GetPrefixRoot() { return GetLayout().prefixRoot; }
const std::string& GetPersistentRoot() { return GetLayout().persistentRoot; }
const std::string& GetTemporaryRoot() { return GetLayout().temporaryRoot; }
const std::string& GetShareDirectory() { return GetLayout().shareDirectory; }
const std::string& GetEtcDirectory() { return GetLayout().etcDirectory; }
const std::string& GetLibexecDirectory() { return GetLayout().libexecDirectory; }
const std::string& GetDocDirectory() { return GetLayout().docDirectory; }
const std::string& GetBrandingDefaultsPath() { return GetLayout().brandingDefaultsPath; }
const std::string& GetHeadlessRunPath() { return GetLayout().headlessRunPath; }
const std::string& GetLibDirectory() { return GetLayout().libDirectory; }
const std::string& GetGlobalConfigurationPath() { return GetLayout().globalConfigurationPath; }
const std::string& GetInfoFilePath() { return GetLayout().infoFilePath; }
const std::string& GetLocalDirectory() { return GetLayout().localDirectory; }
const std::string& GetStaticConfigurationPath() { return GetLayout().staticConfigurationPath; }
const std::string& GetLogDirectory() { return GetLayout().logDirectory; }
const std::string& GetCrashDirectory() { return GetLayout().crashDirectory; }
const std::string& GetRunDirectory() { return GetLayout().runDirectory; }
const std::string& GetPidFilePath() { return GetLayout().pidFilePath; }
const std::string& GetIpcFilePath() { return GetLayout().ipcFilePath; }

}  // namespace ksstorage
