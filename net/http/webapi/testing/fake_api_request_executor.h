#pragma once

// An IApiRequestExecutor for tests of the executor's users: it records each
// request with its handler and lets the test deliver the answer.

#include "net/http/webapi/api_request_executor.h"

#include <memory>
#include <vector>

namespace kswebapi::testing {

class FakeApiRequestExecutor : public IApiRequestExecutor {
 public:
  struct Call {
    ApiRequest request;
    std::shared_ptr<ResponseHandler> handler;
  };

  void Perform(const ApiRequest& request, const std::shared_ptr<ResponseHandler>& handler) override {
    calls.push_back({request, handler});
  }

  void Answer(std::size_t index, const ApiResponse& response) { calls.at(index).handler->Completed(response); }
  void Fail(std::size_t index, const std::exception_ptr& error) { calls.at(index).handler->Completed(error); }

  std::vector<Call> calls;
};

}  // namespace kswebapi::testing
