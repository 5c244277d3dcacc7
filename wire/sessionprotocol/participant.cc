#include "wire/sessionprotocol/participant.h"

#include "base/stream_data.h"
#include "wire/element_codec.h"
#include "wire/sessionprotocol/meeting_control_messages.h"

#include <mutex>
#include <utility>

namespace kssessionprotocol {

uint32_t ParticipantRecord::GetProperty104() const {
  const int32_t stored = GetInt32(ParticipantParam::kProperty104);
  return stored == 0 || stored == 1 ? static_cast<uint32_t>(stored) : 2u;
}

std::optional<int32_t> ParticipantRecord::GetProperty107() const {
  return GetDecoded<std::optional<int32_t>>(
      ParticipantParam::kProperty107,
      [](const ksstd::ByteArrayTuple& bytes) { return ksbcommand::DeserializeInteger(bytes); }, std::nullopt);
}

Participant::Participant(const ParticipantIdentifier& id, ParticipantType type, const std::wstring& name,
                         std::optional<int32_t> property107, bool presenterOrOrganizer, uint32_t property104,
                         const std::vector<uint64_t>& property105, int32_t property106,
                         const std::string& property108, int64_t property123) {
  m_Record.SetParticipantIdentifier(id);
  m_Record.SetParticipantType(type);
  m_Record.SetName(name);
  if (property107) {
    m_Record.SetProperty107(*property107);
  }
  m_Record.SetPresenterOrOrganizerFlag(presenterOrOrganizer);
  m_Record.SetProperty104(property104);
  m_Record.SetProperty105(property105);
  m_Record.SetProperty106(property106);
  m_Record.SetProperty108(property108);
  m_Record.SetProperty123(property123);
  m_Record.SetCompressionModes(ksdatacompression::GetSupportedCompressionModes());
}

Participant::Participant(const ParticipantIdentifier& id) {
  m_Record.SetParticipantIdentifier(id);
  m_Record.SetParticipantType(ParticipantType::Unknown);
  m_Record.SetProperty106(0);
}

Participant::Participant(const ksbcommand::BCommand& command) {
  m_Record.SetParticipantType(ParticipantType::Spectator);
  if (command.GetCommandType() == kParticipantCommandType) {
    m_Record = ParticipantRecord(command);
  }
}

Participant::Participant(const Participant& other) {
  std::shared_lock<std::shared_mutex> source(other.m_Lock);
  m_Record = other.m_Record;
}

Participant& Participant::operator=(const Participant& other) {
  if (this == &other) {
    return *this;
  }
  // Two participants copied onto each other from two threads at once must
  // not deadlock: std::lock takes both or backs off and retries.
  std::unique_lock<std::shared_mutex> target(m_Lock, std::defer_lock);
  std::shared_lock<std::shared_mutex> source(other.m_Lock, std::defer_lock);
  std::lock(target, source);
  m_Record = other.m_Record;
  return *this;
}

Participant::~Participant() = default;

bool Participant::HasParticipantType(ParticipantType mask) const {
  std::shared_lock lock(m_Lock);
  return SharesRoleBit(m_Record.GetParticipantType(), mask);
}

ksbcommand::BCommand Participant::GetCommand() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetCommand();
}

void Participant::ApplyChanges(const MeetingChangeParticipantMessage& message) {
  const ksbcommand::BCommand& changes = message.Command();
  std::unique_lock lock(m_Lock);
  ksbcommand::BCommand updated = m_Record.GetCommand();
  for (const auto& [id, value] : changes.GetParams()) {
    const bool changeable = id == ParticipantParam::kName ||
                            (id >= ParticipantParam::kFirstChangeable && id <= ParticipantParam::kLastChangeable);
    if (changeable) {
      updated.SetParamValue(id, ksbcommand::ParamValue(value));
    }
  }
  m_Record = ParticipantRecord(std::move(updated));
}

ParticipantIdentifier Participant::GetParticipantIdentifier() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetParticipantIdentifier();
}

bool Participant::HasParticipantIdentifier() const { return GetParticipantIdentifier().IsSet(); }

ParticipantType Participant::GetParticipantType() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetParticipantType();
}

void Participant::SetParticipantType(ParticipantType type) {
  std::unique_lock lock(m_Lock);
  m_Record.SetParticipantType(type);
}

std::wstring Participant::GetName() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetName();
}

void Participant::SetName(const std::wstring& name) {
  std::unique_lock lock(m_Lock);
  m_Record.SetName(name);
}

bool Participant::GetPresenterOrOrganizerFlag() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetPresenterOrOrganizerFlag();
}

void Participant::SetPresenterOrOrganizerFlag(bool value) {
  std::unique_lock lock(m_Lock);
  m_Record.SetPresenterOrOrganizerFlag(value);
}

uint32_t Participant::GetProperty104() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty104();
}

void Participant::SetProperty104(uint32_t value) {
  std::unique_lock lock(m_Lock);
  m_Record.SetProperty104(value);
}

std::vector<uint64_t> Participant::GetProperty105() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty105();
}

uint64_t Participant::GetProperty105Element(std::size_t index) const {
  const std::vector<uint64_t> values = GetProperty105();
  return index > 0 && index < values.size() ? values[index] : 0;
}

int32_t Participant::GetProperty106() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty106();
}

bool Participant::TestProperty106(int32_t a) const { return MatchesFlagWord(a, GetProperty106()); }

std::optional<int32_t> Participant::GetProperty107() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty107();
}

void Participant::SetProperty107(int32_t value) {
  std::unique_lock lock(m_Lock);
  m_Record.SetProperty107(value);
}

std::string Participant::GetProperty108() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty108();
}

void Participant::SetProperty108(const std::string& value) {
  std::unique_lock lock(m_Lock);
  m_Record.SetProperty108(value);
}

uint64_t Participant::GetCompressionModes() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetCompressionModes();
}

int64_t Participant::GetProperty123() const {
  std::shared_lock lock(m_Lock);
  return m_Record.GetProperty123();
}

}  // namespace kssessionprotocol
