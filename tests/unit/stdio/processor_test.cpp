// The download and upload processors against real child processes: small
// shell scripts stand in for the transfer client and write a prepared
// stdio-tar stream, exit with a chosen status, or record what they are fed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "../vexa/test_support.h"
#include "stdio/child_session.h"
#include "stdio/deflate_pool.h"
#include "web/response_writer.h"
#include "stdio/download_processor.h"
#include "stdio/upload_processor.h"
#include "transfer/service_error.h"
#include "vexa/command_builder.h"
#include "support/zip_test_reader.h"

namespace gw::stdio {
namespace {

namespace net = boost::asio;
using vexa::testing::LogCapture;
using vexa::testing::RunToEnd;
using vexa::testing::TempDir;

// Records what a download writes; can fail like a client that has gone, and
// report that departure as the transports do.
class FakeWriter : public http::ResponseWriter {
 public:
  void SetStatus(int status) override { status_ = status; }
  int status() const override { return status_; }
  http::Headers& headers() override { return headers_; }
  net::awaitable<void> WriteHead() override {
    // An aborted response accepts nothing more. Write and Finish pass through here as well, so
    // they throw too.
    if (aborted) throw boost::system::system_error(net::error::operation_aborted);
    // Only the first call takes the copy. Header changes made after that do not show in head, just
    // as a client would not see them.
    if (!head_sent_) {
      head_sent_ = true;
      head = headers_;
    }
    co_return;
  }
  net::awaitable<void> Write(std::string_view chunk) override {
    co_await WriteHead();
    // A chunk that would cross the limit is dropped whole, so body never grows beyond fail_after.
    // The departure is noted before the throw, so code handling the error already finds
    // client_gone() true.
    if (fail_after && body.size() + chunk.size() > *fail_after) {
      gone = true;
      throw boost::system::system_error(net::error::broken_pipe);
    }
    body += chunk;
  }
  net::awaitable<void> Finish() override {
    // Sends the head even when no byte was written, which is how an empty file still gets its
    // headers.
    co_await WriteHead();
    finished = true;
  }
  void Abort() override { aborted = true; }
  // A client that has already gone is reported at once.
  void OnClientGone(std::function<void()> on_gone) override {
    // The callback is not kept. A client that leaves later is noticed only through the throwing
    // Write and client_gone().
    if (gone && on_gone) on_gone();
  }
  bool client_gone() const override { return gone; }
  bool head_sent() const override { return head_sent_; }
  bool head_only() const override { return false; }

  // Looks at the fields as they were sent, so it returns nothing as long as no head has gone out.
  std::optional<std::string> Header(std::string_view name) const {
    auto v = head.Get(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }

  http::Headers head;  // the fields as sent with the head
  std::string body;
  bool finished = false;
  bool aborted = false;
  bool gone = false;  // the client has left (set it to leave before the download)
  // Number of body bytes accepted before the client counts as gone; unset means that writes do not
  // fail.
  std::optional<std::size_t> fail_after;

 private:
  int status_ = 0;
  http::Headers headers_;
  bool head_sent_ = false;
};

// A flat copy of what was thrown, so that tests can compare its parts after the exception itself
// is gone.
struct Failure {
  std::string error;
  std::string operation;
  int64_t status = 0;
  std::map<std::string, std::string> parameters;
};

// A null pointer means that nothing was thrown. The handlers run from the specific types to the
// general one, and for the last two the operation field carries a marker text that tells tests
// which kind arrived.
std::optional<Failure> Describe(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const transfer::ServiceError& e) {
    return Failure{e.EmbeddedError(), e.Operation(), e.GetHTTPStatusCode(), e.GetParameters()};
  } catch (const http::ClientGone& e) {
    return Failure{e.what(), "client gone", 0, {}};
  } catch (const std::exception& e) {
    return Failure{e.what(), "not a ServiceError", 0, {}};
  }
}

// The fixed seed gives the same bytes in every run. Such bytes hardly compress, so a ZIP made of
// them stays about as large as its input.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One file of the stdio-tar stream: for "a.txt" and "abc" it gives "File: a.txt", "Size: 3", an
// empty line and then the three bytes, with no separator after them.
std::string Record(const std::string& name, const std::string& content) {
  return "File: " + name + "\nSize: " + std::to_string(content.size()) + "\n\n" + content;
}

class ProcessorTest : public ::testing::Test {
 protected:
  // Large ZIP entries go to the deflate workers, as in the gateway.
  ProcessorContext context() { return {config_, registry_, &deflate_}; }

  // Installs a client script whose body is `script` (no PATH: absolute
  // program paths only).
  void InstallClient(const std::string& script) {
    std::string path = dir_ / "vexa";
    vexa::testing::WriteFile(path, "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
    // Commands built from config_ after this point run the script. Installing again replaces it,
    // which is how the case loops switch clients.
    config_.VexaConfig.ExecutablePath = path;
  }
  // A client that writes `stream` to its standard output, then `more`.
  void InstallStreamingClient(const std::string& stream, const std::string& more = "exit 0\n") {
    // The stream goes through a file because it may hold NUL bytes and quotes that a shell script
    // could not carry literally.
    vexa::testing::WriteFile(dir_ / "stream.bin", stream);
    InstallClient("/bin/cat '" + (dir_ / "stream.bin") + "'\n" + more);
  }

  // Must stay ahead of config_, whose initializer already uses the directory's path.
  TempDir dir_;
  config::Configuration config_ = vexa::testing::TestConfig(dir_.path().string());
  wisp::WispManager registry_;
  DeflatePool deflate_{2};
  LogCapture log_;
};

// The ID is the same for every spec, so a run has to leave the registry before the next one
// starts. The token is a recognizable text, which lets tests check that it does not leak into
// error parameters.
transfer::TransferSpec BaseSpec(const std::string& direction, std::vector<std::string> sources) {
  transfer::TransferSpec spec;
  spec.ID = "8e7b6a4e-6f7c-4b8e-9d3c-2a1f0e9d8c7b";
  spec.Direction = direction;
  spec.RemoteHost = "node.example";
  spec.RemoteUser = "user";
  spec.Authentication = "token";
  spec.Token = "secret-token";
  for (auto& s : sources) {
    transfer::Path path;
    path.Source = std::move(s);
    spec.Path.push_back(path);
  }
  return spec;
}

// The flags start out at the outcome a test would reject, so a field that was not filled in cannot
// pass for success.
struct DownloadRun {
  std::optional<Failure> failure;
  bool child_running_after = true;
  // The transfer's queue was in the registry while its child ran / after the stop.
  bool registered = false;
  bool registered_after = true;
  std::string source_file_list;  // the list the command names, empty when none
};

// Runs one download from start to stop on a loop of its own. The registry is looked at twice,
// after Start and after StopAndKill, to show that the transfer's queue is entered and removed
// again.
DownloadRun RunDownload(ProcessorContext context, const transfer::TransferSpec& spec, FakeWriter& writer) {
  net::io_context io;
  // The coroutine uses the closure's references, and the closure lives until the end of this full
  // expression. RunToEnd therefore has to complete the coroutine before it returns.
  return RunToEnd(io, [&]() -> net::awaitable<DownloadRun> {
    DownloadRun run;
    DownloadProcessor processor =
        NewDownloadProcessor(spec, co_await net::this_coro::executor, context, run.source_file_list);
    processor.Start();
    run.registered = context.registry.Callback(spec.ID) == processor.command().MessageCallback;
    std::exception_ptr failure;
    try {
      co_await processor.Download(writer);
    } catch (...) {
      // The language forbids co_await inside a handler, so the exception is only stored here. The
      // stop below then runs after success and failure alike.
      failure = std::current_exception();
    }
    co_await processor.StopAndKill();
    run.registered_after = context.registry.Callback(spec.ID) != nullptr;
    run.failure = Describe(failure);
    run.child_running_after = processor.command().execCmd->Running();
    co_return run;
  }());
}

// The operation text expected when a download breaks off after its head was sent and no more
// specific reading error applies.
constexpr const char* kGenericOp =
    "Internal Error - Error in downloading file(s) using WISP file transfer protocol";

// An unset content type, disposition or failure error means that the case does not check it. The
// content length is always compared, and an empty failure_operation marks a download that must
// succeed.
struct RawCase {
  const char* title;
  std::string source;
  std::string stream;
  std::string more = "exit 0\n";
  // expectations
  std::string body;
  bool finished = true;
  std::optional<std::string> content_length = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> disposition = std::nullopt;
  std::string failure_operation = "";
  std::optional<std::string> failure_error = std::nullopt;
};

TEST_F(ProcessorTest, RawDownloads) {
  // 3 MiB, more than one read delivers.
  const std::string big = RandomBytes(3 << 20, 7);
  // Two failing cases expect "ab" although the child delivered all of "abc": the last byte is held
  // back until the rest of the stream and the child's exit prove good. With a Content-Length of 3
  // the client can then tell that the body is incomplete. When the stream itself stops early, at 3
  // of 5 bytes, the bytes that did arrive are passed on and the response is aborted.
  const std::vector<RawCase> cases = {
      {"one file", "/home/u/report.pdf", Record("report.pdf", "0123456789"), "exit 0\n",
       "0123456789", true, "10", "application/pdf", "attachment; filename=\"home/u/report.pdf\""},
      {"large file in many reads", "/d/big.bin", Record("big.bin", big), "exit 0\n", big, true,
       std::to_string(big.size())},
      {"unknown extension gives an empty type", "/d/x.unknownext", Record("x", "abc"), "exit 0\n",
       "abc", true, "3", ""},
      {"quote, backslash and line feed cannot break the header", "/d/we\"ird\\na\nme.txt",
       Record("n", "abc"), "exit 0\n", "abc", true, "3", std::nullopt,
       "attachment; filename=\"d/we\\\"ird\\\\na_me.txt\""},
      {"zero bytes: the head goes out with the clean end", "/d/empty.txt", Record("empty.txt", ""),
       "exit 0\n", "", true, "0"},
      {"a second file is not part of the response", "/d/a.txt",
       Record("a.txt", "abc") + "\n\n" + Record("b.txt", "xy"), "exit 0\n", "abc", true, "3"},
      {"a stream that ends inside the file aborts", "/d/a.txt", "File: a.txt\nSize: 5\n\nabc",
       "exit 0\n", "abc", false, "5", std::nullopt, std::nullopt, kGenericOp},
      {"a failing child aborts before the last byte", "/d/a.txt", Record("a.txt", "abc"),
       "echo 'disk failure' >&2\nexit 3\n", "ab", false, "3", std::nullopt, std::nullopt, kGenericOp},
      {"a malformed second header aborts", "/d/a.txt", Record("a.txt", "abc") + "\nFiel: b\n",
       "exit 0\n", "ab", false, "3", std::nullopt, std::nullopt,
       "Internal Error in reading file name from stdio-tar format.",
       "Invalid file name in stio-tar formt, expected File: , found Fiel: b\\n "},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.title);
    InstallStreamingClient(c.stream, c.more);
    FakeWriter writer;
    DownloadRun run = RunDownload(context(), BaseSpec("recv", {c.source}), writer);
    EXPECT_FALSE(run.child_running_after);
    EXPECT_TRUE(run.registered);
    EXPECT_FALSE(run.registered_after);
    EXPECT_EQ(writer.body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data; the
    // size check before it gives the useful hint.
    EXPECT_TRUE(writer.body == c.body);
    EXPECT_EQ(writer.finished, c.finished);
    // A response ends in exactly one of two ways, finished or aborted.
    EXPECT_EQ(writer.aborted, !c.finished);
    // Holds for the failing cases too, because the status had already gone out with the head when
    // the fault appeared.
    EXPECT_EQ(writer.status(), 200);
    EXPECT_EQ(writer.Header("Content-Length"), c.content_length);
    if (c.content_type) {
      EXPECT_EQ(writer.Header("Content-Type"), *c.content_type);
    }
    if (c.disposition) {
      EXPECT_EQ(writer.Header("Content-Disposition"), *c.disposition);
    }
    EXPECT_EQ(writer.Header("X-Frame-Options"), "ALLOWALL");
    EXPECT_EQ(writer.Header("Accept-Ranges"), "none");
    if (c.failure_operation.empty()) {
      EXPECT_FALSE(run.failure) << run.failure->error;
    } else {
      ASSERT_TRUE(run.failure);
      EXPECT_EQ(run.failure->operation, c.failure_operation);
      if (c.failure_error) {
        EXPECT_EQ(run.failure->error, *c.failure_error);
      }
      // This status belongs to the reported failure and differs from the 200 the client has
      // already received.
      EXPECT_EQ(run.failure->status, 500);
      EXPECT_TRUE(run.failure->parameters.contains("vexaCommand"));
      // The spec is attached to the failure with its secrets masked: the asterisks must be there
      // and the token must not.
      EXPECT_NE(run.failure->parameters["transferSpec"].find("****"), std::string::npos);
      EXPECT_EQ(run.failure->parameters["transferSpec"].find("secret-token"), std::string::npos);
    }
  }
  // The log gathers the lines of all cases above, so these two checks pick out the first case and
  // the one whose child writes to standard error.
  EXPECT_TRUE(log_.Has(log::Level::Info, "Downloading databytes from file report.pdf of size 10."));
  EXPECT_TRUE(log_.Has(log::Level::Warning, "Message received from VEXA disk failure\n"));
}

TEST_F(ProcessorTest, ChildWithoutOutputFailsBeforeTheHead) {
  // The check for empty output comes before the two modes part, so both must fail in the same way.
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "raw");
    InstallStreamingClient("");
    FakeWriter writer;
    auto spec = BaseSpec("recv", {"/d/a.txt"});
    spec.ZipRequired = zip;
    DownloadRun run = RunDownload(context(), spec, writer);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->error,
              "Internal Error in downloading content. Possibly due to incorrect transfer spec. "
              "Received EOF error before starting to read bytes");
    EXPECT_EQ(run.failure->operation, "Initiate WISP transfer");
    EXPECT_EQ(run.failure->status, 400);
    // With neither a head nor an abort, the response is untouched and the caller can still answer
    // with an error status.
    EXPECT_FALSE(writer.head_sent());
    EXPECT_FALSE(writer.aborted);
    EXPECT_TRUE(writer.body.empty());
  }
}

struct ZipCase {
  const char* title;
  std::string download_name;
  std::vector<std::string> sources;
  std::string stream;
  std::string more = "exit 0\n";
  // expectations
  std::string disposition;
  std::vector<std::pair<std::string, std::string>> entries = {};  // when complete
  std::string failure_operation = "";
  std::optional<std::string> failure_error = std::nullopt;
};

TEST_F(ProcessorTest, ZipDownloads) {
  const std::string big = RandomBytes(3 << 20, 9);
  // Entry names combine the download name with the source path found for the reported name, less
  // its leading slash: a.jpg becomes Photos/data/a.jpg. A source already under Photos is not
  // prefixed twice, and a name without a match goes directly below Photos. If cleaning leaves
  // nothing, as for "..", the entry is numbered by its position, here file-2. The size 131073 is
  // one byte more than 128 KiB.
  const std::vector<ZipCase> cases = {
      {"entry names from the lookup", "Photos", {"/data/a.jpg", "/data/sub", "Photos/c.txt"},
       Record("a.jpg", "aaa") + Record("sub/deep/b.txt", "bb") + Record("c.txt", "c") +
           Record("unknown.txt", "u") + Record("empty", ""),
       "exit 0\n", "attachment; filename=\"Photos.zip\"",
       {{"Photos/data/a.jpg", "aaa"},
        {"Photos/data/sub/deep/b.txt", "bb"},
        {"Photos/c.txt", "c"},
        {"Photos/unknown.txt", "u"},
        {"Photos/empty", ""}}},
      {"no download name", "", {"/data/big.bin"}, Record("big.bin", big), "exit 0\n",
       "attachment; filename=\"Download.zip\"", {{"data/big.bin", big}}},
      {"download name trimmed", " \tPhotos ", {"/a.txt"}, Record("a.txt", "x"), "exit 0\n",
       "attachment; filename=\"Photos.zip\"", {{"Photos/a.txt", "x"}}},
      {"names never climb out of the archive", "", {"/d/a.txt"},
       Record("../../etc/passwd", "p") + Record("..", "q"), "exit 0\n",
       "attachment; filename=\"Download.zip\"", {{"etc/passwd", "p"}, {"file-2", "q"}}},
      {"a failing child leaves the archive without its directory", "", {"/d/a.txt"},
       Record("a.txt", "abc"), "exit 3\n", "attachment; filename=\"Download.zip\"", {}, kGenericOp},
      {"a stream that ends inside a file aborts", "", {"/d/a.txt"}, "File: a.txt\nSize: 9\n\nabc",
       "exit 0\n", "attachment; filename=\"Download.zip\"", {}, kGenericOp},
      {"a stream that ends inside a file deflated in blocks aborts", "", {"/d/a.txt"},
       "File: a.txt\nSize: 900000\n\n" + big.substr(0, 500000), "exit 0\n",
       "attachment; filename=\"Download.zip\"", {}, kGenericOp},
      {"small and large entries in turn", "", {"/d"},
       Record("d/s1", "s") + Record("d/l1", big.substr(0, 131073)) + Record("d/s2", "") +
           Record("d/l2", big) + Record("d/s3", "three"),
       "exit 0\n", "attachment; filename=\"Download.zip\"",
       {{"d/s1", "s"}, {"d/l1", big.substr(0, 131073)}, {"d/s2", ""}, {"d/l2", big}, {"d/s3", "three"}}},
      {"a malformed size aborts", "", {"/d/a.txt"}, Record("a.txt", "abc") + "File: b\nSize: x\n\n",
       "exit 0\n", "attachment; filename=\"Download.zip\"", {},
       "Internal Error in reading file size from stdio-tar format.",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: x\\n, Error Message: "
       "parsing \"x\": invalid syntax"},
  };
  for (const ZipCase& c : cases) {
    SCOPED_TRACE(c.title);
    InstallStreamingClient(c.stream, c.more);
    FakeWriter writer;
    auto spec = BaseSpec("recv", c.sources);
    spec.ZipRequired = true;
    spec.DownloadName = c.download_name;
    DownloadRun run = RunDownload(context(), spec, writer);
    EXPECT_FALSE(run.child_running_after);
    EXPECT_EQ(writer.Header("Content-Type"), "application/zip");
    // The size of the archive is not known when the head goes out, so no length may be announced.
    EXPECT_EQ(writer.Header("Content-Length"), std::nullopt);
    EXPECT_EQ(writer.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(writer.Header("X-Frame-Options"), "ALLOWALL");
    EXPECT_EQ(writer.Header("Accept-Ranges"), "none");
    bool complete = c.failure_operation.empty();
    EXPECT_EQ(writer.finished, complete);
    EXPECT_EQ(writer.aborted, !complete);
    // A broken archive is checked for its failure and for the missing directory only, since
    // without a directory the reader below has nothing to start from.
    if (!complete) {
      ASSERT_TRUE(run.failure);
      EXPECT_EQ(run.failure->operation, c.failure_operation);
      if (c.failure_error) {
        EXPECT_EQ(run.failure->error, *c.failure_error);
      }
      EXPECT_EQ(run.failure->status, 500);
      // The central directory is written only for a clean transfer.
      EXPECT_EQ(writer.body.find(std::string("PK\x01\x02", 4)), std::string::npos);
      EXPECT_EQ(writer.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
      continue;
    }
    ASSERT_FALSE(run.failure) << run.failure->error;
    ziptest::ReadArchive archive = ziptest::ParseDirectory(writer.body);
    // Has to be an assertion, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(archive.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(archive.entries[i].name, c.entries[i].first);
      EXPECT_TRUE(ziptest::ReadAll(writer.body, archive.entries[i]) == c.entries[i].second);
    }
  }
}

// A download whose child and client both keep up never waits on its own,
// yet the other connections of its event loop must still be served: it
// gives its loop back now and then. A timer of the same loop stands for
// them.
TEST_F(ProcessorTest, BusyDownloadLeavesItsLoopToOthers) {
  InstallStreamingClient(Record("big.bin", RandomBytes(32 << 20, 5)));
  config_.TransferConfig.ZipCompression = 1;  // deflate is slower than the child: the pipe stays full
  auto spec = BaseSpec("recv", {"/d/big.bin"});
  spec.ZipRequired = true;
  FakeWriter writer;
  net::io_context io;
  bool done = false;
  int ticks = 0;  // while the download ran
  // This coroutine shares the loop with the download, so its timer can fire only when the download
  // gives the loop back. Each round waits at least 1 ms.
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer timer(io);
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(net::use_awaitable);
      // Asked again after the wait, because the download may have ended in the meantime and that
      // tick would not count.
      if (!done) ++ticks;
    }
  }, net::detached);
  const auto start = std::chrono::steady_clock::now();
  RunToEnd(io, [&]() -> net::awaitable<void> {
    std::string list;
    DownloadProcessor processor = NewDownloadProcessor(spec, co_await net::this_coro::executor, context(), list);
    processor.Start();
    co_await processor.Download(writer);
    // Set before the stop, so that turns of the loop while waiting for the child's end do not
    // improve the count. It also lets the ticking coroutine finish.
    done = true;
    co_await processor.StopAndKill();
  }());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(writer.finished);
  // A turn of the loop at least every few milliseconds of deflating.
  EXPECT_GE(ticks, took.count() / 10) << "in " << took.count() << " ms";
}

TEST_F(ProcessorTest, ClientGoneStopsTheChild) {
  struct Case {
    const char* title;
    std::string client;
    bool zip;
    bool gone_before;  // else a write fails after 1 MiB
  } cases[] = {
      // An endless file: only the kill ends this child.
      {"raw, write fails", "printf 'File: z\\nSize: 999999999999\\n\\n'\nexec /bin/cat /dev/urandom\n", false,
       false},
      {"zip, write fails", "printf 'File: z\\nSize: 999999999999\\n\\n'\nexec /bin/cat /dev/urandom\n", true,
       false},
      // Killed before its first record, the child's stream is empty: that is
      // no fault of the transfer spec (no 400 failure).
      {"silent child, client gone before", "exec /bin/sleep 600\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    InstallClient(c.client);
    FakeWriter writer;
    if (c.gone_before) {
      // Set before the download begins, so the writer reports the departure as soon as a callback
      // is registered with it.
      writer.gone = true;
    } else {
      // 1 MiB goes through first, so the failure strikes in mid-stream, with the head long sent.
      writer.fail_after = 1 << 20;
    }
    auto spec = BaseSpec("recv", {"/d/z"});
    spec.ZipRequired = c.zip;
    DownloadRun run = RunDownload(context(), spec, writer);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->operation, "client gone");
    // What failed once the client had left: the write, or the empty stream.
    EXPECT_NE(run.failure->error.find(c.gone_before ? "Received EOF error before starting to read bytes"
                                                    : "Broken pipe"),
              std::string::npos)
        << run.failure->error;
    // An abort is expected only where a head had been sent; for the client that left beforehand
    // there is no response to break off.
    EXPECT_EQ(writer.aborted, !c.gone_before);
    EXPECT_EQ(writer.head_sent(), !c.gone_before);
    EXPECT_FALSE(writer.finished);
    EXPECT_FALSE(run.child_running_after);
  }
  auto logged = [&](log::Level level, std::string_view prefix) {
    int n = 0;
    // The comparison yields 0 or 1, which is added to the count.
    for (const auto& e : log_.entries()) n += e.level == level && e.message.starts_with(prefix);
    return n;
  };
  // One kill for each of the three cases: however the client's departure came to light, the child
  // is killed once.
  EXPECT_EQ(logged(log::Level::Info, "Killing the VEXA Process ID"), 3) << log_.Dump();
  EXPECT_EQ(logged(log::Level::Error, "-------- Caught Panic Exception --------"), 0);
}

// Validate reports through its return value and does not throw: empty text when at least two bytes
// can be read, "EOF" when the stream ends sooner. A single byte is therefore as bad as none.
TEST_F(ProcessorTest, ValidateLooksTwoBytesAhead) {
  const struct {
    const char* output;
    const char* result;
  } cases[] = {{"", "EOF"}, {"x", "EOF"}, {"xy", ""}, {"File: a\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    InstallStreamingClient(c.output);
    const transfer::TransferSpec spec = BaseSpec("recv", {"/d/a.txt"});
    net::io_context io;
    std::string result = RunToEnd(io, [&]() -> net::awaitable<std::string> {
      std::string source_file_list;
      DownloadProcessor processor =
          NewDownloadProcessor(spec, co_await net::this_coro::executor, context(), source_file_list);
      processor.Start();
      std::string text = co_await processor.Validate();
      // Validate leaves the child alone, so it is stopped here before the processor goes out of
      // scope.
      co_await processor.StopAndKill();
      co_return text;
    }());
    EXPECT_EQ(result, c.result);
  }
}

TEST(DownloadNaming, ZipEntryName) {
  // The keys are names as the child reports them. For a file inside a transferred directory the
  // first component is looked up: dir/x/y.txt finds "dir", takes /data/dir and keeps x/y.txt
  // behind it. Backslashes in a source turn into slashes.
  const vexa::StringMap lookup = {{"a.jpg", "/data/a.jpg"}, {"b.jpg", "Photos/b.jpg"},
                                  {"dir", "/data/dir"},     {"w.txt", "\\win\\w.txt"}};
  const struct {
    const char* reported;
    const char* download_name;
    const char* entry;
  } cases[] = {
      {"a.jpg", "Photos", "Photos/data/a.jpg"},
      {"b.jpg", "Photos", "Photos/b.jpg"},
      {"a.jpg", "", "data/a.jpg"},
      {"dir/x/y.txt", "Photos", "Photos/data/dir/x/y.txt"},
      {"other.txt", "Photos", "Photos/other.txt"},
      {"w.txt", "", "win/w.txt"},
      {"../x", "Photos", "x"},  // joined and cleaned: ".." resolves against the download name
      {"../../x", "", "x"},
      {"", "", "file-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reported) + " under " + c.download_name);
    // The 7 is the entry's number and shows up only when no usable name is left, as in file-7.
    EXPECT_EQ(ZipEntryName(lookup, c.reported, c.download_name, 7), c.entry);
  }
}

// ---- Upload ----

struct UploadRun {
  std::optional<Failure> failure;
  // Starts at the outcome a test would reject, as in DownloadRun.
  bool child_running_after = true;
  bool registered = false;  // as in DownloadRun
  bool registered_after = true;
};

using Piece = std::pair<std::string, UploadValue>;

// Starts an upload child, optionally waits until it has closed its output
// (logging what it wrote), writes the pieces and stops it.
UploadRun RunUpload(ProcessorContext context, const std::vector<Piece>& pieces,
                    bool wait_for_output_end = false, UploadProcessor::PipeWrite write = {}) {
  net::io_context io;
  return RunToEnd(io, [&]() -> net::awaitable<UploadRun> {
    UploadRun run;
    const transfer::TransferSpec spec = BaseSpec("send", std::vector<std::string>{"a.txt"});
    auto executor = co_await net::this_coro::executor;
    UploadProcessor processor = NewUploadProcessor(spec, executor, context);
    // Shows up in the error texts as [session-1], which the failing uploads compare literally.
    processor.TransferID = "session-1";
    // Replaced before Start; without a replacement the processor writes to the child's real pipe.
    if (write) processor.SetPipeWrite(write);
    processor.Start();
    run.registered = context.registry.Callback(spec.ID) == processor.command().MessageCallback;
    // Returns once the child has closed its output. A script that closes its input before its
    // output is thereby known to have done so before the first piece is written.
    if (wait_for_output_end) co_await processor.UploadError();
    std::exception_ptr failure;
    try {
      // The pieces are awaited one by one, so they reach the child in list order and the first
      // failure drops the rest.
      for (const Piece& piece : pieces) co_await processor.Upload(piece.first, piece.second);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await processor.StopAndKill();
    run.registered_after = context.registry.Callback(spec.ID) != nullptr;
    run.failure = Describe(failure);
    run.child_running_after = processor.command().execCmd->Running();
    co_return run;
  }());
}

// A file that cannot be opened gives an empty string, which the size comparison then reports.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ProcessorTest, UploadWritesTheFraming) {
  // With exec, cat takes the shell's place, so the process that is waited for is the one writing
  // the file.
  InstallClient("exec /bin/cat > '" + (dir_ / "received") + "'\n");
  const std::string big = RandomBytes(4 << 20, 3);  // many times a pipe's capacity
  // The name of a piece decides how it is written: labels go out with their value and a line feed
  // is written alone, even if a value comes with it. "data" sends the raw bytes. The piece with an
  // unknown name must leave no trace, which is why it carries the full 4 MiB.
  const std::vector<Piece> pieces = {
      {"Total Files: ", int64_t{1}}, {"\n", {}},
      {"Total Bytes: ", static_cast<int64_t>(big.size())}, {"\n", {}}, {"\n", {}}, {"\n", {}},
      {"File: ", std::string_view("dir/a.txt")}, {"\n", {}},
      {"Size: ", uint64_t{big.size()}}, {"\n", {}}, {"\n", {}},
      {"data", UploadBytes{big}},
      {"unknown", UploadBytes{big}},
      {"\n", std::string_view("ignored")}, {"\n", {}},
  };
  UploadRun run = RunUpload(context(), pieces);
  EXPECT_FALSE(run.failure) << run.failure->error;
  EXPECT_TRUE(run.registered);
  EXPECT_FALSE(run.registered_after);
  EXPECT_FALSE(run.child_running_after);
  const std::string n = std::to_string(big.size());
  const std::string expected = "Total Files: 1\nTotal Bytes: " + n + "\n\n\nFile: dir/a.txt\nSize: " + n +
                               "\n\n" + big + "\n\n";
  // Read only after RunUpload has stopped the child, so the file is complete.
  const std::string received = ReadFile(dir_ / "received");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(ProcessorTest, UploadToAChildThatClosedItsInput) {
  // The child closes its input, says so, then ends.
  InstallClient("exec 0<&-\necho 'quota exceeded' >&2\necho closed\n");
  // The gateway holds a read end of the child's input until it has noticed
  // the child's exit (to count what the child never read), so the write that
  // fails is the one the pipe cannot hold: more than its 1 MiB.
  const std::string big(3 << 20, 'x');
  UploadRun run = RunUpload(context(), {{"File: ", std::string_view("a.txt")}, {"data", UploadBytes{big}}},
                            /*wait_for_output_end=*/true);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->error,
            "TRANSFER [session-1] Error in writing to vexa process for transfer spec - "
            "UploadProcessor-Upload() Error : Broken pipe ");
  EXPECT_EQ(run.failure->operation, "Internal Error - Execute file transfer");
  EXPECT_EQ(run.failure->status, 500);
  // Counts what the pipe took before the write failed. Were the parameter missing, the empty
  // string would make stoll throw and fail the test.
  EXPECT_LE(std::stoll(run.failure->parameters["bytesWritten"]), 1 << 20);
  EXPECT_TRUE(run.failure->parameters.contains("vexaCommand"));
  EXPECT_TRUE(run.failure->parameters.contains("transferSpec"));
  EXPECT_FALSE(run.child_running_after);
  // Logged once, standard error first.
  EXPECT_EQ(vexa::testing::Matching(log_, "Message received from VEXA quota exceeded\nclosed\n").size(), 1u)
      << log_.Dump();
}

TEST_F(ProcessorTest, UploadDataThatIsNotBytes) {
  InstallClient("exec /bin/cat > /dev/null\n");
  // A string_view is a valid value for a label but not for data. The rejection concerns the
  // format, not the pipe, so the failure below carries no bytesWritten.
  UploadRun run = RunUpload(context(), {{"data", std::string_view("text")}});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->error,
            "TRANSFER [session-1] Error in writing stdio-tar format- readStdTarIO Error the value "
            "of a data piece is not a byte sequence");
  EXPECT_EQ(run.failure->operation, "Internal Error - Execute WISP file transfer");
  EXPECT_EQ(run.failure->status, 500);
  EXPECT_TRUE(run.failure->parameters.contains("vexaCommand"));
  EXPECT_FALSE(run.failure->parameters.contains("bytesWritten"));
}

TEST_F(ProcessorTest, UploadContinuesShortWrites) {
  InstallClient("exec /bin/cat > /dev/null\n");
  std::vector<std::string> calls;
  UploadProcessor::PipeWrite write = [&](std::string_view bytes)
      -> net::awaitable<std::pair<boost::system::error_code, std::size_t>> {
    // Copied, because the view is only borrowed for the call.
    calls.push_back(std::string(bytes));
    // Reports at most 3 bytes as written without an error, which is what a short write looks like
    // to the caller.
    co_return std::pair{boost::system::error_code{}, std::min<std::size_t>(bytes.size(), 3)};
  };
  UploadRun run = RunUpload(context(), {{"data", UploadBytes{"0123456789"}}}, false, write);
  EXPECT_FALSE(run.failure);
  // Each call offers everything that is left: from offsets 0, 3, 6 and 9 of the 10 bytes. The last
  // one offers a single byte, and the upload ends with it.
  EXPECT_EQ(calls, (std::vector<std::string>{"0123456789", "3456789", "6789", "9"}));
  EXPECT_TRUE(log_.Has(log::Level::Info, "Total bytes written (3) of (10)"));
  EXPECT_TRUE(log_.Has(log::Level::Info, "Total bytes written (9) of (10)"));
}

// The child's life as both processors share it: a download child sees the
// end of its input at once, an upload child's input ends with Finish and its
// output is drained meanwhile (more than a pipe holds, written before it
// reads), and the child is waited for exactly once however often the end is
// asked for.
TEST_F(ProcessorTest, ChildSessionEndsTheChildOnce) {
  struct Case {
    const char* name;
    ChildSession::Role role;
    const char* script;
    int exit_code;
  };
  // If the input did not end, cat would wait forever and the exit code would not arrive. The codes
  // 4 and 5 differ so that a status cannot be mistaken for another case's.
  const Case cases[] = {
      {"download input ends at the start", ChildSession::Role::kDownload, "cat\nexit 4\n", 4},
      {"upload input ends with Finish", ChildSession::Role::kUpload, "cat >/dev/null\nexit 5\n", 5},
      {"upload output drained", ChildSession::Role::kUpload,
       "head -c 300000 /dev/zero\ncat >/dev/null\nexit 0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallClient(c.script);
    // The log keeps growing over the cases, so only entries from this index on belong to the
    // current one.
    const std::size_t logged_before = log_.entries().size();
    net::io_context io;
    struct Ends {
      vexa::ExitStatus first, again, stopped;
      bool queue_closed = false;
      bool running = true;
    };
    const Ends ends = RunToEnd(io, [&]() -> net::awaitable<Ends> {
      const bool download = c.role == ChildSession::Role::kDownload;
      vexa::CommandBuilder builder =
          vexa::NewComandBuilder(BaseSpec(download ? "recv" : "send", {"a.txt"}), config_);
      if (download) {
        builder.BuildDownloadTransferCmdArgs();
      } else {
        builder.BuildUploadTransferCmdArgs();
      }
      ChildSession child(vexa::PrepareCommand(builder.command(), co_await net::this_coro::executor), c.role, registry_);
      child.Start();
      Ends out;
      out.first = co_await child.Finish();
      // The second Finish and the StopAndKill after it come when the child has already been waited
      // for. They must hand back the stored result and not wait again.
      out.again = co_await child.Finish();
      out.stopped = co_await child.StopAndKill("session-1");
      out.queue_closed = child.command().MessageCallback->Closed();
      out.running = child.command().execCmd->Running();
      co_return out;
    }());
    // All three answers have to agree, including that no input was left unread in the pipe.
    for (const vexa::ExitStatus* status : {&ends.first, &ends.again, &ends.stopped}) {
      EXPECT_TRUE(status->waited) << status->failure;
      EXPECT_EQ(status->exit_code, c.exit_code);
      EXPECT_EQ(status->unread_input, 0);
    }
    EXPECT_TRUE(ends.queue_closed);
    EXPECT_FALSE(ends.running);
    const auto entries = log_.entries();
    const auto waits_logged =
        std::count_if(entries.begin() + logged_before, entries.end(), [](const auto& e) {
          return e.message.starts_with("Caught Error in waiting for the vexa command");
        });
    // A nonzero exit is logged by the one real wait; three requests for the end must not produce
    // three lines. A clean exit logs nothing.
    EXPECT_EQ(waits_logged, c.exit_code != 0 ? 1 : 0) << log_.Dump();
  }
}

}  // namespace
}  // namespace gw::stdio
