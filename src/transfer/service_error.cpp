/*
 * Builds up a service failure's record and turns it into text. Error() is the full rendering,
 * which what(), the stream operator and TraceLog all reuse; DisplayMessage() is the shorter one,
 * without parameters or embedded error. FailureText goes the other way, from a caught exception of
 * unknown type to a string.
 */
#include "transfer/service_error.h"

#include <ostream>

#include "base/format.h"
#include "log/logger.h"

namespace gw::transfer {

ServiceError::ServiceError(std::string err, std::string operation, ErrorCode code)
    : err_(std::move(err)), code_(code), operation_(std::move(operation)) {}

ServiceError& ServiceError::Parameters(std::string key, std::string value) & {
  inputParameter_[std::move(key)] = std::move(value);
  return *this;
}

ServiceError&& ServiceError::Parameters(std::string key, std::string value) && {
  inputParameter_[std::move(key)] = std::move(value);
  // *this is an lvalue even here, so the move is needed to keep the chain on the rvalue overloads.
  return std::move(*this);
}

ServiceError& ServiceError::HTTPStatusCode(int64_t status) & {
  httpStatusCode_ = status;
  return *this;
}

ServiceError&& ServiceError::HTTPStatusCode(int64_t status) && {
  httpStatusCode_ = status;
  return std::move(*this);
}

std::string ServiceError::Code() const { return std::to_string(code_); }

std::string ServiceError::DisplayMessage() const {
  return Format("Error occured in service request. Operation : %s, Error Code : %d", operation_,
                code_);
}

std::string ServiceError::Error() const {
  std::string parameters = "map[";
  bool first = true;
  // The map iterates in key order, so b=2 set before a=1 still gives "map[a:1 b:2]"; no parameters
  // give "map[]".
  for (const auto& [key, value] : inputParameter_) {
    if (!first) parameters += ' ';
    first = false;
    parameters += key;
    parameters += ':';
    parameters += value;
  }
  parameters += ']';
  return Format(
      "Error occured in service implementation. Operation : %s, Error Code : %d, Parameters %s, "
      "Embedded Error Message %s",
      operation_, code_, parameters, err_);
}

const char* ServiceError::what() const noexcept {
  try {
    // Kept in the member because the returned pointer must outlive this call.
    what_ = Error();
  } catch (...) {
    // Building the text can throw, for example on allocation; letting that out of a noexcept
    // function would end the process.
    return "Error occured in service implementation";
  }
  return what_.c_str();
}

std::ostream& operator<<(std::ostream& out, const ServiceError& error) {
  return out << error.Error();
}

void TraceLog(const GatewayError& error) {
  log::Entry entry;
  for (const auto& [key, value] : error.GetParameters()) entry.With(key, value);
  entry.Error(error.Error());
}

std::string FailureText(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how the type is recovered; `failure` must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace gw::transfer
