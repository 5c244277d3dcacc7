#pragma once

// Writer of files that only the running user may read (secrets and
// configuration of the network core, the jump gate and device management).

#include <memory>
#include <string>

namespace ksfileutils {

class IAdminFile {
 public:
  virtual ~IAdminFile() = default;
  // Replaces path with a file of mode 0600 holding exactly bytes. False,
  // with the reason logged at Error, when anything on the way failed; the
  // previous content then stays as it was.
  virtual bool WriteAdminFile(const std::string& path, const std::string& bytes) = 0;
};

// The new content is written to a fresh 0600 file beside the target,
// synced and renamed over it, so a reader sees the old file or the complete
// new one, never a truncated one, and the old file's mode never carries
// over. A process that is not root writes only into a folder that it owns
// and that no one else may enter. A target that is a symbolic link is
// refused.
class AdminFileVornick : public IAdminFile {
 public:
  bool WriteAdminFile(const std::string& path, const std::string& bytes) override;
};

std::unique_ptr<IAdminFile> CreateAdminFileVornick();

}  // namespace ksfileutils
