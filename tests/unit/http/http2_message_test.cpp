/*
 * Checks how HTTP/2 header fields become a Request, how response headers become HTTP/2 fields, and
 * which client stream ids are accepted, all without a connection. Request fields pass through
 * ReadHead, which adds them one at a time and then finishes the request. Response heads are built
 * in a single call and compared as whole ordered lists, so an extra, lost or misplaced field fails
 * the test. The stream id tests open a sequence of ids and then ask about one more, and each case
 * starts from fresh state.
 */
#include "http/http2_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gw::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Feeds the fields in order, as a decoder would, and then completes the request. A max_size of 0
// means no limit. The too_large verdict is taken before FinishRequest, so it reflects the added
// fields alone.
Request ReadHead(const Fields& fields, std::size_t max_size, bool* too_large = nullptr) {
  RequestHead head;
  head.max_size = max_size;
  Request request;
  for (const auto& [name, value] : fields) head.AddField(name, value, request);
  if (too_large != nullptr) *too_large = head.too_large;
  FinishRequest(head, request);
  return request;
}

TEST(Http2RequestHead, PseudoFieldsFillTheRequest) {
  Request request = ReadHead({{":method", "GET"},
                              {":scheme", "https"},
                              {":authority", "gw.example:8443"},
                              {":path", "/orvane/http-gwy/v1/file/download?node=a%20b&x="},
                              {"host", "ignored.example"},
                              {"accept", "*/*"},
                              {"content-length", "12"}},
                             0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/orvane/http-gwy/v1/file/download?node=a%20b&x=");
  EXPECT_EQ(request.path, "/orvane/http-gwy/v1/file/download");
  EXPECT_EQ(request.query, "node=a%20b&x=");
  // Exactly one Host value remains: :authority replaces the host field instead of joining it.
  EXPECT_EQ(request.headers.GetAll("Host"), std::vector<std::string_view>{"gw.example:8443"});
  EXPECT_EQ(request.headers.Get("Accept"), "*/*");
  EXPECT_FALSE(request.headers.Has(":path"));
  EXPECT_EQ(request.content_length, 12u);
}

TEST(Http2RequestHead, TargetAndLengthEdgeCases) {
  struct Case {
    Fields fields;
    std::string path, query;
    std::optional<uint64_t> length;
    std::optional<std::string> host;
  };
  // Only the first question mark splits the target, so "/a?b?c" gives the query "b?c". Without
  // :authority the host field is kept. A length of "0" is a known zero, while the unreadable "x1"
  // leaves the length unset.
  const Case cases[] = {
      {{{":path", "/a"}}, "/a", "", std::nullopt, std::nullopt},
      {{{":path", "/a?"}}, "/a", "", std::nullopt, std::nullopt},
      {{{":path", "/a?b?c"}}, "/a", "b?c", std::nullopt, std::nullopt},
      {{{":path", "/"}, {"host", "h1"}}, "/", "", std::nullopt, "h1"},
      {{{":path", "/"}, {"content-length", "0"}}, "/", "", 0, std::nullopt},
      {{{":path", "/"}, {"content-length", "x1"}}, "/", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.front().second);
    Request request = ReadHead(c.fields, 0);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.content_length, c.length);
    auto host = request.headers.Get("Host");
    EXPECT_EQ(host ? std::optional<std::string>(std::string(*host)) : std::nullopt, c.host);
  }
}

TEST(Http2RequestHead, SizeLimitCountsEveryFieldWithOverhead) {
  // Each field counts name + value + 32.
  const Fields fields = {{":method", "GET"}, {":path", "/x"}, {"a", std::string(100, 'v')}};
  // 42 + 39 + 133 = 214. A limit of 214 is met exactly and passes, 213 is one short, and 0 turns
  // the check off.
  const std::size_t total = (7 + 3 + 32) + (5 + 2 + 32) + (1 + 100 + 32);
  for (auto [limit, expect_too_large] : {std::pair{total, false}, std::pair{total - 1, true},
                                         std::pair{std::size_t{0}, false}}) {
    SCOPED_TRACE(limit);
    bool too_large = false;
    Request request = ReadHead(fields, limit, &too_large);
    EXPECT_EQ(too_large, expect_too_large);
    // Fields past the limit are not kept.
    EXPECT_EQ(request.headers.Has("a"), !expect_too_large);
  }
}

TEST(Http2ResponseHead, FieldsAreLowerCasedAndCleaned) {
  Headers headers;
  headers.Add("Content-Type", "application/json");
  headers.Add("Connection", "close");
  headers.Add("Keep-Alive", "timeout=5");
  headers.Add("Transfer-Encoding", "chunked");
  headers.Add("Upgrade", "websocket");
  headers.Add("Proxy-Connection", "x");
  headers.Add("TE", "trailers");
  headers.Add("Bad Name", "x");
  headers.Add("", "x");
  // The explicit length of 6 keeps the zero byte in the string. Carriage return, line feed and
  // zero each become one space, hence the two spaces after "a" in the expected value.
  headers.Add("X-Split", std::string("a\r\nb\0c", 6));
  headers.Add("Set-Cookie", "a=1");
  headers.Add("Set-Cookie", "b=2");
  ResponseHead head = BuildResponseHead(201, headers, false, "Mon, 01 Jan 2024 00:00:00 GMT");
  // The connection-level fields and the two invalid names are gone, repeated cookies stay separate
  // and in order, and the date is appended because the handler gave none.
  const Fields expected = {{":status", "201"},
                           {"content-type", "application/json"},
                           {"x-split", "a  b c"},
                           {"set-cookie", "a=1"},
                           {"set-cookie", "b=2"},
                           {"date", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  EXPECT_EQ(head.fields, expected);
  EXPECT_TRUE(head.has_body);
  EXPECT_EQ(head.content_length, std::nullopt);
}

// A HEAD answer, a 204, a 304 and a declared length of 0 carry no body, yet a valid length is
// still sent along. A length that is not a number is dropped and the body is sent with its size
// unknown.
TEST(Http2ResponseHead, BodyFramingFollowsStatusMethodAndLength) {
  struct Case {
    int status;
    bool head_only;
    std::optional<std::string> length;
    bool has_body;
    std::optional<uint64_t> parsed;
  };
  const Case cases[] = {
      {200, false, std::nullopt, true, std::nullopt}, {200, false, "10", true, 10},
      {200, false, "0", false, 0},                    {200, true, "10", false, 10},
      {204, false, std::nullopt, false, std::nullopt}, {304, false, "10", false, 10},
      {200, false, "abc", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " head_only=" << c.head_only
                                    << " length=" << c.length.value_or("none"));
    Headers headers;
    // A date from the handler wins, so the "other" passed below must not appear.
    headers.Add("Date", "given");
    if (c.length) headers.Add("Content-Length", *c.length);
    ResponseHead head = BuildResponseHead(c.status, headers, c.head_only, "other");
    EXPECT_EQ(head.has_body, c.has_body);
    EXPECT_EQ(head.content_length, c.parsed);
    Fields expected = {{":status", std::to_string(c.status)}, {"date", "given"}};
    if (c.parsed) expected.emplace_back("content-length", *c.length);
    EXPECT_EQ(head.fields, expected);
  }
}

}  // namespace
}  // namespace gw::http

namespace gw::http {
namespace {

// Opening an id above the highest so far skips the odd ids in between, and those may not be used
// later. After 1 and 7, both 3 and 5 are refused, while 1 and 7 still pass because trailers arrive
// as HEADERS too. Before the first id there is nothing to skip.
TEST(Http2ClientStreamIds, RefusesOnlyIdsBelowTheHighestThatWereNeverOpened) {
  struct Case {
    const char* title;
    std::vector<int32_t> opened;  // HEADERS that begin, in order, all accepted
    int32_t next;
    bool accepted;
  } cases[] = {
      {"rising ids", {1, 3}, 5, true},
      {"the first id may skip", {}, 7, true},
      {"a lower id skipped at the start", {5}, 3, false},
      {"the lowest id skipped", {5}, 1, false},
      {"a lower id skipped in the middle", {1, 7}, 5, false},
      {"the other end of that gap", {1, 7}, 3, false},
      {"trailers of an opened stream", {1, 3}, 1, true},
      {"trailers of the highest stream", {1, 3}, 3, true},
      {"an opened id next to a gap", {1, 7, 9}, 7, true},
      {"a gap after another", {1, 5, 11}, 9, false},
      {"below the later gap", {1, 5, 11}, 5, true},
      {"server ids are left to nghttp2", {5}, 2, true},
      {"stream 0 is left to nghttp2", {5}, 0, true},
      {"the largest id", {1}, 2147483647, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ClientStreamIds ids;
    for (int32_t id : c.opened) ASSERT_TRUE(ids.OnHeaders(id));
    EXPECT_EQ(ids.OnHeaders(c.next), c.accepted);
  }
}

TEST(Http2ClientStreamIds, ForgetsTheOldestGapsBeyondItsBound) {
  ClientStreamIds ids;
  // Every other odd id skipped: 1, 5, 9, ... leaves a gap at 3, 7, 11, ...
  const int32_t gaps = static_cast<int32_t>(ClientStreamIds::kMaxGaps) + 10;
  // Opens one id more than there are gaps, since each gap lies between two opened ids.
  for (int32_t i = 0; i <= gaps; ++i) ASSERT_TRUE(ids.OnHeaders(1 + 4 * i));
  EXPECT_TRUE(ids.OnHeaders(3));                // forgotten: passes as opened
  EXPECT_TRUE(ids.OnHeaders(3 + 4 * 9));        // the tenth, still forgotten
  EXPECT_FALSE(ids.OnHeaders(3 + 4 * 10));      // the oldest one kept
  // Lies between the last two opened ids, 4 * gaps - 3 and 4 * gaps + 1.
  EXPECT_FALSE(ids.OnHeaders(4 * gaps - 1));    // the newest gap
}

}  // namespace
}  // namespace gw::http
