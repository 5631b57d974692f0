/*
 * Feeds hand-built requests, header values and JSON texts to the gateway's request binding and
 * models, and compares what comes out with exact expected text. The request tests follow the order
 * of a call: media types are parsed and negotiated, then a body or query is bound into a parameter
 * struct, and a failure is turned by `Answer` into the status and body a client would see. The
 * model tests skip the request and check reading, writing and printing, including that the
 * transfer client's own reader finds the same values. Most tests are tables of rows run through
 * one loop, so a new case is usually a new row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "api/api_document.h"
#include "api/errors.h"
#include "api/media_type.h"
#include "api/models.h"
#include "api/params.h"
#include "api/router.h"
#include "transfer/json.h"
#include "transfer/transfer_spec.h"

namespace gw::api {
namespace {

// What the error writer would answer for `error`: "<status> <body>".
std::string Answer(const std::optional<Error>& error) {
  // "ok" cannot be confused with a failure, because a rendered answer starts with its numeric
  // status.
  if (!error) return "ok";
  // Taking the address of `*error` is valid only after the check above. The method given is "GET"
  // whatever the request under test used, so expected texts do not vary with it.
  ErrorAnswer a = RenderError("GET", &*error);
  return std::to_string(a.status) + " " + a.body;
}

// Without `length` the request declares the body's real size; with it, the declared length can
// disagree with the body.
http::Request Post(std::string body, std::optional<uint64_t> length = std::nullopt) {
  http::Request r;
  r.method = "POST";
  r.path = "/orvane/http-gwy/v1/download";
  r.headers.Set("Content-Type", "application/json");
  // The test is whether `length` holds a value, not whether it is nonzero, so an explicit 0 is
  // kept. The size has to be read before the next line moves the body away.
  r.content_length = length ? length : std::optional<uint64_t>(body.size());
  r.body = std::move(body);
  return r;
}

// A row has either a type or a reason, never both. Types come back trimmed and in lower case, and
// a trailing semicolon is accepted. Parameter names are compared without regard to case, so "a=1;
// A=2" is a duplicate. A lone "text" passes, while "application json" fails for want of a slash.
TEST(MediaType, ParseReasons) {
  struct Case {
    const char* value;
    const char* type;
    const char* reason;
  } cases[] = {
      {"application/json", "application/json", ""},
      {" Application/JSON ; charset=UTF-8", "application/json", ""},
      {"application/json; charset=\"utf-8\";", "application/json", ""},
      {"text", "text", ""},
      {"", "", "mime: no media type"},
      {"/json", "", "mime: no media type"},
      {"application json", "", "mime: expected slash after first token"},
      {"application/", "", "mime: expected token after slash"},
      {"application/json x", "", "mime: unexpected content after media subtype"},
      {"application/json; charset", "", "mime: invalid media parameter"},
      {"application/json; a=1; A=2", "", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedMediaType p = ParseMediaType(c.value);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.reason, c.reason);
  }
}

// Having no Accept value, or an empty one, takes the type on offer. Otherwise a range must match
// it with a quality above zero: "q=0.1" is enough, "q=0" refuses. An empty result means nothing
// was acceptable.
TEST(MediaType, Negotiation) {
  const std::vector<std::string> json = {"application/json"};
  struct Case {
    // Each element is one header value, which may itself list several ranges separated by commas.
    // The match may come from a later range or a later element.
    std::vector<std::string_view> accept;
    const char* chosen;
  } cases[] = {
      {{}, "application/json"},
      {{"*/*"}, "application/json"},
      {{"application/*"}, "application/json"},
      {{"APPLICATION/JSON; q=0.5"}, "application/json"},
      {{"text/html, application/json;q=0.1"}, "application/json"},
      {{"text/html"}, ""},
      {{"application/json;q=0"}, ""},
      {{"text/html", "application/json"}, "application/json"},
      {{""}, "application/json"},
  };
  for (const auto& c : cases) {
    // The guard keeps `accept[0]` from being read on an empty vector. Just the first value is
    // shown, so the two rows that start with "text/html" share a trace.
    SCOPED_TRACE(c.accept.empty() ? "(none)" : std::string(c.accept[0]));
    EXPECT_EQ(NegotiateContentType(c.accept, json), c.chosen);
  }
}

// The content type matters once there is a body, but Accept is checked even without one: the last
// row has length 0 and no type, and still gets 406.
TEST(Binding, MediaTypeChecks) {
  Route route{"POST", "/orvane/http-gwy/v1/download", "postTransferSpecForDownload",
              {"application/json"}, {"application/json"}};
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    // No value means the length was not declared, which differs from 0. With no declared length,
    // the single byte "x" is enough to make the content type count.
    std::optional<uint64_t> length;
    std::optional<std::string> accept;
    std::string answer;
  } cases[] = {
      {"json body", "application/json; charset=utf-8", "{}", 2, std::nullopt, "ok"},
      {"no body, no type", std::nullopt, "", 0, std::nullopt, "ok"},
      {"no length but a byte", "text/plain", "x", std::nullopt, std::nullopt,
       R"(415 {"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"text/plain", "text/plain", "{}", 2, std::nullopt,
       R"(415 {"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"missing type means octet-stream", std::nullopt, "{}", 2, std::nullopt,
       R"(415 {"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"unparsable type", "application json", "{}", 2, std::nullopt,
       R"(400 {"code":400,"message":"parsing Content-Type header from \"application json\" failed, because mime: expected slash after first token"})"},
      {"not acceptable", "application/json", "{}", 2, "text/html",
       R"(406 {"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"not acceptable without a body", std::nullopt, "", 0, "text/html",
       R"(406 {"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = "POST";
    // The headers are set only when the row has a value, so a missing header stays distinct from
    // an empty one. A two-byte body with no Content-Type is judged as application/octet-stream and
    // refused.
    if (c.content_type) r.headers.Set("Content-Type", *c.content_type);
    if (c.accept) r.headers.Set("Accept", *c.accept);
    r.body = c.body;
    r.content_length = c.length;
    std::string negotiated;
    auto err = CheckMediaTypes(route, r, negotiated);
    EXPECT_EQ(Answer(err), c.answer);
    if (!err) {
      EXPECT_EQ(negotiated, "application/json");
    }
    // Even a single failure comes back wrapped in a composite, so callers must not expect the bare
    // error kind here.
    if (err) {
      EXPECT_EQ(err->kind, Error::Kind::kComposite);
    }
  }
}

// Required means present and not null, not filled in: empty strings and an empty `paths` bind.
// Missing members are reported in the order direction, paths, remote_host, token, whatever their
// order in the text. The HTTP status is 422, while the code inside the body is 602.
TEST(Binding, DownloadSubmissionBody) {
  // These are the members without their enclosing braces; the first row adds them.
  const std::string full = R"("direction":"recv","paths":[{"source":"/a"}],"remote_host":"h","token":"t")";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"valid", "{\"transfer_spec\":{" + full + "}}", "ok"},
      {"empty known members bind", R"({"transfer_spec":{"direction":"","paths":[],"remote_host":"","token":""}})",
       "ok"},
      {"null item skipped, empty source valid",
       R"({"transfer_spec":{"direction":"recv","paths":[null,{"source":""}],"remote_host":"h","token":"t"}})",
       "ok"},
      {"empty body", "", R"(422 {"code":602,"message":"transferSpec in body is required"})"},
      {"blanks only", " \r\n\t ", R"(422 {"code":602,"message":"transferSpec in body is required"})"},
      {"null body", "null", R"(422 {"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"no transfer_spec", R"({"other":1})",
       R"(422 {"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"transfer_spec null", R"({"transfer_spec":null})",
       R"(422 {"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"empty spec names direction first", R"({"transfer_spec":{}})",
       R"(422 {"code":602,"message":"direction in body is required"})"},
      {"only paths missing", R"({"transfer_spec":{"direction":"recv","remote_host":"h","token":"t"}})",
       R"(422 {"code":602,"message":"paths in body is required"})"},
      {"paths null", R"({"transfer_spec":{"direction":"recv","paths":null,"remote_host":"h","token":"t"}})",
       R"(422 {"code":602,"message":"paths in body is required"})"},
      {"remote_host before token", R"({"transfer_spec":{"direction":"recv","paths":[]}})",
       R"(422 {"code":602,"message":"remote_host in body is required"})"},
      {"token", R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h"}})",
       R"(422 {"code":602,"message":"token in body is required"})"},
      {"item without source does not name its index",
       R"({"transfer_spec":{"direction":"recv","paths":[{"source":"a"},{"destination":"b"}],"remote_host":"h","token":"t"}})",
       R"(422 {"code":602,"message":"source in body is required"})"},
      {"direction null", R"({"transfer_spec":{"direction":null,"paths":[],"remote_host":"h","token":"t"}})",
       R"(422 {"code":602,"message":"direction in body is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The declared length follows the body, so "empty body" declares 0 and "blanks only" declares
    // 5. Both must give the same answer.
    http::Request r = Post(c.body);
    PostTransferSpecForDownloadParams params;
    auto err = BindRequest(params, r, RouteMatch{});
    EXPECT_EQ(Answer(err), c.answer);
    if (!err) {
      // The outer `TransferSpec` is the body and the inner one its `transfer_spec` member, which
      // must hold a value once binding succeeds.
      EXPECT_TRUE(params.TransferSpec.TransferSpec.has_value());
    }
  }
}

// Text that cannot be decoded gives 400, unlike the 422 for a missing member. Decoding comes
// first: `{"transfer_spec":{}}` alone would be refused for its direction, but with trailing text
// it is a parse error. The number 1e400 is beyond a double's range and fails even inside an
// additional member, and a vertical tab is not JSON white space.
TEST(Binding, DecodingFailuresAreParseErrors) {
  const char* bodies[] = {
      R"({"transfer_spec":)",
      R"({"transfer_spec":{"direction":5,"paths":[],"remote_host":"h","token":"t"}})",
      R"({"transfer_spec":{"direction":"recv","paths":"a","remote_host":"h","token":"t"}})",
      R"({"transfer_spec":{"direction":"recv","paths":[5],"remote_host":"h","token":"t"}})",
      R"({"transfer_spec":{"direction":"recv","paths":[{"source":1}],"remote_host":"h","token":"t"}})",
      R"({"transfer_spec":"x"})",
      R"([1])",
      R"({"transfer_spec":{}} trailing)",
      R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":"t","x":[1e400]}})",
      "\v",
  };
  // The prefix stops where the parser's reason begins, so rewording a reason does not break the
  // test.
  const std::string prefix = R"(400 {"code":400,"message":"parsing transferSpec body from \"\" failed, because )";
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    http::Request r = Post(body);
    PostTransferSpecForDownloadParams params;
    std::string answer = Answer(BindRequest(params, r, RouteMatch{}));
    // `substr` shortens to what is there, so a short answer such as "ok" fails the comparison
    // instead of throwing.
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix);
    // The closing quote and brace take two characters, so more than three leaves at least two for
    // the reason.
    EXPECT_GT(answer.size(), prefix.size() + 3);  // a reason follows
  }
}

TEST(Binding, BodyPresence) {
  // A declared length of 0 means no body, whatever follows.
  http::Request r = Post("", 0);
  PostTransferSpecForDownloadParams params;
  EXPECT_EQ(Answer(BindRequest(params, r, RouteMatch{})),
            R"(422 {"code":602,"message":"transferSpec in body is required"})");
  EXPECT_FALSE(HasBody(r));
  // With the declared length gone, the bytes themselves decide whether there is a body.
  r.content_length.reset();
  r.body = "{}";
  EXPECT_TRUE(HasBody(r));
}

// The last of repeated names wins, "+" decodes to a blank, and an empty value counts as missing. A
// pair containing a semicolon is not used, so "node=n;x" leaves node missing. With several names
// missing, the answer gives the first in the order node, path, user.
TEST(Binding, FileDownloadQuery) {
  struct Case {
    const char* query;
    std::string answer;
    const char* node;
  } cases[] = {
      {"node=n&path=%2Fa%20b&user=u", "ok", "n"},
      {"node=first&node=second&path=p&user=u", "ok", "second"},
      {"node=a+b&path=p&user=u", "ok", "a b"},
      {"path=p&user=u", R"(422 {"code":602,"message":"node in query is required"})", ""},
      {"node=&path=p&user=u", R"(422 {"code":602,"message":"node in query is required"})", ""},
      {"user=u", R"(422 {"code":602,"message":"node in query is required"})", ""},
      {"node=n&user=u", R"(422 {"code":602,"message":"path in query is required"})", ""},
      {"node=n&path=p", R"(422 {"code":602,"message":"user in query is required"})", ""},
      {"node=n;x&path=p&user=u", R"(422 {"code":602,"message":"node in query is required"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.method = "GET";
    r.query = c.query;
    GetFileDownloadParams params;
    auto err = BindRequest(params, r, RouteMatch{});
    EXPECT_EQ(Answer(err), c.answer);
    if (!err) {
      EXPECT_EQ(params.Node, c.node);
    }
  }
  // The table compares just `Node`, so the decoded path and user are checked here.
  http::Request r;
  r.query = "node=n&path=%2Fa%20b&user=u";
  GetFileDownloadParams params;
  ASSERT_FALSE(BindRequest(params, r, RouteMatch{}));
  EXPECT_EQ(params.Path, "/a b");
  EXPECT_EQ(params.User, "u");
}

// A rendered answer shows one missing name; this looks at the error itself, which must carry all
// three.
TEST(Binding, MissingQueryNamesAllCollectedInOrder) {
  http::Request r;
  GetFileDownloadParams params;
  auto err = BindRequest(params, r, RouteMatch{});
  ASSERT_TRUE(err);
  Error flat = Flatten(*err);
  // This has to stop the test on a mismatch, since the lines below index three entries.
  ASSERT_EQ(flat.errors.size(), 3u);
  EXPECT_EQ(flat.errors[0].name, "node");
  EXPECT_EQ(flat.errors[1].name, "path");
  EXPECT_EQ(flat.errors[2].name, "user");
}

TEST(DownloadTransferSpecModel, AdditionalMembersRoundTrip) {
  auto model = DownloadTransferSpec::FromJSON(json::Parse(
      R"({"ssh_port":33001,"token":"t","cookie":"c<&>","direction":"recv",)"
      R"("paths":[{"source":"/a","destination":"dropped"},null],"remote_host":"h",)"
      R"("tags":{"b":[1,2.5],"a":null},"Cookie":"d"})"));
  // The four are ssh_port, cookie, tags and Cookie, as names differing in case stay separate here.
  // A path item's unknown `destination` is not kept anywhere.
  ASSERT_EQ(model.DownloadTransferSpecAdditionalProperties.size(), 4u);
  EXPECT_TRUE(model.DownloadTransferSpecAdditionalProperties.at("ssh_port").is_double());
  // The known members come first in fixed order, then the additional ones sorted by byte, which
  // puts "Cookie" before "cookie". The number held as a double is written back as 33001, without a
  // fraction, and a null path item survives.
  EXPECT_EQ(model.MarshalJSON(),
            R"({"direction":"recv","paths":[{"source":"/a"},null],"remote_host":"h","token":"t",)"
            R"("Cookie":"d","cookie":"c\u003c\u0026\u003e","ssh_port":33001,)"
            R"("tags":{"a":null,"b":[1,2.5]}})");
  // The printed form masks the token and leaves `<&>` unescaped, unlike the JSON form.
  EXPECT_EQ(model.Text(), "&{recv [/a <nil>] h **** map[Cookie:d cookie:c<&> ssh_port:33001 "
                          "tags:map[a:<nil> b:[1 2.5]]]}");
  // Reading the written form gives the same model.
  EXPECT_EQ(DownloadTransferSpec::FromJSON(json::Parse(model.MarshalJSON())), model);
}

TEST(DownloadTransferSpecModel, ReadsItsMembersAsTheTransferSpecDoes) {
  // A member name in another letter case is that member, the last one not
  // null counts, and no spelling of it stays behind as an additional member:
  // what the submission checks is what the transfer client receives.
  const std::string text =
      R"({"direction":"recv","Paths":null,"paths":[{"Source":"/a"}],"remote_host":"checked",)"
      R"("token":"t","Remote_Host":"other","REMOTE_HOST":null,"TOKEN":"u"})";
  // For remote_host the values in order are "checked", "other" and null, so "other" stands. The
  // null `Paths` likewise gives way to the later array.
  const auto model = DownloadTransferSpec::FromJSON(json::Parse(text));
  EXPECT_EQ(model.RemoteHost, "other");
  EXPECT_EQ(model.Token, "u");
  ASSERT_TRUE(model.Paths && model.Paths->size() == 1);
  EXPECT_EQ((*model.Paths)[0]->Source, "/a");
  EXPECT_TRUE(model.DownloadTransferSpecAdditionalProperties.empty());
  // Both the submitted text and the model's rewritten form go through the transfer client's
  // reader, so neither route can yield another host or token than the model holds.
  for (const std::string& read : {text, model.MarshalJSON()}) {
    SCOPED_TRACE(read);
    const gw::transfer::TransferSpec spec = gw::transfer::TransferSpecFromJson(read);
    EXPECT_EQ(spec.RemoteHost, *model.RemoteHost);
    EXPECT_EQ(spec.Token, *model.Token);
  }
}

// Absent members are written as null rather than left out. In the printed form they leave only
// their separating blanks, and an absent token gets no mask.
TEST(DownloadTransferSpecModel, WritesAbsentMembersAsNull) {
  DownloadTransferSpec model;
  EXPECT_EQ(model.MarshalJSON(), R"({"direction":null,"paths":null,"remote_host":null,"token":null})");
  EXPECT_EQ(model.Text(), "&{ []   map[]}");
}

// Unset members are left out of these answers, except `endpoints`, which is written as null when
// unset and as [] when set but empty.
TEST(AnswerModels, OmitEmptyMembers) {
  ErrorResponse e;
  EXPECT_EQ(e.MarshalJSON(), "{}");
  e.MessageCode = "400";
  e.StatusCode = 400;
  e.Message = "a <b> & c";
  // Here `<`, `>` and `&` are written as they are, whereas the transfer spec model escapes them.
  EXPECT_EQ(e.MarshalJSON(), R"({"_messageCode_":"400","_statusCode_":400,"message":"a <b> & c"})");
  GatewayConfig g;
  EXPECT_EQ(g.MarshalJSON(), R"({"endpoints":null})");
  g.Name = "n";
  g.Endpoints = std::vector<std::string>{};
  EXPECT_EQ(g.MarshalJSON(), R"({"endpoints":[],"name":"n"})");
  TransferSpecDownloadResponse t;
  t.URL = "u";
  EXPECT_EQ(t.MarshalJSON(), R"({"url":"u"})");
}

}  // namespace
}  // namespace gw::api
