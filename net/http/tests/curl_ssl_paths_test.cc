#include "net/http/curl_ssl_paths.h"

#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kshttp {
namespace {

namespace fs = std::filesystem;

enum class Kind { File, Directory, DanglingLink, LinkToFile };

struct Entry {
  const char* path;
  Kind kind;
};

void Build(const ksstd::testing::TempDir& root, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    const fs::path path = root.Path() + entry.path;
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
      case Kind::File:
        root.WriteText(std::string(entry.path).substr(1), "cert");
        break;
      case Kind::Directory:
        fs::create_directories(path);
        break;
      case Kind::DanglingLink:
        fs::create_symlink(root.Path() + "/nowhere", path);
        break;
      case Kind::LinkToFile:
        root.WriteText("target.pem", "cert");
        fs::create_symlink(root.Path() + "/target.pem", path);
        break;
    }
  }
}

TEST(CurlSSLPathsTest, FirstExistingCandidateIsTheBundleOtherwiseTheDirectory) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* caFile;  // relative to the root; null: none
  };
  const std::vector<Case> cases = {
      {"nothing present", {}, nullptr},
      {"only cert.pem", {{"/etc/ssl/cert.pem", Kind::File}}, "/etc/ssl/cert.pem"},
      {"earlier candidate wins",
       {{"/etc/ssl/cert.pem", Kind::File}, {"/etc/pki/tls/certs/ca-bundle.crt", Kind::File}},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"dangling link skipped",
       {{"/etc/ssl/certs/ca-bundle.crt", Kind::DanglingLink}, {"/etc/ssl/certs/ca-certificates.crt", Kind::File}},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"link followed", {{"/usr/local/share/certs/ca-root-nss.crt", Kind::LinkToFile}},
       "/usr/local/share/certs/ca-root-nss.crt"},
      {"directory taken as bundle", {{"/etc/ssl/certs/ca-bundle.crt", Kind::Directory}},
       "/etc/ssl/certs/ca-bundle.crt"},
      {"only the certificate folder", {{"/etc/ssl/certs/other.pem", Kind::File}}, nullptr},
  };
  for (const Case& c : cases) {
    ksstd::testing::TempDir root("ks-ca");
    Build(root, c.entries);
    const CALocations found = CurlSSLPaths::DiscoverCALocations(root.Path());
    if (c.caFile != nullptr) {
      EXPECT_EQ(found.caFile, root.Path() + c.caFile) << c.name;
      EXPECT_EQ(found.caDir, "") << c.name;
    } else {
      EXPECT_EQ(found.caFile, "") << c.name;
      EXPECT_EQ(found.caDir, root.Path() + "/etc/ssl/certs/") << c.name;
    }
  }
}

TEST(CurlSSLPathsTest, SystemLocationsAreFoundOnceAndKept) {
  const CALocations& first = CurlSSLPaths::Get();
  EXPECT_NE(first.caFile.empty(), first.caDir.empty());
  EXPECT_EQ(&CurlSSLPaths::Get(), &first);
  EXPECT_EQ(first, CurlSSLPaths::DiscoverCALocations(""));
}

}  // namespace
}  // namespace kshttp
