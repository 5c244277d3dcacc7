#include "base/zstream_wrapper.h"

#include "base/log_format.h"
#include "base/stream_data.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ksdatacompression {

namespace {

constexpr int kMemoryLevel = 8;
// Window bits 15 plus 32: detect a zlib or a gzip header.
constexpr int kInflateWindowBits = 47;

}  // namespace

ZLibParameters GetZLibParameters(uint32_t mode) {
  switch (mode) {
    case 0:
      return {6, 15, Z_DEFAULT_STRATEGY};
    case ZLibLevel9:
      return {9, 15, Z_DEFAULT_STRATEGY};
    case ZLibLevel6:
      return {6, 15, Z_DEFAULT_STRATEGY};
    case ZLibLevel3:
      return {3, 15, Z_DEFAULT_STRATEGY};
    case ZLibLevel3RLE:
      return {3, 15, Z_RLE};
    case ZLibLevel1:
      return {1, 15, Z_DEFAULT_STRATEGY};
    case ZLibLevel1RLE:
      return {1, 15, Z_RLE};
    case ZLibLevel0:
      return {0, 15, Z_DEFAULT_STRATEGY};
    case kZLibGzipMode:
      return {6, 31, Z_DEFAULT_STRATEGY};
    default:
      // 9 to 12 and every number above 13.
      return {9, 15, Z_DEFAULT_STRATEGY};
  }
}

// ---------------------------------------------------------------- zlib

struct ZLibStreamBase::Record {
  z_stream stream{};
};

ZLibStreamBase::ZLibStreamBase() : m_Record(std::make_unique<Record>()) {}
ZLibStreamBase::~ZLibStreamBase() = default;

bool ZLibStreamBase::ProcessData(int flush) {
  int zlibFlush = Z_NO_FLUSH;
  switch (flush) {
    case NoFlush:
      break;
    case SyncFlush:
      zlibFlush = Z_SYNC_FLUSH;
      break;
    case FinishFlush:
      zlibFlush = Z_FINISH;
      break;
    default:
      kslogging::Log(kslogging::Error, L"ZLib: Invalid FlushOptions: %1%: defaulting to Z_NO_FLUSH.",
                     flush);
      break;
  }

  // zlib counts in 32 bits: feed larger windows in slices, and ask for the
  // flush only with the last slice of input.
  constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();
  const uInt inSlice = static_cast<uInt>(std::min(m_AvailIn, kMaxSlice));
  const uInt outSlice = static_cast<uInt>(std::min(m_AvailOut, kMaxSlice));
  if (inSlice < m_AvailIn) {
    zlibFlush = Z_NO_FLUSH;
  }
  z_stream& s = m_Record->stream;
  s.next_in = const_cast<Bytef*>(m_NextIn);
  s.avail_in = inSlice;
  s.next_out = m_NextOut;
  s.avail_out = outSlice;

  const int result = Run(zlibFlush);

  const size_t consumed = inSlice - s.avail_in;
  const size_t produced = outSlice - s.avail_out;
  m_NextIn += consumed;
  m_AvailIn -= consumed;
  m_NextOut += produced;
  m_AvailOut -= produced;

  m_Fatal = false;
  switch (result) {
    case Z_OK:
    case Z_STREAM_END:
      return true;
    case Z_MEM_ERROR:
      kslogging::Log(kslogging::Error, L"ZLib: inflate/deflate - not enough memory");
      break;
    case Z_STREAM_ERROR:
      kslogging::Log(kslogging::Error, L"ZLib: inflate/deflate - m_Stream state inconsistent");
      break;
    case Z_BUF_ERROR:
      kslogging::Log(kslogging::Verbose, L"ZLib: inflate/deflate - no progress possible (not fatal)");
      return false;
    default:
      kslogging::Log(kslogging::Error, L"ZLib: inflate/deflate result: %1%", result);
      break;
  }
  m_Fatal = true;
  return false;
}

ZLibStreamDeflate::ZLibStreamDeflate(uint32_t mode) {
  const ZLibParameters p = GetZLibParameters(mode);
  const int result = deflateInit2_(&m_Record->stream, p.level, Z_DEFLATED, p.windowBits, kMemoryLevel,
                                   p.strategy, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (result != Z_OK) {
    kslogging::Log(kslogging::Error, L"ZLibStreamDeflate deflateInit(): %1%", result);
  }
}

ZLibStreamDeflate::~ZLibStreamDeflate() { deflateEnd(&m_Record->stream); }

int ZLibStreamDeflate::Run(int zlibFlush) { return deflate(&m_Record->stream, zlibFlush); }

ZLibStreamInflate::ZLibStreamInflate() {
  const int result = inflateInit2_(&m_Record->stream, kInflateWindowBits, ZLIB_VERSION,
                                   static_cast<int>(sizeof(z_stream)));
  if (result != Z_OK) {
    kslogging::Log(kslogging::Error, L"ZLibStreamInflate inflateInit(): %1%", result);
  }
}

ZLibStreamInflate::~ZLibStreamInflate() { inflateEnd(&m_Record->stream); }

int ZLibStreamInflate::Run(int zlibFlush) { return inflate(&m_Record->stream, zlibFlush); }

// ---------------------------------------------------------------- LZMA

struct LzmaStreamBase::Record {
  lzma_stream stream = LZMA_STREAM_INIT;
};

LzmaStreamBase::LzmaStreamBase() : m_Record(std::make_unique<Record>()) {}
LzmaStreamBase::~LzmaStreamBase() { lzma_end(&m_Record->stream); }

void LzmaStreamBase::SetNextIn(const unsigned char* next) { m_Record->stream.next_in = next; }
const unsigned char* LzmaStreamBase::GetNextIn() const { return m_Record->stream.next_in; }
void LzmaStreamBase::SetAvailIn(size_t avail) { m_Record->stream.avail_in = avail; }
size_t LzmaStreamBase::GetAvailIn() const { return m_Record->stream.avail_in; }
void LzmaStreamBase::SetNextOut(unsigned char* next) { m_Record->stream.next_out = next; }
unsigned char* LzmaStreamBase::GetNextOut() const { return m_Record->stream.next_out; }
void LzmaStreamBase::SetAvailOut(size_t avail) { m_Record->stream.avail_out = avail; }
size_t LzmaStreamBase::GetAvailOut() const { return m_Record->stream.avail_out; }

bool LzmaStreamBase::ProcessData(int flush) {
  const lzma_ret result = lzma_code(&m_Record->stream, static_cast<lzma_action>(Action(flush)));
  m_Fatal = false;
  if (result == LZMA_OK || result == LZMA_STREAM_END) {
    return true;
  }
  kslogging::Log(kslogging::Error, L"LZMAStreamCompress::ProcessData(): error %1%", static_cast<int>(result));
  // liblzma reports a call without progress as LZMA_BUF_ERROR; only that one
  // leaves the stream sound.
  m_Fatal = result != LZMA_BUF_ERROR;
  return false;
}

LZMAStreamCompress::LZMAStreamCompress(uint32_t mode) {
  lzma_options_lzma options{};
  options.preset_dict = nullptr;
  options.preset_dict_size = 0;
  options.lc = 0;
  options.lp = 0;
  options.pb = 0;
  if (mode == LzmaGood) {
    options.dict_size = 8u * 1024 * 1024;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = 32;
    options.mf = LZMA_MF_HC4;
    options.depth = 0;
  } else {
    options.dict_size = 256u * 1024;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 128;
    options.mf = LZMA_MF_HC3;
    options.depth = 8;
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret result = lzma_stream_encoder(&m_Record->stream, filters, LZMA_CHECK_NONE);
  if (result != LZMA_OK) {
    kslogging::Log(kslogging::Error, L"LZMAStreamCompress lzma_stream_encoder(): %1%", static_cast<int>(result));
  }
}

int LZMAStreamCompress::Action(int flush) const {
  switch (flush) {
    case NoFlush:
      return LZMA_RUN;
    case SyncFlush:
      return LZMA_SYNC_FLUSH;
    case FinishFlush:
      return LZMA_FINISH;
    default:
      kslogging::Log(kslogging::Error, L"LZMA: Invalid FlushOptions: %1%: defaulting to LZMA_RUN.", flush);
      return LZMA_RUN;
  }
}

LZMAStreamDecompress::LZMAStreamDecompress() {
  const lzma_ret result = lzma_stream_decoder(&m_Record->stream, kMemoryLimit, LZMA_TELL_UNSUPPORTED_CHECK);
  if (result != LZMA_OK) {
    kslogging::Log(kslogging::Error, L"LZMAStreamDecompress lzma_stream_decoder(): %1%", static_cast<int>(result));
  }
}

int LZMAStreamDecompress::Action(int /*flush*/) const { return LZMA_RUN; }

}  // namespace ksdatacompression
