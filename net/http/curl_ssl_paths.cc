#include "net/http/curl_ssl_paths.h"

#include "base/log_format.h"

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace kshttp {

CALocations CurlSSLPaths::DiscoverCALocations(const std::string& root) {
  static const std::array<const char*, 5> candidates = {
      "/etc/ssl/certs/ca-bundle.crt",       "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem",
      "/usr/local/share/certs/ca-root-nss.crt",
  };
  CALocations locations;
  for (const char* candidate : candidates) {
    const std::string path = root + candidate;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!error && std::filesystem::exists(status)) {
      locations.caFile = path;
      return locations;
    }
  }
  locations.caDir = root + "/etc/ssl/certs/";
  return locations;
}

const CALocations& CurlSSLPaths::Get() {
  static std::once_flag once;
  static CALocations locations;
  std::call_once(once, [] { locations = DiscoverCALocations(""); });
  return locations;
}

bool CurlSSLPaths::SetCurlCAPaths(CURL* handle) {
  const CALocations& locations = Get();
  if (!locations.caDir.empty()) {
    const CURLcode code = curl_easy_setopt(handle, CURLOPT_CAPATH, locations.caDir.c_str());
    if (code != CURLE_OK) {
      kslogging::Log(kslogging::Error, L"CurlSSLPaths::SetCurlCAPaths: curl_easy_setopt(%1%) failed: %2%",
                     "CURLOPT_CAPATH", curl_easy_strerror(code));
      return false;
    }
  }
  if (!locations.caFile.empty()) {
    const CURLcode code = curl_easy_setopt(handle, CURLOPT_CAINFO, locations.caFile.c_str());
    if (code != CURLE_OK) {
      kslogging::Log(kslogging::Error, L"CurlSSLPaths::SetCurlCAPaths: curl_easy_setopt(%1%) failed: %2%",
                     "CURLOPT_CAINFO", curl_easy_strerror(code));
      return false;
    }
  }
  return true;
}

}  // namespace kshttp
