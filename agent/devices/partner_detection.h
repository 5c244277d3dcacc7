#pragma once

// The pieces from which a partner adapter's detection test is made. A test
// is one of these or two of them joined by && or ||; every path, text,
// digest and prefix handed in is a constant of the adapter, never outside
// input. Paths are device paths, read below the system's file root.
//
// "Exists" always means: the file-status query reports a type other than
// "not found" and "none"; an error of the query counts as absent. Tests
// change no file and log only where noted; a test that cannot read what it
// looks for simply fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "agent/devices/partner_system.h"

namespace ksvornick::PartnerDetection {

using TextList = std::span<const std::string_view>;
using PathList = TextList;
using Digest = std::array<std::uint8_t, 32>;

bool PathExists(const PartnerSystem& system, std::string_view path);
bool AllPathsExist(const PartnerSystem& system, PathList paths);
bool AnyPathExists(const PartnerSystem& system, PathList paths);
inline bool AllPathsExist(const PartnerSystem& system, std::initializer_list<std::string_view> paths) {
  return AllPathsExist(system, PathList(paths.begin(), paths.size()));
}
inline bool AnyPathExists(const PartnerSystem& system, std::initializer_list<std::string_view> paths) {
  return AnyPathExists(system, PathList(paths.begin(), paths.size()));
}

// Every path exists, is not empty and is not a directory.
bool AllFilesNonEmpty(const PartnerSystem& system, PathList paths);
inline bool AllFilesNonEmpty(const PartnerSystem& system, std::initializer_list<std::string_view> paths) {
  return AllFilesNonEmpty(system, PathList(paths.begin(), paths.size()));
}

// `directory` is a directory and `companion` (a file or a directory) is not
// empty.
bool DirectoryWithCompanion(const PartnerSystem& system, std::string_view directory, std::string_view companion);

enum class TextMatch {
  Whole,
  // The value's first expected.size() characters.
  Prefix,
};

// The value of `key` ("NAME", "PRETTY_NAME") in "/etc/os-release", found as
// DeviceUtils::GetValue finds it: quotation marks in the file belong to the
// value, and a search for NAME finds PRETTY_NAME when that line comes first.
bool OsReleaseValueMatches(const PartnerSystem& system, const std::string& key, std::string_view expected,
                           TextMatch match);

// The agent's defaults file names the edition's package ("PACKAGE_NAME")
// and any of the paths exists.
bool EditionPackageInstalled(const PartnerSystem& system, const std::string& packageName, PathList anyOf);
inline bool EditionPackageInstalled(const PartnerSystem& system, const std::string& packageName,
                                    std::initializer_list<std::string_view> anyOf) {
  return EditionPackageInstalled(system, packageName, PathList(anyOf.begin(), anyOf.size()));
}

// The whole content hashes to exactly this SHA-256 digest; an empty or
// missing file fails.
bool KeyFileMatchesDigest(const PartnerSystem& system, std::string_view path, const Digest& digest);

// The whole file starts with one of the texts.
bool FileStartsWith(const PartnerSystem& system, std::string_view path, std::initializer_list<std::string_view> texts);

// The file's first line without its line feed, of at most bufferSize - 1
// characters (a longer line is cut there); empty when the file cannot be
// opened.
std::string ReadFirstLine(const DeviceFileRoot& files, std::string_view path, std::size_t bufferSize);
inline constexpr std::size_t kFirstLineBufferSize = 24;
// The first line, read as ReadFirstLine with kFirstLineBufferSize, equals
// the text.
bool FirstLineEquals(const PartnerSystem& system, std::string_view path, std::string_view expected);

// "/sys/firmware/devicetree/base/model", cut to the model's length, equals
// the model.
bool DeviceTreeModelIs(const PartnerSystem& system, std::string_view model);

// The regular file, mapped read-only and read as a C string (never beyond
// its end), contains the marker. Logs at Verbose which file it searches
// for which marker, naming `logName`.
bool MappedFileContains(const PartnerSystem& system, std::string_view path, std::string_view marker,
                        std::string_view logName);

// Both variables are set, to whatever value, the empty one included.
bool EnvironmentVariablesSet(const PartnerSystem& system, const std::string& first, const std::string& second);

inline constexpr std::size_t kMacAddressFileOffset = 288;
inline constexpr std::size_t kMacAddressFileLength = 19;
// The kMacAddressFileLength bytes at kMacAddressFileOffset, up to the first
// NUL and without line feeds, equal the MAC text of a wired interface,
// ignoring letter case.
bool MacAddressFileMatchesWiredInterface(const PartnerSystem& system, std::string_view path);

// The first three fields of a wired interface's MAC text ("00:1a:2b")
// equal one of the prefixes; prefixes are written in lower case.
bool WiredInterfaceHasVendorPrefix(const PartnerSystem& system, TextList prefixes);
inline bool WiredInterfaceHasVendorPrefix(const PartnerSystem& system,
                                          std::initializer_list<std::string_view> prefixes) {
  return WiredInterfaceHasVendorPrefix(system, TextList(prefixes.begin(), prefixes.size()));
}

// A process named `executableName` runs, and the POSIX shared-memory
// object `sharedMemoryName`, mapped whole and read-only and read as a C
// string, equals `expected`. Wrong content is logged at Verbose, a missing
// mapping and any interprocess error at Error, naming `logName`.
bool SharedMemoryHolds(const PartnerSystem& system, const std::string& executableName,
                       const std::string& sharedMemoryName, std::string_view expected, std::string_view logName);

// Characters of a host-name shape that stand for a class; every other
// character stands for itself.
inline constexpr char kAnyLetter = '@';  // an ASCII letter
inline constexpr char kAnyDigit = '#';   // 0 to 9
// The directory name under "/opt/" that belongs to a host name.
using ApplicationDirectoryOf = std::function<std::string(const std::string& hostName)>;
// "/etc/hostname" without trailing blanks, tabs, carriage returns and line
// feeds has exactly the shape, and "/opt/" + directoryOf(host name) is a
// directory. A derived name that is not one plain path component fails.
bool HostNameMatches(const PartnerSystem& system, std::string_view shape, const ApplicationDirectoryOf& directoryOf);

}  // namespace ksvornick::PartnerDetection
