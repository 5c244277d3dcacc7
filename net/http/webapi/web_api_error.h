#pragma once

// The exceptions of the web API. They are never thrown across an operation's
// start: they are captured and handed to the completion handler, whose owner
// rethrows and catches by class.
//
//   WebApiError                   unknown transfer error, unclassified server error
//   +- TemporaryWebApiError       a later attempt may succeed
//   |  +- NetworkError            resolution, time-outs, temporary TLS failure
//   +- PermanentWebApiError       repeating will not help
//   |  +- WebApiProtocolError     the answer breaks the protocol
//   +- InvalidToken               the bearer token was rejected
//   +- NotFound                   raised by callers
//   +- CloseRequestFailed         raised by callers

#include <stdexcept>
#include <string>

namespace kswebapi {

class WebApiError : public std::runtime_error {
 public:
  explicit WebApiError(const std::string& message) : std::runtime_error(message) {}
};

class TemporaryWebApiError : public WebApiError {
 public:
  using WebApiError::WebApiError;
};

class NetworkError : public TemporaryWebApiError {
 public:
  using TemporaryWebApiError::TemporaryWebApiError;
};

class PermanentWebApiError : public WebApiError {
 public:
  using WebApiError::WebApiError;
};

class WebApiProtocolError : public PermanentWebApiError {
 public:
  using PermanentWebApiError::PermanentWebApiError;
};

class InvalidToken : public WebApiError {
 public:
  using WebApiError::WebApiError;
};

class NotFound : public WebApiError {
 public:
  using WebApiError::WebApiError;
};

class CloseRequestFailed : public WebApiError {
 public:
  using WebApiError::WebApiError;
};

}  // namespace kswebapi
