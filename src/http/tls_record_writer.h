// Application data written to a TLS stream as full records, many of them
// leaving in one socket write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string>

namespace gw::http {

// The stream's own write path moves one record at a time through a small
// buffer pair (two copies, one socket write and one trip through the event
// loop per 16 KiB). Here records are sealed straight into one buffer and
// sent together. Small pieces share records with their neighbours, so a
// chunk's size line or a response head does not cost a record of its own.
//
// Only one write may be in progress on the stream, and none of the stream's
// own writes (handshake, shutdown) meanwhile.
class TlsRecordWriter {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Sends `pieces` in order. Returns the first failure of the encryption or
  // of the socket; the stream is unusable after one.
  boost::asio::awaitable<boost::system::error_code> Write(
      Stream& stream, std::span<const boost::asio::const_buffer> pieces);

 private:
  // Seals plaintext from pieces_[piece_] at offset_ on into records in
  // sealed_, up to about kBatch bytes of plaintext.
  boost::system::error_code Seal(Stream& stream);
  bool SealOne(Stream& stream, const void* data, std::size_t size, boost::system::error_code& ec);

  std::span<const boost::asio::const_buffer> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  std::string sealed_;  // records ready for the socket
  std::string joined_;  // small pieces joined into one record's plaintext
};

}  // namespace gw::http
