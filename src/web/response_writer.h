// The transport-neutral, asynchronous response writer. HTTP/1.1 and HTTP/2
// each implement it; handlers and stream processors write through it without
// knowing which. Writes await the transport, so a slow client slows the
// writer (backpressure) and memory per response stays bounded.
//
// Sequence: SetStatus / headers() ... then optionally WriteHead, any number
// of Write calls, then Finish. Abort may be called at any time instead of
// Finish: before the head it drops the connection/stream; after it, HTTP/1.1
// closes the connection without completing the body and HTTP/2 resets the
// stream (RST_STREAM INTERNAL_ERROR), so a broken body never looks complete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "web/headers.h"

namespace gw::http {

// What a transport offers when it can move body bytes from a pipe to the
// client inside the kernel, never copying them through the process (plain
// HTTP/1.1). A writer without it is written through Write only.
class PipeSink {
 public:
  virtual ~PipeSink() = default;
  // Moves up to `max` bytes that the non-blocking pipe `pipe_fd` holds now
  // into the body (sending the head first), waiting while the client is
  // slow; returns how many moved. 0 means nothing moved: the pipe was empty
  // or at its end, or this response cannot take moved bytes; the caller then
  // awaits the pipe, or reads it and writes through Write. Throws as Write
  // does.
  virtual boost::asio::awaitable<std::size_t> MoveFromPipe(int pipe_fd, std::size_t max) = 0;
};

// The failure of a response whose client went away: nobody is left to
// answer, and the request is not at fault. what(): what failed with it.
class ClientGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual void SetStatus(int status) = 0;
  virtual int status() const = 0;
  // Response header fields; changes after WriteHead have no effect.
  virtual Headers& headers() = 0;

  // Sends status and headers. Without a Content-Length header the body is
  // framed by the transport (chunked on HTTP/1.1, DATA frames on HTTP/2).
  // Throws boost::system::system_error when the peer has gone.
  virtual boost::asio::awaitable<void> WriteHead() = 0;
  // Sends a body chunk (calls WriteHead first if needed). Returns when the
  // chunk has been handed to the transport. Throws when the peer has gone
  // or the response was aborted.
  virtual boost::asio::awaitable<void> Write(std::string_view chunk) = 0;
  // Completes the response (sends the head first if it was not sent).
  virtual boost::asio::awaitable<void> Finish() = 0;
  // Ends the response abnormally (see above). Never throws.
  virtual void Abort() = 0;

  // Registers `gone`, called once on the connection's executor when the
  // client can no longer receive this response (connection closed or reset,
  // stream reset), also while the handler writes nothing: a transfer uses it
  // to stop its child at once. Called at once when the client has already
  // gone; a later call replaces the callback, an empty one removes it. The
  // default transport never reports a departure.
  virtual void OnClientGone(std::function<void()> gone) { (void)gone; }
  // Whether the client can no longer receive this response: it reset the
  // connection or the stream, or a write to it failed. A client that only
  // closed its sending side is still there. Not set by Abort.
  virtual bool client_gone() const { return false; }

  // The pipe capability of this transport, or nullptr.
  virtual PipeSink* pipe_sink() { return nullptr; }

  virtual bool head_sent() const = 0;
  // True for HEAD requests: the body is discarded by the transport.
  virtual bool head_only() const = 0;

  // Convenience: status, Content-Type, whole body, finish.
  boost::asio::awaitable<void> Send(int status, std::string_view content_type,
                                    std::string_view body);
};

}  // namespace gw::http
