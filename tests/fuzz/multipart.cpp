// The multipart/form-data reader against any request body. Input: one seed
// byte for the piece sizes, then the body, read with the boundary "b0".
// Reading the body whole, in seeded pieces and, for short bodies, cut in two
// at every point must give the same parts and the same end; no content may
// hold the delimiter; and the parts of a body read to its end, written out
// again, must read back the same.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wire/multipart.h"

namespace {

using gw::http::MultipartReader;
using Event = MultipartReader::Event;

constexpr std::string_view kBoundary = "b0";

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::string end;
  bool operator==(const Outcome&) const = default;
};

// Reads `body` in pieces of the sizes `next` gives; each piece is a copy of
// its own, gone once the next one is fed, so a view kept too long is caught.
template <class NextSize>
Outcome Read(std::string_view body, NextSize next) {
  MultipartReader reader{std::string(kBoundary)};
  Outcome out;
  std::size_t at = 0;
  bool failed = false;
  while (at < body.size() && !failed) {
    const std::size_t n = std::min(next(), body.size() - at);
    std::string piece(body.substr(at, n));
    at += n;
    std::string_view input(piece);
    for (;;) {
      Event e = reader.Next(input);
      if (e == Event::kNeedMore || e == Event::kDone) {
        FUZZ_CHECK(input.empty());
        break;
      }
      if (e == Event::kError) {
        out.end = reader.error();
        failed = true;
        break;
      }
      if (e == Event::kPartBegin) {
        out.parts.push_back({reader.part().name, reader.part().filename, reader.part().content_type, "", false});
      } else if (e == Event::kData) {
        FUZZ_CHECK(!out.parts.empty() && !out.parts.back().ended && !reader.data().empty());
        out.parts.back().content.append(reader.data());
      } else if (e == Event::kPartEnd) {
        FUZZ_CHECK(!out.parts.empty());
        out.parts.back().ended = true;
      }
    }
  }
  if (!failed) out.end = reader.Finish() == Event::kDone ? "done" : "cut short";
  return out;
}

std::string Write(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  gw::fuzz::Pieces pieces(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Read(body, [&] { return body.size() + 1; });
  FUZZ_CHECK(Read(body, [&] { return pieces.Next(); }) == whole);
  if (body.size() <= 256) {
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      bool first = true;
      FUZZ_CHECK(Read(body, [&] { return std::exchange(first, false) ? cut : body.size(); }) == whole);
    }
  }
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  for (const auto& p : whole.parts) FUZZ_CHECK(p.content.find(delimiter) == std::string::npos);
  if (whole.end == "done") {
    bool writable = true;
    for (const auto& p : whole.parts) {
      writable = writable && p.ended && p.name.find_first_of("\"\r\n") == std::string::npos &&
                 (!p.filename || p.filename->find_first_of("\"\r\n") == std::string::npos) &&
                 p.content_type.find_first_of("\r\n") == std::string::npos;
    }
    if (writable) FUZZ_CHECK(Read(Write(whole.parts), [&] { return pieces.Next(); }) == whole);
  }
  return 0;
}
