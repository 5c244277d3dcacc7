#pragma once

// How the state exporter's picture leaves the process: as the info file
// (JSON) and as the console status block, each a serializer that turns the
// picture into text and a writer that puts the text somewhere.

#include "agent/framework/state/state_models.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksfileutils {
class IAdminFile;
}

namespace ksvornick::StateExporter {

struct StatePicture {
  // The device ID, the local addresses, or "-"; empty before the first state.
  std::vector<std::string> ids;
  // "Online", "Offline", or empty before the first state.
  std::string status;
  // The text for assigning the device: the session password while running.
  std::string assignmentKey;
  // "LAN", "WAN", or empty before the first state.
  std::string connectionMode;
  // Absent until first read; present from then on.
  std::optional<std::string> legacyManager;
  std::optional<std::vector<IManagedDeviceModel::Manager>> managers;
  std::string deviceManagementId;
  std::string deviceManagementUrl;
};

class IStateSerializer {
 public:
  virtual ~IStateSerializer() = default;
  virtual std::string Serialize(const StatePicture& picture) const = 0;
};

// One JSON object without whitespace and without a final line feed, its
// members in ascending byte order of their keys, strings in UTF-8.
class JsonStateSerializer final : public IStateSerializer {
 public:
  std::string Serialize(const StatePicture& picture) const override;
};

// The status block printed in the foreground.
class CommandLineStateSerializer final : public IStateSerializer {
 public:
  std::string Serialize(const StatePicture& picture) const override;
};

class IStateWriter {
 public:
  virtual ~IStateWriter() = default;
  // False when the text did not reach its destination (logged).
  virtual bool Write(const std::string& text) = 0;
};

// The info file holds the session password, so it is replaced as a whole by
// a file that only its owner may read: a reader never sees it half written,
// and a failed write leaves the previous file in place.
class FileStateWriter final : public IStateWriter {
 public:
  // A null file writer means the standard one of the system layer.
  explicit FileStateWriter(std::string path, std::shared_ptr<ksfileutils::IAdminFile> fileWriter = nullptr);
  ~FileStateWriter() override;
  bool Write(const std::string& text) override;

 private:
  const std::string m_Path;
  const std::shared_ptr<ksfileutils::IAdminFile> m_FileWriter;
};

// Writes the text and one more line feed, then flushes.
class StdOutStateWriter final : public IStateWriter {
 public:
  // A null stream means std::cout.
  explicit StdOutStateWriter(std::ostream* stream = nullptr);
  bool Write(const std::string& text) override;

 private:
  std::ostream& m_Stream;
};

}  // namespace ksvornick::StateExporter
