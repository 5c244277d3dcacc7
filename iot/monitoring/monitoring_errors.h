#pragma once

// The user-facing texts of the IoT monitoring errors and the JSON error
// response that carries them.

#include <cstdint>
#include <string>

namespace ksvornick {

enum IoTMonitoringError : int32_t {
  kIoTMonitoringErrorRequiredMissing = 6,
  kIoTMonitoringErrorNotAnArray = 10,
};

// The text for `errorCode` about the member `key`; a code without a text of
// its own gives "Unknown error " followed by the code.
std::string GetErrorMessage(int32_t errorCode, const std::string& key);

// {"errorMessage": GetErrorMessage(...), "errorcode": errorCode} as styled
// (indented) JSON text.
std::string MakeErrorResponseString(int32_t errorCode, const std::string& key);

}  // namespace ksvornick
