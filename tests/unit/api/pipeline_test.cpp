// The API object's pipeline with its default handlers: publication of the
// document and the docs page, routing failures, media-type failures and the
// 501 answers of operations without a real handler.
#include "api/orvane_httpgateway_api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fake_writer.h"

namespace gw::api {
namespace {


// GoogleTest builds a new fixture for each test, so each starts with its own API object and
// default handlers.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : api_(NewOrvaneHttpgatewayAPI()), handler_(api_.Serve()) {}

  // Runs one request to its end and returns the writer for inspection. A HEAD request gets a
  // writer that drops body bytes, which is how a HEAD row can expect an empty body. The check on
  // finished() applies to each request sent this way, so a handler that leaves its response open
  // fails whichever test used it.
  std::unique_ptr<testing::FakeWriter> Send(http::Request request) {
    auto w = std::make_unique<testing::FakeWriter>(request.method == "HEAD");
    testing::Run(handler_, request, *w);
    EXPECT_TRUE(w->finished());
    return w;
  }
  std::unique_ptr<testing::FakeWriter> Send(const char* method, const char* target,
                                            std::string body = {}) {
    return Send(testing::MakeRequest(method, target, std::move(body)));
  }

  // Declared before handler_ because members are initialised in declaration order and handler_ is
  // made from api_.
  OrvaneHttpgatewayAPI api_;
  http::Handler handler_;
};

// The 501 comes from the operation's handler, so each request has to get through routing,
// media-type checks and parameter binding first. That is why the POST row carries a filled
// transfer_spec: an empty one is answered with 422 in the next test. The upload row also shows
// that a trailing slash still reaches its operation.
TEST_F(PipelineTest, DefaultHandlersAnswer501) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* operation;
  } cases[] = {
      {"GET", "/orvane/http-gwy/v1/file/download?node=n&path=p&user=u", "",
       "file_download.GetFileDownload"},
      {"GET", "/orvane/http-gwy/v1/download/id", "",
       "file_download.GetFileDownloadUsingTransferSpecID"},
      {"GET", "/orvane/http-gwy/v1/info", "", "gateway.GetGatewayConfig"},
      {"OPTIONS", "/orvane/http-gwy/v1/info", "", "gateway.GetGatewayConfigOptions"},
      {"GET", "/orvane/http-gwy/v1/upload/", "", "transfer_spec_file_upload.PostFileWithTransferFileSpec"},
      {"POST", "/orvane/http-gwy/v1/download",
       R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":"t"}})",
       "transfer_spec.PostTransferSpecForDownload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto request = testing::MakeRequest(c.method, c.target, c.body);
    // Only rows with a body declare a type; `*c.body` is the terminating zero for "".
    if (*c.body) request.headers.Set("Content-Type", "application/json");
    auto w = Send(std::move(request));
    EXPECT_EQ(w->status(), 501);
    EXPECT_EQ(w->header("Content-Type"), "application/json");
    // The body is a JSON string, so its quotes are part of the expected bytes. It ends in a
    // newline, unlike the error objects in the next test.
    EXPECT_EQ(w->body(), "\"operation " + std::string(c.operation) +
                             " has not yet been implemented\"\n");
  }
}

// Paths are matched as sent: %69 is an escaped "i", yet /v1/%69nfo does not reach /v1/info, and
// the message repeats the escaped form. The docs page needs its exact path, so /docs/ is a 404
// although operations accept a trailing slash.
TEST_F(PipelineTest, RoutingAndNegotiationFailures) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    // nullptr leaves the field out of the request; the same holds for `accept`.
    const char* content_type;
    const char* accept;
    const char* body;
    int status;
    // Compared byte for byte, so member order, escaping and the lack of a final newline all count.
    const char* answer;
    const char* allow;
  } cases[] = {
      {"unknown path", "GET", "/orvane/http-gwy/v2/info", nullptr, nullptr, "", 404,
       R"({"code":404,"message":"path /orvane/http-gwy/v2/info was not found"})", ""},
      {"no base path", "GET", "/v1/info", nullptr, nullptr, "", 404,
       R"({"code":404,"message":"path /v1/info was not found"})", ""},
      {"escaped path kept", "GET", "/orvane/http-gwy/v1/%69nfo", nullptr, nullptr, "", 404,
       R"({"code":404,"message":"path /orvane/http-gwy/v1/%69nfo was not found"})", ""},
      {"document under the base path", "GET", "/orvane/http-gwy/swagger.json", nullptr, nullptr, "",
       404, R"({"code":404,"message":"path /orvane/http-gwy/swagger.json was not found"})", ""},
      {"docs with trailing slash", "GET", "/orvane/http-gwy/docs/", nullptr, nullptr, "", 404,
       R"({"code":404,"message":"path /orvane/http-gwy/docs/ was not found"})", ""},
      {"method not allowed", "PUT", "/orvane/http-gwy/v1/info", nullptr, nullptr, "", 405,
       R"({"code":405,"message":"method PUT is not allowed, but [GET,OPTIONS] are"})",
       "GET,OPTIONS"},
      {"HEAD not allowed, no body", "HEAD", "/orvane/http-gwy/v1/info", nullptr, nullptr, "", 405,
       "", "GET,OPTIONS"},
      {"text/plain body", "POST", "/orvane/http-gwy/v1/download", "text/plain", nullptr, "{}", 415,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})",
       ""},
      {"only text/html accepted", "POST", "/orvane/http-gwy/v1/download", "application/json",
       "text/html", "{}", 406,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})",
       ""},
      {"bad content type", "POST", "/orvane/http-gwy/v1/download", "a b", nullptr, "{}", 400,
       R"({"code":400,"message":"parsing Content-Type header from \"a b\" failed, because mime: expected slash after first token"})",
       ""},
      {"binding failure", "POST", "/orvane/http-gwy/v1/download", "application/json", nullptr,
       R"({"transfer_spec":{}})", 422, R"({"code":602,"message":"direction in body is required"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = testing::MakeRequest(c.method, c.target, c.body);
    if (c.content_type) request.headers.Set("Content-Type", c.content_type);
    if (c.accept) request.headers.Set("Accept", c.accept);
    auto w = Send(std::move(request));
    // The status and the code inside the body may differ: the binding failure answers 422 while
    // its body carries 602.
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(w->body(), c.answer);
    // Expected on every row, even for the HEAD answer with no body and for the client that accepts
    // only text/html.
    EXPECT_EQ(w->header("Content-Type"), "application/json");
    EXPECT_EQ(w->header("Allow"), c.allow);
  }
}

// Both pages answer whatever the method is, where an operation's path would give 405 for DELETE.
TEST_F(PipelineTest, PublishesDocumentAndDocsPageForAnyMethod) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto doc = Send(method, "/swagger.json");
    EXPECT_EQ(doc->status(), 200);
    EXPECT_EQ(doc->header("Content-Type"), "application/json");
    EXPECT_EQ(doc->body(), ApiDocument());

    auto page = Send(method, "/orvane/http-gwy/docs");
    EXPECT_EQ(page->status(), 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body().find("<title>Vadric Orvane HTTP Gateway</title>"), std::string::npos);
    EXPECT_NE(page->body().find("href=\"/swagger.json\""), std::string::npos);
  }
  // The document is valid JSON with its members in order.
  auto doc = boost::json::parse(ApiDocument()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // boost::json::object keeps its members in insertion order, so walking the parsed object gives
  // the order in the text, and this comparison fixes it.
  EXPECT_EQ(keys, (std::vector<std::string>{"swagger", "info", "basePath", "paths", "definitions",
                                            "tags", "x-tagGroups"}));
}

TEST_F(PipelineTest, HandlersSeeBoundParametersAndNegotiatedType) {
  // A separate object, because the fixture's constructor has already called Serve on api_ with the
  // default handlers in place.
  OrvaneHttpgatewayAPI api = NewOrvaneHttpgatewayAPI();
  std::string seen;
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      [&seen](const GetFileDownloadUsingTransferSpecIDParams& p, http::Request&,
              http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // The negotiated type is already on the writer when the handler starts. It is a default: the
    // Send below replaces application/json with application/zip, as the check on `w` confirms.
    seen = p.TransferSpecID + " " + std::string(w.headers().Get("Content-Type").value_or(""));
    co_await w.Send(200, "application/zip", "zip");
  };
  int wrapped = 0;
  http::Handler handler = api.Serve([&wrapped](http::Handler next) {
    // `next` is captured by value because this lambda outlives the call that received it; a
    // reference would dangle once the middleware function returned. `wrapped` can be a reference,
    // since it is declared before the handler and outlives it.
    return [&wrapped, next](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      ++wrapped;
      co_await next(r, w);
    };
  });
  // Combines a doubled slash, an escaped space and a trailing slash. The route must still match,
  // and the parameter must arrive decoded as "a b", without the slash.
  auto request = testing::MakeRequest("GET", "/orvane/http-gwy//v1/download/a%20b/");
  testing::FakeWriter w;
  testing::Run(handler, request, w);
  EXPECT_EQ(seen, "a b application/json");
  EXPECT_EQ(w.header("Content-Type"), "application/zip");
  EXPECT_EQ(wrapped, 1);
  // Routing failures do not pass the per-operation middleware.
  auto missing = testing::MakeRequest("GET", "/nowhere");
  testing::FakeWriter w2;
  testing::Run(handler, missing, w2);
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(wrapped, 1);
}

}  // namespace
}  // namespace gw::api
