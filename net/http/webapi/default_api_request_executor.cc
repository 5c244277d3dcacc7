// The client implementation's header needs the complete socket type.
#include "base/tcp.h"
#include "net/http/http_client_impl.h"
#include "net/http/webapi/api_request_executor.h"

namespace kswebapi {

std::shared_ptr<IApiRequestExecutor> MakeApiRequestExecutor(const WebApiOptions& options) {
  // The factory is stateless: one serves every executor of the process.
  static kshttp::HttpClientFactory factory;
  return MakeApiRequestExecutor(options, factory);
}

}  // namespace kswebapi
