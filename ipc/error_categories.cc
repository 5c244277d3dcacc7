#include "ipc/error_categories.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "ipc/devicemanagement_errors.h"
#include "ipc/rcommand_errors.h"
#include "ipc/securenetwork_errors.h"

namespace ksclientbase {

namespace {

struct CategoryRegistry {
  std::mutex mutex;
  std::vector<const boost::system::error_category*> categories{
      &ksproviderapi::ManagedDeviceV1::GetErrorCategory(),
      &kssecurenetwork::GetAsyncMessagingErrorCategory(),
      &kssecurenetwork::SecureNetworkErrorCode::GetErrorCategory(),
      &kssecurenetwork::GetTransportErrorCategory(),
      &ksrcmd::GetErrorCategory(),
  };
};

CategoryRegistry& Registry() {
  static CategoryRegistry registry;
  return registry;
}

}  // namespace

CategoryParseError::CategoryParseError(const std::string& categoryName)
    : ksstd::CException("Unknown error_category " + categoryName) {}

const boost::system::error_category& GetErrorCategoryByName(const std::string& categoryName) {
  {
    CategoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const boost::system::error_category* category : registry.categories) {
      if (categoryName == category->name()) {
        return *category;
      }
    }
  }
  if (categoryName == boost::system::system_category().name()) {
    return boost::system::system_category();
  }
  if (categoryName == boost::system::generic_category().name()) {
    return boost::system::generic_category();
  }
  throw CategoryParseError(categoryName);
}

boost::system::error_code MakeErrorCode(const std::string& categoryName, int value) {
  return {value, GetErrorCategoryByName(categoryName)};
}

void RegisterErrorCategory(const boost::system::error_category& category) {
  CategoryRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (std::find(registry.categories.begin(), registry.categories.end(), &category) == registry.categories.end()) {
    registry.categories.push_back(&category);
  }
}

}  // namespace ksclientbase
