#include "ipc/sysinfo/system_information_factory.h"

#include "base/log_format.h"

#include <memory>

namespace kssysinfocollector {

SystemInformationFactory::Result SystemInformationFactory::CreateCollectorWithIpcHandler(
    const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork>& network) {
  return CreateCollectorWithIpcHandler(network, CollectorSources{});
}

SystemInformationFactory::Result SystemInformationFactory::CreateCollectorWithIpcHandler(
    const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork>& network, const CollectorSources& sources) {
  auto systemInformation = ksstd::nn_checked(SystemInformation::Create());
  systemInformation->RegisterCollector(std::make_shared<BiosStatic>(sources));
  systemInformation->RegisterCollector(std::make_shared<CpuDynamic>(sources));
  systemInformation->RegisterCollector(std::make_shared<CpuStatic>(sources));
  systemInformation->RegisterCollector(std::make_shared<DeviceDynamic>(sources));
  systemInformation->RegisterCollector(std::make_shared<MemoryDynamic>(sources));
  systemInformation->RegisterCollector(std::make_shared<OsStatic>(sources));

  ksstd::nn_shared_ptr<ISystemInformation> collector = systemInformation;
  auto handler = ksstd::nn_make_shared<SystemInformationIpcHandler>(network, collector);
  handler->Register();

  kslogging::Log(kslogging::Verbose, L"SystemInformationFactory::CreateCollectorWithIpcHandler: created");
  return Result(collector, handler);
}

}  // namespace kssysinfocollector
