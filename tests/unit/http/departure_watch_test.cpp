// The departure watch on a plain TCP connection over loopback: what the
// client does (send early, close its sending side, reset) against what the
// watch reports.
#include "http/departure_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace gw::http::http1 {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class DepartureWatchTest : public ::testing::Test {
 protected:
  DepartureWatchTest() : client_(io_), server_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    watch_ = std::make_unique<DepartureWatch<tcp::socket>>(server_, buffer_, "127.0.0.1");
  }

  void Watch() {
    watch_->Watch([this] { ++gone_calls_; }, owner_);
  }

  // The client leaves with a reset (SO_LINGER 0, then close).
  void ResetClient() {
    client_.set_option(net::socket_base::linger(true, 0));
    client_.close();
  }

  // Runs the loop until `done` holds or a second has passed.
  bool RunUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(5));
      if (io_.stopped()) io_.restart();
    }
    return done();
  }

  // Lets the loop run a while with nothing expected to happen.
  void Settle() {
    io_.run_for(std::chrono::milliseconds(50));
    io_.restart();
  }

  // Runs End() to its completion.
  bool EndWatch() {
    bool ended = false;
    net::co_spawn(io_, [this, &ended]() -> net::awaitable<void> {
      co_await watch_->End();
      ended = true;
    }, net::detached);
    return RunUntil([&] { return ended; });
  }

  net::io_context io_;
  tcp::socket client_;
  tcp::socket server_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  std::unique_ptr<DepartureWatch<tcp::socket>> watch_;
  int gone_calls_ = 0;
};

TEST_F(DepartureWatchTest, ResetIsReportedOnce) {
  Watch();
  ResetClient();
  ASSERT_TRUE(RunUntil([&] { return gone_calls_ > 0; }));
  EXPECT_TRUE(watch_->client_gone());
  Settle();
  EXPECT_EQ(gone_calls_, 1);
  EXPECT_TRUE(EndWatch());
}

TEST_F(DepartureWatchTest, EarlyRequestEndsTheWatchAndStaysUnread) {
  Watch();
  net::write(client_, net::buffer(std::string("GET / HTTP/1.1\r\n")));
  Settle();
  EXPECT_EQ(gone_calls_, 0);
  EXPECT_FALSE(watch_->client_gone());
  EXPECT_FALSE(watch_->input_closed());
  EXPECT_TRUE(EndWatch());
  // The bytes are still there for the next request.
  EXPECT_EQ(server_.available(), 16u);
  // A reset after the watch ended is nobody's departure callback.
  ResetClient();
  Settle();
  EXPECT_EQ(gone_calls_, 0);
}

TEST_F(DepartureWatchTest, ClosedSendingSideIsNoDepartureButALaterResetIs) {
  Watch();
  client_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(RunUntil([&] { return watch_->input_closed(); }));
  Settle();
  EXPECT_EQ(gone_calls_, 0);
  EXPECT_FALSE(watch_->client_gone());
  ResetClient();
  ASSERT_TRUE(RunUntil([&] { return gone_calls_ > 0; }));
  EXPECT_TRUE(watch_->client_gone());
}

TEST_F(DepartureWatchTest, ClientAlreadyGoneIsReportedAfterTheCall) {
  watch_->MarkClientGone();
  Watch();
  EXPECT_EQ(gone_calls_, 0);  // never from inside Watch
  ASSERT_TRUE(RunUntil([&] { return gone_calls_ > 0; }));
  EXPECT_EQ(gone_calls_, 1);
}

TEST_F(DepartureWatchTest, EndedWatchReportsNothingAndCanRestart) {
  Watch();
  ASSERT_TRUE(EndWatch());
  ResetClient();
  Settle();
  EXPECT_EQ(gone_calls_, 0);
  // The next request watches again and learns of the reset.
  watch_->Restart();
  Watch();
  ASSERT_TRUE(RunUntil([&] { return gone_calls_ > 0; }));
  EXPECT_TRUE(watch_->client_gone());
}

TEST_F(DepartureWatchTest, PendingWaitsHoldTheOwnerAndNothingElseDoes) {
  std::weak_ptr<int> owner = owner_;
  Watch();
  owner_.reset();
  EXPECT_FALSE(owner.expired());  // the pending wait holds it
  ASSERT_TRUE(EndWatch());
  EXPECT_TRUE(owner.expired());
}

}  // namespace
}  // namespace gw::http::http1
