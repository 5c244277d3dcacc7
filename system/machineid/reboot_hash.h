#pragma once

// The reboot hash: a UUID-shaped text that is the same for every process
// started during one boot of the machine and changes with the next boot, so
// the cloud can tell a restarted agent from a rebooted machine.

#include <memory>
#include <string>

namespace ksmid {

class IRebootHash {
 public:
  virtual ~IRebootHash() = default;
  virtual std::wstring GetRebootHash() = 0;
};

// The boot time ("btime" of `procStatPath`) as UTC "YYYY-MM-DDTHH:MM:SS",
// hashed with MD5 over its UTF-16LE form and written as a braced, dashed,
// lower-case UUID "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" whose digits are
// those of the digest in order. A new random UUID of the same form when the
// boot time cannot be read.
std::wstring ComputeRebootHash(const std::string& procStatPath = "/proc/stat");

// The process's reboot hash from /proc/stat, computed on the first call
// (concurrent first callers wait for that one computation) and the same for
// the rest of the process.
class CRebootHash_Lin : public IRebootHash {
 public:
  std::wstring GetRebootHash() override;
};

}  // namespace ksmid
