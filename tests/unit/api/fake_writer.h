// A ResponseWriter that records what a handler writes, and a helper that runs
// a request through an http::Handler to completion on a private io_context.
#pragma once

#include <string>

#include "support/run_to_end.h"
#include "web/handler.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gw::testing {

class FakeWriter : public http::ResponseWriter {
 public:
  explicit FakeWriter(bool head_only = false) : head_only_(head_only) {}

  void SetStatus(int status) override { status_ = status; }
  int status() const override { return status_; }
  http::Headers& headers() override { return headers_; }
  boost::asio::awaitable<void> WriteHead() override {
    head_sent_ = true;
    co_return;
  }
  boost::asio::awaitable<void> Write(std::string_view chunk) override {
    head_sent_ = true;
    if (!head_only_) body_.append(chunk);
    co_return;
  }
  boost::asio::awaitable<void> Finish() override {
    head_sent_ = true;
    finished_ = true;
    co_return;
  }
  void Abort() override { aborted_ = true; }
  bool head_sent() const override { return head_sent_; }
  bool head_only() const override { return head_only_; }

  const std::string& body() const { return body_; }
  bool finished() const { return finished_; }
  bool aborted() const { return aborted_; }
  std::string header(std::string_view name) const {
    return std::string(headers_.Get(name).value_or(""));
  }
  // Every value of `name` joined by ", ".
  std::string joined(std::string_view name) const {
    std::string out;
    for (auto v : headers_.GetAll(name)) {
      if (!out.empty()) out += ", ";
      out += v;
    }
    return out;
  }

 private:
  bool head_only_;
  int status_ = 200;
  http::Headers headers_;
  std::string body_;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

// Splits `target` into path and query, like the HTTP layer does.
inline http::Request MakeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (!body.empty()) r.content_length = body.size();
  r.body = std::move(body);
  return r;
}

// Runs `handler` on `request` to completion; rethrows what it throws.
inline void Run(const http::Handler& handler, http::Request& request, FakeWriter& writer) {
  RunToEnd(handler(request, writer));
}

}  // namespace gw::testing
