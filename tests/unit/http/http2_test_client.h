// A small blocking HTTP/2 client over TLS for the HTTP/2 connection tests:
// an nghttp2 client session on a plain OpenSSL connection, driven from the
// test's own thread, so a test can stop reading, reset a stream or hold a
// flow-control window exactly where it wants to.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gw::http::testing {

struct H2Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool end_stream = false;  // END_STREAM received
  bool closed = false;
  uint32_t error_code = 0;  // of the stream's closing (RST_STREAM code)

  const std::string* Header(const std::string& name) const;
};

class H2Client {
 public:
  struct Options {
    // Without it, received DATA is acknowledged only by ConsumeAll.
    bool auto_window_update = true;
    // Our stream receive window (SETTINGS_INITIAL_WINDOW_SIZE).
    uint32_t initial_window = 65535;
  };

  explicit H2Client(uint16_t port) : H2Client(port, Options{}) {}
  H2Client(uint16_t port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::string alpn() const { return alpn_; }

  // Queues a request; `body` is sent as DATA unless `hold_body`, which keeps
  // the request open (the body never ends). Returns the stream id.
  int32_t Submit(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string body = {}, bool hold_body = false);
  void Reset(int32_t stream_id, uint32_t error_code);
  void Ping();
  // Acknowledges every received byte (manual window mode) and widens the
  // stream and connection windows so the rest flows freely.
  void OpenWindows(int32_t stream_id);

  // Sends what is queued, then reads and processes input until `done`
  // returns true or the server closes the connection. Returns done().
  bool RunUntil(const std::function<bool()>& done);
  // Runs until stream `id` is closed; returns its response.
  const H2Response& Await(int32_t id);

  H2Response& response(int32_t id) { return responses_[id]; }
  // What the server lets us send: its SETTINGS_INITIAL_WINDOW_SIZE, and the
  // connection's window as it stands.
  uint32_t server_stream_window() const;
  int32_t connection_send_window() const;
  bool goaway() const { return goaway_; }
  uint32_t goaway_error() const { return goaway_error_; }
  bool eof() const { return eof_; }
  int pings_acked() const { return pings_acked_; }

 private:
  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);
  void Flush();

  int fd_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string alpn_;
  bool eof_ = false;
  bool goaway_ = false;
  uint32_t goaway_error_ = 0;
  int pings_acked_ = 0;
  std::map<int32_t, H2Response> responses_;
  struct Body {
    std::string data;
    size_t offset = 0;
    bool hold = false;
  };
  std::map<int32_t, Body> bodies_;
  std::map<int32_t, uint64_t> unacked_;
};

}  // namespace gw::http::testing
