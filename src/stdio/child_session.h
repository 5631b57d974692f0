// The life of one transfer child as both stream processors drive it: the
// management registration of its message queue, the start, and the end
// (registration removed, queue closed, the gateway's stream end closed, what
// the child left on its streams logged, the child awaited, then killed if it
// still runs). The processors own one each and add only their stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

#include "vexa/command.h"
#include "wisp/wisp_manager.h"

namespace gw::stdio {

class ChildSession {
 public:
  // Which way the transfer's bytes flow through the child's pipes.
  //  kDownload: the gateway reads the child's standard output; the child is
  //             given no input (its standard input is closed at the start).
  //  kUpload:   the gateway writes the child's standard input, watched so that
  //             input the child never read counts as a failure; its standard
  //             output is collected for the log.
  enum class Role { kDownload, kUpload };

  // `registry` holds the queue while the child runs; it outlives the session.
  ChildSession(vexa::Command command, Role role, wisp::WispManager& registry);

  vexa::Command& command() { return command_; }
  const vexa::Command& command() const { return command_; }

  // Registers the command's message queue with the management server, then
  // starts the child as `role` wants it. Throws transfer::ServiceError when
  // the child cannot start.
  void Start();

  // Closes the gateway's end of the transfer's stream (the output for a
  // download, the input for an upload), logs what the child left on its
  // streams and waits for its end. Only the first call does so; later ones
  // return the same status.
  boost::asio::awaitable<vexa::ExitStatus> Finish();
  bool finished() const { return finished_; }

  // Removes the registration, closes the queue, finishes the child unless
  // that was done, then kills it if it still runs. Returns how the child
  // ended. Never throws: a failure is logged under `transfer_id` (the
  // processor's, which an upload session may have replaced) and, unless the
  // status already names one, kept as its `failure`.
  boost::asio::awaitable<vexa::ExitStatus> StopAndKill(std::string transfer_id);

  // SIGKILL to the child's process group while it runs.
  void Kill() { command_.Kill(); }

  // Throws what ended a processor's stream, with the command and the transfer
  // spec as the parameters vexaCommand and transferSpec: a ServiceError as it
  // is, anything else as a ServiceError of `error` and `operation` (status 500).
  [[noreturn]] void RethrowFailure(const std::exception_ptr& failure, std::string error,
                                   std::string operation) const;

 private:
  vexa::Command command_;
  Role role_;
  wisp::WispManager& registry_;
  bool finished_ = false;
  vexa::ExitStatus status_;
};

}  // namespace gw::stdio
