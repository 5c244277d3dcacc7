#pragma once

// Compression streams: the producer pushes input into a stream, the consumer
// pulls the (de)compressed output from the same object. Every stream keeps
// its output in a growable buffer it owns and counts what went in, what came
// out and what was taken away.
//
// Failure model
// - Codec errors (corrupt input, a block the LZ4 ring cannot take, running
//   into the capacity bound while decoding) never throw. The stream logs the
//   error and enters the failed state: IsFailed() turns true, output made
//   before the error stays readable, and every later Push() is ignored until
//   ResetCompression() starts a fresh unit of data. A stream therefore never
//   hands out output that follows undetected lost or garbled input.
// - Only the pass-through StreamDataBase::Push() throws: growing its buffer
//   beyond the capacity bound throws ksstd::CException and leaves the stream
//   unchanged. Codec streams cannot roll the codec back, so they turn the
//   same condition into the failed state instead.
// - Streams fed by a peer must have a capacity bound: the factory and the
//   decompressing constructors default to kDefaultDecompressionBound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ksdatacompression {

// Compression modes as negotiated between peers (unsigned 32-bit on the
// wire). 9 and 13 have no name; 13 is zlib level 6 with a gzip wrapper.
enum CompressionMode : uint32_t {
  None = 1,
  ZLibLevel9 = 2,
  ZLibLevel6 = 3,
  ZLibLevel3 = 4,
  ZLibLevel3RLE = 5,
  ZLibLevel1 = 6,
  ZLibLevel1RLE = 7,
  ZLibLevel0 = 8,
  LZ4 = 10,
  LzmaGood = 11,
  LzmaFast = 12,
};
inline constexpr uint32_t kZLibGzipMode = 13;

// Stream directions.
inline constexpr int kCompress = 0;
inline constexpr int kDecompress = 1;

enum FlushOptions : int {
  NoFlush = 0,      // compress what is convenient
  SyncFlush = 1,    // everything pushed so far becomes pullable, stream stays open
  FinishFlush = 2,  // end of the compressed data
};

// The modes this build offers to peers (1-8, 10, 11, 12).
inline constexpr uint64_t kSupportedCompressionModes = 0x1DFE;
uint64_t GetSupportedCompressionModes();
bool IsCompressionModeSupported(uint32_t mode);

// Mode families: 1 none, 2 zlib, 3 LZ4, 4 LZMA, 0 none defined (9 and every
// number outside 1..12). Within a family a mode change can stay on the same
// stream (SetCompressionType + ResetCompression); across families it needs a
// new stream.
int GetCompressionFamily(uint32_t mode);
bool IsSameCompressionFamily(uint32_t first, uint32_t second);

// Capacity bound the factory and the decompressing constructors give streams
// that are fed by a peer.
inline constexpr uint64_t kDefaultDecompressionBound = 64ull * 1024 * 1024;

class IStreamData {
 public:
  virtual ~IStreamData() = default;

  // Appends `length` input bytes (`data` may be null when `length` is 0) and
  // runs the codec. Ignored while the stream is failed.
  virtual void Push(const void* data, size_t length, int flush) = 0;
  // Push(nullptr, 0, SyncFlush).
  virtual void Flush() = 0;
  // Copies and removes exactly `count` output bytes; false, and nothing
  // taken, when fewer are readable. True for `count` 0.
  virtual bool Pull(void* destination, uint64_t count) = 0;
  // Removes `count` output bytes; false for 0 and when fewer are readable.
  virtual bool Skip(uint64_t count) = 0;
  // Copies `count` output bytes without removing them; false when fewer are
  // readable. True for `count` 0.
  virtual bool Peek(void* destination, uint64_t count) = 0;
  // The readable output in place; valid until the next non-const call.
  virtual std::pair<const unsigned char*, uint64_t> GetData() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual bool IsEmpty() const = 0;
  // Drops all readable output.
  virtual void Clear() = 0;
  virtual uint64_t GetTotalIn() const = 0;
  virtual uint64_t GetTotalOut() const = 0;
  virtual uint64_t GetTotalPulled() const = 0;
  // Starts a fresh codec state (and a fresh unit of data); unread output is
  // dropped with a warning and the failed state is cleared. The receiving
  // side must reset at the same point.
  virtual void ResetCompression() = 0;
  virtual bool IsCompressionChangePending() const = 0;
  // Records a mode that takes effect at the next ResetCompression() (zlib
  // and LZMA streams only).
  virtual void SetCompressionType(uint32_t mode) = 0;
  virtual uint32_t GetCompressionType() const = 0;
  // True after a codec error until ResetCompression().
  virtual bool IsFailed() const { return false; }
};

class IZStreamWrapper;

// The pass-through stream, and the buffer and counters every stream shares.
class StreamDataBase : public IStreamData {
 public:
  static constexpr uint64_t kInitialCapacity = 32768;

  explicit StreamDataBase(std::optional<uint64_t> capacityBound = std::nullopt);
  ~StreamDataBase() override;
  StreamDataBase(const StreamDataBase&) = delete;
  StreamDataBase& operator=(const StreamDataBase&) = delete;

  // Copies the bytes to the output; the flush option is ignored. Throws
  // ksstd::CException, and changes nothing, when the buffer would have to
  // grow beyond the capacity bound.
  void Push(const void* data, size_t length, int flush) override;
  void Flush() override;
  bool Pull(void* destination, uint64_t count) override;
  bool Skip(uint64_t count) override;
  bool Peek(void* destination, uint64_t count) override;
  std::pair<const unsigned char*, uint64_t> GetData() const override;
  uint64_t GetSize() const override;
  bool IsEmpty() const override;
  void Clear() override;
  uint64_t GetTotalIn() const override;
  uint64_t GetTotalOut() const override;
  uint64_t GetTotalPulled() const override;
  void ResetCompression() override;
  bool IsCompressionChangePending() const override;
  void SetCompressionType(uint32_t mode) override;
  uint32_t GetCompressionType() const override;
  bool IsFailed() const override;

  std::optional<uint64_t> GetCapacityBound() const { return m_CapacityBound; }
  uint64_t GetCapacity() const;

 protected:
  // Everything below is used with m_Mutex held.

  // Makes room for `additional` bytes behind the readable ones: nothing when
  // they fit, compaction when the total capacity suffices, else growth by
  // 1.5. Throws ksstd::CException beyond the capacity bound, leaving the
  // buffer unchanged.
  void ReOrganizeBuffer(uint64_t additional);
  // The free space behind the readable bytes.
  unsigned char* WritePosition() const { return m_Buffer.get() + m_Offset + m_Length; }
  uint64_t FreeSpace() const { return m_Capacity - m_Offset - m_Length; }
  // Accounts `count` bytes written at WritePosition().
  void Commit(uint64_t count) {
    m_Length += count;
    m_TotalOut += count;
  }
  void ClearLocked() {
    m_Length = 0;
    m_Offset = 0;
  }
  // Drops unread output with the given warning.
  void DropUnreadOutput(const wchar_t* warning);
  void SetFailed() { m_Failed = true; }
  bool FailedLocked() const { return m_Failed; }
  void ClearFailed() { m_Failed = false; }

  mutable std::mutex m_Mutex;
  uint64_t m_TotalIn = 0;

 private:
  bool Take(void* destination, uint64_t count, bool remove);

  std::unique_ptr<unsigned char[]> m_Buffer;
  uint64_t m_Capacity = kInitialCapacity;
  uint64_t m_Length = 0;
  uint64_t m_Offset = 0;
  uint64_t m_TotalOut = 0;
  uint64_t m_TotalPulled = 0;
  std::optional<uint64_t> m_CapacityBound;
  bool m_Failed = false;
};

// A stream driven through a zlib-like codec wrapper (zlib or LZMA).
class StreamDataZStreamAPI : public StreamDataBase {
 public:
  StreamDataZStreamAPI(int direction, uint32_t mode, std::optional<uint64_t> capacityBound);
  ~StreamDataZStreamAPI() override;

  void Push(const void* data, size_t length, int flush) override;
  void ResetCompression() override;
  void SetCompressionType(uint32_t mode) override;
  uint32_t GetCompressionType() const override;

  int GetDirection() const { return m_Direction; }

 protected:
  // Builds a new codec wrapper for the current direction and mode (null for
  // a direction other than compress or decompress); called with m_Mutex held
  // or from the constructor.
  void CreateStream();
  virtual std::unique_ptr<IZStreamWrapper> MakeWrapper(int direction, uint32_t mode) const = 0;

  // Guarded by m_Mutex; written only by the owner's thread.
  uint32_t m_Mode;

 private:
  void PushLocked(const unsigned char* data, size_t length, int flush);

  std::unique_ptr<IZStreamWrapper> m_Wrapper;
  const int m_Direction;
};

class StreamDataZLib : public StreamDataZStreamAPI {
 public:
  // Decompressing streams get kDefaultDecompressionBound, compressing ones
  // no bound.
  StreamDataZLib(int direction, uint32_t mode);
  StreamDataZLib(int direction, uint32_t mode, std::optional<uint64_t> capacityBound);
  ~StreamDataZLib() override;

 protected:
  std::unique_ptr<IZStreamWrapper> MakeWrapper(int direction, uint32_t mode) const override;
};

class StreamDataLZMA : public StreamDataZStreamAPI {
 public:
  // Decompressing streams get kDefaultDecompressionBound, compressing ones
  // no bound.
  StreamDataLZMA(int direction, uint32_t mode);
  StreamDataLZMA(int direction, uint32_t mode, std::optional<uint64_t> capacityBound);
  ~StreamDataLZMA() override;

 protected:
  std::unique_ptr<IZStreamWrapper> MakeWrapper(int direction, uint32_t mode) const override;
};

}  // namespace ksdatacompression
