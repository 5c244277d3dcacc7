#pragma once

// Where the system keeps its trusted certificate authorities, found once per
// process and handed to every easy handle. An explicit CA bundle of the
// client options is applied afterwards and then takes precedence.

#include <string>

typedef void CURL;  // as libcurl declares it; keeps curl.h out of this header

namespace kshttp {

struct CALocations {
  // The first existing candidate bundle (any type of entry, links followed).
  std::string caFile;
  // Only when no bundle file exists.
  std::string caDir;

  bool operator==(const CALocations&) const = default;
};

class CurlSSLPaths {
 public:
  // Tests the fixed candidate list below `root` ("" for the real file
  // system); the results carry the root in front. Does not cache.
  static CALocations DiscoverCALocations(const std::string& root);

  // The locations of the real file system, discovered on the first call.
  static const CALocations& Get();

  // Sets CURLOPT_CAPATH or CURLOPT_CAINFO from Get(); false (after an Error
  // log line) when libcurl refuses.
  static bool SetCurlCAPaths(CURL* handle);
};

}  // namespace kshttp
