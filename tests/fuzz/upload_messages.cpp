// The WebSocket upload's message handling against any sequence of browser
// messages (separated by NUL bytes, which JSON text cannot hold), driven as
// the session drives it: a spec message builds the file map, slice messages
// are decoded and framed into the transfer client's stream. Whatever the
// browser sends, no record may get more content than its size line declares,
// no name may break its line, and the stream must read back as exactly the
// records that were written. Every slice taken is the next one of its file,
// so each record holds exactly its file's slices in index order, and a file
// whose last slice was taken holds its declared size.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/plain_text.h"
#include "endpoints/upload_messages.h"
#include "fuzz_support.h"
#include "wire/stdio_tar.h"
#include "wire/base64.h"
#include "transfer/service_error.h"
#include "base/trim_space.h"

namespace {

namespace asio = boost::asio;
namespace endpoints = gw::endpoints;
namespace stdio = gw::stdio;

struct Record {
  std::string name;
  uint64_t size = 0;
  std::string content;
};

// What the session writes into the client, seen from the client's side.
struct Recorder {
  std::string totals;  // the header before the first record
  std::string stream;  // the records
  std::vector<Record> records;
  std::string scratch;
  std::string last_key;

  void Write(std::string_view key, const stdio::UploadValue& value) {
    if (key == stdio::kFileKey) {
      const auto* name = std::get_if<std::string_view>(&value);
      FUZZ_CHECK(name != nullptr);
      // A name that ends its line early would frame records of its own.
      FUZZ_CHECK(name->find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos);
      records.push_back({std::string(*name), 0, {}});
    } else if (key == stdio::kSizeKey) {
      FUZZ_CHECK(last_key == stdio::kNewLineKey && !records.empty());
      const auto* size = std::get_if<uint64_t>(&value);
      FUZZ_CHECK(size != nullptr);
      records.back().size = *size;
    } else if (key == stdio::kDataKey) {
      FUZZ_CHECK(!records.empty());
      const auto* bytes = std::get_if<stdio::UploadBytes>(&value);
      FUZZ_CHECK(bytes != nullptr);
      Record& record = records.back();
      record.content.append(bytes->bytes);
      FUZZ_CHECK(record.content.size() <= record.size);
    }
    if (key == stdio::kTotalFilesKey || key == stdio::kTotalBytesKey) {
      FUZZ_CHECK(records.empty());
    }
    std::string& out = records.empty() ? totals : stream;
    out += stdio::FrameUploadPiece(key, value, scratch);
    last_key = std::string(key);
  }
};

// The records the client reads from the stream: they must be the records
// written, each (but perhaps the last) complete. Only a record whose name or
// size the reader cannot take may stop it before the end.
void CheckClientView(const Recorder& recorder) {
  stdio::StdioTarReader reader;
  std::string_view input = recorder.stream;
  std::size_t index = 0;
  std::string content;
  try {
    for (;;) {
      stdio::StdioTarReader::Event event = input.empty() ? reader.Finish() : reader.Next(input);
      using Kind = stdio::StdioTarReader::EventKind;
      if (event.kind == Kind::kNeedMore) continue;
      if (event.kind == Kind::kStreamEnd || event.kind == Kind::kTruncated) {
        FUZZ_CHECK(index == recorder.records.size() ||
                   (event.kind == Kind::kTruncated && index + 1 == recorder.records.size()));
        break;
      }
      FUZZ_CHECK(index < recorder.records.size());
      const Record& record = recorder.records[index];
      if (event.kind == Kind::kFileHeader) {
        FUZZ_CHECK(event.name == gw::base::TrimSpace(record.name));
        FUZZ_CHECK(static_cast<uint64_t>(event.size) == record.size);
        content.clear();
      } else if (event.kind == Kind::kData) {
        content.append(event.data);
        FUZZ_CHECK(std::string_view(record.content).starts_with(content));
      } else if (event.kind == Kind::kFileEnd) {
        FUZZ_CHECK(content == record.content);
        ++index;
      }
    }
  } catch (const stdio::StdioTarError&) {
    // The two line feeds closing the last record read as the start of one
    // more to this reader, made for the client's own output.
    if (index == recorder.records.size()) return;
    FUZZ_CHECK(index < recorder.records.size());
    const Record& record = recorder.records[index];
    FUZZ_CHECK(gw::base::TrimSpace(record.name).empty() ||
               record.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  }
}

void CheckBase64(std::string_view text) {
  std::string decoded(gw::base64::DecodedMaxSize(text.size()), '\0');
  std::size_t n = 0;
  try {
    n = endpoints::GetBytes(text, decoded.data());
  } catch (const gw::transfer::ServiceError& e) {
    FUZZ_CHECK(e.GetHTTPStatusCode() == 500);
    return;
  }
  decoded.resize(n);
  std::string again;
  FUZZ_CHECK(gw::base64::Decode(gw::base64::Encode(decoded), again));
  FUZZ_CHECK(again == decoded);
}

// The browser's error message carries the failure's status in Base64 JSON.
void CheckErrorMessage(const std::exception_ptr& failure) {
  const std::string message = endpoints::WsFileUploadErrMessage(failure);
  FUZZ_CHECK(message.size() >= 3 && message.front() == '"' && message.ends_with("\"\n"));
  std::string json;
  FUZZ_CHECK(gw::base64::Decode(std::string_view(message).substr(1, message.size() - 3), json));
  boost::system::error_code ec;
  const boost::json::value record = boost::json::parse(json, ec);
  FUZZ_CHECK(!ec && record.is_object() && record.get_object().contains("_statusCode_"));
}

// What a slice's data decodes to, or the error it fails with.
std::string Outcome(const endpoints::SliceUpload& slice) {
  try {
    const std::span<char> bytes = endpoints::DecodeSliceData(slice);
    return "bytes " + std::string(bytes.data(), bytes.size());
  } catch (const gw::transfer::ServiceError& e) {
    return "error " + e.EmbeddedError();
  }
}

// A slice's data is found (and decoded) in the message text rather than
// parsed: the result must be what parsing the whole document gives. On a
// message of its own, as decoding uses the text up.
void CheckSameAsWhole(std::string_view text) {
  // Every scanner that finds the data's end gives the same answer.
  const std::size_t first = gw::base::PlainScanners().front().scan(text);
  for (const auto& scanner : gw::base::PlainScanners()) FUZZ_CHECK(scanner.scan(text) == first);
  endpoints::UploadMessage message = endpoints::ParseUploadMessage(std::string(text));
  endpoints::UploadMessage whole = endpoints::ParseWholeUploadMessage(text);
  FUZZ_CHECK(message.kind == whole.kind);
  if (!message.data) {
    // Compared as text: Boost reads some numbers (0e400) as NaN, unequal to itself.
    FUZZ_CHECK(boost::json::serialize(message.document) == boost::json::serialize(whole.document));
    return;
  }
  FUZZ_CHECK(message.kind == endpoints::UploadMessageKind::kSliceUpload);
  endpoints::SliceUpload a = endpoints::DecodeSliceUpload(message);
  endpoints::SliceUpload b = endpoints::DecodeSliceUpload(whole);
  FUZZ_CHECK(a.Name == b.Name && a.Type == b.Type && a.Size == b.Size && a.Slice == b.Slice &&
             a.TotalSlices == b.TotalSlices);
  CheckBase64(std::string(b.Data.data(), b.Data.size()));
  FUZZ_CHECK(Outcome(a) == Outcome(b));
}

// A file as the slices taken for it sent it.
struct SentFile {
  std::string name;
  uint64_t size = 0;
  int64_t total = 0;
  int64_t next = 0;  // slices taken
  std::string content;
};

// What a slice message carries, read on its own from the whole document:
// the slice, and its bytes unless they do not decode.
struct SentSlice {
  endpoints::SliceUpload slice;
  std::optional<std::string> bytes;
};
SentSlice ReadSlice(std::string_view text, endpoints::UploadMessage& whole) {
  whole = endpoints::ParseWholeUploadMessage(text);
  SentSlice sent{endpoints::DecodeSliceUpload(whole), std::nullopt};
  try {
    const std::span<char> bytes = endpoints::DecodeSliceData(sent.slice);
    sent.bytes.emplace(bytes.data(), bytes.size());
  } catch (const gw::transfer::ServiceError&) {
  }
  return sent;
}

// A slice that handleData took: it must be the next one of the open file, or
// slice 0 of a new one once the open file has all its slices.
void TakeSlice(const SentSlice& sent, std::vector<SentFile>& files) {
  const endpoints::SliceUpload& s = sent.slice;
  FUZZ_CHECK(sent.bytes.has_value());
  if (s.Slice == 0) {
    FUZZ_CHECK(files.empty() || files.back().next == files.back().total);
    files.push_back({s.Name, s.Size, s.TotalSlices, 0, {}});
  }
  FUZZ_CHECK(!files.empty());
  SentFile& file = files.back();
  FUZZ_CHECK(s.Name == file.name && s.Size == file.size && s.TotalSlices == file.total);
  FUZZ_CHECK(s.Slice == file.next && file.next < file.total);
  ++file.next;
  file.content += *sent.bytes;
  FUZZ_CHECK(file.content.size() <= file.size);
  if (file.next == file.total) FUZZ_CHECK(file.content.size() == file.size);
}

// The records written hold the files sent, slice by slice in index order. A
// failure may leave one more record begun, or more content in the last one
// (a last slice found short is written, then refused).
void CheckRecordsAreTheSlicesSent(const Recorder& recorder, const std::vector<SentFile>& files,
                                  bool failed) {
  FUZZ_CHECK(recorder.records.size() == files.size() ||
             (failed && recorder.records.size() == files.size() + 1));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Record& record = recorder.records[i];
    FUZZ_CHECK(record.size == files[i].size);
    const bool last_taken = files[i].next == files[i].total;
    if (last_taken || !failed || i + 1 < recorder.records.size()) {
      FUZZ_CHECK(record.content == files[i].content);
    } else {
      FUZZ_CHECK(record.content.starts_with(files[i].content));
    }
  }
}

asio::awaitable<void> Session(std::string_view input, Recorder& recorder,
                              std::vector<SentFile>& sent_files, std::exception_ptr& failure) {
  const endpoints::UploadWriter upload =
      [&recorder](std::string_view key, stdio::UploadValue value) -> asio::awaitable<void> {
    recorder.Write(key, value);
    co_return;
  };
  gw::transfer::TransferSpec spec;
  endpoints::FileSrcDestnMap files;
  bool have_spec = false;
  try {
    while (!input.empty()) {
      const std::size_t end = std::min(input.find('\0'), input.size());
      const std::string_view text = input.substr(0, end);
      input.remove_prefix(std::min(end + 1, input.size()));
      CheckSameAsWhole(text);
      endpoints::UploadMessage message = endpoints::ParseUploadMessage(std::string(text));
      if (message.kind == endpoints::UploadMessageKind::kTransferSpec) {
        if (have_spec) break;  // a second spec ends the session
        spec = endpoints::getTransferSpec(message.document);
        files = endpoints::initfileSrcDestnMap(spec);
        FUZZ_CHECK(files.pending.size() <= spec.Path.size());
        co_await endpoints::handleTotalFileTranferHeader(spec, upload);
        have_spec = true;
      } else if (message.kind == endpoints::UploadMessageKind::kSliceUpload) {
        if (!have_spec) break;  // no client to write to yet
        endpoints::UploadMessage whole;
        const SentSlice sent = ReadSlice(text, whole);
        co_await endpoints::handleData(message, spec, files, upload);
        TakeSlice(sent, sent_files);
      } else {
        break;  // anything else ends the session
      }
      if (have_spec && files.pending.empty()) break;
    }
  } catch (const gw::transfer::ServiceError&) {
    failure = std::current_exception();
  }
}

asio::io_context* context = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  context = new asio::io_context(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Recorder recorder;
  std::vector<SentFile> sent_files;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(*context, Session(input, recorder, sent_files, failure),
                 [&finished](std::exception_ptr escaped) {
                   // Only ServiceError may end a session's handling.
                   if (escaped) std::rethrow_exception(escaped);
                   finished = true;
                 });
  context->restart();
  context->run();
  FUZZ_CHECK(finished);
  if (failure) CheckErrorMessage(failure);
  CheckClientView(recorder);
  CheckRecordsAreTheSlicesSent(recorder, sent_files, failure != nullptr);
  return 0;
}
