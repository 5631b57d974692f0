// The configured pipeline (CORS, document endpoints, router, binding) with the
// information and download-submission handlers, driven in memory.
#include "endpoints/configure_api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "../api/fake_writer.h"
#include "support/log_capture.h"
#include "endpoints/download_submission.h"
#include "test_gateway.h"
#include "transfer/json.h"
#include "transfer/transfer_service.h"

namespace gw::endpoints {
namespace {

// The members of a transfer_spec without the enclosing braces, so that a test can append members
// of its own before closing the object.
constexpr char kSpec[] = R"("direction":"recv","paths":[{"source":"/a","destination":"x"}],"remote_host":"node","token":"secret")";

// Builds the whole handler chain over an in-memory gateway for each test. Requests go straight
// into handler_ and answers land in a FakeWriter, while gateway_ stays reachable to inspect the
// stored specs or replace the origins.
class ConfigureApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Submission answers build their URL from this scheme, which is why the expected URLs start
    // with https although no TLS is involved.
    gateway_.config.ServerConfig.Scheme = "https";
    gateway_.cors.Replace(api::Cors(api::CorsOptions{{"https://app.example"}}));
    api_ = api::NewOrvaneHttpgatewayAPI();
    handler_ = ConfigureAPI(api_, gateway_.context());
    log_ = std::make_shared<testing::LogCapture>();
  }
  void TearDown() override { log::ResetForTesting(); }

  // Without a host the header is left out altogether, which is how the case of an unknown host is
  // produced.
  std::unique_ptr<testing::FakeWriter> Post(std::string body, std::optional<std::string> host) {
    auto r = testing::MakeRequest("POST", "/orvane/http-gwy/v1/download", std::move(body));
    r.headers.Set("Content-Type", "application/json");
    if (host) r.headers.Set("Host", *host);
    auto w = std::make_unique<testing::FakeWriter>();
    testing::Run(handler_, r, *w);
    return w;
  }

  testing::TestGateway gateway_;
  api::OrvaneHttpgatewayAPI api_;
  http::Handler handler_;
  std::shared_ptr<testing::LogCapture> log_;
};

TEST_F(ConfigureApiTest, InfoRecordByteForByte) {
  const std::string expected =
      R"({"download_endpoint":"/orvane/http-gwy/v1/download","endpoints":["/orvane/http-gwy/v1/info",)"
      R"("/orvane/http-gwy/v1/upload","/orvane/http-gwy/v1/download"],"name":"Vadric Orvane HTTP Gateway",)"
      R"("upload_endpoint":"/orvane/http-gwy/v1/upload","version":"2.0"})"
      "\n";
  // A plain OPTIONS (no preflight header) answers like GET.
  for (const char* method : {"GET", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The path ends in a slash here and has none in the tests below; both forms reach the info
    // handler.
    auto r = testing::MakeRequest(method, "/orvane/http-gwy/v1/info/");
    r.headers.Set("Origin", "https://app.example");
    testing::FakeWriter w;
    testing::Run(handler_, r, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), expected);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(w.header("Vary"), "Origin");
  }
}

TEST_F(ConfigureApiTest, PreflightNeverReachesTheRouter) {
  auto r = testing::MakeRequest("OPTIONS", "/orvane/http-gwy/v1/info");
  r.headers.Set("Origin", "https://app.example");
  // This header is what makes an OPTIONS request a preflight. Without it the same method gets the
  // info record, as the test above shows; with it the CORS layer answers alone, with an empty
  // body.
  r.headers.Set("Access-Control-Request-Method", "POST");
  r.headers.Set("Access-Control-Request-Headers", "content-type,x-csrf-token");
  testing::FakeWriter w;
  testing::Run(handler_, r, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "POST");
  // The requested names come back in canonical capitals, x-csrf-token as X-Csrf-Token.
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Content-Type, X-Csrf-Token");
  // The answer depends on all three request headers, so a cache has to keep them apart.
  EXPECT_EQ(w.joined("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
}

// A reload replaces the origins under a pipeline that is already built: the
// next request, preflight or not, is answered by the new list.
TEST_F(ConfigureApiTest, ReplacedOriginsAnswerTheNextRequest) {
  auto allowed = [this](const std::string& origin, bool preflight) {
    auto r = testing::MakeRequest(preflight ? "OPTIONS" : "GET", "/orvane/http-gwy/v1/info");
    r.headers.Set("Origin", origin);
    if (preflight) r.headers.Set("Access-Control-Request-Method", "GET");
    testing::FakeWriter w;
    testing::Run(handler_, r, w);
    // A refused origin gets status 200 as well. The refusal shows only in the missing allow
    // header, on which the browser acts.
    EXPECT_EQ(w.status(), 200);
    return w.header("Access-Control-Allow-Origin");
  };
  gateway_.cors.Replace(api::Cors(api::CorsOptions{{"https://*.new.example"}}));
  struct Case {
    std::string origin;
    std::string allow_origin;  // empty: refused
  } cases[] = {
      {"https://app.example", ""},
      {"https://a.new.example", "https://a.new.example"},
  };
  for (const auto& c : cases) {
    for (bool preflight : {false, true}) {
      SCOPED_TRACE(c.origin + (preflight ? " preflight" : ""));
      EXPECT_EQ(allowed(c.origin, preflight), c.allow_origin);
    }
  }
}

TEST_F(ConfigureApiTest, SubmissionStoresSpecAndAnswersIdAndUrl) {
  struct Case {
    std::optional<std::string> host;
    std::string url_prefix;
  } cases[] = {
      {"gw.example:9443", "https://gw.example:9443/orvane/http-gwy/v1/download/"},
      {"gw.example", "https://gw.example/orvane/http-gwy/v1/download/"},
      {std::nullopt, "https:///orvane/http-gwy/v1/download/"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_prefix);
    // Several submitted values must not survive: the id "mine" gives way to a generated one,
    // zip_required false becomes true because there is a path, and the destination "x" is emptied.
    // The port and the cookie are kept as sent.
    auto w = Post(std::string("{\"transfer_spec\":{") + kSpec +
                      R"(,"ssh_port":33001,"zip_required":false,"id":"mine","cookie":"c"}})",
                  c.host);
    ASSERT_EQ(w->status(), 200) << w->body();
    ASSERT_EQ(w->body().back(), '\n');
    auto answer = boost::json::parse(w->body()).as_object();
    std::string id(answer.at("transfer_spec_id").as_string());
    // The form of a random UUID: the third group starts with the version, 4, and the fourth with
    // one of 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(std::string(answer.at("url").as_string()), c.url_prefix + id);
    // Parsing the answer hides member order, spacing and escaping, so the raw text is compared
    // too: the id comes first and the slashes of the URL are not escaped.
    EXPECT_EQ(w->body(), R"({"transfer_spec_id":")" + id + R"(","url":")" + c.url_prefix + id + "\"}\n");
    ids.insert(id);

    // Read back through a separate service on the same store, so what is checked is the stored
    // spec and not the one the handler held.
    auto stored = transfer::TransferService(gateway_.specs).GetTransferSpec(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ID, id);
    EXPECT_EQ(stored->SSHPort, 33001);
    EXPECT_EQ(stored->Cookie, "c");
    EXPECT_TRUE(stored->ZipRequired);
    ASSERT_EQ(stored->Path.size(), 1u);
    EXPECT_EQ(stored->Path[0].Source, "/a");
    EXPECT_EQ(stored->Path[0].Destination, "");
  }
  // A repeated id would collapse in the set, so three entries prove three different ids.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(ConfigureApiTest, WithoutPathsZipRequiredKeepsTheSubmittedValue) {
  // The counterpart of the submission test above: there one path turned false into true, here the
  // empty list leaves either value alone.
  for (bool zip : {false, true}) {
    auto w = Post(std::string(R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":"t","zip_required":)") +
                      (zip ? "true" : "false") + "}}",
                  "h");
    ASSERT_EQ(w->status(), 200);
    auto id = boost::json::parse(w->body()).at("transfer_spec_id").as_string();
    EXPECT_EQ(transfer::TransferService(gateway_.specs).GetTransferSpec(std::string(id))->ZipRequired, zip);
  }
}

TEST_F(ConfigureApiTest, UnreadableAdditionalMemberAnswers400AndLogs) {
  // The port is a string where the spec needs a number. The request itself is readable, and the
  // failure comes only when the additional members are turned into spec fields.
  auto w = Post(std::string("{\"transfer_spec\":{") + kSpec + R"(,"ssh_port":"33001"}})", "h");
  EXPECT_EQ(w->status(), 400);
  EXPECT_EQ(w->body(),
            R"({"_messageCode_":"400","_statusCode_":400,"message":"Error occured in service request. )"
            R"(Operation : Unmarshalling Download Transfer Spec, Error Code : 4"})"
            "\n");
  auto entries = log_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(testing::FieldOf(entries[0], "transferID"), "");
  // Compared only up to the embedded error, whose own wording is left open. The string "33001" is
  // printed without quotes, so in the log it looks like the number that would have been accepted.
  EXPECT_TRUE(entries[0].message.starts_with(
      "Caught Panic Exception Error occured in service implementation. Operation : Unmarshalling "
      "Download Transfer Spec, Error Code : 4, Parameters map[downloadTransferSpec:&{recv [/a] node **** "
      "map[ssh_port:33001]}], Embedded Error Message "))
      << entries[0].message;
  // The trace entry carries the parameters as fields; the token never appears.
  EXPECT_EQ(testing::FieldOf(entries[1], "downloadTransferSpec"), "&{recv [/a] node **** map[ssh_port:33001]}");
  for (const auto& e : entries) EXPECT_EQ(e.message.find("secret"), std::string::npos);
}

TEST(GetTransferSpec, AdditionalMembersFillSpecFields) {
  // Covers the lenient side of the conversion: a null path, a member no field knows, and
  // Download_Name, whose capitals do not keep it from filling DownloadName.
  api::DownloadTransferSpec model = api::DownloadTransferSpec::FromJSON(boost::json::parse(
      R"({"direction":"send","paths":[null,{"source":"s"}],"remote_host":"h","token":"t",)"
      R"("remote_user":"u","wisp_port":33001,"tags":{"k":[1,"v"]},"unknown":1,"Download_Name":"n"})"));
  transfer::TransferSpec spec = getTransferSpec(model);
  EXPECT_EQ(spec.Direction, "send");
  EXPECT_EQ(spec.RemoteHost, "h");
  EXPECT_EQ(spec.Token, "t");
  EXPECT_EQ(spec.RemoteUser, "u");
  EXPECT_EQ(spec.WispPort, 33001);
  EXPECT_EQ(spec.DownloadName, "n");
  // The null path still takes a place in the list, so the path with source "s" is at index 1.
  ASSERT_EQ(spec.Path.size(), 2u);
  EXPECT_EQ(spec.Path[1].Source, "s");
  // Nested values of mixed types pass through unchanged; written out again they give the submitted
  // text.
  EXPECT_EQ(json::Write(spec.Tags), R"({"k":[1,"v"]})");
}

TEST(DownloadURL, PlainConcatenation) {
  EXPECT_EQ(DownloadURL("http", "127.0.0.1:8080", "id"), "http://127.0.0.1:8080/orvane/http-gwy/v1/download/id");
  // An empty host is not refused and leaves three slashes in a row, the same result as a
  // submission without a Host header.
  EXPECT_EQ(DownloadURL("https", "", "id"), "https:///orvane/http-gwy/v1/download/id");
}

}  // namespace
}  // namespace gw::endpoints
