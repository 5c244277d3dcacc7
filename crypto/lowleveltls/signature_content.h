#pragma once

// What a certificate verify signs (RFC 8446 section 4.4.3): 64 bytes of 0x20,
// the context text of the signing side with its terminating zero byte, then
// the transcript hash through the certificate message. The padding and the
// context keep a signature made for one side, or for an earlier protocol,
// from being replayed as the other's.

#include <string_view>
#include <vector>

namespace kslowleveltls::Handshake {

// Without the terminating zero; BuildSignatureContent adds it.
inline constexpr std::string_view kServerSignatureContext = "TLS 1.3, server CertificateVerify";
inline constexpr std::string_view kClientSignatureContext = "TLS 1.3, client CertificateVerify";

// 64 + context length + 1 + hash length bytes.
std::vector<unsigned char> BuildSignatureContent(std::string_view context,
                                                 const std::vector<unsigned char>& transcriptHash);

}  // namespace kslowleveltls::Handshake
