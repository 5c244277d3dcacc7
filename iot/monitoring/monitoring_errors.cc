#include "iot/monitoring/monitoring_errors.h"

#include <json/value.h>

namespace ksvornick {

std::string GetErrorMessage(int32_t errorCode, const std::string& key) {
  switch (errorCode) {
    case kIoTMonitoringErrorRequiredMissing:
      return "Content provided is not valid. " + key + " is required.";
    case kIoTMonitoringErrorNotAnArray:
      return "The value of the " + key + " is not an array.";
    default:
      return "Unknown error " + std::to_string(errorCode);
  }
}

std::string MakeErrorResponseString(int32_t errorCode, const std::string& key) {
  Json::Value response(Json::objectValue);
  response["errorMessage"] = GetErrorMessage(errorCode, key);
  response["errorcode"] = errorCode;
  return response.toStyledString();
}

}  // namespace ksvornick
