#include "endpoints/http_upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/format.h"
#include "config/configuration.h"
#include "endpoints/client_shares.h"
#include "endpoints/download_common.h"
#include "endpoints/upload_messages.h"
#include "endpoints/upload_transfer.h"
#include "log/logger.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "web/loop_turn.h"
#include "wire/multipart.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gw::endpoints {

namespace net = boost::asio;

namespace {

constexpr std::string_view kUploadPath = "/orvane/http-gwy/v1/upload";
constexpr std::string_view kSpecField = "spec";
// What one read of the request body takes at most: the session's buffer.
constexpr std::size_t kReadSize = 256 * 1024;
// Content is moved from the connection into the child's pipe inside the
// kernel where the transport can, while more than this much of a file is
// still to come.
constexpr uint64_t kMinMove = 64 * 1024;
// The spec part is held whole to be decoded.
constexpr std::size_t kMaxSpecPart = std::size_t{8} << 20;

transfer::ServiceError BadBody(const std::string& what) {
  const std::string text = "Invalid Data received - " + what;
  return std::move(transfer::ServiceError(text, text).HTTPStatusCode(400));
}

// A body that the transport read whole read like a streamed one (a
// transport that streams no body).
class WholeBody final : public http::BodyReader {
 public:
  explicit WholeBody(std::string_view body) : rest_(body) {}
  net::awaitable<std::size_t> ReadSome(std::span<char> buffer, std::chrono::nanoseconds) override {
    const std::size_t n = std::min(buffer.size(), rest_.size());
    if (n > 0) std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view rest_;
};

class HttpUploadSession {
 public:
  HttpUploadSession(HandlerContext context, http::Request& request, http::ResponseWriter& writer)
      : context_(context), request_(request), writer_(writer), transfer_(context, request),
        whole_(request.body) {}

  net::awaitable<void> Run() {
    std::exception_ptr failure;
    bool completed = false;
    try {
      co_await Receive();
      completed = true;
    } catch (...) {
      failure = std::current_exception();
    }
    co_await transfer_.End(completed, failure);
    if (failure) {
      if (Probe()) {
        // A client finding out whether uploads by POST are taken here (the
        // client library asks so once): nothing of an upload went wrong.
        log::Info("Upload by POST asked for without a body: answered as a body that holds no upload");
      } else {
        transfer_.LogFailure(failure);
      }
      auto [status, message] = FailureAnswer(failure);
      co_await AnswerDownloadError(writer_, static_cast<int>(status), std::to_string(status), message);
      co_return;
    }
    log::With("transferID", transfer_.session_id())
        .Info(Format("All file transfers completed for transfer spec %v", transfer_.spec().DestinationRoot));
    gw::json::Writer record;
    record.BeginObject()
        .Key("message").String("Upload complete")
        .Key("transferID").String(transfer_.session_id())
        .Key("files").Uint(files_done_)
        .Key("bytes").Uint(bytes_done_)
        .EndObject();
    try {
      co_await writer_.Send(200, "application/json", record.str());
    } catch (const std::exception&) {
      writer_.Abort();
    }
  }

 private:
  // A POST without a body or a type.
  bool Probe() const {
    return !transfer_.begun() && !request_.headers.Has("Content-Type") && request_.content_length.value_or(1) == 0;
  }

  net::awaitable<void> Receive() {
    auto content_type = request_.headers.Get("Content-Type");
    auto boundary = content_type ? http::MultipartBoundary(*content_type) : std::nullopt;
    if (!boundary) throw BadBody("Expected a multipart/form-data body with a boundary");
    http::MultipartReader reader(std::move(*boundary));
    http::BodyReader& body = request_.body_reader ? *request_.body_reader : whole_;
    auto buffer = std::make_unique<char[]>(kReadSize);
    http::LoopTurn turn;
    for (;;) {
      if (turn.Due()) co_await turn.Yield();
      if (co_await MoveContent(body, reader)) continue;
      const std::size_t n = co_await Read(body, std::span<char>(buffer.get(), kReadSize));
      if (n == 0) break;
      std::string_view input(buffer.get(), n);
      for (bool more = true; more;) {
        switch (reader.Next(input)) {
          case http::MultipartReader::Event::kNeedMore:
          case http::MultipartReader::Event::kDone:
            more = false;
            break;
          case http::MultipartReader::Event::kError:
            throw BadBody("malformed multipart body: " + reader.error());
          case http::MultipartReader::Event::kPartBegin:
            co_await BeginPart(reader.part());
            break;
          case http::MultipartReader::Event::kData:
            co_await PartData(reader.data());
            break;
          case http::MultipartReader::Event::kPartEnd:
            co_await EndPart();
            break;
        }
      }
    }
    if (reader.Finish() != http::MultipartReader::Event::kDone) {
      throw BadBody("the body ended before its closing boundary");
    }
    if (!transfer_.begun()) throw BadBody("Expected Transfer Spec: the body holds no spec part");
    const auto& files = transfer_.files();
    if (!files.pending.empty()) {
      throw BadBody(Format("%v of the %v files of the transfer spec had no part", files.pending.size(),
                           transfer_.spec().Path.size()));
    }
  }

  // One read of the body.
  net::awaitable<std::size_t> Read(http::BodyReader& body, std::span<char> buffer) {
    return FromClient(body.ReadSome(buffer, Idle()));
  }

  // Awaits `read` of the body: a client that went away or stayed silent has
  // abandoned the upload.
  template <class T>
  net::awaitable<T> FromClient(net::awaitable<T> read) {
    std::string what;
    bool silent = false;
    try {
      co_return co_await std::move(read);
    } catch (const http::BodyTimeout&) {
      silent = true;
    } catch (const boost::system::system_error& e) {
      what = e.code().message();
    }
    throw Abandoned(silent, what);
  }

  // The open file's content beyond what the reader holds goes from the
  // connection into the child's pipe without passing through the session,
  // where the transport can: up to the file's declared size less its last
  // byte, which, with the delimiter after it, takes the reader's way, so
  // that a part that does not end where declared is still found out (and
  // the file's record is never complete). Returns whether bytes moved.
  net::awaitable<bool> MoveContent(http::BodyReader& body, const http::MultipartReader& reader) {
    auto& files = transfer_.files();
    if (in_spec_ || !files.open || holding_ || files.remaining <= kMinMove || !reader.InContent()) co_return false;
    const uint64_t max = files.remaining - 1;
    auto moved = co_await transfer_.Fill([&](int pipe_fd) {
      return FromClient(body.MoveToPipe(pipe_fd, static_cast<std::size_t>(std::min<uint64_t>(max, SIZE_MAX)), Idle()));
    });
    if (!moved) co_return false;
    files.remaining -= *moved;
    moved_ = true;
    co_return true;
  }

  // Content moved past the reader was not scanned for a delimiter: where
  // the part really ended is not known.
  transfer::ServiceError NotAsDeclared() const {
    const auto& files = transfer_.files();
    return BadBody(Format("the part for %v does not end at its declared size of %v bytes", files.current,
                          files.size));
  }

  std::chrono::seconds Idle() const { return std::chrono::seconds(context_.config.ServerConfig.InboundDataTimeout); }

  // The failure of a client that stayed silent beyond the idle bound or
  // whose body could not be read (`what`).
  transfer::ServiceError Abandoned(bool silent, const std::string& what) const {
    const auto& files = transfer_.files();
    transfer::ServiceError error(
        silent ? Format("TRANSFER [%v] Upload incomplete: the client sent nothing within %v s while %v files "
                        "lacked content",
                        transfer_.session_id(), Idle().count(), files.pending.size())
               : Format("TRANSFER [%v] Upload incomplete: reading the request failed (%v) while %v files "
                        "lacked content",
                        transfer_.session_id(), what, files.pending.size()),
        silent ? "Upload incomplete - No data from the client within the inbound data timeout"
               : "Upload incomplete - The client closed the connection before every file was complete");
    error.HTTPStatusCode(silent ? 408 : 400);
    return error;
  }

  net::awaitable<void> BeginPart(const http::MultipartPart& part) {
    if (!transfer_.begun()) {
      if (part.name != kSpecField) {
        throw BadBody("Expected Transfer Spec: the first part must be the part named \"spec\"");
      }
      in_spec_ = true;
      co_return;
    }
    if (!part.filename) {
      throw BadBody(Format("the part named %v has no filename parameter naming its file", part.name));
    }
    auto& files = transfer_.files();
    const std::string& name = *part.filename;
    auto destination = files.destinations.find(name);
    if (destination == files.destinations.end()) {
      throw BadBody(Format("the part for %v names no source of the transfer spec", name));
    }
    if (!files.pending.contains(name)) throw BadBody(Format("a second part for %v", name));
    const uint64_t size = sizes_.at(name);
    log::With("transferID", transfer_.session_id())
        .Info(Format("New File revd %v of size %v for destination root %v ", name, size,
                     transfer_.spec().DestinationRoot));
    files.open = true;
    files.current = name;
    files.size = size;
    files.remaining = size;
    holding_ = false;
    moved_ = false;
    // A file without content is written at its part's end: until then the
    // stream stays between records.
    if (size > 0) co_await stdio::WriteFileRecordHeader(destination->second, size, transfer_.upload());
  }

  net::awaitable<void> PartData(std::string_view data) {
    if (in_spec_) {
      if (spec_text_.size() + data.size() > kMaxSpecPart) {
        throw BadBody(Format("the spec part is larger than %v bytes", kMaxSpecPart));
      }
      spec_text_.append(data);
      co_return;
    }
    auto& files = transfer_.files();
    // What the part may still carry; a held byte is still counted in
    // `remaining`, which counts what the child has not been given.
    const uint64_t room = files.remaining - (holding_ ? 1 : 0);
    if (data.size() > room) {
      if (moved_) throw NotAsDeclared();
      throw BadBody(Format("the part for %v holds more than its declared size of %v bytes", files.current,
                           files.size));
    }
    // A file's last byte is written only once its part's end shows that no
    // more follows: until then its record stays short, and any failure
    // leaves the child an incomplete file, which it discards.
    std::size_t write = data.size();
    if (write > 0 && write == room) {
      --write;
      last_ = data.back();
      holding_ = true;
    }
    if (write == 0) co_return;
    co_await stdio::WriteFileContent(data.substr(0, write), transfer_.upload());
    files.remaining -= write;
  }

  net::awaitable<void> EndPart() {
    if (in_spec_) {
      in_spec_ = false;
      UploadMessage message = ParseWholeUploadMessage(spec_text_);
      spec_text_ = std::string();
      if (message.kind != UploadMessageKind::kTransferSpec) {
        throw BadBody("Expected Transfer Spec: the spec part is not a transfer spec message");
      }
      co_await transfer_.Begin(message.document);
      for (const auto& path : transfer_.spec().Path) {
        if (path.FileSize < 0) throw BadBody(Format("the file_size of %v is negative", path.Source));
        sizes_[path.Source] = static_cast<uint64_t>(path.FileSize);
      }
      co_return;
    }
    auto& files = transfer_.files();
    const uint64_t lacking = files.remaining - (holding_ ? 1 : 0);
    if (lacking > 0) {
      if (moved_) throw NotAsDeclared();
      throw BadBody(Format("the part for %v ended %v bytes short of its declared size of %v bytes",
                           files.current, lacking, files.size));
    }
    const UploadWriter& upload = transfer_.upload();
    if (holding_) {
      co_await stdio::WriteFileContent(std::string_view(&last_, 1), upload);
      files.remaining = 0;
      holding_ = false;
    } else {
      co_await stdio::WriteFileRecordHeader(files.destinations.at(files.current), 0, upload);
    }
    co_await stdio::WriteFileRecordEnd(upload);
    files.open = false;
    files.pending.erase(files.current);
    ++files_done_;
    bytes_done_ += files.size;
    log::With("transferID", transfer_.session_id())
        .Info(Format("File: %v transfer completed to destination root %v ", files.current,
                     transfer_.spec().DestinationRoot));
  }

  HandlerContext context_;
  http::Request& request_;
  http::ResponseWriter& writer_;
  UploadTransfer transfer_;
  WholeBody whole_;
  bool in_spec_ = false;
  std::string spec_text_;
  std::unordered_map<std::string, uint64_t> sizes_;  // by source, as in the map of destinations
  bool holding_ = false;  // the open file's last byte is held back in last_
  char last_ = 0;
  bool moved_ = false;  // content of the open file's part was moved past the reader
  uint64_t files_done_ = 0;
  uint64_t bytes_done_ = 0;
};

net::awaitable<void> HttpUploadHandler(HandlerContext context, http::Request& request,
                                       http::ResponseWriter& writer) {
  try {
    if (!OriginAdmitted(request, context.cors.Current())) {
      log::Error("Multipart upload refused: request origin not allowed by serverconfig.cors");
      co_await AnswerDownloadError(writer, 403, "403", "Forbidden - request origin not allowed by serverconfig.cors");
      co_return;
    }
    HttpUploadSession session(context, request, writer);
    co_await session.Run();
  } catch (const std::exception& e) {
    log::Error(Format("Upload session ended by an unexpected failure: %v", e.what()));
    writer.Abort();
  }
}

}  // namespace

bool IsHttpUpload(std::string_view method, std::string_view path) {
  if (method != "POST" || !path.starts_with(kUploadPath)) return false;
  path.remove_prefix(kUploadPath.size());
  return path.empty() || path == "/";
}

http::Handler WithHttpUpload(HandlerContext context, http::Handler next) {
  // The upload meets the client shares as the operations do: its client
  // address, then its client's request rate.
  http::Handler upload = ClientShareLayer(context.shares, [context](http::Request& request, http::ResponseWriter& writer) {
    return HttpUploadHandler(context, request, writer);
  });
  return [upload = std::move(upload), next = std::move(next)](http::Request& request, http::ResponseWriter& writer) {
    if (IsHttpUpload(request.method, request.path)) return upload(request, writer);
    return next(request, writer);
  };
}

}  // namespace gw::endpoints
