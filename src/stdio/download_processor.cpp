#include "stdio/download_processor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/configuration.h"
#include "web/loop_turn.h"
#include "web/response_writer.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "stdio/deflate_pool.h"
#include "stdio/mime_types.h"
#include "wire/stdio_tar.h"
#include "wire/zip_writer.h"
#include "transfer/service_error.h"
#include "vexa/command_builder.h"
#include "vexa/path_text.h"

namespace gw::stdio {

namespace net = boost::asio;

namespace {

// Large reads: a pipe hands out what it holds (up to its capacity) in one go.
constexpr std::size_t kReadChunk = 128 * 1024;

constexpr const char* kContentOperation = "Internal error in downloading content.";

// A ZIP entry larger than one block is deflated in blocks on the shared
// workers, kBlocksOut of them out while the next is filled (one more while
// a full block is handed over): four blocks, about 1 MiB of input and
// output per download. Smaller entries are deflated on the download's own
// thread. A slow client holds the finished blocks back and, through them,
// the reading of the child. Two out kept two workers busy as well as three.
constexpr std::size_t kBlockSize = 128 * 1024;
constexpr std::size_t kBlocksOut = 2;

// A block out on the workers, and the wake-up of the download waiting for it.
struct BlockOut {
  std::shared_ptr<DeflateBlock> block;
  std::mutex mutex;
  bool done = false;
  std::function<void()> wake;  // set by the waiting download, called by the worker

  bool Done() {
    std::lock_guard lock(mutex);
    return done;
  }
  // Called on the worker once the block is deflated.
  void Finished() {
    std::function<void()> to_wake;
    {
      std::lock_guard lock(mutex);
      done = true;
      to_wake = std::move(wake);
    }
    if (to_wake) to_wake();
  }
};

// Waits on the download's executor until the worker has finished `out`; the
// worker only posts the resumption there.
net::awaitable<void> AwaitBlock(BlockOut& out) {
  if (out.Done()) co_return;
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&out](auto handler) {
        auto executor = net::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler is moved out on the executor, so it ends there.
        auto wake = [executor, held] { net::post(executor, [held] { auto h = std::move(*held); h(); }); };
        std::unique_lock lock(out.mutex);
        if (out.done) {
          lock.unlock();
          wake();
          return;
        }
        out.wake = std::move(wake);
      },
      net::use_awaitable);
}

std::string ExitText(const vexa::ExitStatus& status) {
  if (!status.waited) return status.failure;
  if (status.signal != 0) return "signal " + std::to_string(status.signal);
  return "exit status " + std::to_string(status.exit_code);
}

// Reads what the pipe holds now and waits for readiness only when it is
// empty: a busy transfer then needs no trip through the event loop per chunk.
net::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
    net::posix::stream_descriptor& pipe, char* data, std::size_t size) {
  boost::system::error_code ec;
  if (!pipe.non_blocking()) pipe.non_blocking(true, ec);
  for (;;) {
    std::size_t n = pipe.read_some(net::buffer(data, size), ec);
    if (ec != net::error::would_block && ec != net::error::try_again) co_return std::pair{ec, n};
    auto [wait_ec] = co_await pipe.async_wait(net::posix::descriptor_base::wait_read,
                                              net::as_tuple(net::use_awaitable));
    if (wait_ec) co_return std::pair{wait_ec, std::size_t{0}};
  }
}

}  // namespace

// The body of one Download: reads the child's output, parses it and writes
// the response (raw or ZIP).
class DownloadProcessor::Stream {
 public:
  Stream(DownloadProcessor& processor, http::ResponseWriter& writer)
      : processor_(processor),
        writer_(writer),
        spec_(*processor.child_.command().TransferSpec),
        buffer_(std::make_unique<char[]>(kReadChunk)),
        sink_(writer.head_only() ? nullptr : writer.pipe_sink()),
        level_(static_cast<int>(std::clamp<int64_t>(processor.context_.config.TransferConfig.ZipCompression, 0, 9))),
        pool_(processor.context_.deflate) {
    if (spec_.ZipRequired) zip_.emplace(level_);
  }

  // A malformed or interrupted stdio-tar header ends the download as an
  // internal error (500) with the reader's texts.
  net::awaitable<void> Run() {
    try {
      co_await ReadStream();
    } catch (const StdioTarError& e) {
      throw transfer::ServiceError(e.what(), e.operation()).HTTPStatusCode(500);
    }
  }

 private:
  net::awaitable<void> ReadStream() {
    auto& pipe = processor_.child_.command().Reader();
    std::string_view input;
    bool at_end = false;
    for (;;) {
      StdioTarReader::Event event = reader_.Next(input);
      if (event.kind == StdioTarReader::EventKind::kNeedMore) {
        if (!at_end) {
          if (turn_.Due()) co_await turn_.Yield();
          if (co_await MoveContent(pipe)) continue;
          if (co_await ReadIntoBlock(pipe)) continue;
          auto [ec, n] = co_await ReadSome(pipe, buffer_.get(), kReadChunk);
          input = std::string_view(buffer_.get(), n);
          if (ec == net::error::eof) {
            at_end = true;
          } else if (ec) {
            if (reader_.remaining() > 0) {
              Log().Error(Format("Error in reading from VEXA stdin process, Message %v", ec.message()));
            }
            reader_.Fail(ec.message());
          }
          continue;
        }
        event = reader_.Finish();
      }
      switch (event.kind) {
        case StdioTarReader::EventKind::kFileHeader:
          co_await OnHeader(event.name, event.size);
          break;
        case StdioTarReader::EventKind::kData:
          co_await OnData(event.data);
          break;
        case StdioTarReader::EventKind::kFileEnd:
          co_await OnFileEnd();
          break;
        case StdioTarReader::EventKind::kStreamEnd:
          if (files_ == 0) {
            throw transfer::ServiceError(
                "Internal Error in downloading content. Possibly due to incorrect transfer spec. "
                "Received EOF error before starting to read bytes",
                "Initiate WISP transfer")
                .HTTPStatusCode(400);
          }
          co_await Complete();
          co_return;
        case StdioTarReader::EventKind::kTruncated:
          throw std::runtime_error(Format(
              "the transfer client's output ended inside file %v with %v of %v bytes missing",
              Excerpt(event.name), event.size, declared_size_));
        case StdioTarReader::EventKind::kNeedMore:
          break;
      }
    }
  }

  log::Entry Log() const { return log::With("transferID", processor_.TransferID); }

  net::awaitable<void> OnHeader(std::string_view name, int64_t size) {
    Log().Info(Format("Downloading databytes from file %s of size %d.", name, size));
    declared_size_ = size;
    if (!head_set_) {
      head_set_ = true;
      SetHead(size);
      // A raw response of zero bytes is complete with its head: the head
      // then waits until the child has ended well (Finish sends it).
      if (zip_ || size > 0) co_await Send([&] { return writer_.WriteHead(); });
    }
    if (zip_) {
      // The trimmed name, as in the head: blanks around a folder name would
      // only make the archive awkward to extract.
      std::string entry = ZipEntryName(*processor_.child_.command().SourceDestinationFileLookup, name,
                                       TrimUnicodeSpace(spec_.DownloadName), files_ + 1);
      try {
        zip_->BeginEntry(entry);
      } catch (const std::exception& e) {
        throw transfer::ServiceError(Format("Error in creating zip file writer. Error %v", e.what()),
                                     kContentOperation)
            .HTTPStatusCode(500);
      }
      co_await DrainZip();
      if (pool_ && size > static_cast<int64_t>(kBlockSize) && pool_->Parallel()) filling_ = TakeBlock();
    } else if (files_ == 0) {
      raw_left_ = size;
    } else {
      // The response declared the first file's length; nothing more fits.
      Log().Error(Format("Error in writing to HTTP response writer, Message %v, bytes written %v",
                         "the response holds the first file only; file " + std::string(name) +
                             " is skipped",
                         0));
    }
  }

  net::awaitable<void> OnData(std::string_view data) {
    if (zip_ && filling_) {
      while (!data.empty()) {
        const std::size_t n = std::min(data.size(), BlockRoom());
        std::memcpy(filling_->input.data() + filling_->input_size, data.data(), n);
        data.remove_prefix(n);
        co_await BlockFilled(n);
      }
      co_return;
    }
    if (zip_) {
      zip_->Write(data);
      co_await DrainZip();
      co_return;
    }
    if (files_ > 0) co_return;  // raw mode: a further file is skipped
    // The file's last byte is held back until the child has ended well, so
    // that a failing transfer can never deliver a complete-looking body.
    const bool last = static_cast<uint64_t>(raw_left_) == data.size();
    raw_left_ -= static_cast<int64_t>(data.size());
    if (last) {
      held_back_ = data.back();
      data.remove_suffix(1);
    }
    if (!data.empty()) co_await Write(data);
  }

  // Where the transport can, a raw file's content goes from the pipe to the
  // client inside the kernel: only the stdio-tar headers and the held-back
  // last byte (OnData) pass through the reader. Returns false when nothing
  // moved and the pipe is to be read: it ended, failed, or cannot be moved.
  net::awaitable<bool> MoveContent(net::posix::stream_descriptor& pipe) {
    if (!sink_ || zip_ || files_ > 0 || reader_.remaining() <= 1) co_return false;
    const auto movable = static_cast<std::size_t>(reader_.remaining() - 1);
    for (bool waited = false;; waited = true) {
      std::size_t moved = 0;
      co_await Send([&]() -> net::awaitable<void> {
        moved = co_await sink_->MoveFromPipe(pipe.native_handle(), movable);
      });
      if (moved > 0) {
        reader_.SkipContent(moved);
        raw_left_ -= static_cast<int64_t>(moved);
        metrics::CountBytes(metrics::Direction::kDownload, moved);
        co_return true;
      }
      // Readable yet nothing moved: the end of the pipe (or a failure),
      // which the reading path reports.
      if (waited) co_return false;
      auto [ec] = co_await pipe.async_wait(net::posix::descriptor_base::wait_read,
                                           net::as_tuple(net::use_awaitable));
      if (ec) co_return false;
    }
  }

  // Content of an entry deflated in blocks goes from the pipe straight into
  // the block being filled. Returns false when nothing was read (the pipe
  // ended or failed, which the reading path reports).
  net::awaitable<bool> ReadIntoBlock(net::posix::stream_descriptor& pipe) {
    if (!filling_ || reader_.remaining() <= 0) co_return false;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(reader_.remaining(), BlockRoom()));
    auto [ec, got] = co_await ReadSome(pipe, filling_->input.data() + filling_->input_size, n);
    if (got == 0) co_return false;
    reader_.SkipContent(got);
    co_await BlockFilled(got);
    co_return true;
  }

  std::size_t BlockRoom() const { return filling_->dictionary + kBlockSize - filling_->input_size; }

  // Counts `n` bytes put into the block being filled; a full block goes out.
  net::awaitable<void> BlockFilled(std::size_t n) {
    filling_->input_size += n;
    if (BlockRoom() == 0) co_await SubmitBlock(false);
  }

  net::awaitable<void> OnFileEnd() {
    if (zip_ && filling_) {
      co_await SubmitBlock(true);
      co_await SendBlocks(0);
    }
    if (zip_) {
      zip_->EndEntry();
      co_await DrainZip();
    }
    ++files_;
  }

  // The stream has ended cleanly: the response completes only when the
  // child has exited with status 0 too.
  net::awaitable<void> Complete() {
    vexa::ExitStatus status = co_await processor_.child_.Finish();
    if (!status.Success()) {
      throw std::runtime_error("the transfer client ended with " + ExitText(status));
    }
    if (zip_) {
      zip_->Close();
      co_await DrainZip();
    } else if (held_back_) {
      char last = *held_back_;
      co_await Write(std::string_view(&last, 1));
    }
    co_await Send([&] { return writer_.Finish(); });
  }

  void SetHead(int64_t size) {
    http::Headers& headers = writer_.headers();
    writer_.SetStatus(200);
    if (zip_) {
      std::string_view name = TrimUnicodeSpace(spec_.DownloadName);
      headers.Set("Content-Type", "application/zip");
      headers.Set("Content-Disposition",
                  AttachmentDisposition(name.empty() ? "Download.zip" : std::string(name) + ".zip"));
    } else {
      std::string file_name = RawFileName(spec_);
      headers.Set("Content-Length", std::to_string(size));
      headers.Set("Content-Type", std::string(SystemMimeTypes().ByFileName(file_name)));
      headers.Set("Content-Disposition", AttachmentDisposition(TrimUnicodeSpace(file_name)));
    }
    headers.Set("X-Frame-Options", "ALLOWALL");
    headers.Set("Accept-Ranges", "none");
  }

  // A block to fill: one sent earlier, or a new one (at most kBlocksOut + 2
  // exist per download).
  std::shared_ptr<DeflateBlock> TakeBlock() {
    std::shared_ptr<DeflateBlock> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b = std::make_shared<DeflateBlock>();
      b->input.resize(BlockDeflater::DictionarySize(level_) + kBlockSize);
    }
    b->level = level_;
    b->input_size = 0;
    b->dictionary = 0;
    b->last = false;
    return b;
  }

  // Hands the filled block to the workers; the next one starts with its
  // last bytes as dictionary. Then sends the blocks that are done, waiting
  // while more than kBlocksOut are out.
  net::awaitable<void> SubmitBlock(bool last) {
    std::shared_ptr<DeflateBlock> next;
    if (!last) {
      next = TakeBlock();
      std::string_view tail = filling_->data();
      tail = tail.substr(tail.size() - std::min(tail.size(), BlockDeflater::DictionarySize(level_)));
      std::memcpy(next->input.data(), tail.data(), tail.size());
      next->dictionary = next->input_size = tail.size();
    }
    filling_->last = last;
    auto out = std::make_shared<BlockOut>();
    out->block = std::exchange(filling_, std::move(next));
    pool_->Submit(out->block, [out] { out->Finished(); });
    blocks_out_.push_back(std::move(out));
    co_await SendBlocks(kBlocksOut);
  }

  // Sends the finished blocks in order, waiting for the oldest while more
  // than `keep` are out.
  net::awaitable<void> SendBlocks(std::size_t keep) {
    while (!blocks_out_.empty()) {
      std::shared_ptr<BlockOut> out = blocks_out_.front();
      if (blocks_out_.size() > keep) {
        co_await AwaitBlock(*out);
      } else if (!out->Done()) {
        break;
      }
      blocks_out_.pop_front();
      DeflateBlock& b = *out->block;
      if (!b.error.empty()) throw std::runtime_error(b.error);
      co_await Write(b.deflated());
      zip_->AppendDeflated(b.output_size, b.input_size - b.dictionary, b.crc);
      spare_.push_back(std::move(out->block));
    }
  }

  net::awaitable<void> DrainZip() {
    if (zip_->output().empty()) co_return;
    co_await Write(zip_->output());
    zip_->ConsumeOutput();
  }

  net::awaitable<void> Write(std::string_view bytes) {
    co_await Send([&] { return writer_.Write(bytes); });
    metrics::CountBytes(metrics::Direction::kDownload, bytes.size());
  }

  // Runs one operation of the response. When the client has gone, the
  // transfer stops at once: the child is killed and the failure ends the
  // download.
  template <typename Operation>
  net::awaitable<void> Send(Operation operation) {
    try {
      co_await operation();
    } catch (const std::exception& e) {
      Log().Error(
          Format("Error in writing to HTTP response writer, Message %v, bytes written %v", e.what(), 0));
      processor_.child_.Kill();
      throw;
    }
  }

  DownloadProcessor& processor_;
  http::ResponseWriter& writer_;
  const transfer::TransferSpec& spec_;
  std::unique_ptr<char[]> buffer_;
  http::PipeSink* sink_;
  StdioTarReader reader_;
  http::LoopTurn turn_;  // the loop is given back while the transfer never waits
  const int level_;
  DeflatePool* const pool_;
  std::optional<ZipWriter> zip_;
  // Of an entry deflated in blocks (else empty): the block being filled,
  // the blocks out on the workers (oldest first), and blocks to reuse.
  std::shared_ptr<DeflateBlock> filling_;
  std::deque<std::shared_ptr<BlockOut>> blocks_out_;
  std::vector<std::shared_ptr<DeflateBlock>> spare_;
  uint64_t files_ = 0;
  int64_t declared_size_ = 0;
  bool head_set_ = false;
  int64_t raw_left_ = 0;
  std::optional<char> held_back_;
};

DownloadProcessor::DownloadProcessor(vexa::Command command, ProcessorContext context)
    : TransferID(command.TransferID),
      child_(std::move(command), ChildSession::Role::kDownload, context.registry),
      context_(context) {}

DownloadProcessor NewDownloadProcessor(const transfer::TransferSpec& spec,
                                       const net::any_io_executor& executor, ProcessorContext context,
                                       std::string& source_file_list) {
  vexa::CommandBuilder builder = vexa::NewComandBuilder(spec, context.config);
  builder.BuildDownloadTransferCmdArgs();
  source_file_list = builder.command().SourceFileList;
  return DownloadProcessor(vexa::PrepareCommand(builder.command(), executor), context);
}

void DownloadProcessor::Start() { child_.Start(); }

net::awaitable<void> DownloadProcessor::Download(http::ResponseWriter& writer) {
  // A client that leaves while the child is silent would otherwise wait for
  // the child's next byte: the child is stopped, so its output ends and the
  // stream fails at once.
  writer.OnClientGone([this] { child_.Kill(); });
  std::exception_ptr failure;
  try {
    Stream stream(*this, writer);
    co_await stream.Run();
  } catch (...) {
    failure = std::current_exception();
  }
  writer.OnClientGone(nullptr);
  if (!failure) co_return;

  // Asked before Abort, which ends the response from our side.
  const bool client_left = writer.client_gone();
  // Once the head is out the status cannot change: the response is broken
  // off, so that the client never takes it for complete.
  if (writer.head_sent()) writer.Abort();
  if (client_left) {
    if (!child_.finished()) child_.command().StopReader();
    // Whatever the stream did after the child was stopped for the departed
    // client (often: no record at all) says nothing about the transfer spec.
    throw http::ClientGone(transfer::FailureText(failure));
  }
  log::With("transferID", TransferID)
      .Error(Format("-------- Caught Panic Exception -------- %v", transfer::FailureText(failure)));
  if (!child_.finished()) child_.command().StopReader();
  child_.RethrowFailure(failure, Format("Error in downloading file(s) Error %v", transfer::FailureText(failure)),
                        "Internal Error - Error in downloading file(s) using WISP file transfer protocol");
}

net::awaitable<vexa::ExitStatus> DownloadProcessor::StopAndKill() {
  return child_.StopAndKill(TransferID);
}

net::awaitable<std::string> DownloadProcessor::Validate() {
  char bytes[2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto [ec, n] = co_await child_.command().Reader().async_read_some(
        net::buffer(bytes + got, sizeof bytes - got), net::as_tuple(net::use_awaitable));
    got += n;
    if (ec == net::error::eof) co_return std::string(kEndOfStream);
    if (ec) co_return ec.message();
  }
  co_return std::string();
}

}  // namespace gw::stdio
