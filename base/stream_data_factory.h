#pragma once

// Creates compression streams by mode. Streams that decompress data from a
// peer get kDefaultDecompressionBound as capacity bound; compressing streams
// have none.

#include <cstdint>
#include <memory>

namespace ksdatacompression {

class IStreamData;

namespace StreamDataFactory {

class Interface {
 public:
  virtual ~Interface() = default;
  // Mode 1: pass-through; 2 to 8 and 13: zlib (adaptive, and then always
  // compressing, when asked); 10: LZ4; 11 and 12: LZMA. Empty for every
  // other mode. `direction` is 0 to compress, 1 to decompress.
  virtual std::shared_ptr<IStreamData> CreateStreamData(int direction, uint32_t mode, bool adaptive) = 0;
};

class Implementation : public Interface {
 public:
  std::shared_ptr<IStreamData> CreateStreamData(int direction, uint32_t mode, bool adaptive) override;
};

std::shared_ptr<Interface> Create();

}  // namespace StreamDataFactory
}  // namespace ksdatacompression
