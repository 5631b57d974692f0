// The HTTPS server's TLS configuration: TLS 1.2 at least, six ECDHE AEAD
// suites in a fixed order with the server's preference, the P-256 curve only,
// ALPN ("h2" when HTTP/2 is served, then "http/1.1"), and client
// certificates required and verified when a CA file is given.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace gw::http {

// The TLS 1.2 suites, in order of preference (OpenSSL names).
inline constexpr const char* kTlsCipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct TlsOptions {
  // A PEM certificate (chain) and key, loaded and checked when both are set.
  std::string certificate;
  std::string key;
  // PEM certificates of the client authorities; empty: no client certificates.
  std::string ca_certificate;
};

// Builds the server context from the fixed values and `options`. Throws
// std::runtime_error with the failure's text ("cannot parse CA certificate"
// when the CA file holds no certificate).
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const TlsOptions& options);

// Makes the PEM pair the one certificate of `ctx`. Throws std::runtime_error.
void LoadKeyPair(boost::asio::ssl::context& ctx, const std::string& certificate_file,
                 const std::string& key_file);

// strerror(err) starting in lower case, as error texts are written here.
std::string ErrnoText(int err);

// The protocol that ALPN selected on an established connection ("" if none).
std::string SelectedProtocol(SSL* ssl);

}  // namespace gw::http
