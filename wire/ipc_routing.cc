#include "wire/ipc_routing.h"

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"

#include <span>
#include <vector>

namespace kshelper {

namespace {

enum Tag : uint8_t {
  kTagParticipant = 0,
  kTagKnownStream = 1,
  kTagStreamFlags = 2,
  kTagStreamId = 3,
  kTagBucketId = 4,
  kTagRoutingSession = 5,
  kTagAttachedCommand = 6,
};
// Value sizes of tags 0..5; tag 6 has its own length.
constexpr uint64_t kValueSize[] = {8, 4, 2, 4, 4, 4};

IPCParameterImpl& Ensure(ksbcommand::BCommand& command) {
  std::unique_ptr<ksbcommand::IPCParameter>& slot = command.GetIPCParameterSlot();
  if (auto* impl = dynamic_cast<IPCParameterImpl*>(slot.get())) {
    return *impl;
  }
  // Only this unit puts routing values on a command; any other object in
  // the slot could not carry them anyway.
  auto impl = std::make_unique<IPCParameterImpl>();
  IPCParameterImpl& result = *impl;
  slot = std::move(impl);
  return result;
}

template <typename T>
void Append(std::vector<uint8_t>& out, uint8_t tag, T value) {
  out.push_back(tag);
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  ksstd::StoreLittleEndian<T>(out.data() + at, value);
}

}  // namespace

std::unique_ptr<ksbcommand::IPCParameter> IPCParameterImpl::Clone() const {
  return std::make_unique<IPCParameterImpl>(*this);
}

const IPCParameterImpl* GetIPCParameterImpl(const ksbcommand::BCommand& command) {
  return dynamic_cast<const IPCParameterImpl*>(command.GetIPCParameter());
}

void SetTargetParticipant(ksbcommand::BCommand& command, uint64_t deviceId, uint32_t participantIndex) {
  IPCParameterImpl& values = Ensure(command);
  values.targetDeviceId = deviceId;
  values.targetParticipantIndex = participantIndex;
}

std::pair<uint64_t, uint32_t> GetTargetParticipant(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? std::pair{values->targetDeviceId, values->targetParticipantIndex}
                : std::pair<uint64_t, uint32_t>{0, 0};
}

void SetRoutingSession(ksbcommand::BCommand& command, int32_t session) { Ensure(command).routingSession = session; }

std::optional<int32_t> GetRoutingSession(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? values->routingSession : std::nullopt;
}

void SetKnownStream(ksbcommand::BCommand& command, int32_t knownStream) { Ensure(command).knownStream = knownStream; }

int32_t GetKnownStream(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? values->knownStream : 0;
}

void SetStreamFlags(ksbcommand::BCommand& command, uint16_t flags) { Ensure(command).streamFlags = flags; }

uint16_t GetStreamFlags(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? values->streamFlags : 0;
}

void SetStreamId(ksbcommand::BCommand& command, int32_t streamId) { Ensure(command).streamId = streamId; }

int32_t GetStreamId(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? values->streamId : 0;
}

void SetBucketId(ksbcommand::BCommand& command, uint32_t bucketId) { Ensure(command).bucketId = bucketId; }

std::optional<uint32_t> GetBucketId(const ksbcommand::BCommand& command) {
  const IPCParameterImpl* values = GetIPCParameterImpl(command);
  return values ? values->bucketId : std::nullopt;
}

void PackIpcRoutingValues(ksbcommand::BCommand& command) {
  std::vector<uint8_t> packed;
  if (const IPCParameterImpl* values = GetIPCParameterImpl(command)) {
    if (values->targetDeviceId != 0 || values->targetParticipantIndex != 0) {
      // The element has room for 32 bits of device ID only; a larger ID
      // travels as 0 rather than truncated to some other device.
      const uint64_t device = values->targetDeviceId <= 0xFFFFFFFFu ? values->targetDeviceId : 0;
      Append<uint64_t>(packed, kTagParticipant, (device << 32) | values->targetParticipantIndex);
    }
    if (values->knownStream != 0) {
      Append<int32_t>(packed, kTagKnownStream, values->knownStream);
    }
    if (values->streamFlags != 0) {
      Append<uint16_t>(packed, kTagStreamFlags, values->streamFlags);
    }
    if (values->streamId != 0) {
      Append<int32_t>(packed, kTagStreamId, values->streamId);
    }
    if (values->bucketId) {
      Append<uint32_t>(packed, kTagBucketId, *values->bucketId);
    }
    if (values->routingSession) {
      Append<int32_t>(packed, kTagRoutingSession, *values->routingSession);
    }
  }
  if (const std::shared_ptr<ksbcommand::BCommand>& attached = command.GetAttachedCommand()) {
    const ksstd::ByteArrayTuple wire = attached->Serialize();
    const uint64_t length = ksstd::ByteArrayTupleSize(wire);
    if (length > ksbcommand::kMaxParamLength) {
      throw ksstd::CException("parameter too long");
    }
    Append<uint32_t>(packed, kTagAttachedCommand, static_cast<uint32_t>(length));
    const uint8_t* data = ksstd::ByteArrayTupleData(wire);
    packed.insert(packed.end(), data, data + length);
  }
  // A stale 247 from an earlier pass must not survive beside new values.
  command.RemoveParam(ksbcommand::kParamIPC);
  if (!packed.empty()) {
    command.SetParamBuffer(ksbcommand::kParamIPC, std::span<const uint8_t>(packed));
  }
}

void UnpackIpcRoutingValues(ksbcommand::BCommand& command) {
  const ksbcommand::ParamValue* param = command.FindParam(ksbcommand::kParamIPC);
  if (param == nullptr) {
    return;
  }
  const uint8_t* data = param->Data();
  const uint64_t length = param->Length();
  uint64_t pos = 0;
  while (pos < length) {
    const uint8_t tag = data[pos];
    const uint64_t rest = length - pos - 1;
    const uint8_t* value = data + pos + 1;
    if (tag > kTagAttachedCommand) {
      break;
    }
    if (tag == kTagAttachedCommand) {
      if (rest < 4) {
        break;
      }
      const uint32_t n = ksstd::LoadLittleEndian<uint32_t>(value);
      if (rest - 4 < n) {
        break;
      }
      // The whole element must be one record: a prefix that happens to
      // parse would attach a command the sender never built.
      ksbcommand::BCommand attached;
      if (n == 0 || attached.TryDeserialize(value + 4, n) != n) {
        kslogging::Log(kslogging::Error, L"UnpackIpcRoutingValues(): attached command of %1% bytes does not parse", n);
        break;
      }
      command.SetAttachedCommand(attached);
      pos += 1 + 4 + uint64_t{n};
      continue;
    }
    const uint64_t size = kValueSize[tag];
    if (rest >= size) {
      switch (tag) {
        case kTagParticipant: {
          const uint64_t both = ksstd::LoadLittleEndian<uint64_t>(value);
          SetTargetParticipant(command, both >> 32, static_cast<uint32_t>(both));
          break;
        }
        case kTagKnownStream:
          SetKnownStream(command, ksstd::LoadLittleEndian<int32_t>(value));
          break;
        case kTagStreamFlags:
          SetStreamFlags(command, ksstd::LoadLittleEndian<uint16_t>(value));
          break;
        case kTagStreamId:
          SetStreamId(command, ksstd::LoadLittleEndian<int32_t>(value));
          break;
        case kTagBucketId:
          SetBucketId(command, ksstd::LoadLittleEndian<uint32_t>(value));
          break;
        case kTagRoutingSession:
          SetRoutingSession(command, ksstd::LoadLittleEndian<int32_t>(value));
          break;
        default:
          break;
      }
    }
    pos += 1 + size;
  }
  command.RemoveParam(ksbcommand::kParamIPC);
}

}  // namespace kshelper
