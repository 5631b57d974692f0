// The stdio-tar reader against any output a transfer client could produce.
// Input: one seed byte for the piece sizes, then the stream. The stream is
// read twice, whole and in pieces; both readings must give the same records
// and the same end, no file may get more content than its size line
// declares, and the records read must survive being framed again. A refusal
// quotes the stream only as a short escaped excerpt: its text is bounded and
// printable, whatever the stream held.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/trim_space.h"
#include "fuzz_support.h"
#include "wire/stdio_tar.h"

namespace {

using gw::stdio::StdioTarReader;
using Kind = StdioTarReader::EventKind;

struct File {
  std::string name;
  int64_t size = 0;
  std::string content;
  bool complete = false;
  bool operator==(const File&) const = default;
};

struct Outcome {
  std::vector<File> files;
  std::string end;  // "end", "truncated:<missing>", or the failure's text
  bool operator==(const Outcome&) const = default;
};

// Two excerpts (a size line and its conversion error) at four characters a
// byte, and the fixed words around them.
constexpr std::size_t kLongestRefusal = 2 * (4 * gw::stdio::kExcerptBytes + 32) + 256;

// A refusal's text is short and printable; only the separator's fixed text
// holds a line feed.
void CheckRefusalText(std::string_view text, bool separator) {
  FUZZ_CHECK(text.size() <= kLongestRefusal);
  std::size_t unprintable = 0;
  for (unsigned char c : text) unprintable += c < 0x20 || c >= 0x7f;
  FUZZ_CHECK(unprintable == (separator ? 1u : 0u));
}

bool Within(std::string_view inner, std::string_view outer) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

// Reads `stream` in pieces of `pieces` sizes (the whole stream when null).
Outcome Read(std::string_view stream, gw::fuzz::Pieces* pieces) {
  Outcome out;
  StdioTarReader reader;
  try {
    while (!stream.empty()) {
      std::size_t n = pieces ? std::min(pieces->Next(), stream.size()) : stream.size();
      const std::string_view chunk = stream.substr(0, n);
      stream.remove_prefix(n);
      std::string_view input = chunk;
      for (;;) {
        const std::string_view before = input;
        StdioTarReader::Event event = reader.Next(input);
        FUZZ_CHECK(Within(input, before));
        if (event.kind == Kind::kNeedMore) {
          FUZZ_CHECK(input.empty());
          break;
        }
        switch (event.kind) {
          case Kind::kFileHeader:
            FUZZ_CHECK(event.size >= 0);
            FUZZ_CHECK(event.name == gw::base::TrimSpace(event.name));
            FUZZ_CHECK(event.name.find('\n') == std::string_view::npos);
            FUZZ_CHECK(reader.remaining() == event.size);
            FUZZ_CHECK(out.files.empty() || out.files.back().complete);
            out.files.push_back({std::string(event.name), event.size, {}, false});
            break;
          case Kind::kData: {
            FUZZ_CHECK(!out.files.empty() && !out.files.back().complete);
            FUZZ_CHECK(!event.data.empty());
            // Content is a view of the caller's piece, taken from its front.
            FUZZ_CHECK(event.data.data() == before.data());
            File& file = out.files.back();
            file.content.append(event.data);
            FUZZ_CHECK(static_cast<int64_t>(file.content.size()) <= file.size);
            FUZZ_CHECK(reader.remaining() ==
                       file.size - static_cast<int64_t>(file.content.size()));
            break;
          }
          case Kind::kFileEnd:
            FUZZ_CHECK(!out.files.empty());
            FUZZ_CHECK(static_cast<int64_t>(out.files.back().content.size()) ==
                       out.files.back().size);
            FUZZ_CHECK(event.name == out.files.back().name);
            FUZZ_CHECK(reader.remaining() == 0);
            out.files.back().complete = true;
            break;
          default:
            FUZZ_CHECK(!"Next returned an end-of-stream event");
        }
      }
    }
    StdioTarReader::Event end = reader.Finish();
    if (end.kind == Kind::kStreamEnd) {
      FUZZ_CHECK(out.files.empty() || out.files.back().complete);
      out.end = "end";
    } else {
      FUZZ_CHECK(end.kind == Kind::kTruncated);
      FUZZ_CHECK(!out.files.empty() && !out.files.back().complete);
      const File& file = out.files.back();
      FUZZ_CHECK(end.size == file.size - static_cast<int64_t>(file.content.size()));
      FUZZ_CHECK(end.size > 0);
      out.end = "truncated:" + std::to_string(end.size);
    }
  } catch (const gw::stdio::StdioTarError& e) {
    CheckRefusalText(e.what(), e.operation().starts_with("Invalid Stdio-tar format"));
    out.end = std::string("failed:") + e.what();
  } catch (const std::runtime_error& e) {
    CheckRefusalText(e.what(), false);
    out.end = std::string("negative:") + e.what();
  }
  return out;
}

// The stream a writer of the same records would produce. The reader takes
// two line feeds after the last record for the start of another one, so they
// go only between records.
std::string Frame(const std::vector<File>& files) {
  std::string stream, scratch;
  for (const File& file : files) {
    if (!stream.empty()) stream += "\n\n";
    stream += gw::stdio::FrameUploadPiece(gw::stdio::kFileKey, std::string_view(file.name), scratch);
    stream += '\n';
    stream += gw::stdio::FrameUploadPiece(gw::stdio::kSizeKey, file.size, scratch);
    stream += "\n\n";
    stream += file.content;
  }
  return stream;
}

void CheckParseInt64(std::string_view text) {
  int64_t value = 0;
  std::string error;
  if (!gw::stdio::ParseInt64(text, value, error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  // Whatever is accepted is a sign and digits whose value prints back the
  // same, apart from the sign and leading zeros.
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  std::string expected = (negative && digits != "0" ? "-" : "") + std::string(digits);
  FUZZ_CHECK(std::to_string(value) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  gw::fuzz::Pieces pieces(data[0]);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Read(stream, nullptr);
  const Outcome cut = Read(stream, &pieces);
  FUZZ_CHECK(whole == cut);
  if (whole.end == "end") {
    // Names are trimmed when read, so framing them again is lossless.
    const Outcome again = Read(Frame(whole.files), nullptr);
    FUZZ_CHECK(again == whole);
  }
  // Size lines go through ParseInt64: check it on the first line too.
  CheckParseInt64(stream.substr(0, std::min<std::size_t>(stream.find('\n'), 32)));
  return 0;
}
