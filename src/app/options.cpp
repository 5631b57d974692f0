/*
 * Turns the `start` command line into server settings, using CLI11 for parsing, help text and
 * environment fallbacks. Plain settings are bound directly to fields of the caller's options, so
 * the parser writes them itself. Durations and byte sizes take two steps: the parser checks and
 * stores their text, and a second pass converts it once the whole line has been accepted. Fields
 * with a default must be filled before their option is registered, because the help text takes the
 * default from the bound variable. For the configured scheme, `start` later replaces the
 * listeners, host and port with values from the gateway configuration.
 */
#include "app/options.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "config/units.h"

namespace gw::app {

namespace {

// Value checker that accepts what `parse` accepts, with its error text.
template <typename Parse>
CLI::Validator ParsedBy(Parse parse, std::string name) {
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        // CLI11 takes an empty string as acceptance and any other text as the error to show. The
        // parsed value is dropped here; the conversion runs again when the setting is applied.
        try {
          parse(text);
          return {};
        } catch (const std::exception& e) {
          return e.what();
        }
      },
      "", std::move(name));
}

}  // namespace

std::optional<int> ParseServerOptions(http::ServerOptions& s, int argc, const char* const* argv) {
  CLI::App app(std::string(kTitle) + "\n\n" + kDescription, "orvane-httpgateway-server");
  // Options copy these defaults when they are added, so this has to precede every add_option call.
  app.option_defaults()->always_capture_default();

  const CLI::Validator duration = ParsedBy(config::ParseDuration, "DURATION");
  const CLI::Validator byte_size = ParsedBy(config::ParseByteSize, "BYTESIZE");
  const std::string keep_alive_help =
      "sets the TCP keep-alive timeouts on accepted connections. It prunes dead TCP connections ( e.g. "
      "closing laptop mid-download)";

  // `value` is the variable the parser writes to, and `apply` converts it into the setting
  // afterwards.
  struct Text {
    std::string value;
    std::function<void(const std::string&)> apply;
  };
  // The parser keeps a reference to each `value`, so each entry has its own allocation: growing
  // the vector moves the pointers, not the strings.
  std::vector<std::unique_ptr<Text>> texts;
  auto text_option = [&](const std::string& name, std::string def, const std::string& help,
                         const CLI::Validator& check, std::function<void(const std::string&)> apply) {
    texts.push_back(std::make_unique<Text>(Text{std::move(def), std::move(apply)}));
    return app.add_option(name, texts.back()->value, help)->check(check)->capture_default_str();
  };
  // The inner lambda refers to the settings field itself, not to the parameter, so it stays valid
  // after this call returns.
  auto duration_into = [](std::chrono::nanoseconds& target) {
    return [&target](const std::string& t) { target = config::ParseDuration(t); };
  };

  s.SocketPath = "/var/run/orvane-httpgateway.sock";
  s.Host = "localhost";

  // Each `--scheme` takes exactly one value; otherwise `--scheme http start` would take `start` as
  // a second scheme.
  app.add_option("--scheme", s.EnabledListeners,
                 "the listeners to enable, this can be repeated and defaults to the schemes in the swagger "
                 "spec")
      ->allow_extra_args(false);
  text_option("--cleanup-timeout", "10s", "grace period for which to wait before killing idle connections",
              duration, duration_into(s.CleanupTimeout));
  text_option("--graceful-timeout", "15s", "grace period for which to wait before shutting down the server",
              duration, duration_into(s.GracefulTimeout));
  text_option("--max-header-size", "1MiB",
              "controls the maximum number of bytes the server will read parsing the request header's keys "
              "and values, including the request line. It does not limit the size of the request body.",
              byte_size, [&s](const std::string& t) { s.MaxHeaderSize = config::ParseByteSize(t); });
  app.add_option("--socket-path", s.SocketPath, "the unix socket to listen on");
  // The environment variable counts only when the option is absent from the command line.
  app.add_option("--host", s.Host, "the IP to listen on")->envname("HOST");
  app.add_option("--port", s.Port,
                 "the port to listen on for insecure connections, defaults to a random value")
      ->envname("PORT");
  app.add_option("--listen-limit", s.ListenLimit, "limit the number of outstanding requests");
  text_option("--keep-alive", "3m", keep_alive_help, duration, duration_into(s.KeepAlive));
  text_option("--read-timeout", "30s", "maximum duration before timing out read of the request", duration,
              duration_into(s.ReadTimeout));
  text_option("--write-timeout", "60s", "maximum duration before timing out write of the response",
              duration, duration_into(s.WriteTimeout));
  app.add_option("--tls-host", s.TLSHost, "the IP to listen on for tls, when not specified it's the same as --host")
      ->envname("TLS_HOST");
  app.add_option("--tls-port", s.TLSPort,
                 "the port to listen on for secure connections, defaults to a random value")
      ->envname("TLS_PORT");
  app.add_option("--tls-certificate", s.TLSCertificate, "the certificate to use for secure connections")
      ->envname("TLS_CERTIFICATE");
  app.add_option("--tls-key", s.TLSCertificateKey, "the private key to use for secure connections")
      ->envname("TLS_PRIVATE_KEY");
  app.add_option("--tls-ca", s.TLSCACertificate,
                 "the certificate authority file to be used with mutual tls auth")
      ->envname("TLS_CA_CERTIFICATE");
  app.add_option("--tls-listen-limit", s.TLSListenLimit, "limit the number of outstanding requests");
  text_option("--tls-keep-alive", "0", keep_alive_help, duration, duration_into(s.TLSKeepAlive));
  text_option("--tls-read-timeout", "0", "maximum duration before timing out read of the request", duration,
              duration_into(s.TLSReadTimeout));
  text_option("--tls-write-timeout", "0", "maximum duration before timing out write of the response",
              duration, duration_into(s.TLSWriteTimeout));

  // The command word and any other positional argument are accepted and
  // ignored.
  std::vector<std::string> positionals;
  // Without this catch-all the word `start` would be rejected as an unexpected argument. The empty
  // group keeps it out of the help.
  app.add_option("args", positionals)->group("");

  try {
    app.parse(argc, argv);
    // Runs for options not given too: without `--read-timeout` the text is still "30s" and is
    // converted like a typed value, overwriting whatever the field held.
    for (const auto& t : texts) t->apply(t->value);
  } catch (const CLI::ParseError& e) {
    // Prints the usage text or the error and returns the parser's own code; every nonzero code
    // becomes 1.
    int status = app.exit(e);
    return status == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return std::nullopt;
}

}  // namespace gw::app
