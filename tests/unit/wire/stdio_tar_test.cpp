/*
 * Drives an incremental parser for streams of records, where a record is a name line, a size line,
 * a separator line and then the content, and compares what it reports with literal expectations.
 * ParseCut feeds the input in pieces, calls Next until the reader needs more, closes with Finish
 * and folds events and exceptions into one Outcome; Parse does the same with evenly spaced cuts.
 * The table tests run one input under several splits and expect the same Outcome from each.
 * Further tests call the reader directly for uncopied and skipped content, or cover the helpers
 * for excerpts, white space, integers and upload framing.
 */
#include "wire/stdio_tar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gw::stdio {
namespace {

using Kind = StdioTarReader::EventKind;

// One record as the reader reported it. size is what the header declared, so content can be
// shorter; complete turns true only on kFileEnd and so tells a finished file from one the stream
// cut off.
struct File {
  std::string name;
  int64_t size = 0;
  std::string content;
  bool complete = false;
  bool operator==(const File&) const = default;
  // GoogleTest finds this friend by argument-dependent lookup when a comparison fails.
  // PrintToString escapes the content, which keeps control bytes readable in the message.
  friend void PrintTo(const File& f, std::ostream* os) {
    *os << "{" << f.name << ", " << f.size << ", " << testing::PrintToString(f.content) << ", "
        << f.complete << "}";
  }
};

// What one parse came to, in a form that compares member by member. error is also set for
// "truncated", but there ParseCut makes the text itself, as in "3 missing of a".
struct Outcome {
  std::vector<File> files;
  std::string end;        // "end", "truncated" or "error"
  std::string error;      // the failure's text
  std::string operation;  // StdioTarError's operation; "" for other faults
};

// Feeds `input` in pieces that end at the positions `cuts` (ascending) and
// at its end, then ends it (cleanly, or with the read error `read_error`).
Outcome ParseCut(std::string_view input, const std::vector<std::size_t>& cuts,
                 std::optional<std::string> read_error = {}) {
  // Declared outside the try block so that the records parsed before a failure are still returned
  // with it.
  Outcome out;
  StdioTarReader reader;
  // kData and kFileEnd work on files.back(), so this relies on the reader sending kFileHeader
  // before either of them.
  auto handle = [&](const StdioTarReader::Event& e) {
    switch (e.kind) {
      case Kind::kFileHeader:
        out.files.push_back({std::string(e.name), e.size, "", false});
        break;
      case Kind::kData:
        // Appended, not assigned: content comes in as many kData events as the split causes, so
        // "abc" in chunks of one byte arrives over several calls.
        out.files.back().content += e.data;
        break;
      case Kind::kFileEnd:
        out.files.back().complete = true;
        break;
      case Kind::kStreamEnd:
        out.end = "end";
        break;
      case Kind::kTruncated:
        // In a kTruncated event size is the number of bytes still missing, not the declared size:
        // with 5 declared and "ab" received the text is "3 missing of a".
        out.end = "truncated";
        out.error = std::to_string(e.size) + " missing of " + std::string(e.name);
        break;
      // The feeding loop breaks before it passes this kind on, so the case is here to complete the
      // switch.
      case Kind::kNeedMore:
        break;
    }
  };
  try {
    std::size_t pos = 0;
    // Runs once more than there are cuts, the last round taking the rest of the input. With a cut
    // at 2 in five bytes the pieces are [0, 2) and [2, 5); without cuts the whole input is one
    // piece, even when it is empty.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t end = i < cuts.size() ? cuts[i] : input.size();
      std::string_view piece = input.substr(pos, end - pos);
      pos = end;
      // Next takes the view by reference and drops what it consumed from its front, so the same
      // piece is offered again until the reader asks for more.
      for (;;) {
        auto e = reader.Next(piece);
        if (e.kind == Kind::kNeedMore) break;
        handle(e);
      }
    }
    // Has to come before Finish, which would otherwise treat the end of the input as a plain EOF
    // and not as the read error.
    if (read_error) reader.Fail(*read_error);
    handle(reader.Finish());
  } catch (const StdioTarError& e) {
    out.end = "error";
    out.error = e.what();
    out.operation = e.operation();
  } catch (const std::runtime_error& e) {
    // Takes the remaining runtime errors and leaves operation empty, as the rows with a negative
    // size expect. An exception of another type, such as std::logic_error, goes through and fails
    // the test.
    out.end = "error";
    out.error = e.what();
  }
  return out;
}

// Feeds `input` in chunks of `chunk` bytes, as ParseCut.
Outcome Parse(std::string_view input, std::size_t chunk, std::optional<std::string> read_error = {}) {
  std::vector<std::size_t> cuts;
  // Stopping short of input.size() avoids an empty last piece: 7 bytes in chunks of 3 are cut at 3
  // and 6. A chunk as large as the input gives no cut at all, and a chunk of zero would never
  // advance the loop.
  for (std::size_t pos = chunk; pos < input.size(); pos += chunk) cuts.push_back(pos);
  return ParseCut(input, cuts, std::move(read_error));
}

// The operation strings are compared verbatim, odd wording and capitals included. The "ReadOp"
// ones go with a line that could not be read to its end, the "InvalidOp" ones with a line that was
// read but is malformed.
constexpr const char* kNameReadOp = "Internal error in reading file name.";
constexpr const char* kNameInvalidOp = "Internal Error in reading file name from stdio-tar format.";
constexpr const char* kSizeReadOp = "Internal error in reading file size.";
constexpr const char* kSizeInvalidOp = "Internal Error in reading file size from stdio-tar format.";
// The \n between the quotes is a real line feed, not a backslash and an n. The error text that
// starts with the same words holds one too, which the count of unprintable bytes further down
// depends on.
constexpr const char* kSeparatorOp = "Invalid Stdio-tar format expected '\n' new line character";
// Goes with a read error that strikes where the next record would begin or inside content.
constexpr const char* kLookAheadOp = "Internal error in downloading content.";

// One row of a stream table. The defaults let a row that ends well stop after end; in a failing
// row files lists the records reported before the failure, finished or not.
struct Case {
  const char* title;
  std::string input;
  std::vector<File> files;
  std::string end;
  std::string error = "";
  std::string operation = "";
};

// The rows pin down where a stream may stop. Between records, nothing or a single byte of any kind
// is a clean end, while two bytes already count as the start of a name line: "x" ends well, "\n\n"
// fails with EOF.
TEST(StdioTarReader, Streams) {
  const std::string nines(20, '9');
  // In the expected texts \\n stands for an escaped line feed in the quoted excerpt. A size line
  // without the prefix or without digits reports <nil> as its message; one with bad digits, such
  // as 12x, names the number again with the reason.
  const std::vector<Case> cases = {
      {"one file, end right after the content", "File: a.txt\nSize: 3\n\nabc",
       {{"a.txt", 3, "abc", true}}, "end"},
      {"CR LF line ends", "File: a.txt\r\nSize: 3\r\n\r\nabc", {{"a.txt", 3, "abc", true}}, "end"},
      {"blanks around the name line, inner blanks kept", "  \tFile:  my a.txt \nSize: 3\n\nabc",
       {{"my a.txt", 3, "abc", true}}, "end"},
      {"Unicode white space trimmed (U+3000, NBSP, NEL)",
       "\xE3\x80\x80" "File: a.txt\xC2\xA0\nSize: 3\xC2\x85\n\nabc", {{"a.txt", 3, "abc", true}}, "end"},
      {"a lone 0x85 byte is not white space", "File: a\x85\nSize: 1\n\nz",
       {{"a\x85", 1, "z", true}}, "end"},
      {"blank lines before records absorbed", "\n \n\t\nFile: a\nSize: 1\n\nx\n\n\nFile: b\nSize: 2\n\nyz",
       {{"a", 1, "x", true}, {"b", 2, "yz", true}}, "end"},
      {"separator line with text is consumed", "File: a\nSize: 2\nxyz\nab", {{"a", 2, "ab", true}}, "end"},
      {"plus sign", "File: a\nSize: +12\n\n0123456789ab", {{"a", 12, "0123456789ab", true}}, "end"},
      {"zero-size file still counts", "File: e\nSize: 0\n\n", {{"e", 0, "", true}}, "end"},
      {"content that looks like a header is content", "File: a\nSize: 13\n\nFile: b\nSize:",
       {{"a", 13, "File: b\nSize:", true}}, "end"},
      {"empty stream", "", {}, "end"},
      {"single byte", "x", {}, "end"},
      {"one LF after the content", "File: a\nSize: 1\n\nx\n", {{"a", 1, "x", true}}, "end"},
      {"two LFs after the content", "File: a\nSize: 1\n\nx\n\n", {{"a", 1, "x", true}}, "error",
       "Error in reading file name in stdio-tar format. Error EOF", kNameReadOp},
      {"two empty lines only", "\n\n", {}, "error",
       "Error in reading file name in stdio-tar format. Error EOF", kNameReadOp},
      {"name line cut short", "File: a", {}, "error",
       "Error in reading file name in stdio-tar format. Error EOF", kNameReadOp},
      {"lower-case prefix", "file: a.txt\nSize: 1\n\nx", {}, "error",
       "Invalid file name in stio-tar formt, expected File: , found file: a.txt\\n ", kNameInvalidOp},
      {"no blank after the colon", "File:a.txt\nSize: 1\n\nx", {}, "error",
       "Invalid file name in stio-tar formt, expected File: , found File:a.txt\\n ", kNameInvalidOp},
      {"end right after the name line", "File: a.txt\n", {}, "error",
       "Error in reading file size in stdio-tar format. Error EOF", kSizeReadOp},
      {"empty line between name and size", "File: a.txt\n\nSize: 3\n\nabc", {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: \\n, Error Message: <nil>",
       kSizeInvalidOp},
      {"not a number", "File: a\nSize: 12x\n\n", {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: 12x\\n, Error Message: "
       "parsing \"12x\": invalid syntax",
       kSizeInvalidOp},
      {"empty number", "File: a\nSize: \n\n", {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: \\n, Error Message: "
       "<nil>",
       kSizeInvalidOp},
      {"twenty nines", "File: a\nSize: " + nines + "\n\n", {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: " + nines +
           "\\n, Error Message: parsing \"" + nines + "\": value out of range",
       kSizeInvalidOp},
      {"separator cut short", "File: a\nSize: 2\nxy", {}, "error",
       "Invalid Stdio-tar format expected '\n' new line character. Found xy, Error message EOF",
       kSeparatorOp},
      {"stream ends inside the content", "File: a\nSize: 5\n\nab", {{"a", 5, "ab", false}},
       "truncated", "3 missing of a"},
      {"negative size", "File: a\nSize: -1\n\n", {}, "error",
       "negative size -1 in the stdio-tar header of file a"},
      {"header line without end", "File: " + std::string(StdioTarReader::kMaxHeaderLine, 'n'), {},
       "error",
       "Error in reading file name in stdio-tar format. Error stdio-tar header line longer than "
       "65536 bytes",
       kNameReadOp},
  };
  // Chunks of 1 put a boundary between every two bytes, chunks of 3 let boundaries fall at
  // shifting places in prefixes and line ends, and 1 << 20 is larger than each input here, so it
  // arrives in one piece.
  for (const Case& c : cases) {
    // Every split of the input into chunks must give the same result.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.title) + ", chunk " + std::to_string(chunk));
      Outcome out = Parse(c.input, chunk);
      // EXPECT lets the four comparisons all report, which shows for a failing row whether
      // records, ending, text or operation differ.
      EXPECT_EQ(out.files, c.files);
      EXPECT_EQ(out.end, c.end);
      EXPECT_EQ(out.error, c.error);
      EXPECT_EQ(out.operation, c.operation);
    }
  }
}

// A malformed stream is refused with the same records before it and the same
// text, however the pipe splits it; the text quotes a short, escaped excerpt
// of the offending bytes, never the line itself, which can be 64 KiB long.
TEST(StdioTarReader, RefusalsAreBoundedAndIndependentOfTheSplit) {
  constexpr std::size_t kMax = StdioTarReader::kMaxHeaderLine;
  // Spells the limit out as a number, so a change of kMaxHeaderLine has to be matched here and in
  // the rows that say 65537.
  const std::string too_long = "stdio-tar header line longer than 65536 bytes";
  std::string empty_records;
  // The separator line of these records holds control and non-UTF-8 bytes. Such a line is consumed
  // whatever it contains, so all five records must come through before the sixth is refused.
  for (int i = 0; i < 5; ++i) empty_records += "File: x\nSize: 0\n\x03\xe3\xff\n";
  const std::vector<File> five_empty(5, File{"x", 0, "", true});
  const std::string a128(128, 'a'), n122(122, 'n'), q124(124, 'q'), s128(128, 's'),
      sevens(128, '7');
  // The limit includes the line feed: 65535 bytes and a line feed are taken, 65536 and a line feed
  // are refused. A line that is too long is reported as 65537 bytes however much of it follows, as
  // in the first row with its 66036 bytes; otherwise the text would change with the split.
  const std::vector<Case> cases = {
      {"separator without a line feed beyond the limit, after five records",
       empty_records + "File: x\nSize: 0\n" + std::string(kMax + 500, 'a'), five_empty, "error",
       "Invalid Stdio-tar format expected '\n' new line character. Found " + a128 +
           "...[first 128 of 65537 bytes], Error message " + too_long,
       kSeparatorOp},
      {"separator line one byte over the limit", "File: a\nSize: 1\n" + std::string(kMax, 's') + "\nz",
       {}, "error",
       "Invalid Stdio-tar format expected '\n' new line character. Found " + s128 +
           "...[first 128 of 65537 bytes], Error message " + too_long,
       kSeparatorOp},
      {"separator line at the limit is taken",
       "File: a\nSize: 1\n" + std::string(kMax - 1, 's') + "\nz", {{"a", 1, "z", true}}, "end"},
      {"long separator cut short by the end, escaped",
       "File: a\nSize: 1\n\x01\xff\"\\" + std::string(59996, 'q'), {}, "error",
       "Invalid Stdio-tar format expected '\n' new line character. Found \\x01\\xff\\\"\\\\" + q124 +
           "...[first 128 of 60000 bytes], Error message EOF",
       kSeparatorOp},
      {"long name line without the prefix", "Fiel: " + std::string(60000, 'n') + "\nSize: 1\n\nz", {},
       "error",
       "Invalid file name in stio-tar formt, expected File: , found Fiel: " + n122 +
           "...[first 128 of 60007 bytes] ",
       kNameInvalidOp},
      {"long size line that is not a number",
       "File: a\nSize: " + std::string(60000, '7') + "x\n\nz", {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: " + sevens.substr(6) +
           "...[first 128 of 60008 bytes], Error Message: parsing \"" + sevens +
           "\"...[first 128 of 60001 bytes]: invalid syntax",
       kSizeInvalidOp},
      {"size line without the prefix, UTF-8 and controls escaped", "File: a\nGr\xc3\xb6\xc3\x9f" "e:\t3\r\n",
       {}, "error",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Gr\\xc3\\xb6\\xc3\\x9fe:\\t3\\r\\n, "
       "Error Message: <nil>",
       kSizeInvalidOp},
      {"negative size of a long name", "File: " + std::string(60000, 'n') + "\nSize: -5\n\n", {},
       "error",
       "negative size -5 in the stdio-tar header of file " + std::string(128, 'n') +
           "...[first 128 of 60000 bytes]"},
      {"name line over the limit", "\n\nFile: " + std::string(kMax, 'n') + "\nSize: 1\n\nz", {},
       "error", "Error in reading file name in stdio-tar format. Error " + too_long, kNameReadOp},
  };
  // Two excerpts (the size line and its conversion error) at four characters
  // a byte, and the fixed words around them.
  constexpr std::size_t kLongestText = 2 * (4 * kExcerptBytes + 32) + 256;
  for (const Case& c : cases) {
    // Starts with one empty list of cuts, which feeds the input as a single piece.
    std::vector<std::vector<std::size_t>> splits = {{}};  // whole
    // Chunks of kMax and kMax + 1 end a piece at the length limit and one byte past it. For a
    // shorter input they give no cuts and just repeat the whole piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kMax, kMax + 1}) {
      std::vector<std::size_t> cuts;
      for (std::size_t pos = chunk; pos < c.input.size(); pos += chunk) cuts.push_back(pos);
      splits.push_back(std::move(cuts));
    }
    // Two pieces: cut everywhere in a short stream, in steps and near the
    // end in a long one.
    for (std::size_t pos = 1; pos < c.input.size(); ++pos) {
      // A long stream is cut at multiples of 997 and at its last three inner positions. Cutting
      // 60000 bytes at each position would mean 60000 parses of the whole stream, against about
      // sixty this way.
      if (c.input.size() < 512 || pos % 997 == 0 || pos + 4 > c.input.size()) {
        splits.push_back({pos});
      }
    }
    for (const auto& cuts : splits) {
      SCOPED_TRACE(std::string(c.title) + ", " + std::to_string(cuts.size() + 1) +
                   " pieces, first cut at " + (cuts.empty() ? "none" : std::to_string(cuts[0])));
      Outcome out = ParseCut(c.input, cuts);
      // ASSERT, unlike the EXPECT of the test above, leaves at the first mismatch; one fault would
      // otherwise be reported again for a large number of splits.
      ASSERT_EQ(out.files, c.files);
      ASSERT_EQ(out.end, c.end);
      ASSERT_EQ(out.error, c.error);
      ASSERT_EQ(out.operation, c.operation);
      // With kExcerptBytes at 128 the bound is 2 * (4 * 128 + 32) + 256 = 1344 characters, so a
      // line of 60000 bytes must not show up in full.
      ASSERT_LE(out.error.size(), kLongestText);
      // Only the fixed separator text holds a byte that is not printable.
      const auto unprintable = std::count_if(out.error.begin(), out.error.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f;
      });
      // operation is a std::string, so this compares the text and not pointers. The one byte
      // allowed is the line feed inside the fixed words; rows that end well have an empty error
      // and count 0.
      ASSERT_EQ(unprintable, c.operation == kSeparatorOp ? 1 : 0);
    }
  }
}

// The limit counts input bytes before escaping. In the last row 127 x are followed by a two-byte
// character, so the cut falls after \xc3 and the note says 128 of 129. The quoted form puts that
// note outside the closing quote.
TEST(Excerpt, BoundedAndEscaped) {
  const struct {
    std::string in, plain, quoted;
  } cases[] = {
      {"", "", "\"\""},
      {"File: a.txt\n", "File: a.txt\\n", "\"File: a.txt\\n\""},
      {std::string("\0\x7f\x80\x1b[2J", 7), "\\x00\\x7f\\x80\\x1b[2J", "\"\\x00\\x7f\\x80\\x1b[2J\""},
      {"\\\"\r\t\v\f", "\\\\\\\"\\r\\t\\v\\f", "\"\\\\\\\"\\r\\t\\v\\f\""},
      {std::string(kExcerptBytes, 'x'), std::string(kExcerptBytes, 'x'),
       "\"" + std::string(kExcerptBytes, 'x') + "\""},
      // A cut inside a UTF-8 sequence leaves whole escapes.
      {std::string(kExcerptBytes - 1, 'x') + "\xc3\xa9", std::string(kExcerptBytes - 1, 'x') +
       "\\xc3...[first 128 of 129 bytes]", "\"" + std::string(kExcerptBytes - 1, 'x') +
       "\\xc3\"...[first 128 of 129 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Excerpt(c.in), c.plain);
    EXPECT_EQ(QuotedExcerpt(c.in), c.quoted);
  }
}

// The read error takes the place of EOF in the texts, and it also turns ends that are otherwise
// clean into failures: an empty stream or a single byte fails here but ends well in the Streams
// table. Inside content it gives an error, not "truncated".
TEST(StdioTarReader, ReadErrors) {
  const struct {
    const char* input;
    std::string error;
    std::string operation;
  } cases[] = {
      {"", "Error in creating zip file writer. Error broken pipe", kLookAheadOp},
      {"F", "Error in creating zip file writer. Error broken pipe", kLookAheadOp},
      {"\n\n", "Error in reading file name in stdio-tar format. Error broken pipe", kNameReadOp},
      {"File: a\n", "Error in reading file size in stdio-tar format. Error broken pipe", kSizeReadOp},
      {"File: a\nSize: 3\nse",
       "Invalid Stdio-tar format expected '\n' new line character. Found se, Error message broken "
       "pipe",
       kSeparatorOp},
      // A read error inside content stops the copy; the look-ahead then fails.
      {"File: a\nSize: 3\n\nab", "Error in creating zip file writer. Error broken pipe", kLookAheadOp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // 1 << 20 is longer than each input, so all of it is fed at once before the error is reported.
    Outcome out = Parse(c.input, 1 << 20, "broken pipe");
    EXPECT_EQ(out.end, "error");
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.operation, c.operation);
  }
}

// Content events must point into the caller's buffer. It follows that the buffer has to stay alive
// and unchanged for as long as the event's data is used.
TEST(StdioTarReader, ContentIsHandedOutWithoutCopy) {
  std::string input = "File: a\nSize: 4\n\nabcdFile";
  std::string_view rest = input;
  StdioTarReader reader;
  auto header = reader.Next(rest);
  ASSERT_EQ(header.kind, Kind::kFileHeader);
  auto data = reader.Next(rest);
  ASSERT_EQ(data.kind, Kind::kData);
  // 17 is where the content starts: 8 bytes of "File: a\n", 8 of "Size: 4\n" and the line feed of
  // the separator. Comparing addresses, not text, is what proves that nothing was copied.
  EXPECT_EQ(data.data.data(), input.data() + 17);
  EXPECT_EQ(data.data, "abcd");
  EXPECT_EQ(reader.Next(rest).kind, Kind::kFileEnd);
  // The four bytes "File" begin another header that is not complete. The reader takes them in and
  // asks for more, so the caller need not offer them again.
  EXPECT_EQ(reader.Next(rest).kind, Kind::kNeedMore);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(reader.remaining(), 0);
}

// Content moved past the reader (spliced to the client) counts as read: the
// records after it still parse, and an end inside the file reports only the
// bytes neither read nor moved.
TEST(StdioTarReader, SkippedContentCountsAsRead) {
  // One skip right after the header of a six-byte file. end is "end" or "truncated n", n being the
  // bytes still missing: 6 - 4 = 2 in the third row, 6 - 3 - 2 = 1 in the last.
  struct SkipCase {
    const char* title;
    uint64_t skip;      // bytes of a's content moved on after its header
    std::string after;  // what the pipe gives after them
    std::string end;
    std::string tail;   // content of a handed out after the skip
  };
  const std::vector<SkipCase> cases = {
      {"all but the last byte skipped", 5, "fFile: b\nSize: 1\n\nz", "end", "f"},
      {"everything skipped", 6, "File: b\nSize: 1\n\nz", "end", ""},
      {"the stream ends after the skip", 4, "", "truncated 2", ""},
      {"the stream ends one byte short", 3, "de", "truncated 1", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Stops just before the content, so no content byte has been offered to Next when the skip is
    // made; a byte counted both ways would shift the start of the next record.
    std::string head = "File: a\nSize: 6\n\n";
    std::string_view rest = head;
    StdioTarReader reader;
    ASSERT_EQ(reader.Next(rest).kind, Kind::kFileHeader);
    reader.SkipContent(c.skip);
    EXPECT_EQ(reader.remaining(), static_cast<int64_t>(6 - c.skip));
    std::string tail, end, second;
    rest = c.after;
    // Reads what follows the skip until the reader wants more, then closes with Finish and turns
    // its event into the text that the row expects.
    for (bool done = false; !done;) {
      auto e = reader.Next(rest);
      switch (e.kind) {
        // second becomes "b:" at the next header, so its being non-empty tells whether data
        // belongs to that file or is still the tail of the first.
        case Kind::kData:
          (second.empty() ? tail : second) += e.data;
          break;
        case Kind::kFileHeader:
          second = std::string(e.name) + ":";
          break;
        case Kind::kNeedMore:
          e = reader.Finish();
          end = e.kind == Kind::kStreamEnd ? "end" : "truncated " + std::to_string(e.size);
          done = true;
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(tail, c.tail);
    // When the stream ends inside the first file no second record may have been reported, so
    // second has to be empty.
    EXPECT_EQ(second, c.end == "end" ? "b:z" : "");
  }
}

// A skip is allowed only while a file is open and only up to its remaining bytes.
TEST(StdioTarReader, SkippingBeyondTheContentIsRefused) {
  std::string input = "File: a\nSize: 2\n\n";
  std::string_view rest = input;
  StdioTarReader reader;
  EXPECT_THROW(reader.SkipContent(1), std::logic_error);  // before any header
  ASSERT_EQ(reader.Next(rest).kind, Kind::kFileHeader);
  EXPECT_THROW(reader.SkipContent(3), std::logic_error);
  // The refused skip of 3 must leave the count alone; a reader that subtracted first and checked
  // later would fail here.
  EXPECT_EQ(reader.remaining(), 2);
  reader.SkipContent(2);
  // The file end comes without further input, since skipping the two bytes completed the content.
  // After it no file is open and even a skip of one byte is refused.
  EXPECT_EQ(reader.Next(rest).kind, Kind::kFileEnd);
  EXPECT_THROW(reader.SkipContent(1), std::logic_error);
}

// White space is recognised as whole UTF-8 sequences, not as single bytes: a lone \xA0 and a lone
// \xC2 stay, although together they make a no-break space.
TEST(UnicodeSpace, Trim) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xE2\x80\x83x y\xE2\x80\xA8", "x y"},  // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not white space
      {"x\xA0", "x\xA0"},                      // NBSP byte without its UTF-8 lead
      {"\xC2", "\xC2"},                        // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.out);
  }
}

// Both ends of the 64-bit range must parse and the values one beyond them must fail, as must a
// bare sign, inner blanks and hexadecimal.
TEST(ParseInt64, Limits) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"+", false, 0},
      {"1 2", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 42 is not the value of any row, so a call that reports success without storing a result is
    // noticed. After a failure value is not looked at.
    int64_t value = 42;
    std::string error;
    EXPECT_EQ(ParseInt64(c.text, value, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// The key selects the form and must match exactly: "size: " in lower case gives nothing, as does
// an unknown key. The line feed key ignores its value.
TEST(UploadFraming, Pieces) {
  // The length is passed because the literal holds a NUL byte, at which the constructor would
  // otherwise stop.
  const std::string bytes("a\0b\nc", 5);
  const struct {
    std::string_view key;
    UploadValue value;
    std::string out;
  } cases[] = {
      {"File: ", std::string_view("dir/a.txt"), "File: dir/a.txt"},
      {"Size: ", int64_t{12}, "Size: 12"},
      {"Size: ", uint64_t{18446744073709551615u}, "Size: 18446744073709551615"},
      {"Total Files: ", int64_t{2}, "Total Files: 2"},
      {"Total Bytes: ", int64_t{0}, "Total Bytes: 0"},
      {"\n", std::string_view("ignored"), "\n"},
      {"\n", std::monostate{}, "\n"},
      {"data", UploadBytes{bytes}, bytes},
      {"size: ", int64_t{1}, ""},
      {"other", UploadBytes{bytes}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    std::string scratch;
    EXPECT_EQ(FrameUploadPiece(c.key, c.value, scratch), c.out);
  }
  std::string scratch;
  // Equal addresses show that raw bytes are passed through without going into scratch. The result
  // is therefore tied to the caller's bytes here, while other keys may need scratch to stay alive.
  EXPECT_EQ(FrameUploadPiece("data", UploadBytes{bytes}, scratch).data(), bytes.data());
  // Under the key "data" only UploadBytes is accepted; text or a number throws.
  EXPECT_THROW(FrameUploadPiece("data", std::string_view("text"), scratch), std::invalid_argument);
  EXPECT_THROW(FrameUploadPiece("data", int64_t{5}, scratch), std::invalid_argument);
}

}  // namespace
}  // namespace gw::stdio
