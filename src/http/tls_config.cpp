/*
 * Builds the server's TLS context from fixed protocol settings and the files named in the options.
 * The files are read into memory first, so a file that cannot be opened is reported with its path,
 * and then parsed from there. The configured key pair is tried in a throwaway context, while the
 * client authorities go into the context that is returned. Detected failures surface as
 * std::runtime_error, some carrying text from OpenSSL's error queue. SelectAlpn runs later, during
 * a handshake, and SelectedProtocol reads what it chose.
 */
#include "http/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/http2_connection.h"

namespace gw::http {

namespace ssl = boost::asio::ssl;

namespace {

std::string ReadFileOrThrow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + ErrnoText(errno));
  std::ostringstream out;
  // An empty file sets the fail bit on `out`, not on `in`, so it yields an empty string and no
  // error.
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read " + path + ": " + ErrnoText(errno));
  return out.str();
}

// Reports the oldest queued error and drops the rest, which could otherwise be blamed on a later,
// unrelated operation.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Server-preference ALPN: the first of our protocols that the client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire form, a length byte before each name: (1 + 2) + (1 + 8) = 12 bytes.
  static const std::string_view kWithH2("\x02h2\x08http/1.1", 12);
  static const std::string_view kHttp11("\x08http/1.1", 9);
  std::string_view ours = Http2Enabled() ? kWithH2 : kHttp11;
  // Our list is the outer loop, so our order decides: a client offering http/1.1 and then h2 still
  // gets h2. With both protocols, `i` goes 0, 3, 12.
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    std::string_view proto = ours.substr(i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned int j = 0; j < inlen; j += 1u + in[j]) {
      // A length byte that points past the input ends the scan before the name is read.
      if (j + 1u + in[j] > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), in[j]) == proto) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // The handshake goes on without ALPN, and SelectedProtocol then returns "".
  return SSL_TLSEXT_ERR_NOACK;
}

// Each certificate serves twice: in the store it verifies client chains, and in the client CA list
// its name tells clients which issuers are accepted.
void AddClientAuthorities(ssl::context& ctx, const std::string& path) {
  std::string pem = ReadFileOrThrow(path);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of blocks also counts as a failure here and leaves an error queued, hence the
    // ERR_clear_error after the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Blocks that are not certificates, and certificates that do not parse,
    // are skipped.
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 advances the pointer it is given; `data` must keep the start of the block for
      // OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) {
          SSL_CTX_add_client_CA(ctx.native_handle(), cert);
          ++added;
        }
        // The store holds its own reference, so this releases only ours.
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) throw std::runtime_error("cannot parse CA certificate");
  // SSL_VERIFY_PEER alone would still admit a client that sends no certificate.
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // std::tolower is undefined for negative values, which a plain char may hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Both files are read before the context is touched, so an unreadable file leaves `ctx` as it was.
void LoadKeyPair(ssl::context& ctx, const std::string& certificate_file, const std::string& key_file) {
  std::string cert = ReadFileOrThrow(certificate_file);
  std::string key = ReadFileOrThrow(key_file);
  SSL_CTX* native = ctx.native_handle();
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) throw std::runtime_error("tls: failed to load certificate " + certificate_file + ": " + ec.message());
  ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls: failed to load private key " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error(OpenSslError("tls: private key does not match public key"));
  }
}

std::shared_ptr<ssl::context> MakeServerTlsContext(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_NO_RENEGOTIATION);
  // The cipher list governs TLS 1.2; OpenSSL configures the TLS 1.3 suites through a separate
  // call.
  if (SSL_CTX_set_cipher_list(native, kTlsCipherSuites) != 1 ||
      SSL_CTX_set1_groups_list(native, "P-256") != 1) {
    throw std::runtime_error(OpenSslError("tls: cannot set the cipher suites"));
  }
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  if (!options.certificate.empty() && !options.key.empty()) {
    // Loaded and checked only: configureTLS replaces the certificate list
    // with the configured pair, and a context keeps one certificate per key
    // type, so this pair must never reach the served context.
    ssl::context check(ssl::context::tls_server);
    LoadKeyPair(check, options.certificate, options.key);
  }
  if (!options.ca_certificate.empty()) AddClientAuthorities(*ctx, options.ca_certificate);
  return ctx;
}

std::string SelectedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  // The name is not zero-terminated, so its length is passed along; null data means that nothing
  // was selected.
  return std::string(reinterpret_cast<const char*>(data), data ? len : 0);
}

}  // namespace gw::http
