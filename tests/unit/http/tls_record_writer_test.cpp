// TlsRecordWriter against a real TLS 1.3 peer on loopback: the records it
// seals (seen by the peer's record layer), the bytes that arrive, a peer
// that reads slowly or not at all, and one that goes away.
#include "http/tls_record_writer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "test_certificate.h"

namespace gw::http {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kRecord = 16 * 1024;
// A TLS 1.3 record's bytes beyond its plaintext: the inner content type and
// the AEAD tag.
constexpr std::size_t kRecordOverhead = 1 + 16;

// Bytes that differ from position to position, so that a piece sent twice,
// out of order or from the wrong offset shows.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return text;
}

// The plaintext sizes of the application-data records the peer reads.
void CollectRecords(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  const auto* header = static_cast<const unsigned char*>(buf);
  if (write_p || content_type != SSL3_RT_HEADER || len != 5 || header[0] != SSL3_RT_APPLICATION_DATA) return;
  const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
  static_cast<std::vector<std::size_t>*>(arg)->push_back(length - kRecordOverhead);
}

// A TLS client stream (the writer's side) connected to a TLS server stream
// (the peer), both handshaken on one loop, TLS 1.3 only.
class TlsRecordWriterTest : public ::testing::Test {
 protected:
  TlsRecordWriterTest()
      : server_tls_(ssl::context::tls_server), client_tls_(ssl::context::tls_client), acceptor_(io_) {
    testing::UseFreshCertificate(server_tls_.native_handle());
    for (SSL_CTX* ctx : {server_tls_.native_handle(), client_tls_.native_handle()}) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    }
    client_tls_.set_verify_mode(ssl::verify_none);
  }

  // Connects and handshakes; `buffers` bounds the sockets' buffers first,
  // so that large writes meet a full socket.
  void Connect(std::optional<int> buffers = std::nullopt) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    peer_.emplace(tcp::socket(io_), server_tls_);
    writer_side_.emplace(tcp::socket(io_), client_tls_);
    bool accepted = false;
    bool connected = false;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      co_await acceptor_.async_accept(peer_->next_layer(), net::use_awaitable);
      if (buffers) peer_->next_layer().set_option(net::socket_base::receive_buffer_size(*buffers));
      co_await peer_->async_handshake(ssl::stream_base::server, net::use_awaitable);
      accepted = true;
    }, net::detached);
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      writer_side_->next_layer().open(tcp::v4());
      if (buffers) writer_side_->next_layer().set_option(net::socket_base::send_buffer_size(*buffers));
      co_await writer_side_->next_layer().async_connect(acceptor_.local_endpoint(), net::use_awaitable);
      co_await writer_side_->async_handshake(ssl::stream_base::client, net::use_awaitable);
      connected = true;
    }, net::detached);
    io_.restart();
    while (!(accepted && connected) && io_.run_one_for(std::chrono::seconds(10))) {
    }
    ASSERT_TRUE(accepted && connected);
    // Only the records that follow the handshake.
    SSL_set_msg_callback(peer_->native_handle(), CollectRecords);
    SSL_set_msg_callback_arg(peer_->native_handle(), &records_);
  }

  // Writes `pieces` with the writer while the peer reads `expected` bytes,
  // starting after `peer_delay`; the writer's outcome, the bytes read.
  std::pair<error_code, std::string> WriteAndRead(const std::vector<std::string>& pieces, std::size_t expected,
                                                  std::chrono::milliseconds peer_delay = {}) {
    std::vector<net::const_buffer> buffers;
    for (const std::string& piece : pieces) buffers.push_back(net::buffer(piece));
    std::optional<error_code> written;
    std::optional<std::string> read;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      written = co_await writer_.Write(*writer_side_, buffers);
    }, net::detached);
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      net::steady_timer wait(io_, peer_delay);
      co_await wait.async_wait(net::use_awaitable);
      std::string data(expected, '\0');
      auto [ec, n] = co_await net::async_read(*peer_, net::buffer(data), net::as_tuple(net::use_awaitable));
      data.resize(n);
      read = std::move(data);
    }, net::detached);
    io_.restart();
    while (!(written && read) && io_.run_one_for(std::chrono::seconds(20))) {
    }
    EXPECT_TRUE(written.has_value()) << "the write did not end";
    EXPECT_TRUE(read.has_value()) << "the peer's read did not end";
    return {written.value_or(error_code()), read.value_or("")};
  }

  net::io_context io_;
  ssl::context server_tls_;
  ssl::context client_tls_;
  tcp::acceptor acceptor_;
  std::optional<ssl::stream<tcp::socket>> peer_;
  std::optional<TlsRecordWriter::Stream> writer_side_;
  TlsRecordWriter writer_;
  std::vector<std::size_t> records_;
};

// `full` records of kRecord bytes, then one of `last`.
std::vector<std::size_t> FullRecordsThen(std::size_t full, std::size_t last) {
  std::vector<std::size_t> sizes(full, kRecord);
  sizes.push_back(last);
  return sizes;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// Full records wherever the plaintext allows; small pieces share a record
// with their neighbours; empty pieces cost nothing; beyond one batch of
// sealed records the rest follows in order.
TEST_F(TlsRecordWriterTest, SealsFullRecordsAndSharesThemBetweenSmallPieces) {
  using Sizes = std::vector<std::size_t>;
  const struct {
    const char* name;
    std::vector<std::size_t> pieces;
    Sizes records;
  } cases[] = {
      {"one large piece", {3 * kRecord + 100}, {kRecord, kRecord, kRecord, 100}},
      {"small pieces", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {100}},
      {"a head before a large body", {100, 40000}, {kRecord, kRecord, 100 + 40000 - 2 * kRecord}},
      {"a large body, then a small piece", {2 * kRecord, 5}, {kRecord, kRecord, 5}},
      {"empty pieces", {0, 3, 0, 0, 2, 0}, {5}},
      {"nothing", {0, 0}, {}},
      {"more than one batch", {20 * kRecord + 1}, FullRecordsThen(20, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::vector<std::string> pieces;
    for (std::size_t size : c.pieces) pieces.push_back(Pattern(size, static_cast<unsigned>(pieces.size())));
    const std::string all = Joined(pieces);
    auto [ec, read] = WriteAndRead(pieces, all.size());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(read == all) << "the bytes read differ from those written";
    EXPECT_EQ(records_, c.records);
    // The stream's own writes go out as before once the writer is done.
    records_.clear();
    net::co_spawn(io_, net::async_write(*writer_side_, net::buffer(std::string_view("tail")), net::use_awaitable),
                  net::detached);
    auto [tail_ec, tail] = WriteAndRead({}, 4);
    EXPECT_EQ(tail, "tail");
    peer_.reset();
    writer_side_.reset();
    acceptor_.close();
    records_.clear();
  }
}

// A peer that reads only later, through small socket buffers: the writer
// waits for room as often as it takes and sends every byte once, in order.
TEST_F(TlsRecordWriterTest, WaitsOutAFullSocket) {
  Connect(16 * 1024);
  std::vector<std::string> pieces;
  for (unsigned i = 0; i < 24; ++i) pieces.push_back(Pattern(i % 3 == 0 ? 7 : 300 * 1024 + i, i));
  const std::string all = Joined(pieces);
  auto [ec, read] = WriteAndRead(pieces, all.size(), std::chrono::milliseconds(100));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read.size(), all.size());
  EXPECT_TRUE(read == all) << "the bytes read differ from those written";
}

// A peer that goes away without reading: the write ends with the socket's
// error rather than waiting for room that never comes.
TEST_F(TlsRecordWriterTest, EndsWithAnErrorWhenThePeerIsGone) {
  Connect(16 * 1024);
  // Closed with a reset, unread data in its buffer.
  peer_->next_layer().set_option(net::socket_base::linger(true, 0));
  peer_->next_layer().close();
  const std::vector<std::string> pieces{Pattern(8 << 20, 1)};
  std::vector<net::const_buffer> buffers{net::buffer(pieces[0])};
  std::optional<error_code> written;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    written = co_await writer_.Write(*writer_side_, buffers);
  }, net::detached);
  io_.restart();
  while (!written && io_.run_one_for(std::chrono::seconds(10))) {
  }
  ASSERT_TRUE(written.has_value()) << "the write did not end";
  EXPECT_TRUE(*written == boost::system::errc::connection_reset || *written == boost::system::errc::broken_pipe)
      << written->message();
}

}  // namespace
}  // namespace gw::http
