#pragma once

// The processor architecture, from the kernel's machine name.

#include <string>

namespace kssystem {

enum class CpuArchitecture : int {
  Unknown = 0,
  Alpha = 1,
  Alpha64 = 2,
  AMD64 = 3,
  ARM = 4,
  ARM64 = 5,
  IA64 = 6,  // named "Unknown"
  Intel = 7,
  MIPS = 8,
  MIPS64 = 9,
  MSIL = 10,
  Neutral = 11,
  PPC = 12,
  PPC64 = 13,
  S390 = 14,
  SHX = 15,
  SPARC = 16,
  RISCV64 = 17,
};

class CpuArchitectureDetection {
 public:
  // This machine's architecture, detected once per process (from uname).
  static CpuArchitecture Detect();
  // Whether this machine is ARM (32 or 64 bit).
  static bool GetArchitecture();

  // The architecture a uname machine name ("x86_64", "armv7l", ...) stands for.
  static CpuArchitecture FromMachineName(const std::string& machine);
  // "AMD64", "ARM64", ...; "Unknown" for values it has no name for.
  static const char* Name(CpuArchitecture architecture);
};

}  // namespace kssystem
