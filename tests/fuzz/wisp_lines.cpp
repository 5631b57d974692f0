// The management server's connection handling against anything a client
// could send, over a real loopback connection in pieces of varying size:
// every complete line must be handled once and whole, in order, under the
// transfer id of the latest user-string line, and a user string that does
// not parse ends the connection there (and nothing else may escape).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "loopback_support.h"
#include "transfer/service_error.h"
#include "wisp/wisp_server.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kReceived = "WISP Message Received:";
constexpr std::string_view kNoUserString =
    "Closing a connection to the wisp management port that sent no user string";

struct Handled {
  std::string id;
  std::string line;
  bool operator==(const Handled&) const = default;
};

struct Capture : gw::log::Hook {
  std::vector<gw::log::Level> Levels() const override {
    return {gw::log::Level::Error, gw::log::Level::Warning, gw::log::Level::Info};
  }
  std::optional<std::string> Fire(const gw::log::EntryRecord& e) override {
    if (e.message.starts_with(kNoUserString)) timed_out = true;
    if (!e.message.starts_with(kReceived)) return std::nullopt;
    Handled h{"", e.message.substr(kReceived.size())};
    for (const auto& f : e.fields) {
      if (f.key == "transferID") h.id = f.value;
    }
    handled.push_back(std::move(h));
    return std::nullopt;
  }
  std::vector<Handled> handled;
  bool timed_out = false;
};

asio::io_context* context = nullptr;
tcp::acceptor* acceptor = nullptr;
std::shared_ptr<Capture> capture;

// What the server must log for `input`, from the user-string parser alone.
std::vector<Handled> Expected(std::string_view input) {
  std::vector<Handled> out;
  std::string id;
  for (std::size_t lf; (lf = input.find('\n')) != std::string_view::npos;) {
    const std::string line(input.substr(0, lf + 1));
    input.remove_prefix(lf + 1);
    if (line.find("UserStr") != std::string::npos) {
      try {
        id = gw::wisp::TransferIdOfUserString(line);
      } catch (const gw::transfer::ServiceError& e) {
        FUZZ_CHECK(e.GetHTTPStatusCode() == 500);
        break;
      }
      if (!id.empty()) FUZZ_CHECK(line.find("transferID") != std::string::npos);
    }
    out.push_back({id, line});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  capture = std::make_shared<Capture>();
  gw::log::AddHook(capture);
  context = new asio::io_context(1);
  acceptor = new tcp::acceptor(*context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Handled> expected = Expected(input);
  capture->handled.clear();
  capture->timed_out = false;

  tcp::socket client(*context);
  tcp::socket server = gw::fuzz::Connect(*acceptor, client);
  bool ended = false;
  asio::co_spawn(*context, gw::wisp::handleConnection(std::move(server), /*debug_enabled=*/true),
                 [&ended](std::exception_ptr escaped) {
                   if (escaped) std::rethrow_exception(escaped);
                   ended = true;
                 });
  asio::co_spawn(*context, gw::fuzz::SendInPieces(client, input), [](std::exception_ptr escaped) {
    if (escaped) std::rethrow_exception(escaped);
  });
  context->restart();
  context->run();
  FUZZ_CHECK(ended);
  if (capture->timed_out) {
    // A starved run (a loaded machine) can outlast the wait for a user
    // string: the lines handled until then are still the expected ones.
    FUZZ_CHECK(capture->handled.size() <= expected.size() &&
               std::equal(capture->handled.begin(), capture->handled.end(), expected.begin()));
  } else {
    FUZZ_CHECK(capture->handled == expected);
  }
  return 0;
}
