#include "system/facts/cpu_architecture.h"

#include "base/log_format.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>

namespace kssystem {

CpuArchitecture CpuArchitectureDetection::FromMachineName(const std::string& machine) {
  const auto contains = [&machine](const char* part) { return machine.find(part) != std::string::npos; };
  for (const char* x86 : {"x86", "i386", "i486", "i586", "i686"}) {
    if (machine == x86) {
      return CpuArchitecture::Intel;
    }
  }
  if (machine == "x86_64") return CpuArchitecture::AMD64;
  if (contains("arm")) return CpuArchitecture::ARM;
  if (contains("aarch64")) return CpuArchitecture::ARM64;
  if (contains("ppc64")) return CpuArchitecture::PPC64;
  if (contains("ppc")) return CpuArchitecture::PPC;
  if (contains("mips64")) return CpuArchitecture::MIPS64;
  if (contains("mips")) return CpuArchitecture::MIPS;
  if (contains("sparc")) return CpuArchitecture::SPARC;
  if (contains("s390")) return CpuArchitecture::S390;
  if (machine == "alpha") return CpuArchitecture::Alpha;
  if (machine == "ia64") return CpuArchitecture::IA64;
  if (machine == "riscv64") return CpuArchitecture::RISCV64;
  return CpuArchitecture::Unknown;
}

const char* CpuArchitectureDetection::Name(CpuArchitecture architecture) {
  static const char* const kNames[] = {"Unknown", "ALPHA", "ALPHA64", "AMD64", "ARM",     "ARM64",
                                       "Unknown", "INTEL", "MIPS",    "MIPS64", "MSIL",   "NEUTRAL",
                                       "PPC",     "PPC64", "S390",    "SHX",    "SPARC",  "RISCV64"};
  const int value = static_cast<int>(architecture);
  return value >= 0 && value < static_cast<int>(std::size(kNames)) ? kNames[value] : "Unknown";
}

CpuArchitecture CpuArchitectureDetection::Detect() {
  static std::once_flag once;
  static CpuArchitecture detected = CpuArchitecture::Unknown;
  std::call_once(once, [] {
    struct utsname names;
    std::memset(&names, 0, sizeof(names));
    if (::uname(&names) != 0) {
      return;
    }
    kslogging::Log(kslogging::Verbose, L"CPU architecture: %1%", names.machine);
    detected = FromMachineName(names.machine);
  });
  return detected;
}

bool CpuArchitectureDetection::GetArchitecture() {
  const CpuArchitecture architecture = Detect();
  if (architecture == CpuArchitecture::ARM || architecture == CpuArchitecture::ARM64) {
    kslogging::Log(kslogging::Verbose, L"CpuArchitectureDetection::GetArchitecture: CPU architecture: ARM");
    return true;
  }
  kslogging::Log(kslogging::Verbose, L"CpuArchitectureDetection::GetArchitecture: CPU architecture: %1%",
                 Name(architecture));
  return false;
}

}  // namespace kssystem
