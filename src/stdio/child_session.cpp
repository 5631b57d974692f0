#include "stdio/child_session.h"

#include <exception>
#include <utility>

#include "log/logger.h"
#include "transfer/service_error.h"
#include "transfer/transfer_spec.h"
#include "wisp/wisp_manager.h"

namespace gw::stdio {

namespace net = boost::asio;

ChildSession::ChildSession(vexa::Command command, Role role, wisp::WispManager& registry)
    : command_(std::move(command)), role_(role), registry_(registry) {}

void ChildSession::RethrowFailure(const std::exception_ptr& failure, std::string error,
                                  std::string operation) const {
  const std::string command_text = command_.String();
  const std::string spec_text = transfer::ToText(*command_.TransferSpec);
  try {
    std::rethrow_exception(failure);
  } catch (transfer::ServiceError& e) {
    e.Parameters("vexaCommand", command_text).Parameters("transferSpec", spec_text);
    throw;
  } catch (...) {
    throw transfer::ServiceError(std::move(error), std::move(operation))
        .HTTPStatusCode(500)
        .Parameters("vexaCommand", command_text)
        .Parameters("transferSpec", spec_text);
  }
}

void ChildSession::Start() {
  registry_.RegisterCallback(command_.TransferID, command_.MessageCallback);
  if (role_ == Role::kDownload) {
    command_.Start();
    // A download gives its child no input: whatever the child's mode, it
    // sees the end of its input at once instead of waiting for bytes that
    // never come.
    command_.StopWriter();
    return;
  }
  // A child that exits 0 without reading what was written has stored none of it.
  if (command_.execCmd) command_.execCmd->WatchInput();
  // Nobody reads the child's output during an upload but the log.
  command_.Start(vexa::Command::Stdout::kCollect);
}

net::awaitable<vexa::ExitStatus> ChildSession::Finish() {
  if (finished_) co_return status_;
  if (role_ == Role::kDownload) {
    command_.StopReader();
  } else {
    // Closing the input completes the stream for the child.
    command_.StopWriter();
  }
  co_await command_.Error();
  status_ = co_await command_.Wait();
  finished_ = true;
  co_return status_;
}

net::awaitable<vexa::ExitStatus> ChildSession::StopAndKill(std::string transfer_id) {
  try {
    registry_.DeRegisterCallback(command_.TransferID);
    if (command_.MessageCallback) command_.MessageCallback->Close();
    co_await Finish();
    command_.Kill();
  } catch (const std::exception& e) {
    log::With("transferID", transfer_id)
        .Error(Format("Error in stopping the %v: %v", role_ == Role::kDownload ? "download" : "upload",
                      e.what()));
    if (status_.failure.empty()) status_.failure = e.what();
  }
  co_return status_;
}

}  // namespace gw::stdio
