// Curl results as the caller sees them: the few codes whose class matters to
// callers (retry or not, TLS or network) and the fallback for the rest.

#include "net/http/http_request_impl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kshttp {
namespace {

TEST(CurlTransferErrorTest, CurlResultsMapToTransferErrors) {
  struct Case {
    int curlCode;
    TransferError expected;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, TransferError::TemporaryProxyResolveError},
      {CURLE_COULDNT_RESOLVE_HOST, TransferError::TemporaryHostResolveError},
      {CURLE_COULDNT_CONNECT, TransferError::ConnectionTimeout},
      {CURLE_OPERATION_TIMEDOUT, TransferError::ReadWriteTimeout},
      {CURLE_SSL_CONNECT_ERROR, TransferError::TemporaryTLSHandshakeError},
      {CURLE_PEER_FAILED_VERIFICATION, TransferError::PermanentTLSHandshakeError},
      {CURLE_SSL_INVALIDCERTSTATUS, TransferError::TemporaryTLSHandshakeError},
      {CURLE_AGAIN, TransferError::TemporaryInternalError},
      // Not listed: every other code is a permanent internal error.
      {CURLE_GOT_NOTHING, TransferError::PermanentInternalError},
      {CURLE_WRITE_ERROR, TransferError::PermanentInternalError},
      {CURLE_FILESIZE_EXCEEDED, TransferError::PermanentInternalError},
      {-1, TransferError::PermanentInternalError},
      {100000, TransferError::PermanentInternalError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeCurlTransferError(c.curlCode), c.expected) << "curl code " << c.curlCode;
  }
}

}  // namespace
}  // namespace kshttp
