#pragma once

// Set-up of the machine identifiers for the detected device: chooses the
// MID handling factory that fits the device, keeps it, and registers it
// where the network sessions take it from when they compute the
// identifiers. The daemon's core runs it once, from device detection,
// before the network first logs in.
//
// A jump target inside a container is identified by its deployment (the
// machine settings "CompanyDeploymentID" and "MIDAttractionGUID", both
// required); every other device by what its adapter reports.
//
// One thread drives it; the factory it keeps is immutable and may be used
// from any thread.

#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksnetwork {
class IMIDHandlingFactory;
}

namespace ksvornick {

class IVornickDevice;

class MIDConfiguration {
 public:
  using Registration = std::function<void(std::shared_ptr<ksnetwork::IMIDHandlingFactory>)>;

  // An empty registration registers process-wide
  // (ksnetwork::RegisterMIDHandlingFactory).
  explicit MIDConfiguration(std::weak_ptr<kssettings::ISettings> machineSettings = {},
                            Registration registration = {});
  virtual ~MIDConfiguration();

  MIDConfiguration(const MIDConfiguration&) = delete;
  MIDConfiguration& operator=(const MIDConfiguration&) = delete;

  // The daemon's entry point; runs Configure.
  virtual bool Setup(IVornickDevice& device);

  // False (logged) when a jump target lacks its deployment values; the
  // factory then stays unset and nothing is registered. A null device
  // throws std::logic_error.
  bool Configure(const std::shared_ptr<IVornickDevice>& device);
  bool Configure(IVornickDevice& device);

  // Empty until configured.
  std::shared_ptr<ksnetwork::IMIDHandlingFactory> GetFactory() const;

 private:
  const std::weak_ptr<kssettings::ISettings> m_MachineSettings;
  const Registration m_Registration;
  std::shared_ptr<ksnetwork::IMIDHandlingFactory> m_Factory;
};

// What the daemon's factory hands the core.
std::shared_ptr<MIDConfiguration> CreateMIDConfiguration(std::weak_ptr<kssettings::ISettings> machineSettings);

}  // namespace ksvornick
