#pragma once

// The machine identity the agent reports to the cloud: the machine
// identifier (MID) of every version it can compute (the history), the
// version in use (MIDv), the highest version it supports, a flag word and
// the reboot hash.
//
// MID is abstract: the network sessions derive the agent's object, which
// binds the six settings operations below to the settings, create it once
// per process and publish it with SetMIDInstance; the network core releases
// it at shutdown.
//
// Locking: one mutex guards the handling list, the history and MIDv writes,
// and is held only to copy or store them. Everything that may run code of
// others - the handlings' GetMID and the settings operations - is called
// with the mutex released, so those may call back into the object (a
// settings observer that recomputes the MID, for instance).

#include "base/exception.h"
#include "system/machineid/mid_handling.h"
#include "system/machineid/reboot_hash.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ksmid {

class MIDHistoryNotFoundException : public ksstd::CException {
 public:
  MIDHistoryNotFoundException() : ksstd::CException(std::string("MIDHistoryNotFoundException")) {}
};

// MID text by MID version. A new history holds version 0 with the empty
// text.
class MIDHistory {
 public:
  MIDHistory();

  // Inserts, or replaces the text of an existing version.
  void SetMID(std::int32_t version, const std::wstring& mid);
  // Throws MIDHistoryNotFoundException when the version is absent.
  std::wstring GetMID(std::int32_t version) const;
  // The texts in ascending version order. A version at or beyond the number
  // of entries means the versions are not 0..n-1 and list indexes no longer
  // equal versions: logged (Critical), the text is still listed.
  std::vector<std::wstring> GetAllMIDs() const;
  const std::map<std::int32_t, std::wstring>& GetMap() const { return m_Mids; }

 private:
  std::map<std::int32_t, std::wstring> m_Mids;
};

// GetAllMIDs joined by "|".
std::wstring MIDHistoryToString(const MIDHistory& history);

class MID {
 public:
  // supportedAndMaxBeta: the version this build supports and the highest one
  // the "MIDBetaVersion" setting may raise it to.
  MID(std::shared_ptr<IRebootHash> rebootHash, std::pair<std::int32_t, std::int32_t> supportedAndMaxBeta,
      std::int32_t midFlags);
  virtual ~MID();

  MID(const MID&) = delete;
  MID& operator=(const MID&) = delete;

  // --- Bound to the settings by the derived class. ---
  // "MIDForceUpdate" combined with the process's own force flag.
  virtual std::int32_t GetMIDForceUpdateFlags() = 0;
  // Writes 0 to "MIDForceUpdate".
  virtual void ClearMIDForceUpdate() = 0;
  // Subscribes to changes of "ClientIC"; each change calls UpdateMIDv0
  // while this object lives.
  virtual void WatchClientIC() = 0;
  // Reads "MIDVersion" and passes it to SetMIDVersion.
  virtual void LoadMIDVersion() = 0;
  // Writes GetMIDVersion() to "MIDVersion".
  virtual void StoreMIDVersion() = 0;
  // "MIDBetaVersion".
  virtual std::int32_t GetMIDBetaVersion() = 0;

  // --- Version-independent operations. ---
  std::int32_t GetMIDVersion() const;
  // MIDv becomes `version` when it is not above the beta maximum, else 0;
  // then StoreMIDVersion.
  void SetMIDVersion(std::int32_t version);
  // The supported version, raised by a positive "MIDBetaVersion" up to the
  // beta maximum.
  std::int32_t GetMaxSupportedMIDVersion();
  // The MID of version MIDv; throws MIDHistoryNotFoundException when the
  // history has none.
  std::wstring GetCurrentMID() const;
  // Computes the MID of every handling into the history, then LoadMIDVersion
  // and WatchClientIC.
  void UpdateMIDs();
  // Recomputes the version-0 MIDs, then StoreMIDVersion.
  void UpdateMIDv0();
  MIDHistory GetMIDHistory() const;
  // All handlings are added before the first UpdateMIDs.
  void AddMIDHandling(std::shared_ptr<IMIDHandling> handling);
  std::wstring GetRebootHash() const;

  std::int32_t GetSupportedVersion() const { return m_SupportedVersion; }
  std::int32_t GetMaxBetaVersion() const { return m_MaxBetaVersion; }
  std::int32_t GetMIDFlags() const { return m_MIDFlags; }

 private:
  std::vector<std::shared_ptr<IMIDHandling>> CopyHandlings() const;

  mutable std::mutex m_Mutex;
  std::vector<std::shared_ptr<IMIDHandling>> m_Handlings;
  MIDHistory m_History;
  std::atomic<std::int32_t> m_MIDv{0};
  const std::shared_ptr<IRebootHash> m_RebootHash;
  const std::int32_t m_SupportedVersion;
  const std::int32_t m_MaxBetaVersion;
  const std::int32_t m_MIDFlags;
};

// The process-wide MID object.
void SetMIDInstance(std::shared_ptr<MID> instance);
void ReleaseMIDInstance();
// Empty before SetMIDInstance and after ReleaseMIDInstance.
std::shared_ptr<MID> GetMIDInstance();

// Of the process-wide object; 0 while none is published.
std::int32_t GetSupportedMIDVersion();
std::int32_t GetMaxBetaMIDVersion();
std::int32_t GetMIDFlags();

}  // namespace ksmid
