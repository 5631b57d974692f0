/*
 * Encrypts plaintext by pointing the TLS session's output at a string, then sends that string with
 * non-blocking socket calls. Write alternates two steps until the pieces are used up: Seal turns a
 * batch of plaintext into records in sealed_, and the inner loop drains them to the socket. piece_
 * and offset_ carry the position from one batch to the next. sealed_ must be cleared before each
 * Seal, because the sink only appends.
 */
#include "http/tls_record_writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace gw::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// The largest plaintext of one record.
constexpr std::size_t kRecord = 16 * 1024;
// Plaintext sealed before the socket is written: a few records per write
// system call, and a bound on the sealed bytes each connection holds.
constexpr std::size_t kBatch = 8 * kRecord;

// A write-only BIO appending what the TLS layer writes to a std::string.
int SinkWrite(BIO* bio, const char* data, int size) {
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(size));
  return size;
}

// A flush must report success, as nothing is held back here; other requests get 0, meaning
// unsupported.
long SinkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SinkCreate(BIO* bio) {
  // OpenSSL refuses to write to a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use. If the allocation fails the result stays null, which Seal reports as
// out of memory.
const BIO_METHOD* SinkMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gw record sink");
    if (m != nullptr) {
      BIO_meth_set_write(m, SinkWrite);
      BIO_meth_set_ctrl(m, SinkCtrl);
      BIO_meth_set_create(m, SinkCreate);
    }
    return m;
  }();
  return method;
}

error_code LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return make_error_code(boost::system::errc::io_error);
  return error_code(static_cast<int>(e), net::error::get_ssl_category());
}

}  // namespace

// Callers pass at most kRecord bytes, so the cast to int cannot overflow. The sink accepts
// everything at once, so any other return value is a real failure and not a request to retry.
bool TlsRecordWriter::SealOne(Stream& stream, const void* data, std::size_t size, error_code& ec) {
  int n = SSL_write(stream.native_handle(), data, static_cast<int>(size));
  if (n == static_cast<int>(size)) return true;
  ec = LastSslError();
  return false;
}

// Pieces of 10 and 40000 bytes give three records: 10 + 16374 bytes joined, 16384 sealed directly
// from the caller's memory, and the last 7242 through joined_.
error_code TlsRecordWriter::Seal(Stream& stream) {
  SSL* ssl = stream.native_handle();
  BIO* sink = SinkMethod() != nullptr ? BIO_new(SinkMethod()) : nullptr;
  if (sink == nullptr) return make_error_code(boost::system::errc::not_enough_memory);
  BIO_set_data(sink, &sealed_);
  // The stream's own output BIO comes back once the records are sealed, so
  // that handshake-level writes (shutdown, alerts) take their usual path.
  BIO* own = SSL_get_wbio(ssl);
  // SSL_set0_wbio frees the BIO it replaces; the extra reference keeps `own` alive until it is put
  // back.
  BIO_up_ref(own);
  SSL_set0_wbio(ssl, sink);
  error_code ec;
  std::size_t sealed = 0;
  while (piece_ < pieces_.size() && sealed < kBatch && !ec) {
    const auto* data = static_cast<const char*>(pieces_[piece_].data()) + offset_;
    const std::size_t left = pieces_[piece_].size() - offset_;
    if (left == 0) {
      ++piece_;
      offset_ = 0;
    } else if (joined_.empty() && left >= kRecord) {
      if (SealOne(stream, data, kRecord, ec)) sealed += kRecord;
      offset_ += kRecord;
    } else {
      // A large piece also comes here while joined_ holds bytes, since those must go out first. It
      // tops up that record, and the rest can be sealed without copying.
      const std::size_t take = std::min(left, kRecord - joined_.size());
      joined_.append(data, take);
      offset_ += take;
      if (joined_.size() == kRecord) {
        if (SealOne(stream, joined_.data(), kRecord, ec)) sealed += kRecord;
        joined_.clear();
      }
    }
  }
  // A batch that stops at kBatch has just sealed a full record and left joined_ empty, so only the
  // end of the input leaves a short record to seal.
  if (!ec && piece_ == pieces_.size() && !joined_.empty()) {
    SealOne(stream, joined_.data(), joined_.size(), ec);
    joined_.clear();
  }
  // Reached after a sealing error too. It hands back the reference taken above and frees the sink.
  SSL_set0_wbio(ssl, own);
  return ec;
}

// Only views are kept, so the memory behind `pieces` must stay valid until the coroutine finishes.
net::awaitable<error_code> TlsRecordWriter::Write(Stream& stream,
                                                  std::span<const net::const_buffer> pieces) {
  pieces_ = pieces;
  piece_ = 0;
  offset_ = 0;
  joined_.clear();
  auto& socket = stream.next_layer();
  while (piece_ < pieces_.size()) {
    sealed_.clear();
    if (error_code ec = Seal(stream)) co_return ec;
    std::size_t sent = 0;
    while (sent < sealed_.size()) {
      // MSG_DONTWAIT keeps a full socket from blocking the thread, and MSG_NOSIGNAL turns a closed
      // peer into EPIPE instead of a SIGPIPE.
      ssize_t n = ::send(socket.native_handle(), sealed_.data() + sent, sealed_.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Once the socket is writable, sending resumes at `sent`; sealed bytes must go out exactly
        // once and in order.
        auto [ec] = co_await socket.async_wait(net::socket_base::wait_write,
                                               net::as_tuple(net::use_awaitable));
        if (ec) co_return ec;
      } else {
        co_return error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      }
    }
  }
  pieces_ = {};
  co_return error_code();
}

}  // namespace gw::http
