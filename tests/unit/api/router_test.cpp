/*
 * Checks, piece by piece, how a request path becomes a routing decision and how an error becomes
 * an answer. The routing tests build their table from ApiDocument(), so a change to the document's
 * operations shows up here. A match gives a route and its parameters, while a miss gives a null
 * route and the methods the path would accept. The error tests need no router: they construct
 * Error values and compare the rendered status, headers, body and message text.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/api_document.h"
#include "api/errors.h"

namespace gw::api {
namespace {

// A `..` removes the segment before it. At the root there is nothing left to remove, so /../../a
// becomes /a, but a relative path keeps the surplus: in a/../../b the first `..` cancels "a" and
// the second stays, giving ../b. Empty input becomes ".", and the root is the one path that keeps
// its slash.
TEST(NormalizePath, RemovesDuplicateSlashesDotSegmentsAndTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/../../b", "../b"},
      {"/orvane/http-gwy//v1/info/", "/orvane/http-gwy/v1/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.out);
  }
}

TEST(Router, RoutesOfTheDocument) {
  auto routes = RoutesFromDocument(ApiDocument());
  ASSERT_EQ(routes.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& r : routes) keys.push_back(r.method + " " + r.path + " " + r.operation_id);
  // An ordered comparison, so it fixes the sequence of the routes as well as their contents. The
  // base path is already joined on, methods are in upper case, and braces mark the segment that
  // becomes a parameter.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "POST /orvane/http-gwy/v1/download postTransferSpecForDownload",
                      "GET /orvane/http-gwy/v1/download/{transfer_spec_id} "
                      "getFileDownloadUsingTransferSpecID",
                      "GET /orvane/http-gwy/v1/file/download getFileDownload",
                      "GET /orvane/http-gwy/v1/info getGatewayConfig",
                      "OPTIONS /orvane/http-gwy/v1/info getGatewayConfigOptions",
                      "GET /orvane/http-gwy/v1/upload postFileWithTransferFileSpec",
                  }));
  for (const auto& r : routes) {
    SCOPED_TRACE(r.operation_id);
    // Every route carries both lists, including the GET and OPTIONS ones.
    EXPECT_EQ(r.consumes, std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.produces, std::vector<std::string>{"application/json"});
  }
}

// There are two kinds of miss. PUT on /v1/info finds the path under other methods and lists GET
// and OPTIONS; GET on /v2/info finds no path and lists nothing. The list is what separates a 405
// from a 404. Literal segments are case-sensitive, so /v1/INFO is an unknown path.
TEST(Router, Decisions) {
  Router router(RoutesFromDocument(ApiDocument()));
  struct Case {
    const char* method;
    const char* path;
    const char* operation;  // "" when nothing matches
    // The expected value is the decoded one. Decoding comes after the path is split: a%2Fb%20c is
    // a single segment and gives "a/b c", whereas a/b is two segments and matches no route. An
    // invalid escape such as %zz stays as written.
    const char* param;      // transfer_spec_id, when expected
    // Compared only when no route matches; rows that match leave it empty.
    std::vector<std::string> allowed;
  } cases[] = {
      {"GET", "/orvane/http-gwy/v1/info", "getGatewayConfig", nullptr, {}},
      // Methods are case-sensitive: another case is an unknown method.
      {"get", "/orvane/http-gwy/v1/info", "", nullptr, {"GET", "OPTIONS"}},
      {"Get", "/orvane/http-gwy/v1/upload", "", nullptr, {"GET"}},
      {"post", "/orvane/http-gwy/v1/download", "", nullptr, {"POST"}},
      {"get", "/orvane/http-gwy/v2/info", "", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/info/", "getGatewayConfig", nullptr, {}},
      {"GET", "/orvane/http-gwy//v1/info", "getGatewayConfig", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/x/../info", "getGatewayConfig", nullptr, {}},
      {"OPTIONS", "/orvane/http-gwy/v1/info", "getGatewayConfigOptions", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/upload", "postFileWithTransferFileSpec", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/upload/", "postFileWithTransferFileSpec", nullptr, {}},
      {"POST", "/orvane/http-gwy/v1/download", "postTransferSpecForDownload", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/download/abc-1", "getFileDownloadUsingTransferSpecID", "abc-1", {}},
      {"GET", "/orvane/http-gwy/v1/download/a%2Fb%20c", "getFileDownloadUsingTransferSpecID",
       "a/b c", {}},
      {"GET", "/orvane/http-gwy/v1/download/bad%zz", "getFileDownloadUsingTransferSpecID",
       "bad%zz", {}},
      {"GET", "/orvane/http-gwy/v1/file/download", "getFileDownload", nullptr, {}},
      {"PUT", "/orvane/http-gwy/v1/info", "", nullptr, {"GET", "OPTIONS"}},
      {"HEAD", "/orvane/http-gwy/v1/info", "", nullptr, {"GET", "OPTIONS"}},
      {"GET", "/orvane/http-gwy/v1/download", "", nullptr, {"POST"}},
      {"GET", "/orvane/http-gwy/v1/download/", "", nullptr, {"POST"}},
      {"POST", "/orvane/http-gwy/v1/download/x", "", nullptr, {"GET"}},
      {"GET", "/orvane/http-gwy/v2/info", "", nullptr, {}},
      {"GET", "/v1/info", "", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/INFO", "", nullptr, {}},
      {"GET", "/orvane/http-gwy/v1/download/a/b", "", nullptr, {}},
      {"GET", "/", "", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch m = router.Match(c.method, c.path);
    // `operation` is never null, only empty, so its first character decides. `param` may be null,
    // so the pointer itself is tested.
    if (*c.operation) {
      // Fatal, because the next line dereferences the route.
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->operation_id, c.operation);
      if (c.param) {
        ASSERT_EQ(m.params.size(), 1u);
        EXPECT_EQ(m.params[0].first, "transfer_spec_id");
        EXPECT_EQ(m.params[0].second, c.param);
      } else {
        // A route without a placeholder must report no parameters at all, not one with an empty
        // value.
        EXPECT_TRUE(m.params.empty());
      }
    } else {
      EXPECT_EQ(m.route, nullptr);
      EXPECT_EQ(m.allowed, c.allowed);
    }
  }
}

TEST(ErrorWriter, Answers) {
  // Flattening goes through the composites in order and the first error found becomes the answer.
  // Here the leading empty composite contributes nothing, so "direction" is reported and "token"
  // is not.
  Error nested = Composite({Composite({}), Composite({Required("direction", "body"),
                                                     Required("token", "body")})});
  Error method = MethodNotAllowed("PUT", {"GET", "OPTIONS"});
  Error parse = ParseError("transferSpec", "body", "", "syntax error");
  Error html = Coded(404, "path /a<b>&c was not found");
  Error uncoded = Uncoded("broken pipe");
  // Composites all the way down with no error inside; rendering treats this like a null pointer
  // and answers 500 with "Unknown error".
  Error empty = Composite({Composite({})});
  struct Case {
    const char* name;
    const char* method;
    // A pointer so that nullptr can stand for a missing error. The Error values above must outlive
    // the table.
    const Error* error;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"first of flattened composite", "POST", &nested, 422,
       R"({"code":602,"message":"direction in body is required"})", ""},
      {"405 with Allow", "PUT", &method, 405,
       R"({"code":405,"message":"method PUT is not allowed, but [GET,OPTIONS] are"})",
       "GET,OPTIONS"},
      {"405 for HEAD has no body", "HEAD", &method, 405, "", "GET,OPTIONS"},
      {"parse error keeps its 400", "POST", &parse, 400,
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because syntax error"})",
       ""},
      {"markup characters escaped", "GET", &html, 404,
       R"({"code":404,"message":"path /a\u003cb\u003e\u0026c was not found"})", ""},
      {"uncoded error", "GET", &uncoded, 500, R"({"code":500,"message":"broken pipe"})", ""},
      {"uncoded error for HEAD", "HEAD", &uncoded, 500, "", ""},
      {"missing error", "GET", nullptr, 500, R"({"code":500,"message":"Unknown error"})", ""},
      {"empty composite is a missing error", "GET", &empty, 500,
       R"({"code":500,"message":"Unknown error"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method matters because HEAD blanks the body while keeping the status and headers. An
    // error's own code stays in the body even where it is no HTTP status: 602 is sent with 422. An
    // error without a code is answered as 500 in both places.
    ErrorAnswer a = RenderError(c.method, c.error);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(a.headers.Get("Allow").value_or(""), c.allow);
  }
}

// Fixes the exact wording of the messages. With an empty location, Required drops the "in ..."
// part instead of leaving a gap.
TEST(ErrorWriter, MessageFormats) {
  EXPECT_EQ(Required("node", "query").message, "node in query is required");
  EXPECT_EQ(Required("x", "").message, "x is required");
  // The value here is the three characters a"b. It is quoted in the message, so its own quote has
  // to be escaped.
  EXPECT_EQ(ParseError("Content-Type", "header", "a\"b", "mime: no media type").message,
            R"(parsing Content-Type header from "a\"b" failed, because mime: no media type)");
  EXPECT_EQ(InvalidContentType("text/plain", {"application/json"}).message,
            R"(unsupported media type "text/plain", only [application/json] are allowed)");
  EXPECT_EQ(InvalidResponseFormat({"application/json"}).message,
            "unsupported media type requested, only [application/json] are available");
  EXPECT_EQ(NotFound("/orvane/http-gwy/v2/info").message,
            "path /orvane/http-gwy/v2/info was not found");
}

}  // namespace
}  // namespace gw::api
