#include "base/stream_data_factory.h"

#include "base/adaptive_stream_data.h"
#include "base/stream_data.h"
#include "base/stream_data_lz4.h"

namespace ksdatacompression::StreamDataFactory {

std::shared_ptr<IStreamData> Implementation::CreateStreamData(int direction, uint32_t mode, bool adaptive) {
  switch (mode) {
    case None:
      return std::make_shared<StreamDataBase>();
    case ZLibLevel9:
    case ZLibLevel6:
    case ZLibLevel3:
    case ZLibLevel3RLE:
    case ZLibLevel1:
    case ZLibLevel1RLE:
    case ZLibLevel0:
    case kZLibGzipMode:
      if (adaptive) {
        return std::make_shared<AdaptiveStreamData>(true, mode);
      }
      return std::make_shared<StreamDataZLib>(direction, mode);
    case LZ4:
      if (direction != kCompress) {
        return std::make_shared<StreamDataLZ4Decompressor>();
      }
      return std::make_shared<StreamDataLZ4Compressor>();
    case LzmaGood:
    case LzmaFast:
      return std::make_shared<StreamDataLZMA>(direction, mode);
    default:
      return nullptr;
  }
}

std::shared_ptr<Interface> Create() { return std::make_shared<Implementation>(); }

}  // namespace ksdatacompression::StreamDataFactory
