/*
 * Checks that a multipart/form-data body is read into the same parts however it is cut into
 * pieces, and that malformed bodies end with a definite error. The tests go through Read, which
 * drives the event reader over the pieces and collects parts and ending in an Outcome that can be
 * compared whole. The last test covers taking the boundary out of a Content-Type value.
 */
#include "wire/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gw::http {
namespace {

using Event = MultipartReader::Event;

// An absent filename stays nullopt, while an absent Content-Type becomes an empty string.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::string end;  // "done", or the error's text
  bool operator==(const Outcome&) const = default;
};

// Reads `body` cut into the pieces that begin at `cuts`; each piece lives in
// its own buffer, gone once the next one is fed.
Outcome Read(const std::string& boundary, const std::string& body, std::vector<std::size_t> cuts = {}) {
  // The boundary is given without the two dashes that precede it in the body, so boundary "b" is
  // met there as "--b".
  MultipartReader reader(boundary);
  Outcome out;
  // Makes the last piece run to the end of the body; with no cuts given, the whole body is one
  // piece. Cuts must be in ascending order.
  cuts.push_back(body.size());
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    std::string piece = body.substr(from, cut - from);
    from = cut;
    std::string_view input(piece);
    for (;;) {
      Event e = reader.Next(input);
      // Done leaves only this piece, so pieces of an epilogue are still fed and the reader has to
      // go on answering done.
      if (e == Event::kNeedMore || e == Event::kDone) break;
      if (e == Event::kError) {
        out.end = reader.error();
        return out;
      }
      if (e == Event::kPartBegin) {
        out.parts.push_back({reader.part().name, reader.part().filename, reader.part().content_type, ""});
      } else if (e == Event::kData) {
        // One part's content may come as several data events. Each is copied at once, because the
        // piece it was read from is gone by the next round.
        out.parts.back().content.append(reader.data());
      }
    }
  }
  // A body that stops early raises no error event; only Finish tells that the closing delimiter
  // never came.
  out.end = reader.Finish() == Event::kDone ? "done" : "cut short";
  return out;
}

// The second part's content holds a line that lacks just the last character of the delimiter, then
// stray dashes and carriage returns. The line break directly before a delimiter belongs to the
// delimiter, so of the final "\r\r\n\r\n" the content keeps "\r\r\n". The lower-case header name
// and the unquoted name=file must be accepted too.
const std::string kCurlBody =
    "--------------------------abc123\r\n"
    "Content-Disposition: form-data; name=\"spec\"; filename=\"spec.json\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "{\"transfer_spec\":{}}\r\n"
    "--------------------------abc123\r\n"
    "content-disposition: form-data; name=file; filename=\"dir/a b.bin\"\r\n\r\n"
    "\r\n--------------------------abc12\r\n-\r\r\n\r\n"
    "--------------------------abc123--\r\n";
const Outcome kCurlParts{{{"spec", "spec.json", "application/octet-stream", "{\"transfer_spec\":{}}"},
                          {"file", "dir/a b.bin", "", "\r\n--------------------------abc12\r\n-\r\r\n"}},
                         "done"};

TEST(Multipart, ReadsPartsWithContentThatNearlyHoldsTheDelimiter) {
  EXPECT_EQ(Read("------------------------abc123", kCurlBody), kCurlParts);
}

TEST(Multipart, EveryCutOfTheBodyGivesTheSameParts) {
  // Cuts at 0 and at the full size add an empty piece at the start or the end.
  for (std::size_t cut = 0; cut <= kCurlBody.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(Read("------------------------abc123", kCurlBody, {cut}), kCurlParts);
  }
  std::vector<std::size_t> bytes;
  // Cuts at 1, 2, 3 and so on give pieces of one byte each, so no delimiter or header ever arrives
  // whole.
  for (std::size_t i = 1; i < kCurlBody.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(Read("------------------------abc123", kCurlBody, bytes), kCurlParts);
}

TEST(Multipart, SkipsPreambleEpilogueAndPadding) {
  // The first "--b" is not at the start of a line and so opens nothing; the second may be followed
  // by blanks and tabs. After "--b--" even a proper delimiter line is ignored.
  const std::string body =
      "preamble --b not yet\r\n--b \t\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--b--"
      "\r\nepilogue\r\n--b\r\n";
  EXPECT_EQ(Read("b", body), (Outcome{{{"x", std::nullopt, "", "1"}}, "done"}));
}

TEST(Multipart, RefusesMalformedBodies) {
  const std::string open = "--b\r\n";
  const std::string ok_head = "Content-Disposition: form-data; name=x\r\n\r\n";
  struct Case {
    const char* label;
    std::string body;
    std::string end;
  } cases[] = {
      {"no closing delimiter", open + ok_head + "abc", "cut short"},
      {"closing delimiter cut", open + ok_head + "abc\r\n--b-", "cut short"},
      {"nothing at all", "", "cut short"},
      {"junk after a delimiter", open + ok_head + "abc\r\n--bx\r\n", "a delimiter is followed by something other than a line end"},
      {"header without colon", open + "Content-Disposition\r\n\r\n", "a part's header line is malformed"},
      {"folded header", open + ok_head.substr(0, 38) + "\r\n  x\r\n\r\n", "a part's header line is malformed"},
      {"no disposition", open + "Content-Type: text/plain\r\n\r\n", "a part has no Content-Disposition"},
      {"two dispositions", open + "Content-Disposition: form-data; name=a\r\n" + ok_head,
       "a part's Content-Disposition is not one form-data disposition"},
      {"not form-data", open + "Content-Disposition: attachment; name=x\r\n\r\n",
       "a part's Content-Disposition is not one form-data disposition"},
      {"no name", open + "Content-Disposition: form-data; filename=\"a\"\r\n\r\n",
       "a part's Content-Disposition has no name"},
      {"unclosed quote", open + "Content-Disposition: form-data; name=\"x\r\n\r\n",
       "a part's Content-Disposition is not one form-data disposition"},
      {"header section too large",
       open + "X-Big: " + std::string(MultipartReader::kMaxPartHeaders, 'a') + "\r\n" + ok_head,
       "a part's header section is too large"},
      {"padding without end", open.substr(0, 3) + std::string(300, ' ') + "\r\n" + ok_head,
       "a delimiter is followed by too much padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Just the ending is compared, since parts begun before the fault remain in the outcome.
    EXPECT_EQ(Read("b", c.body).end, c.end);
  }
}

TEST(Multipart, BoundaryFromTheContentType) {
  // The type matches in any letter case, and quotes around the boundary are removed. 70 characters
  // are accepted and 71 refused, as are an empty boundary, one ending in a space, one with an
  // escaped quote and a repeated parameter.
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=------------------------abc123", "------------------------abc123"},
      {"Multipart/Form-Data;boundary=\"a b:c\"; charset=utf-8", "a b:c"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=b", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(MultipartBoundary(c.content_type), c.boundary);
  }
}

}  // namespace
}  // namespace gw::http
