// The response of one HTTP/1.1 request: the head as the handler set it,
// then the body framed by Content-Length, chunks, or the connection's close.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/broken_pipe.h"
#include "web/headers.h"
#include "wire/http1_fields.h"
#include "http/http1_stream.h"
#include "web/response_writer.h"

namespace gw::http::http1 {

// Bodies up to this size are framed into one contiguous buffer (one TLS
// record, one write); larger ones are sent from the caller's memory.
constexpr std::size_t kCoalesceLimit = 16 * 1024;

template <class Stream>
class ResponseWriter1 final : public ResponseWriter, public PipeSink {
 public:
  ResponseWriter1(Connection<Stream>& conn, bool head_only, bool keep_alive, int version)
      : conn_(conn), head_only_(head_only), keep_alive_(keep_alive), version_(version) {}

  void SetStatus(int status) override {
    if (!head_sent_) status_ = status;
  }
  int status() const override { return status_; }
  Headers& headers() override { return headers_; }
  bool head_sent() const override { return head_sent_; }
  bool head_only() const override { return head_only_; }
  bool aborted() const { return aborted_; }
  bool finished() const { return finished_; }
  // Whether the connection may serve another request after this response.
  bool keep_alive() const { return keep_alive_ && !aborted_; }

  boost::asio::awaitable<void> WriteHead() override {
    if (head_sent_) co_return;
    co_await WriteWithHead(std::array<boost::asio::const_buffer, 0>{});
  }

  boost::asio::awaitable<void> Write(std::string_view chunk) override {
    if (aborted_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (finished_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!head_sent_) PrepareHeadOnce();
    if (chunk.empty() || framing_ == Framing::kNone) {
      co_await WriteWithHead(std::array<boost::asio::const_buffer, 0>{});
      co_return;
    }
    if (framing_ == Framing::kLength) {
      if (chunk.size() > length_ - written_) {
        // More than the declared length: the response cannot be completed.
        Abort();
        throw boost::system::system_error(make_error_code(boost::system::errc::message_size));
      }
      written_ += chunk.size();
    }
    if (framing_ != Framing::kChunked) {
      co_await WriteWithHead(std::array<boost::asio::const_buffer, 1>{boost::asio::buffer(chunk.data(), chunk.size())});
      co_return;
    }
    char size_line[24];
    auto [end, ec] = std::to_chars(size_line, size_line + 16, chunk.size(), 16);
    end[0] = '\r';
    end[1] = '\n';
    std::size_t size_len = static_cast<std::size_t>(end + 2 - size_line);
    co_await WriteWithHead(std::array<boost::asio::const_buffer, 3>{
        boost::asio::buffer(size_line, size_len), boost::asio::buffer(chunk.data(), chunk.size()), boost::asio::buffer("\r\n", 2)});
  }

  boost::asio::awaitable<void> Finish() override {
    if (finished_) co_return;
    if (aborted_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!head_sent_) {
      if (!headers_.Has("Content-Length") && BodyAllowed() && !head_only_) {
        headers_.Set("Content-Length", "0");
      }
      PrepareHeadOnce();
    }
    finished_ = true;
    if (framing_ == Framing::kChunked) {
      co_await WriteWithHead(std::array<boost::asio::const_buffer, 1>{boost::asio::buffer("0\r\n\r\n", 5)});
    } else if (framing_ == Framing::kLength && written_ < length_) {
      // Fewer bytes than declared: only closing the connection keeps the
      // client from taking the short body for a complete one.
      co_await WriteWithHead(std::array<boost::asio::const_buffer, 0>{});
      finished_ = false;
      Abort();
    } else {
      if (framing_ == Framing::kClose) keep_alive_ = false;
      co_await WriteWithHead(std::array<boost::asio::const_buffer, 0>{});
    }
  }

  void Abort() override {
    if (aborted_ || finished_) return;
    aborted_ = true;
    keep_alive_ = false;
    conn_.Drop();
  }

  void OnClientGone(std::function<void()> gone) override { conn_.WatchDeparture(std::move(gone)); }
  bool client_gone() const override { return conn_.client_gone(); }

  // Pipe bytes reach a plain socket untouched; TLS has to encrypt them here.
  PipeSink* pipe_sink() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      base::IgnoreBrokenPipeSignal();  // splice() has no MSG_NOSIGNAL
      return this;
    }
    return nullptr;
  }

  // Moves bytes of a body of declared length only: that framing needs no
  // bytes of its own between them.
  boost::asio::awaitable<std::size_t> MoveFromPipe(int pipe_fd, std::size_t max) override {
    if (aborted_ || finished_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!head_sent_) PrepareHeadOnce();
    if (!std::is_same_v<Stream, boost::asio::ip::tcp::socket> || framing_ != Framing::kLength) co_return 0;
    max = static_cast<std::size_t>(std::min<uint64_t>(max, length_ - written_));
    if (max == 0) co_return 0;
    if (head_pending_) co_await WriteWithHead(std::array<boost::asio::const_buffer, 0>{});
    std::size_t moved = co_await conn_.MoveFromPipe(pipe_fd, max);
    written_ += moved;
    co_return moved;
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  // The head is made once, when the first byte of the response is due; it
  // then waits in head_ to leave with that byte.
  void PrepareHeadOnce() {
    if (aborted_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    head_ = PrepareHead();
    head_sent_ = true;
    head_pending_ = true;
  }

  // Writes the head, when it has not left yet, and `pieces` in one write:
  // small ones copied together (one system call, one TLS record), larger
  // ones as one gathered write from the caller's memory.
  template <std::size_t N>
  boost::asio::awaitable<void> WriteWithHead(const std::array<boost::asio::const_buffer, N>& pieces) {
    if (!head_sent_) PrepareHeadOnce();
    const bool head = std::exchange(head_pending_, false);
    std::size_t total = head ? head_.size() : 0;
    for (const auto& piece : pieces) total += piece.size();
    if (total == 0) co_return;
    if ((head ? 1 : 0) + N > 1 && total <= kCoalesceLimit) {
      scratch_.clear();
      if (head) scratch_.append(head_);
      for (const auto& piece : pieces) scratch_.append(static_cast<const char*>(piece.data()), piece.size());
      co_await conn_.WriteAll(std::array<boost::asio::const_buffer, 1>{boost::asio::buffer(scratch_)});
      co_return;
    }
    std::array<boost::asio::const_buffer, N + 1> all{};
    all[0] = head ? boost::asio::buffer(head_) : boost::asio::const_buffer();
    std::copy(pieces.begin(), pieces.end(), all.begin() + 1);
    co_await conn_.WriteAll(all);
  }

  bool BodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  std::string PrepareHead() {
    if (auto c = headers_.Get("Connection"); c && ContainsToken(*c, "close")) keep_alive_ = false;
    if (conn_.shutting_down() || conn_.input_closed()) keep_alive_ = false;
    headers_.Remove("Transfer-Encoding");
    std::optional<uint64_t> length;
    if (auto cl = headers_.Get("Content-Length")) {
      length = ParseLength(*cl);
      if (!length) headers_.Remove("Content-Length");
    }
    if (head_only_ || !BodyAllowed()) {
      framing_ = Framing::kNone;
    } else if (length) {
      framing_ = Framing::kLength;
      length_ = *length;
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kClose;
      keep_alive_ = false;
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    std::string h;
    h.reserve(256);
    h.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(ReasonPhrase(status_));
    h.append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : headers_.fields()) {
      if (!ValidFieldName(name)) continue;
      has_date = has_date || base::EqualsIgnoreCase(name, "Date");
      h.append(name).append(": ");
      AppendFieldValue(h, value);
      h.append("\r\n");
    }
    if (!has_date) h.append("Date: ").append(HttpDate(std::time(nullptr))).append("\r\n");
    if (framing_ == Framing::kChunked) h.append("Transfer-Encoding: chunked\r\n");
    h.append("\r\n");
    return h;
  }

  Connection<Stream>& conn_;
  bool head_only_;
  bool keep_alive_;
  int version_;
  int status_ = 200;
  Headers headers_;
  std::string head_;
  std::string scratch_;
  Framing framing_ = Framing::kNone;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  bool head_sent_ = false;
  bool head_pending_ = false;  // made, not yet written
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace gw::http::http1
