/*
 * Turns upload messages into the byte stream for the transfer client and checks each step: the
 * text is sorted into a kind, a spec or a slice is decoded from it, the spec's paths become a map
 * from source to destination, and slices are framed as file records. The framing tests pass one
 * FileSrcDestnMap through successive handleData calls, because what one slice leaves behind
 * decides whether the next is accepted. StreamRecorder takes the place of the real writer, so a
 * refusal can be judged by the bytes written before it. Refused input surfaces as a ServiceError,
 * and the last test covers how a failure is packed into a message.
 */
#include "endpoints/upload_messages.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_to_end.h"
#include "wire/base64.h"
#include "transfer/json.h"
#include "transfer/service_error.h"

namespace gw::endpoints {
namespace {

namespace net = boost::asio;

// Captures the log around each test, so that a test can assert on entries as well as on results
// and written bytes.
class UploadMessagesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so entries from one test cannot satisfy Logged
  // in another.
  void SetUp() override { capture_ = std::make_shared<testing::LogCapture>(); }
  // TearDown runs before the fixture's members are destroyed, so the log is reset while capture_
  // still exists.
  void TearDown() override { log::ResetForTesting(); }

  // Compares the whole message, not a part of it, so the trailing blanks in some expected texts
  // below are significant.
  bool Logged(const std::string& message) const {
    for (const auto& entry : capture_->entries()) {
      if (entry.message == message) return true;
    }
    return false;
  }

  std::shared_ptr<testing::LogCapture> capture_;
};

// Records the exact bytes the upload processor would write for each piece.
struct StreamRecorder {
  // Grows over all calls, in the order the pieces arrive, so one recorder shows the stream of
  // several slices joined together.
  std::string bytes;
  // The returned function keeps a pointer to this recorder and appends to its bytes. The recorder
  // must therefore outlive the writer and stay where it is.
  UploadWriter writer() {
    return [this](std::string_view key, stdio::UploadValue value) -> net::awaitable<void> {
      // The framed piece is appended before this buffer goes out of scope, so a result that refers
      // to the buffer is still valid when it is read.
      std::string scratch;
      bytes += stdio::FrameUploadPiece(key, value, scratch);
      co_return;
    };
  }
};

// ---- message kinds -------------------------------------------------------

TEST_F(UploadMessagesTest, MessageKinds) {
  // The kind depends on an exactly spelled member at the top level, not on that member's value:
  // null still counts. Another letter case, a member inside an array, or a text cut short gives
  // kOther instead of an exception.
  struct Case {
    std::string text;
    UploadMessageKind kind;
  };
  const Case cases[] = {
      {R"({"transfer_spec":{"paths":[]}})", UploadMessageKind::kTransferSpec},
      {R"({"slice_upload":{"name":"a"}})", UploadMessageKind::kSliceUpload},
      // The spec wins when both are present.
      {R"({"slice_upload":{},"transfer_spec":null})", UploadMessageKind::kTransferSpec},
      {R"({"slice_upload":null})", UploadMessageKind::kSliceUpload},
      {R"({"Transfer_Spec":{}})", UploadMessageKind::kOther},
      {R"({"other":1})", UploadMessageKind::kOther},
      {"{}", UploadMessageKind::kOther},
      {"not json at all", UploadMessageKind::kOther},
      {R"({"transfer_spec":{})", UploadMessageKind::kOther},  // cut short
      {R"([{"transfer_spec":{}}])", UploadMessageKind::kOther},
      {R"("transfer_spec")", UploadMessageKind::kOther},
      {"", UploadMessageKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUploadMessage(c.text).kind, c.kind);
  }
}

TEST_F(UploadMessagesTest, SpecThatCannotBeUsedIsBadRequest) {
  // A usable spec is decoded first, so the refusals below cannot come from a getTransferSpec that
  // refuses everything.
  auto good = ParseUploadMessage(
      R"({"transfer_spec":{"remote_host":"h","paths":[{"source":"a.txt","file_size":3}]}})");
  auto spec = getTransferSpec(good.document);
  EXPECT_EQ(spec.RemoteHost, "h");
  ASSERT_EQ(spec.Path.size(), 1u);
  EXPECT_EQ(spec.Path[0].FileSize, 3);

  // For a spec of the wrong shape the operation and the embedded error are different texts. For
  // values that cannot be passed on, both carry the same sentence.
  const std::string kUndecodable =
      "Invalid Data received - Expected Transfer Spec. Error occured in unmarshalling transfer spec";
  // The sentence names the member with its index, such as paths[1].source. In the last case both
  // the token and a path source hold a NUL, and just the token is expected to be named.
  auto unpassable = [](std::string what) {
    return "Invalid Transfer Spec received. " + what + ", which cannot be passed to the transfer client";
  };
  struct Case {
    std::string text;
    std::string operation;
    std::string error;
  };
  const Case cases[] = {
      {R"({"transfer_spec":{"paths":"a.txt"}})", kUndecodable, "Invalid Data received. Expected Transfer Spec"},
      {R"({"transfer_spec":{"wisp_port":"33001"}})", kUndecodable,
       "Invalid Data received. Expected Transfer Spec"},
      {R"({"transfer_spec":[1]})", kUndecodable, "Invalid Data received. Expected Transfer Spec"},
      // Values the transfer client could not receive unchanged.
      {R"({"transfer_spec":{"paths":[{"source":"a.txt","destination":"b\nFile: x"}]}})",
       unpassable("paths[0].destination holds a line feed"),
       unpassable("paths[0].destination holds a line feed")},
      {R"({"transfer_spec":{"paths":[{"source":"a.txt"},{"source":"b\r"}]}})",
       unpassable("paths[1].source holds a carriage return"),
       unpassable("paths[1].source holds a carriage return")},
      {R"({"transfer_spec":{"token":"t\u0000X=1","paths":[{"source":"a\u0000"}]}})",
       unpassable("token holds a NUL"), unpassable("token holds a NUL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = ParseUploadMessage(c.text);
    try {
      getTransferSpec(message.document);
      // FAIL records the failure and returns from the test. Without it, a call that throws nothing
      // would skip the handler and pass unnoticed.
      FAIL() << "decoded";
    } catch (const transfer::ServiceError& e) {
      EXPECT_EQ(e.GetHTTPStatusCode(), 400);
      EXPECT_EQ(e.Operation(), c.operation);
      EXPECT_EQ(e.EmbeddedError(), c.error);
    }
  }
}

TEST_F(UploadMessagesTest, SliceMembersThatCannotBeReadStayEmpty) {
  struct Case {
    std::string text;
    std::string name;
    uint64_t size;
    std::string data;
    int64_t slice;
    int64_t total;
  };
  // Each number is judged against its own member's type. 18446744073709551615 fits the unsigned
  // size and is kept as UINT64_MAX, but it does not fit the signed slice index, which stays 0. A
  // total of -2 is kept, because decoding does not judge ranges; handleData refuses such counts
  // later.
  const Case cases[] = {
      {R"({"slice_upload":{"name":"a.txt","type":"text/plain","size":3,"data":"YWJj","slice":1,"total_slices":2}})",
       "a.txt", 3, "YWJj", 1, 2},
      // Member names match ignoring letter case, like the spec's members.
      {R"({"slice_upload":{"Name":"b","SIZE":5,"Data":"eA==","Slice":0,"Total_Slices":1}})", "b", 5,
       "eA==", 0, 1},
      // Wrong types leave the member empty, the others are still read.
      {R"({"slice_upload":{"name":7,"size":"3","data":"YQ==","slice":1.5,"total_slices":-2}})", "",
       0, "YQ==", 0, -2},
      {R"({"slice_upload":{"size":-1,"slice":18446744073709551615}})", "", 0, "", 0, 0},
      {R"({"slice_upload":{"size":18446744073709551615}})", "", UINT64_MAX, "", 0, 0},
      {R"({"slice_upload":null})", "", 0, "", 0, 0},
      {R"({"slice_upload":"text"})", "", 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = ParseUploadMessage(c.text);
    SliceUpload slice = DecodeSliceUpload(message);
    EXPECT_EQ(slice.Name, c.name);
    EXPECT_EQ(slice.Size, c.size);
    // The span owns nothing, so the message and the slice must both stay alive while it is read.
    const std::span<char> bytes = DecodeSliceData(slice);
    // Encoding the bytes again gives back the input only because the cases use padded Base64
    // without line breaks. A case with a line break in its data would need another comparison.
    EXPECT_EQ(base64::Encode(std::string_view(bytes.data(), bytes.size())), c.data);
    EXPECT_EQ(slice.Slice, c.slice);
    EXPECT_EQ(slice.TotalSlices, c.total);
  }
}

// A slice's data is found in the text, not copied into the document. Whatever
// the text, the result must be what parsing the whole document gives.
TEST_F(UploadMessagesTest, SliceDataFoundInPlaceAgreesWithTheWholeDocument) {
  // A slice whose data is `before` letters, `middle`, `after` letters.
  auto Long = [](std::size_t before, std::string middle, std::size_t after) {
    // The lengths decide which cases are valid Base64. Long(200, "AAAA", 60) has 264 letters,
    // which is 66 whole groups of four. Long(401, "", 0) leaves one letter over, and Long(256,
    // "-", 63) has 320 characters with the bad one at offset 256.
    return R"({"slice_upload":{"name":"a","data":")" + std::string(before, 'Q') + middle +
           std::string(after, 'Q') + R"("}})";
  };
  // What the slice's data decodes to, or the error it fails with.
  auto Outcome = [](const SliceUpload& slice) -> std::string {
    // The prefixes keep decoded bytes apart from error texts. Two readings agree only if both
    // succeed with the same bytes or both fail with the same text, including the position of the
    // bad byte.
    try {
      const std::span<char> bytes = DecodeSliceData(slice);
      return "bytes " + std::string(bytes.data(), bytes.size());
    } catch (const transfer::ServiceError& e) {
      return "error " + e.EmbeddedError();
    }
  };
  struct Case {
    std::string text;
    bool in_place;  // the data stays in the message text
  };
  // False does not mean that the message is refused. It means that found.data stays unset and the
  // slice is read from the document, as with an escaped slash, where the bytes in the text differ
  // from the string they stand for.
  const Case cases[] = {
      {R"({"slice_upload":{"name":"a","size":3,"data":"YWJj","slice":0,"total_slices":1}})", true},
      {"{\"slice_upload\" : {\"data\" :\n \"YWJj\" , \"name\":\"a\"}}", true},
      {R"({"slice_upload":{"data":"","slice":2}})", true},
      // Something else named "data" comes first: nested, or outside the slice.
      {R"({"slice_upload":{"x":{"data":"WFhY"},"data":"YWJj"}})", false},
      {R"({"slice_upload":{"x":{"data":"WFhY"}}})", false},
      {R"({"slice_upload":{"x":{"data":")" + std::string(300, 'W') + R"("},"data":"YWJj"}})", false},
      {R"({"slice_upload":{"x":["data", {"data":"WFhY"}],"data":"YWJj"}})", false},
      {R"({"other":{"data":"WFhY"},"slice_upload":{"data":"YWJj"}})", false},
      // A text that only looks like the member, closing a string early.
      {R"({"slice_upload":{"name":"x\"data": "WFhY", "data":"YWJj"}})", false},
      // The placeholder's NUL written elsewhere, raw or escaped.
      {R"({"slice_upload":{"name":"\u0000","data":"YWJj"}})", false},
      {std::string(R"({"slice_upload":{"name":"a)") + '\0' + R"(","data":"YWJj"}})", false},
      // Data that is not plain text: escapes, control and non-ASCII bytes.
      {R"({"slice_upload":{"data":"YW\/j"}})", false},
      {"{\"slice_upload\":{\"data\":\"YW\nJj\"}}", false},
      {"{\"slice_upload\":{\"data\":\"YWJj\xc3\xa9\"}}", false},
      {"{\"slice_upload\":{\"data\":\"YWJj\x7f\"}}", false},
      // The same in long data, where the text is checked in blocks.
      {Long(200, "AAAA", 60), true},
      {Long(200, "AA\\/A", 60), false},
      {Long(130, "A\x7f", 61), false},
      {Long(64, "\x01", 63), false},
      {Long(255, "\xc3\xa9", 0), false},
      // Data that is plain but not Base64 fails at its own byte.
      {Long(200, "AA=A", 60), true},
      {Long(401, "", 0), true},
      {Long(256, "-", 63), true},
      // Duplicates (the last one counts), other spellings, other kinds,
      // broken texts.
      {R"({"slice_upload":{"data":"WFhY","data":"YWJj"}})", false},
      {R"({"slice_upload":{"Data":"YWJj"}})", false},
      {R"({"slice_upload":{"data":"YWJj"},"slice_upload":{"data":"WFhY"}})", false},
      {R"({"transfer_spec":{"data":"YWJj"}})", false},
      {R"({"slice_upload":{"data":"YWJj"})", false},
      {R"({"slice_upload":{"data":"YWJj)", false},
      {R"({"slice_upload":{"data":YWJj"}})", false},
      {R"(["slice_upload",{"data":"YWJj"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UploadMessage found = ParseUploadMessage(c.text);
    UploadMessage whole = ParseWholeUploadMessage(c.text);
    // Equal results alone would not show which way the data was read, so a change that stopped
    // finding data in place would otherwise go unnoticed.
    EXPECT_EQ(found.data.has_value(), c.in_place);
    ASSERT_EQ(found.kind, whole.kind);
    // Decoding also runs for texts of kind kOther or kTransferSpec, broken ones included, so
    // DecodeSliceUpload must cope with a message that holds no slice.
    SliceUpload a = DecodeSliceUpload(found);
    SliceUpload b = DecodeSliceUpload(whole);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Size, b.Size);
    EXPECT_EQ(Outcome(a), Outcome(b));
    EXPECT_EQ(a.Slice, b.Slice);
    EXPECT_EQ(a.TotalSlices, b.TotalSlices);
    // A candidate decoded over and then refused is back as it was.
    if (!found.data) {
      // Data found in place is not in the document, so the two documents can be expected to match
      // only when found.data is unset.
      EXPECT_EQ(boost::json::serialize(found.document), boost::json::serialize(whole.document));
    }
  }
}

// ---- the source -> destination map ----------------------------------------

TEST_F(UploadMessagesTest, SourceDestinationMap) {
  struct Case {
    std::string label;
    // Each entry gives source, destination and size, in that order.
    transfer::PathList paths;
    std::map<std::string, std::string> destinations;
  };
  const Case cases[] = {
      {"no destinations", {{"a.txt", "", 3}, {"b.txt", "", 2}}, {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}},
      {"destination path", {{"a.txt", "docs/a.txt", 3}}, {{"a.txt", "docs/a.txt"}}},
      {"blank destination", {{"a.txt", " \t", 3}}, {{"a.txt", "a.txt"}}},
      {"source kept unchanged", {{" dir/a b ", "", 0}}, {{" dir/a b ", " dir/a b "}}},
      {"later duplicate wins", {{"a.txt", "one", 1}, {"a.txt", "two", 1}}, {{"a.txt", "two"}}},
      {"no paths", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    transfer::TransferSpec spec;
    spec.Path = c.paths;
    FileSrcDestnMap files = initfileSrcDestnMap(spec);
    // Copied into an ordered map so that the comparison depends neither on the type of the
    // container nor on its order.
    const std::map<std::string, std::string> destinations(files.destinations.begin(),
                                                          files.destinations.end());
    EXPECT_EQ(destinations, c.destinations);
    // The pending set is keyed by source, so a source listed twice counts once: the duplicate case
    // has two paths but one pending entry.
    EXPECT_EQ(files.pending.size(), c.destinations.size());
    for (const auto& [source, destination] : c.destinations) EXPECT_TRUE(files.pending.count(source));
  }
  EXPECT_FALSE(Logged("Obfuscating file name"));
}

TEST_F(UploadMessagesTest, BlankSourceIsRefused) {
  // The last source is U+3000, the ideographic space, so blank covers Unicode white space and not
  // just the ASCII kind.
  for (const char* source : {"", "   ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(::testing::PrintToString(source));
    transfer::TransferSpec spec;
    // The usable path comes first, so a check that looked at the first path alone would fail here.
    // A destination does not make up for a blank source.
    spec.Path = {{"ok.txt", "", 1}, {source, "dest", 1}};
    try {
      initfileSrcDestnMap(spec);
      FAIL() << "accepted";
    } catch (const transfer::ServiceError& e) {
      const std::string text =
          "Invalid Transfer Spec received. Expected Transfer Spec with path source not empty";
      EXPECT_EQ(e.GetHTTPStatusCode(), 400);
      EXPECT_EQ(e.Operation(), text);
      EXPECT_EQ(e.EmbeddedError(), text);
    }
  }
}

TEST_F(UploadMessagesTest, ObfuscatedNamesShareReplacements) {
  transfer::TransferSpec spec;
  spec.ObfuscateFileName = true;
  spec.Path = {{"photos/2020/cat.jpg", "ignored/dest.jpg", 1},
               {"photos/dog.jpg", "", 1},
               {".bashrc", "", 1},
               {"../up/x", "", 1}};
  FileSrcDestnMap files = initfileSrcDestnMap(spec);
  EXPECT_TRUE(Logged("Obfuscating file name"));

  const std::regex name("[A-Za-z0-9]{1,48}");
  // Splits at each slash and keeps empty parts. For "a/b" the loop pushes "a" and sets start to 2;
  // no further slash is found, and the rest, "b", is pushed after the loop.
  auto segments = [](const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      out.push_back(path.substr(start, slash - start));
    }
    out.push_back(path.substr(start));
    return out;
  };
  auto cat = segments(files.destinations.at("photos/2020/cat.jpg"));
  auto dog = segments(files.destinations.at("photos/dog.jpg"));
  ASSERT_EQ(cat.size(), 3u);
  ASSERT_EQ(dog.size(), 2u);
  EXPECT_TRUE(std::regex_match(cat[0], name));
  EXPECT_TRUE(std::regex_match(cat[1], name));
  EXPECT_EQ(cat[0], dog[0]);  // one cache for the whole spec
  EXPECT_NE(cat[0], cat[1]);
  // Stops the test if the name is no longer than its extension, since the subtraction below would
  // wrap around for a name of fewer than four characters.
  ASSERT_GT(cat[2].size(), 4u);
  EXPECT_EQ(cat[2].substr(cat[2].size() - 4), ".jpg");
  EXPECT_NE(cat[2].substr(0, 3), "cat");
  EXPECT_EQ(files.destinations.at(".bashrc"), ".bashrc");
  auto up = segments(files.destinations.at("../up/x"));
  ASSERT_EQ(up.size(), 3u);
  // The ".." segment is replaced like any other name. All three results consist of letters and
  // digits, so the destination no longer climbs to a parent directory.
  for (const auto& s : up) EXPECT_TRUE(std::regex_match(s, name)) << s;
  EXPECT_EQ(files.pending.size(), 4u);
}

// ---- Base64 ----------------------------------------------------------------

TEST_F(UploadMessagesTest, GetBytes) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Line breaks are skipped even inside a group of four, which is why "YW\r\nJjZG\nVm\n" still
  // gives six bytes. In "/+/+" the characters stand for 63, 62, 63, 62, and their 24 bits regroup
  // to ff ef fe.
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJj\nZGVm", true, "abcdef"},
      {"YW\r\nJjZG\nVm\n", true, "abcdef"},
      {"/+/+", true, "\xff\xef\xfe"},
      {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=", true, "abcdefghijklmnopqrstuvwxyz"},
      {"YWJ", false, ""},           // incomplete group
      {"YQ=", false, ""},           // padding cut short
      {"Y===", false, ""},          // too much padding
      {"YQ==YWJj", false, ""},      // data after the padding
      {"YW Jj", false, ""},         // blanks are not line breaks
      {"YW-j", false, ""},          // URL alphabet
      {"YWJj\x80", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // GetBytes receives a bare pointer and cannot check the room behind it, so the caller must
    // size the buffer from the text beforehand. The returned count says how much of it was filled,
    // 2 bytes for "YWI=".
    std::string out(base64::DecodedMaxSize(c.text.size()), '\0');
    if (c.ok) {
      std::size_t n = GetBytes(c.text, out.data());
      EXPECT_EQ(out.substr(0, n), c.bytes);
      continue;
    }
    try {
      GetBytes(c.text, out.data());
      FAIL() << "decoded";
    } catch (const transfer::ServiceError& e) {
      EXPECT_EQ(e.GetHTTPStatusCode(), 500);
      EXPECT_EQ(e.Operation(), "Internal Error - Execute file transfer");
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. The byte number that follows is left open, as it differs from case to case.
      EXPECT_EQ(e.EmbeddedError().rfind("Error in base64 decoding of the data Error illegal base64 data at input byte ", 0), 0u)
          << e.EmbeddedError();
    }
  }
}

TEST_F(UploadMessagesTest, GetBytesNamesTheFirstBadByte) {
  // Eight characters of Base64 decode to at most 6 bytes, so 16 leaves ample room.
  std::string out(16, '\0');
  try {
    GetBytes("YWJjYW-j", out.data());
    FAIL() << "decoded";
  } catch (const transfer::ServiceError& e) {
    // The position counts from 0 over the whole input, not within a group: the '-' is the third
    // character of the second group, at 4 + 2 = 6.
    EXPECT_EQ(e.EmbeddedError(),
              "Error in base64 decoding of the data Error illegal base64 data at input byte 6");
  }
}

// ---- framing of slices -------------------------------------------------------

// Handles each slice (the members of "slice_upload") in turn.
void HandleSlices(const transfer::TransferSpec& spec, FileSrcDestnMap& files, const UploadWriter& writer,
                  const std::vector<std::string>& slices) {
  for (const auto& members : slices) {
    auto message = ParseUploadMessage("{\"slice_upload\":{" + members + "}}");
    // An ASSERT in a helper returns from the helper only, so the calling test goes on to its own
    // checks after such a failure.
    ASSERT_EQ(message.kind, UploadMessageKind::kSliceUpload);
    // An exception from handleData passes through RunToEnd and ends the loop, so the slices after
    // a refused one are not handled.
    testing::RunToEnd(handleData(message, spec, files, writer));
  }
}

TEST_F(UploadMessagesTest, SliceFraming) {
  // Index 0 opens a record with the File and Size lines and an empty line. Index total_slices - 1
  // closes it with two line feeds and takes the file out of the pending set. A single slice, index
  // 0 of 1, does both.
  struct Case {
    std::string label;
    std::string prior;  // a slice handled first, not recorded ("": none)
    std::string slice;
    std::string stream;
    bool completes;     // a.txt leaves the pending set
  };
  const Case cases[] = {
      {"first of two", "", R"("name":"a.txt","size":3,"data":"YWI=","slice":0,"total_slices":2)",
       "File: docs/a.txt\nSize: 3\n\nab", false},
      {"last of two", R"("name":"a.txt","size":3,"data":"YWI=","slice":0,"total_slices":2)",
       R"("name":"a.txt","size":3,"data":"Yw==","slice":1,"total_slices":2)", "c\n\n", true},
      {"only slice", "", R"("name":"a.txt","size":3,"data":"YWJj","slice":0,"total_slices":1)",
       "File: docs/a.txt\nSize: 3\n\nabc\n\n", true},
      {"middle slice", R"("name":"a.txt","size":9,"data":"","slice":0,"total_slices":9)",
       R"("name":"a.txt","size":9,"data":"eHl6","slice":1,"total_slices":9)", "xyz", false},
      {"unknown name", "", R"("name":"zzz","size":1,"data":"eA==","slice":0,"total_slices":1)",
       "File: \nSize: 1\n\nx\n\n", false},
      {"empty data", "", R"("name":"a.txt","size":0,"data":"","slice":0,"total_slices":1)",
       "File: docs/a.txt\nSize: 0\n\n\n\n", true},
      {"line breaks in data", R"("name":"a.txt","size":6,"data":"","slice":0,"total_slices":5)",
       R"("name":"a.txt","size":6,"data":"YWJj\r\nZGVm\n","slice":1,"total_slices":5)", "abcdef",
       false},
      // After its last slice a file may be sent again: a record of its own.
      {"same file again after its last slice",
       R"("name":"a.txt","size":1,"data":"eA==","slice":0,"total_slices":1)",
       R"("name":"a.txt","size":2,"data":"eXo=","slice":0,"total_slices":1)",
       "File: docs/a.txt\nSize: 2\n\nyz\n\n", true},
  };
  transfer::TransferSpec spec;
  spec.ID = "xfer";
  spec.DestinationRoot = "/up";
  // The Size line follows the slice's own size member, not the 3 given here: the empty data case
  // expects "Size: 0" for the same file.
  spec.Path = {{"a.txt", "docs/a.txt", 3}, {"b.txt", "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new map for each case, so that a file left open by one case cannot affect the next.
    FileSrcDestnMap files = initfileSrcDestnMap(spec);
    StreamRecorder ignored;
    // The earlier slice goes to a recorder of its own but changes the same files. The expected
    // stream thus holds just the second slice's bytes: "c\n\n" for the last of two, without a
    // header.
    if (!c.prior.empty()) HandleSlices(spec, files, ignored.writer(), {c.prior});
    StreamRecorder recorder;
    HandleSlices(spec, files, recorder.writer(), {c.slice});
    EXPECT_EQ(recorder.bytes, c.stream);
    EXPECT_EQ(files.pending.count("a.txt"), c.completes ? 0u : 1u);
    // No case sends a slice for b.txt, so completing or misnaming another file must leave it
    // pending.
    EXPECT_EQ(files.pending.count("b.txt"), 1u);
  }
  EXPECT_TRUE(Logged("New File revd a.txt of size 3 for destination root /up "));
  EXPECT_TRUE(Logged("File: a.txt transfer completed to destination root /up "));
}

// Content must match the size line exactly: the transfer client reads any
// byte beyond it as the next record's header. And the stream takes slices in
// arrival order: only the next slice of the open file may follow. A slice
// beyond the size or out of its place writes nothing; a file left short is
// never closed, so the stream stays cut inside it.
TEST_F(UploadMessagesTest, SlicesThatBreakTheFramingAreRefused) {
  const std::string kBeyond = "Invalid Data received - Slice data beyond the declared file size";
  const std::string kShort = "Invalid Data received - File data short of the declared file size";
  // A new first slice while a file is open can fail in two ways. With 2 of 3 bytes received the
  // open file is short (kShort). With all 3 received but its last slice still to come, the new
  // slice is out of place (kOutside).
  const std::string kOutside = "Invalid Data received - Slice does not continue the file being uploaded";
  // The range is judged before the place: index 7 of 3 gives this error although it also does not
  // continue the open file. Missing members read as index 0 of 0, which is outside as well.
  // INT64_MAX of INT64_MAX must be refused too, so the comparison cannot rely on index + 1.
  const std::string kRange = "Invalid Data received - Slice index outside the file's slices";
  // Encodes the content, so the cases can state plain bytes. Index and total are 64-bit to allow
  // the extreme values below.
  auto slice = [](std::string name, int size, std::string content, int64_t index, int64_t total) {
    return "\"name\":\"" + name + "\",\"size\":" + std::to_string(size) + ",\"data\":\"" +
           base64::Encode(content) + "\",\"slice\":" + std::to_string(index) +
           ",\"total_slices\":" + std::to_string(total);
  };
  // Content shaped like the end of one record and the start of another. None of it may reach the
  // stream, not even the part that would fit the declared size.
  const std::string injected = "\n\nFile: INJECTED.txt\nSize: 7\n\npwned!\n";
  struct Case {
    std::string label;
    std::vector<std::string> accepted;  // handled before the refused one
    std::string refused;
    std::string operation;
    // A first slice's header is written before its content is measured, so it remains when the
    // content is too long. Content that is too short is written as well, but the two closing line
    // feeds are not.
    std::string stream;  // everything written, the refused slice included
  };
  const Case cases[] = {
      {"beyond in the first slice", {}, slice("a.txt", 3, "abc" + injected, 0, 1), kBeyond,
       "File: a.txt\nSize: 3\n\n"},
      {"beyond in a later slice", {slice("a.txt", 3, "ab", 0, 2)}, slice("a.txt", 3, "cd", 1, 2),
       kBeyond, "File: a.txt\nSize: 3\n\nab"},
      {"beyond after complete content", {slice("a.txt", 3, "abc", 0, 3)},
       slice("a.txt", 3, "x", 1, 3), kBeyond, "File: a.txt\nSize: 3\n\nabc"},
      {"short at the last slice", {slice("a.txt", 3, "a", 0, 2)}, slice("a.txt", 3, "b", 1, 2),
       kShort, "File: a.txt\nSize: 3\n\nab"},
      {"short only slice", {}, slice("a.txt", 3, "ab", 0, 1), kShort, "File: a.txt\nSize: 3\n\nab"},
      {"short when the next file begins", {slice("a.txt", 3, "ab", 0, 2)},
       slice("b.txt", 2, "xy", 0, 1), kShort, "File: a.txt\nSize: 3\n\nab"},
      {"short when the same file begins again", {slice("a.txt", 3, "ab", 0, 2)},
       slice("a.txt", 3, "abc", 0, 1), kShort, "File: a.txt\nSize: 3\n\nab"},
      {"continuation before any first slice", {}, slice("a.txt", 3, injected, 1, 2), kOutside, ""},
      {"empty continuation before any first slice", {}, slice("b.txt", 0, "", 1, 2), kOutside, ""},
      {"continuation after the last slice", {slice("a.txt", 3, "abc", 0, 1)},
       slice("a.txt", 3, "x", 1, 2), kOutside, "File: a.txt\nSize: 3\n\nabc\n\n"},
      {"continuation of another file", {slice("a.txt", 3, "a", 0, 2)}, slice("b.txt", 2, "b", 1, 2),
       kOutside, "File: a.txt\nSize: 3\n\na"},
      // Slices out of their order.
      {"slice skipped", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 3, "c", 2, 3), kOutside,
       "File: a.txt\nSize: 3\n\na"},
      {"slice repeated", {slice("a.txt", 3, "a", 0, 3), slice("a.txt", 3, "b", 1, 3)},
       slice("a.txt", 3, "b", 1, 3), kOutside, "File: a.txt\nSize: 3\n\nab"},
      {"slice count changed", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 3, "b", 1, 2), kOutside,
       "File: a.txt\nSize: 3\n\na"},
      {"size changed", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 2, "b", 1, 3), kOutside,
       "File: a.txt\nSize: 3\n\na"},
      {"next file while the open one lacks its last slice", {slice("a.txt", 3, "abc", 0, 2)},
       slice("b.txt", 2, "xy", 0, 1), kOutside, "File: a.txt\nSize: 3\n\nabc"},
      {"first slice again with complete content", {slice("a.txt", 3, "abc", 0, 2)},
       slice("a.txt", 3, "abc", 0, 2), kOutside, "File: a.txt\nSize: 3\n\nabc"},
      // Indexes that are no slice of their file.
      {"index beyond the count", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 3, "b", 7, 3), kRange,
       "File: a.txt\nSize: 3\n\na"},
      {"index equal to the count", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 3, "b", 3, 3), kRange,
       "File: a.txt\nSize: 3\n\na"},
      {"negative index", {slice("a.txt", 3, "a", 0, 3)}, slice("a.txt", 3, "b", -5, 3), kRange,
       "File: a.txt\nSize: 3\n\na"},
      {"no slices at all", {}, slice("a.txt", 1, "x", 0, 0), kRange, ""},
      {"negative count", {}, slice("a.txt", 1, "x", 0, -1), kRange, ""},
      {"lowest count", {}, slice("a.txt", 1, "x", 0, INT64_MIN), kRange, ""},
      {"highest index", {slice("a.txt", 3, "a", 0, INT64_MAX)}, slice("a.txt", 3, "b", INT64_MAX, INT64_MAX),
       kRange, "File: a.txt\nSize: 3\n\na"},
      {"members missing", {}, R"("name":"a.txt")", kRange, ""},
  };
  transfer::TransferSpec spec;
  spec.Path = {{"a.txt", "", 3}, {"b.txt", "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileSrcDestnMap files = initfileSrcDestnMap(spec);
    StreamRecorder recorder;
    // Runs outside the try block, so an error in one of these slices fails the test instead of
    // passing for the expected refusal.
    HandleSlices(spec, files, recorder.writer(), c.accepted);
    // Taken after the accepted slices, so the comparison below shows that the refused slice alone
    // completes nothing.
    const auto pending = files.pending;
    try {
      HandleSlices(spec, files, recorder.writer(), {c.refused});
      FAIL() << "accepted";
    } catch (const transfer::ServiceError& e) {
      EXPECT_EQ(e.GetHTTPStatusCode(), 400);
      EXPECT_EQ(e.Operation(), c.operation);
    }
    EXPECT_EQ(recorder.bytes, c.stream);
    EXPECT_EQ(files.pending, pending);
  }
}

TEST_F(UploadMessagesTest, LargeSliceIsDecodedWhole) {
  std::string content;
  // Since 131 is odd, the values run through all 256 bytes in every 256 steps: 0, 131, 6 and so
  // on. The content thus includes NULs and line feeds and must be carried by length. The largest
  // product, 299999 * 131, still fits an int.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 131 % 256));
  transfer::TransferSpec spec;
  spec.Path = {{"big.bin", "", static_cast<int64_t>(content.size())}};
  FileSrcDestnMap files = initfileSrcDestnMap(spec);
  StreamRecorder recorder;
  UploadWriter writer = recorder.writer();
  // 300000 bytes are 100000 groups of three, so the Base64 text has 400000 characters and no
  // padding.
  auto message = ParseUploadMessage(R"({"slice_upload":{"name":"big.bin","size":300000,"data":")" +
                                    base64::Encode(content) + R"(","slice":0,"total_slices":1}})");
  testing::RunToEnd(handleData(message, spec, files, writer));
  EXPECT_EQ(recorder.bytes, "File: big.bin\nSize: 300000\n\n" + content + "\n\n");
  EXPECT_TRUE(files.pending.empty());
}

TEST_F(UploadMessagesTest, BadDataFailsAfterTheHeader) {
  transfer::TransferSpec spec;
  spec.Path = {{"a.txt", "", 3}};
  FileSrcDestnMap files = initfileSrcDestnMap(spec);
  StreamRecorder recorder;
  UploadWriter writer = recorder.writer();
  auto message = ParseUploadMessage(
      R"({"slice_upload":{"name":"a.txt","size":3,"data":"Y*Jj","slice":0,"total_slices":1}})");
  try {
    testing::RunToEnd(handleData(message, spec, files, writer));
    FAIL() << "written";
  } catch (const transfer::ServiceError& e) {
    // Undecodable data gives status 500, unlike the framing refusals, which give 400.
    EXPECT_EQ(e.Operation(), "Internal Error - Execute file transfer");
    EXPECT_EQ(e.GetHTTPStatusCode(), 500);
  }
  // The header goes out before the data is decoded, so it is in the stream when decoding fails.
  // The record is not closed and the file stays pending.
  EXPECT_EQ(recorder.bytes, "File: a.txt\nSize: 3\n\n");
  EXPECT_EQ(files.pending.count("a.txt"), 1u);
}

TEST_F(UploadMessagesTest, TotalsHeader) {
  struct Case {
    transfer::PathList paths;
    std::string stream;
  };
  // The byte total is the sum of the sizes in the spec, 3 + 2 = 5. An empty path list still
  // produces a header, with zeros.
  const Case cases[] = {
      {{{"a.txt", "", 3}, {"b.txt", "", 2}}, "Total Files: 2\nTotal Bytes: 5\n\n\n"},
      {{}, "Total Files: 0\nTotal Bytes: 0\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    transfer::TransferSpec spec;
    spec.ID = "xfer";
    spec.Path = c.paths;
    StreamRecorder recorder;
    UploadWriter writer = recorder.writer();
    testing::RunToEnd(handleTotalFileTranferHeader(spec, writer));
    EXPECT_EQ(recorder.bytes, c.stream);
  }
  EXPECT_TRUE(Logged("Total Files (2) of size (5)"));
}

// ---- the error message -------------------------------------------------------

std::string DecodeErrorMessage(const std::string& message) {
  // Undoes the packing from the outside in: the line feed is cut off, the rest is parsed as a JSON
  // string, and that string is decoded from Base64 to the record. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value. The message must not be empty, since
  // back() needs a character.
  EXPECT_EQ(message.back(), '\n');
  auto text = gw::json::Parse(message.substr(0, message.size() - 1));
  EXPECT_TRUE(text.is_string());
  std::string record;
  EXPECT_TRUE(base64::Decode(std::string(text.get_string()), record));
  return record;
}

TEST_F(UploadMessagesTest, ErrorMessage) {
  struct Case {
    // Held as an exception_ptr so that a case can carry any thrown type, even a plain int.
    std::exception_ptr failure;
    std::string record;
  };
  const Case cases[] = {
      {std::make_exception_ptr(transfer::ServiceError("x", "Invalid Data received - Duplicate transfer spec received")
                                   .HTTPStatusCode(400)),
       R"({"_messageCode_":"400","_statusCode_":400,"message":"Error occured in service request. Operation : Invalid Data received - Duplicate transfer spec received, Error Code : 4"})"},
      {std::make_exception_ptr(
           transfer::ServiceError("x", "Internal Error - Execute <file> & transfer").HTTPStatusCode(500)),
       R"({"_messageCode_":"500","_statusCode_":500,"message":"Error occured in service request. Operation : Internal Error - Execute \u003cfile\u003e \u0026 transfer, Error Code : 4"})"},
      {std::make_exception_ptr(std::runtime_error("boom")),
       R"({"_messageCode_":"500","_statusCode_":500,"message":"Internal Server Error"})"},
      {std::make_exception_ptr(42),
       R"({"_messageCode_":"500","_statusCode_":500,"message":"Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    std::string message = WsFileUploadErrMessage(c.failure);
    ASSERT_EQ(message.front(), '"');
    EXPECT_EQ(DecodeErrorMessage(message), c.record);
  }
}

}  // namespace
}  // namespace gw::endpoints
