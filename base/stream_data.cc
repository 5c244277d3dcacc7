#include "base/stream_data.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/zstream_wrapper.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ksdatacompression {

// ---------------------------------------------------------------- modes

uint64_t GetSupportedCompressionModes() { return kSupportedCompressionModes; }

bool IsCompressionModeSupported(uint32_t mode) {
  return mode < 64 && (kSupportedCompressionModes & (uint64_t{1} << mode)) != 0;
}

int GetCompressionFamily(uint32_t mode) {
  static constexpr int kFamilies[] = {1, 2, 2, 2, 2, 2, 2, 2, 0, 3, 4, 4};
  if (mode < 1 || mode > 12) {
    return 0;
  }
  return kFamilies[mode - 1];
}

bool IsSameCompressionFamily(uint32_t first, uint32_t second) {
  return GetCompressionFamily(first) == GetCompressionFamily(second);
}

// ---------------------------------------------------------------- StreamDataBase

StreamDataBase::StreamDataBase(std::optional<uint64_t> capacityBound)
    : m_Buffer(new unsigned char[kInitialCapacity]), m_CapacityBound(capacityBound) {}

StreamDataBase::~StreamDataBase() = default;

void StreamDataBase::ReOrganizeBuffer(uint64_t additional) {
  const uint64_t wanted = additional + m_Length;
  if (m_Capacity >= wanted + m_Offset) {
    return;
  }
  if (m_Capacity >= wanted) {
    std::memmove(m_Buffer.get(), m_Buffer.get() + m_Offset, m_Length);
    m_Offset = 0;
    return;
  }
  const uint64_t capacity = wanted / 2 * 3 + (wanted % 2) * 3 / 2;
  if (m_CapacityBound && *m_CapacityBound < capacity) {
    throw ksstd::CException(
        "ReOrganizeBuffer(): failed to increase buffer size, maximum allowed limit is exceeded, limit: " +
        std::to_string(*m_CapacityBound));
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
  if (m_Length != 0) {
    std::memcpy(buffer.get(), m_Buffer.get() + m_Offset, m_Length);
  }
  m_Buffer = std::move(buffer);
  m_Capacity = capacity;
  m_Offset = 0;
}

void StreamDataBase::Push(const void* data, size_t length, int /*flush*/) {
  if (data == nullptr || length == 0) {
    return;
  }
  std::lock_guard lock(m_Mutex);
  ReOrganizeBuffer(length);
  std::memcpy(WritePosition(), data, length);
  Commit(length);
  m_TotalIn += length;
}

void StreamDataBase::Flush() { Push(nullptr, 0, SyncFlush); }

bool StreamDataBase::Take(void* destination, uint64_t count, bool remove) {
  std::lock_guard lock(m_Mutex);
  if (m_Length < count) {
    return false;
  }
  if (destination != nullptr && count != 0) {
    std::memcpy(destination, m_Buffer.get() + m_Offset, count);
  }
  if (remove) {
    m_Offset += count;
    m_Length -= count;
    m_TotalPulled += count;
    if (m_Length == 0) {
      m_Offset = 0;
    }
  }
  return true;
}

bool StreamDataBase::Pull(void* destination, uint64_t count) { return Take(destination, count, true); }

bool StreamDataBase::Skip(uint64_t count) { return count != 0 && Take(nullptr, count, true); }

bool StreamDataBase::Peek(void* destination, uint64_t count) { return Take(destination, count, false); }

std::pair<const unsigned char*, uint64_t> StreamDataBase::GetData() const {
  std::lock_guard lock(m_Mutex);
  return {m_Buffer.get() + m_Offset, m_Length};
}

uint64_t StreamDataBase::GetSize() const {
  std::lock_guard lock(m_Mutex);
  return m_Length;
}

bool StreamDataBase::IsEmpty() const { return GetSize() == 0; }

void StreamDataBase::Clear() {
  std::lock_guard lock(m_Mutex);
  ClearLocked();
}

uint64_t StreamDataBase::GetTotalIn() const {
  std::lock_guard lock(m_Mutex);
  return m_TotalIn;
}

uint64_t StreamDataBase::GetTotalOut() const {
  std::lock_guard lock(m_Mutex);
  return m_TotalOut;
}

uint64_t StreamDataBase::GetTotalPulled() const {
  std::lock_guard lock(m_Mutex);
  return m_TotalPulled;
}

uint64_t StreamDataBase::GetCapacity() const {
  std::lock_guard lock(m_Mutex);
  return m_Capacity;
}

void StreamDataBase::DropUnreadOutput(const wchar_t* warning) {
  if (m_Length != 0) {
    kslogging::Log(kslogging::Warning, warning);
    ClearLocked();
  }
}

void StreamDataBase::ResetCompression() {
  std::lock_guard lock(m_Mutex);
  DropUnreadOutput(L"StreamDataBase::ResetCompression(): stream was not empty!");
  ClearFailed();
}

bool StreamDataBase::IsCompressionChangePending() const { return false; }

void StreamDataBase::SetCompressionType(uint32_t /*mode*/) {}

uint32_t StreamDataBase::GetCompressionType() const { return None; }

bool StreamDataBase::IsFailed() const {
  std::lock_guard lock(m_Mutex);
  return m_Failed;
}

// ---------------------------------------------------------------- StreamDataZStreamAPI

StreamDataZStreamAPI::StreamDataZStreamAPI(int direction, uint32_t mode,
                                           std::optional<uint64_t> capacityBound)
    : StreamDataBase(capacityBound), m_Mode(mode), m_Direction(direction) {}

StreamDataZStreamAPI::~StreamDataZStreamAPI() = default;

void StreamDataZStreamAPI::CreateStream() {
  m_Wrapper.reset();
  m_Wrapper = MakeWrapper(m_Direction, m_Mode);
}

void StreamDataZStreamAPI::Push(const void* data, size_t length, int flush) {
  std::lock_guard lock(m_Mutex);
  if (FailedLocked()) {
    return;
  }
  try {
    PushLocked(static_cast<const unsigned char*>(data), length, flush);
  } catch (const ksstd::CException& e) {
    // Only buffer growth throws here: the codec has already taken input it
    // cannot give back, so the unit of data is lost.
    kslogging::Log(kslogging::Error, L"StreamDataZStreamAPI::Push(): %1%", e.what());
    SetFailed();
  }
}

void StreamDataZStreamAPI::PushLocked(const unsigned char* data, size_t length, int flush) {
  if (!m_Wrapper) {
    if (length != 0 || flush != NoFlush) {
      kslogging::Log(kslogging::Error, L"StreamDataZStreamAPI::Push(): no codec for direction %1%", m_Direction);
      SetFailed();
    }
    return;
  }
  if (length > 0) {
    ReOrganizeBuffer(length);
    m_TotalIn += length;
  }
  IZStreamWrapper& codec = *m_Wrapper;
  codec.SetNextIn(data);
  codec.SetAvailIn(length);

  for (;;) {
    if (flush != SyncFlush && flush != FinishFlush && codec.GetAvailIn() == 0) {
      break;
    }
    unsigned char* const outStart = WritePosition();
    const uint64_t space = FreeSpace();
    const size_t inBefore = codec.GetAvailIn();
    codec.SetNextOut(outStart);
    codec.SetAvailOut(space);
    const bool ok = codec.ProcessData(flush);
    const uint64_t produced = static_cast<uint64_t>(codec.GetNextOut() - outStart);
    Commit(produced);
    if (!ok) {
      // A deflate stream refusing a bare flush after its end loses nothing;
      // everything else means input that was not turned into output.
      if (codec.IsFatalError() && (codec.GetAvailIn() != 0 || m_Direction == kDecompress)) {
        SetFailed();
      }
      break;
    }
    if (produced == 0 && codec.GetAvailIn() == inBefore && inBefore != 0 && space != 0) {
      // The codec has reached the end of its data and will take no more.
      kslogging::Log(kslogging::Error,
                     L"StreamDataZStreamAPI::Push(): %1% bytes behind the end of the compressed data",
                     codec.GetAvailIn());
      SetFailed();
      break;
    }
    if (codec.GetAvailIn() == 0 && codec.GetAvailOut() != 0) {
      flush = NoFlush;
      continue;
    }
    ReOrganizeBuffer(std::max<uint64_t>(codec.GetAvailIn(), kInitialCapacity));
  }
}

void StreamDataZStreamAPI::ResetCompression() {
  std::lock_guard lock(m_Mutex);
  DropUnreadOutput(L"StreamDataZStreamAPI::ResetCompression(): stream was not empty. OK on Presenter change.");
  ClearFailed();
  CreateStream();
}

void StreamDataZStreamAPI::SetCompressionType(uint32_t mode) {
  std::lock_guard lock(m_Mutex);
  m_Mode = mode;
}

uint32_t StreamDataZStreamAPI::GetCompressionType() const {
  std::lock_guard lock(m_Mutex);
  return m_Mode;
}

namespace {

std::optional<uint64_t> DefaultBound(int direction) {
  if (direction == kCompress) {
    return std::nullopt;
  }
  return kDefaultDecompressionBound;
}

}  // namespace

// ---------------------------------------------------------------- StreamDataZLib

StreamDataZLib::StreamDataZLib(int direction, uint32_t mode)
    : StreamDataZLib(direction, mode, DefaultBound(direction)) {}

StreamDataZLib::StreamDataZLib(int direction, uint32_t mode, std::optional<uint64_t> capacityBound)
    : StreamDataZStreamAPI(direction, mode, capacityBound) {
  std::lock_guard lock(m_Mutex);
  CreateStream();
}

StreamDataZLib::~StreamDataZLib() = default;

std::unique_ptr<IZStreamWrapper> StreamDataZLib::MakeWrapper(int direction, uint32_t mode) const {
  if (direction == kCompress) {
    return std::make_unique<ZLibStreamDeflate>(mode);
  }
  if (direction == kDecompress) {
    return std::make_unique<ZLibStreamInflate>();
  }
  return nullptr;
}

// ---------------------------------------------------------------- StreamDataLZMA

StreamDataLZMA::StreamDataLZMA(int direction, uint32_t mode)
    : StreamDataLZMA(direction, mode, DefaultBound(direction)) {}

StreamDataLZMA::StreamDataLZMA(int direction, uint32_t mode, std::optional<uint64_t> capacityBound)
    : StreamDataZStreamAPI(direction, mode, capacityBound) {
  std::lock_guard lock(m_Mutex);
  CreateStream();
}

StreamDataLZMA::~StreamDataLZMA() = default;

std::unique_ptr<IZStreamWrapper> StreamDataLZMA::MakeWrapper(int direction, uint32_t mode) const {
  if (direction == kCompress) {
    return std::make_unique<LZMAStreamCompress>(mode);
  }
  if (direction == kDecompress) {
    return std::make_unique<LZMAStreamDecompress>();
  }
  return nullptr;
}

}  // namespace ksdatacompression
