#pragma once

// The program's build version: three numeric components and the texts that
// the settings layer attaches to them.

#include <cstdint>
#include <string>

namespace ksversion {

class BuildVersion {
 public:
  BuildVersion() = default;
  // narrowText is UTF-8.
  BuildVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::wstring text,
               std::string narrowText, std::wstring secondText);
  BuildVersion(const BuildVersion&) = default;
  BuildVersion(BuildVersion&&) = default;
  BuildVersion& operator=(const BuildVersion&) = default;
  BuildVersion& operator=(BuildVersion&&) = default;
  virtual ~BuildVersion() = default;

  std::uint32_t GetMajor() const { return m_Major; }
  std::uint32_t GetMinor() const { return m_Minor; }
  std::uint32_t GetBuild() const { return m_Build; }
  void SetMajor(std::uint32_t value) { m_Major = value; }
  void SetMinor(std::uint32_t value) { m_Minor = value; }
  void SetBuild(std::uint32_t value) { m_Build = value; }

  bool HasMajor() const { return m_Major != 0; }
  // A version without major or build number is not a real release.
  bool IsIncomplete() const { return m_Build == 0 || m_Major == 0; }
  // Compares (major, minor, build); the texts play no part.
  bool IsLessThan(const BuildVersion& other) const;
  bool IsNotLessThan(const BuildVersion& other) const { return !IsLessThan(other); }

  // "major.minor.build".
  std::string ToString() const;
  std::string GetNarrowText() const { return m_NarrowText; }
  // Empty when the narrow text is not valid UTF-8.
  std::wstring GetNarrowTextWide() const;

 private:
  std::uint32_t m_Major = 0;
  std::uint32_t m_Minor = 0;
  std::uint32_t m_Build = 0;
  std::wstring m_Text;
  std::string m_NarrowText;
  std::wstring m_SecondText;
};

class VersionString : public BuildVersion {
 public:
  using BuildVersion::BuildVersion;
};

// The version numbers this program was built with (the build's inputs from
// which the settings layer makes the program's BuildVersion).
struct ProgramVersionNumbers {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
};
ProgramVersionNumbers GetProgramVersionNumbers();

// When this program was compiled, as "Mar  5 2024 07:08:09".
std::wstring GetBuildDate();

}  // namespace ksversion
