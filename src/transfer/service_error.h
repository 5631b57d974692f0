// The one error record of the gateway's services. A service that cannot go on
// throws a ServiceError; layers between may add parameters and rethrow the
// same record; every request handler catches at its boundary.
//
//   throw transfer::ServiceError(e.what(), "Initiate WISP transfer", 4)
//       .HTTPStatusCode(400)
//       .Parameters("transferSpec", ToText(spec));
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <string>

namespace gw::transfer {

using ErrorCode = int;

// Every error raised by the gateway carries this code.
inline constexpr ErrorCode kGatewayErrorCode = 4;

// What the error logger (TraceLog) accepts.
class GatewayError {
 public:
  virtual ~GatewayError() = default;
  // The code in decimal ("4").
  virtual std::string Code() const = 0;
  // "Error occured in service request. Operation : <op>, Error Code : <code>";
  // the text error responses carry.
  virtual std::string DisplayMessage() const = 0;
  // "Error occured in service implementation. Operation : <op>, Error Code :
  // <code>, Parameters map[k:v ...], Embedded Error Message <err>"; the text
  // log lines carry.
  virtual std::string Error() const = 0;
  virtual const std::map<std::string, std::string>& GetParameters() const = 0;
  virtual const std::string& Operation() const = 0;
};

class ServiceError : public std::exception, public GatewayError {
 public:
  // `err` is the underlying error's text; status starts at -1.
  ServiceError(std::string err, std::string operation, ErrorCode code = kGatewayErrorCode);

  // Set one parameter (replacing an earlier value) / the HTTP status; both
  // return the same record so that calls chain, also on a temporary.
  ServiceError& Parameters(std::string key, std::string value) &;
  ServiceError&& Parameters(std::string key, std::string value) &&;
  ServiceError& HTTPStatusCode(int64_t status) &;
  ServiceError&& HTTPStatusCode(int64_t status) &&;

  int64_t GetHTTPStatusCode() const { return httpStatusCode_; }
  const std::string& EmbeddedError() const { return err_; }
  ErrorCode GetCode() const { return code_; }
  const std::string& ServiceName() const { return serviceName_; }
  const std::string& Message() const { return message_; }

  std::string Code() const override;
  std::string DisplayMessage() const override;
  std::string Error() const override;
  const std::map<std::string, std::string>& GetParameters() const override {
    return inputParameter_;
  }
  const std::string& Operation() const override { return operation_; }

  // Error(); valid until the record is next changed.
  const char* what() const noexcept override;

 private:
  std::string err_;
  ErrorCode code_;
  std::string serviceName_;
  std::string message_;
  std::string operation_;
  int64_t httpStatusCode_ = -1;
  std::map<std::string, std::string> inputParameter_;
  mutable std::string what_;
};

// The "%v" form of an error: its Error() text.
std::ostream& operator<<(std::ostream& out, const ServiceError& error);

// Writes one error-level log entry: the error's parameters as fields, its
// Error() text as the message.
void TraceLog(const GatewayError& error);

// The text of any caught failure: a ServiceError's Error(), another
// exception's what(), or "unknown failure".
std::string FailureText(const std::exception_ptr& failure);

}  // namespace gw::transfer
