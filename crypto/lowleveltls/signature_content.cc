#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake {

std::vector<unsigned char> BuildSignatureContent(std::string_view context,
                                                 const std::vector<unsigned char>& transcriptHash) {
  constexpr std::size_t kPaddingLength = 64;
  std::vector<unsigned char> content;
  content.reserve(kPaddingLength + context.size() + 1 + transcriptHash.size());
  content.assign(kPaddingLength, 0x20);
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return content;
}

}  // namespace kslowleveltls::Handshake
