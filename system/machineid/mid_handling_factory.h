#pragma once

// Where the MID handlings of each version come from. The concrete versions
// belong to the agent framework, which sits above the network sessions that
// build the MID object; the framework registers its factory here at start-up
// and the network sessions take it from here, so neither has to include the
// other.

#include "system/machineid/mid_handling.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ksnetwork {

class IMIDHandlingFactory {
 public:
  virtual ~IMIDHandlingFactory() = default;
  // The versions this factory makes, in the order their handlings are added
  // to the MID object.
  virtual std::vector<std::int32_t> GetMIDVersions() const = 0;
  // The flag word reported with the MID.
  virtual std::int32_t GetMIDFlags() const = 0;
  // Nothing for a version the factory does not make.
  virtual std::shared_ptr<ksmid::IMIDHandling> CreateMIDHandling(
      std::int32_t version, std::shared_ptr<ksmid::MACAddressSelection> macSelection,
      std::shared_ptr<ksmid::IMIDInformation> information) const = 0;
};

// Replaces the registered factory; an empty pointer unregisters it.
void RegisterMIDHandlingFactory(std::shared_ptr<IMIDHandlingFactory> factory);
// Empty while none is registered.
std::shared_ptr<IMIDHandlingFactory> GetMIDHandlingFactory();
// The registered factory's flag word; 0 while none is registered.
std::int32_t GetRegisteredMIDFlags();

}  // namespace ksnetwork
