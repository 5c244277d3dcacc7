#pragma once

// Codecs behind a zlib-like stream record: the caller sets input and output
// windows, calls ProcessData() and reads back how far both moved. The codec
// libraries' own headers stay in the implementation.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ksdatacompression {

class IZStreamWrapper {
 public:
  virtual ~IZStreamWrapper() = default;

  // Runs the codec with a FlushOptions value. True for progress or the end
  // of the stream; false for an error or when no progress was possible
  // (both logged).
  virtual bool ProcessData(int flush) = 0;
  virtual void SetNextIn(const unsigned char* next) = 0;
  virtual const unsigned char* GetNextIn() const = 0;
  virtual void SetAvailIn(size_t avail) = 0;
  virtual size_t GetAvailIn() const = 0;
  virtual void SetNextOut(unsigned char* next) = 0;
  virtual unsigned char* GetNextOut() const = 0;
  virtual void SetAvailOut(size_t avail) = 0;
  virtual size_t GetAvailOut() const = 0;
  // Whether the last failed ProcessData() was a real error (corrupt data,
  // memory, misuse) rather than a mere lack of progress.
  virtual bool IsFatalError() const = 0;
};

struct ZLibParameters {
  int level;
  int windowBits;
  int strategy;  // zlib's strategy numbers: 0 default, 3 Z_RLE
};
// The deflate parameters of a compression mode (memory level is always 8).
ZLibParameters GetZLibParameters(uint32_t mode);

class ZLibStreamBase : public IZStreamWrapper {
 public:
  ~ZLibStreamBase() override;
  ZLibStreamBase(const ZLibStreamBase&) = delete;
  ZLibStreamBase& operator=(const ZLibStreamBase&) = delete;

  bool ProcessData(int flush) override;
  void SetNextIn(const unsigned char* next) override { m_NextIn = next; }
  const unsigned char* GetNextIn() const override { return m_NextIn; }
  void SetAvailIn(size_t avail) override { m_AvailIn = avail; }
  size_t GetAvailIn() const override { return m_AvailIn; }
  void SetNextOut(unsigned char* next) override { m_NextOut = next; }
  unsigned char* GetNextOut() const override { return m_NextOut; }
  void SetAvailOut(size_t avail) override { m_AvailOut = avail; }
  size_t GetAvailOut() const override { return m_AvailOut; }
  bool IsFatalError() const override { return m_Fatal; }

 protected:
  struct Record;
  ZLibStreamBase();
  // deflate() or inflate() on the record with a zlib flush value.
  virtual int Run(int zlibFlush) = 0;

  std::unique_ptr<Record> m_Record;

 private:
  const unsigned char* m_NextIn = nullptr;
  size_t m_AvailIn = 0;
  unsigned char* m_NextOut = nullptr;
  size_t m_AvailOut = 0;
  bool m_Fatal = false;
};

class ZLibStreamDeflate final : public ZLibStreamBase {
 public:
  explicit ZLibStreamDeflate(uint32_t mode);
  ~ZLibStreamDeflate() override;

 protected:
  int Run(int zlibFlush) override;
};

// Accepts zlib and gzip framing (window bits 47).
class ZLibStreamInflate final : public ZLibStreamBase {
 public:
  ZLibStreamInflate();
  ~ZLibStreamInflate() override;

 protected:
  int Run(int zlibFlush) override;
};

class LzmaStreamBase : public IZStreamWrapper {
 public:
  ~LzmaStreamBase() override;
  LzmaStreamBase(const LzmaStreamBase&) = delete;
  LzmaStreamBase& operator=(const LzmaStreamBase&) = delete;

  bool ProcessData(int flush) override;
  void SetNextIn(const unsigned char* next) override;
  const unsigned char* GetNextIn() const override;
  void SetAvailIn(size_t avail) override;
  size_t GetAvailIn() const override;
  void SetNextOut(unsigned char* next) override;
  unsigned char* GetNextOut() const override;
  void SetAvailOut(size_t avail) override;
  size_t GetAvailOut() const override;
  bool IsFatalError() const override { return m_Fatal; }

 protected:
  struct Record;
  LzmaStreamBase();
  // The liblzma action for a FlushOptions value.
  virtual int Action(int flush) const = 0;

  std::unique_ptr<Record> m_Record;

 private:
  bool m_Fatal = false;
};

// xz container, one LZMA2 filter, no integrity check; mode 11 is the "good"
// preset, every other mode the "fast" one.
class LZMAStreamCompress final : public LzmaStreamBase {
 public:
  explicit LZMAStreamCompress(uint32_t mode);

 protected:
  int Action(int flush) const override;
};

// xz stream decoder. The memory limit keeps a peer from making the decoder
// allocate a huge dictionary.
class LZMAStreamDecompress final : public LzmaStreamBase {
 public:
  static constexpr uint64_t kMemoryLimit = 64ull * 1024 * 1024;
  LZMAStreamDecompress();

 protected:
  int Action(int flush) const override;
};

}  // namespace ksdatacompression
