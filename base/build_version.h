#pragma once

// The build version: three numbers, a tag, the source revision of the build
// and the short name of the application type. The program's own version is
// made once at start and handed to everything that reports a version;
// VersionString holds a version that arrives as text (a partner's or another
// process's) so that it can be compared with the own one.

#include <cstdint>
#include <string>

namespace ksversion {

class BuildVersion {
 public:
  BuildVersion() = default;
  // revision is UTF-8 text.
  BuildVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::wstring tag,
               std::string revision, std::wstring productShortName);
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

  std::wstring GetTag() const { return m_Tag; }
  std::string GetRevision() const { return m_Revision; }
  std::wstring GetProductShortName() const { return m_ProductShortName; }
  // The revision under its older names.
  std::string GetNarrowText() const { return m_Revision; }
  // Empty when the revision is not valid UTF-8.
  std::wstring GetNarrowTextWide() const;

  // A version without a major number is no version at all.
  bool IsValid() const { return m_Major != 0; }
  bool HasMajor() const { return IsValid(); }
  // A version without major or build number is not a real release.
  bool IsIncomplete() const { return m_Build == 0 || m_Major == 0; }
  // Compares (major, minor, build) as unsigned numbers; the texts play no part.
  bool IsLessThan(const BuildVersion& other) const;
  bool IsNotLessThan(const BuildVersion& other) const { return !IsLessThan(other); }
  friend bool operator<(const BuildVersion& a, const BuildVersion& b) { return a.IsLessThan(b); }
  friend bool operator>=(const BuildVersion& a, const BuildVersion& b) { return a.IsNotLessThan(b); }

  // "major.minor.build" in decimal, no padding.
  std::string ToNumberString() const;
  // The numbers, the tag, one blank and the short name: "15.99.999999 Vornick".
  // The blank is there even when the short name is empty.
  std::wstring ToString() const;

 private:
  std::uint32_t m_Major = 0;
  std::uint32_t m_Minor = 0;
  std::uint32_t m_Build = 0;
  std::wstring m_Tag;
  std::string m_Revision;
  std::wstring m_ProductShortName;
};

// A version given as text. Parsing never fails: what cannot be read as a
// number leaves that number at 0.
class VersionString : public BuildVersion {
 public:
  using BuildVersion::BuildVersion;
  VersionString() = default;
  // Keeps the whole text. Strips everything before the first and after the
  // last decimal digit, splits the rest at every "." (empty pieces count) and
  // reads the first three pieces as major, minor and build. A piece may start
  // with one "+" or "-"; "-n" gives the unsigned 32-bit negation of n.
  explicit VersionString(const std::wstring& text);

  // The text as given; when it is empty, the number form, which is then kept.
  const std::wstring& GetText();

 private:
  std::wstring m_Text;
};

// The version numbers this program was built with (the build's inputs from
// which the program's BuildVersion is made).
struct ProgramVersionNumbers {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
};
ProgramVersionNumbers GetProgramVersionNumbers();

// The source revision the program was built from; empty when the build did
// not pass one.
std::string GetProgramRevision();

// The program's own build version: the build's numbers and revision, an
// empty tag and the short name of the application type. The start-up code
// sets the application type first and makes this once.
BuildVersion MakeProgramBuildVersion(std::wstring productShortName);

// When this program was compiled, as "Mar  5 2024 07:08:09".
std::wstring GetBuildDate();

}  // namespace ksversion
