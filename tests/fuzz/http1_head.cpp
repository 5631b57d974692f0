// HTTP/1.1 request reading as the connection does it: the bytes go to the
// real connection code over a loopback socket, in pieces of varying size,
// with the listener's limits. Input: one byte choosing the limits (bit 0:
// the shipped head limit, else a small one; bit 1: the shipped body limit,
// else a small one), then what the client sends. Nothing may escape the event
// loop; every answer must be one the gateway gives; a refusal ends the
// connection; a request that reaches the handler must fit both limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "loopback_support.h"
#include "http/connection_context.h"
#include "http/http1_connection.h"

namespace {

namespace asio = boost::asio;
namespace http = gw::http;
using asio::ip::tcp;

// Small limits let short inputs reach the limit checks.
constexpr std::size_t kSmallHead = 2048;
constexpr std::size_t kSmallBody = 512;

asio::io_context* context = nullptr;
tcp::acceptor* acceptor = nullptr;
std::vector<std::size_t>* handled_bodies = nullptr;

asio::awaitable<void> Receive(tcp::socket& client, std::string& out) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await client.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec) co_return;
  }
}

// The status codes of the responses, in order.
std::vector<int> Statuses(std::string_view responses) {
  std::vector<int> out;
  for (std::size_t at = 0; (at = responses.find("HTTP/1.", at)) != std::string_view::npos; ++at) {
    if (at + 12 > responses.size() || responses[at + 8] != ' ') continue;
    const std::string_view code = responses.substr(at + 9, 3);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) continue;
    out.push_back(std::stoi(std::string(code)));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  context = new asio::io_context(1);
  acceptor = new tcp::acceptor(*context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  handled_bodies = new std::vector<std::size_t>;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::ConnectionContext ctx;
  if (!(data[0] & 1)) ctx.limits.max_header_size = kSmallHead;
  if (!(data[0] & 2)) ctx.limits.max_body_size = kSmallBody;
  const http::ConnectionLimits limits = ctx.limits;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  handled_bodies->clear();
  ctx.handler = std::make_shared<const http::Handler>(
      [](http::Request& request, http::ResponseWriter& writer) -> asio::awaitable<void> {
        handled_bodies->push_back(request.body.size());
        co_await writer.Send(200, "text/plain", "ok");
      });
  ctx.remote = {"127.0.0.1", 1};
  ctx.local = {"127.0.0.1", 2};

  tcp::socket client(*context);
  tcp::socket server = gw::fuzz::Connect(*acceptor, client);
  std::string responses;
  bool served = false;
  const auto rethrow = [](std::exception_ptr escaped) {
    if (escaped) std::rethrow_exception(escaped);
  };
  asio::co_spawn(*context, http::ServeHttp1(std::move(server), std::move(ctx), nullptr),
                 [&served](std::exception_ptr escaped) {
                   if (escaped) std::rethrow_exception(escaped);
                   served = true;
                 });
  asio::co_spawn(*context, gw::fuzz::SendInPieces(client, input), rethrow);
  asio::co_spawn(*context, Receive(client, responses), rethrow);
  context->restart();
  context->run();
  FUZZ_CHECK(served);

  const std::vector<int> statuses = Statuses(responses);
  std::size_t ok = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const int status = statuses[i];
    FUZZ_CHECK(status == 100 || status == 200 || status == 400 || status == 413 || status == 431);
    if (status == 200) ++ok;
    // A refused request ends its connection.
    if (status >= 400) FUZZ_CHECK(i + 1 == statuses.size());
  }
  FUZZ_CHECK(ok == handled_bodies->size());
  for (std::size_t body : *handled_bodies) FUZZ_CHECK(body <= limits.max_body_size);
  if (!handled_bodies->empty()) {
    // The first request's head, its blank line included, fits the limit.
    const std::size_t end = input.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    FUZZ_CHECK(end + 4 <= limits.max_header_size);
  }
  return 0;
}
