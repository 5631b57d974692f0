/*
 * Checks the cross-origin rules at several levels: free functions that match an origin and spell a
 * header name, a Cors object that fills in response headers for one request, and a handler layer
 * that wraps another handler. The two header tests share HeaderCase and RequestWith, which turn a
 * table row into a request; each row gets a fresh Cors and an empty http::Headers, so rows cannot
 * affect one another. The layer test runs whole handlers through testing::Run and reads the
 * outcome from a FakeWriter. The last test covers LiveCors, whose settings can be replaced while a
 * reader still holds earlier ones.
 */
#include "api/cors.h"

#include <gtest/gtest.h>

#include "fake_writer.h"

namespace gw::api {
namespace {

TEST(Cors, OriginMatching) {
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    bool ok;
  } cases[] = {
      {{"*"}, "https://anything.example", true},
      {{"https://a.example"}, "https://a.example", true},
      {{"https://a.example"}, "HTTPS://A.Example", true},
      {{"HTTPS://A.EXAMPLE"}, "https://a.example", true},
      {{"https://a.example"}, "https://a.example:8443", false},
      {{"https://a.example"}, "https://b.example", false},
      {{"https://*.example.com"}, "https://x.example.com", true},
      {{"https://*.example.com"}, "https://deep.x.EXAMPLE.com", true},
      {{"https://*.example.com"}, "https://example.com", false},
      {{"https://*.example.com"}, "http://x.example.com", false},
      // Prefix and suffix must not overlap.
      {{"ab*ba"}, "aba", false},
      {{"ab*ba"}, "abba", true},
      {{"https://a.example", "https://*.b.example"}, "https://c.b.example", true},
      {{}, "https://a.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(OriginAllowed(c.allowed, c.origin), c.ok);
  }
}

// The first letter and the letter after a hyphen become upper case and the rest lower case. An
// underscore starts a new word too and is kept as it is, so it does not turn into a hyphen.
TEST(Cors, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-csrf-token"), "X-Csrf-Token");
  EXPECT_EQ(CanonicalHeaderKey("X-csrf-token"), "X-Csrf-Token");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x_requested_with"), "X_Requested_With");
}

// One row for both header tests. `method` is the request's own method; the method a preflight asks
// about goes into `request` as Access-Control-Request-Method. Only the preflight test compares the
// last two fields.
struct HeaderCase {
  const char* name;
  std::vector<std::string> origins;
  std::vector<std::pair<std::string, std::string>> request;  // header fields
  const char* method;
  // Expected response fields; "" means absent.
  const char* allow_origin;
  const char* allow_methods;
  const char* allow_headers;
};

// The path is the same for every row, so differences between expected answers come from the
// method, the header fields and the configured origins alone.
http::Request RequestWith(const HeaderCase& c) {
  http::Request r;
  r.method = c.method;
  r.path = "/orvane/http-gwy/v1/info";
  for (const auto& [k, v] : c.request) r.headers.Add(k, v);
  return r;
}

// A preflight is granted or refused as a whole. In the "header not allowed" row the origin passes
// under `*` and GET is an allowed method, yet X-Custom leaves Access-Control-Allow-Origin absent
// along with the other two fields. A granted preflight gets back just the method it asked for, and
// its header names in canonical spelling.
TEST(Cors, PreflightHeaders) {
  const std::vector<std::string> one = {"https://app.example"};
  const std::vector<std::string> all = {"*"};
  HeaderCase cases[] = {
      {"any origin", all,
       {{"Origin", "https://x"}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS", "*",
       "POST", ""},
      // Methods are case-sensitive: the router answers "post" as an unknown
      // method, so it is not one a browser may be told to send.
      {"allowed method in another case", all,
       {{"Origin", "https://x"}, {"Access-Control-Request-Method", "post"}}, "OPTIONS", "", "", ""},
      {"OPTIONS in another case", one,
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "options"}},
       "OPTIONS", "", "", ""},
      {"listed origin echoed with headers", one,
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x-csrf-token"}},
       "OPTIONS", "https://app.example", "POST", "Content-Type, X-Csrf-Token"},
      {"origin header always allowed", one,
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "origin,accept"}},
       "OPTIONS", "https://app.example", "GET", "Origin, Accept"},
      {"other origin", one,
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}}, "OPTIONS",
       "", "", ""},
      {"no origin", all, {{"Access-Control-Request-Method", "GET"}}, "OPTIONS", "", "", ""},
      {"method not allowed", all,
       {{"Origin", "https://x"}, {"Access-Control-Request-Method", "PUT"}}, "OPTIONS", "", "", ""},
      {"header not allowed", all,
       {{"Origin", "https://x"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Custom"}},
       "OPTIONS", "", "", ""},
      {"OPTIONS as requested method", one,
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "OPTIONS"}},
       "OPTIONS", "https://app.example", "OPTIONS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cors cors(CorsOptions{c.origins});
    http::Request r = RequestWith(c);
    // The header checks below only make sense for a preflight, so a row that is not one ends the
    // test. The "no origin" row must pass here as well: IsPreflight does not depend on Origin, and
    // the refusal comes later.
    ASSERT_TRUE(Cors::IsPreflight(r));
    http::Headers out;
    cors.PreflightHeaders(r, out);
    std::vector<std::string_view> vary = out.GetAll("Vary");
    // Expected on refused rows too, and in this order. The answer depends on these three request
    // fields whatever it turns out to be, so a cache must keep answers apart by them.
    EXPECT_EQ(vary, (std::vector<std::string_view>{"Origin", "Access-Control-Request-Method",
                                                   "Access-Control-Request-Headers"}));
    EXPECT_EQ(out.Get("Access-Control-Allow-Origin").value_or(""), c.allow_origin);
    EXPECT_EQ(out.Get("Access-Control-Allow-Methods").value_or(""), c.allow_methods);
    EXPECT_EQ(out.Get("Access-Control-Allow-Headers").value_or(""), c.allow_headers);
    // With nothing but origins configured, neither credentials nor a cache lifetime is offered, on
    // granted and refused rows alike.
    EXPECT_FALSE(out.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(out.Has("Access-Control-Max-Age"));
  }
}

TEST(Cors, ActualRequestHeaders) {
  const std::vector<std::string> one = {"https://app.example"};
  const std::vector<std::string> all = {"*"};
  HeaderCase cases[] = {
      {"any origin", all, {{"Origin", "https://x"}}, "GET", "*", "", ""},
      {"listed origin echoed", one, {{"Origin", "https://APP.example"}}, "POST",
       "https://APP.example", "", ""},
      {"other origin", one, {{"Origin", "https://b.example"}}, "GET", "", "", ""},
      {"no origin", all, {}, "GET", "", "", ""},
      {"HEAD is not an allowed method", all, {{"Origin", "https://x"}}, "HEAD", "", "", ""},
      {"nor is an allowed method in another case", all, {{"Origin", "https://x"}}, "get", "", "", ""},
      {"plain OPTIONS counts as allowed", one, {{"Origin", "https://app.example"}}, "OPTIONS",
       "https://app.example", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cors cors(CorsOptions{c.origins});
    http::Request r = RequestWith(c);
    // OPTIONS without Access-Control-Request-Method is an ordinary request; the last row relies on
    // that.
    EXPECT_FALSE(Cors::IsPreflight(r));
    http::Headers out;
    cors.ActualRequestHeaders(r, out);
    // Just Origin this time, as the other two fields only shape preflight answers. It is expected
    // even when the request has no Origin or the origin is refused.
    EXPECT_EQ(out.GetAll("Vary"), std::vector<std::string_view>{"Origin"});
    EXPECT_EQ(out.Get("Access-Control-Allow-Origin").value_or(""), c.allow_origin);
  }
}

TEST(Cors, LayerAnswersPreflightAndPassesOthersOn) {
  int reached = 0;
  // A coroutine lambda reaches its captures through the closure object, not its own frame, so the
  // closure has to live until the coroutine ends. testing::Run completes each run while `next` and
  // `layer` are still in scope.
  http::Handler next = [&reached](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    ++reached;
    co_await w.Send(204, "", "");
  };
  http::Handler layer = CorsLayer(Cors(CorsOptions{{"*"}}), next);

  auto preflight = testing::MakeRequest("OPTIONS", "/anything");
  preflight.headers.Set("Origin", "https://x");
  preflight.headers.Set("Access-Control-Request-Method", "GET");
  testing::FakeWriter w1;
  testing::Run(layer, preflight, w1);
  // The inner handler answers 204, so 200 together with an untouched counter shows that the layer
  // itself gave this answer.
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(w1.status(), 200);
  EXPECT_EQ(w1.body(), "");
  EXPECT_EQ(w1.header("Access-Control-Allow-Origin"), "*");

  auto get = testing::MakeRequest("GET", "/anything");
  get.headers.Set("Origin", "https://x");
  testing::FakeWriter w2;
  testing::Run(layer, get, w2);
  EXPECT_EQ(reached, 1);
  // The inner handler's status survives, and the layer's fields appear beside it on the same
  // response.
  EXPECT_EQ(w2.status(), 204);
  EXPECT_EQ(w2.header("Vary"), "Origin");
  EXPECT_EQ(w2.header("Access-Control-Allow-Origin"), "*");
}

// A request that read the settings before a replacement goes on with them
// intact; the next read gets the new ones.
TEST(LiveCors, ReplacementLeavesTheVersionInUseIntact) {
  LiveCors live(Cors(CorsOptions{{"https://old.example"}}));
  // Held by reference, so the checks below read the very object handed out before the
  // replacements. There are two replacements because keeping only the previous version would pass
  // with one.
  const Cors& in_use = live.Current();
  live.Replace(Cors(CorsOptions{{"https://new.example"}}));
  live.Replace(Cors(CorsOptions{{"*"}}));
  EXPECT_TRUE(in_use.OriginAllowed("https://old.example"));
  EXPECT_FALSE(in_use.OriginAllowed("https://new.example"));
  EXPECT_TRUE(live.Current().OriginAllowed("https://any.example"));
}

}  // namespace
}  // namespace gw::api
