// What both upload sessions (the WebSocket one and the multipart POST) share
// once the browser's bytes are decoded: the transfer spec's acceptance (node
// allowlist, tags, a transfer slot, the child started), the stream written
// into the child, and the end of the child on every way out, which keeps an
// upload that did not complete from ever looking complete on the node.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "endpoints/handler_context.h"
#include "endpoints/upload_messages.h"
#include "stdio/upload_processor.h"
#include "transfer/tags.h"
#include "transfer/transfer_spec.h"
#include "vexa/command.h"
#include "vexa/transfer_slots.h"

namespace gw::http {
struct Request;
}

namespace gw::endpoints {

// Whether the request's Origin is admitted by serverconfig.cors; a request
// without Origin (no browser) is not subject to it.
bool OriginAdmitted(const http::Request& request, const api::Cors& cors);

class UploadTransfer {
 public:
  UploadTransfer(HandlerContext context, const http::Request& request);
  // upload() refers to this object.
  UploadTransfer(const UploadTransfer&) = delete;
  UploadTransfer& operator=(const UploadTransfer&) = delete;

  // Takes the spec message's document: decodes the spec, checks it, sets its
  // tags, takes a transfer slot within the client's share, starts the child
  // and writes the totals header when configured. Throws
  // transfer::ServiceError (400 for a spec that is refused, 503 without a
  // free slot or beyond the client's share, 500 otherwise).
  boost::asio::awaitable<void> Begin(const boost::json::value& document);

  bool begun() const { return begun_; }
  const std::string& session_id() const { return session_id_; }
  const transfer::TransferSpec& spec() const { return spec_; }
  FileSrcDestnMap& files() { return files_; }
  const FileSrcDestnMap& files() const { return files_; }
  // Writes one stream piece into the child (see UploadWriter).
  const UploadWriter& upload() const { return upload_; }
  // Fills the child's input from `source` (stdio::UploadProcessor::Fill);
  // nothing before the child started.
  boost::asio::awaitable<std::optional<std::size_t>> Fill(const stdio::UploadProcessor::PipeSource& source);

  // The exit steps: for an upload that did not complete the stream is cut
  // so that the child keeps no partial file, then the child is ended and
  // awaited. Sets `failure` for a completed upload whose child failed.
  // Never throws.
  boost::asio::awaitable<void> End(bool completed, std::exception_ptr& failure);

  // Logs the failure that ends the session with the session's id.
  void LogFailure(const std::exception_ptr& failure) const;

 private:
  boost::asio::awaitable<void> Upload(std::string_view key, stdio::UploadValue value);
  std::exception_ptr ChildFailure(const vexa::ExitStatus& status) const;
  // A transfer place within the client's share; throws the refusal.
  void AcquireSlot();

  HandlerContext context_;
  transfer::TagRequest tag_request_;
  std::string client_;  // the client's address, for its share of the transfers
  std::string session_id_;  // empty until the spec arrives
  transfer::TransferSpec spec_;
  FileSrcDestnMap files_;
  // Declared before the processor: given back only after its child is gone.
  std::optional<vexa::TransferSlot> slot_;
  std::optional<stdio::UploadProcessor> processor_;
  std::chrono::steady_clock::time_point started_;
  bool begun_ = false;
  const UploadWriter upload_ = [this](std::string_view key, stdio::UploadValue value) {
    return Upload(key, value);
  };
};

}  // namespace gw::endpoints
