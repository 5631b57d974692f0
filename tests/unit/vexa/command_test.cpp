// The Command against a real child: the stand-in client, installed as `vexa`
// in a temporary client directory.
#include "vexa/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "transfer/service_error.h"
#include "vexa/command_builder.h"
#include "test_support.h"

namespace gw::vexa {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::RunToEnd;

// Format fills the first %v with the exit code, or with a text such as "process not started", and
// the second with the reason. The tests compare whole log messages, so this text must match what
// Command logs character for character.
constexpr const char* kWaitMessage =
    "Caught Error in waiting for the vexa command to complete and read the exit code  - %v and error message -  %v. "
    "Turn on vexa debug mode in gateway configurations. Refer vexa scp transfer logs for detailed error message.";

// The buffer may grow without limit, so the read completes only on an error, and end of file
// counts as one. The code is therefore dropped and the bytes read so far returned: a failed read
// looks the same as a normal end here.
asio::awaitable<std::string> ReadToEnd(asio::posix::stream_descriptor& d) {
  std::string out;
  boost::system::error_code ec;
  co_await asio::async_read(d, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  co_return out;
}

// The data is taken by value so that the coroutine frame owns the bytes while the write is
// suspended. A failed write throws out of the co_await; tests that expect a failure use
// TryWriteAll.
asio::awaitable<void> WriteAll(asio::posix::stream_descriptor& d, std::string data) {
  co_await asio::async_write(d, asio::buffer(data), asio::use_awaitable);
}

asio::awaitable<boost::system::error_code> TryWriteAll(asio::posix::stream_descriptor& d, std::string data) {
  boost::system::error_code ec;
  co_await asio::async_write(d, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Gives each test its own client directory and node root, so that a test can change the client's
// settings without touching another. Command's coroutines advance only while io_ runs, which is
// why the tests pass each of them to RunToEnd.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path standin = fs::path(GW_BINARY_DIR) / "vexa-standin";
    ASSERT_TRUE(fs::exists(standin)) << "build the vexa-standin target first";
    config_.TransferConfig.ManagementServerPort = 0;
    fs::create_directories(dir_.path() / "vexa");
    fs::create_directories(dir_.path() / "node" / "data");
    fs::copy_file(standin, dir_.path() / "vexa" / "vexa");
    config_.VexaConfig.ExecutablePath = dir_ / "vexa/vexa";
    testing::WriteFile(dir_.path() / "node" / "data" / "a.txt", "hello");
    Configure("");
  }

  // The stand-in's settings: node root, record file, plus `extra` lines.
  void Configure(const std::string& extra) {
    // Both fixed settings are written on every call, so a test passes just its own lines, each
    // ending in a newline. Call it before Start, as the child takes its settings from this file.
    testing::WriteFile(dir_.path() / "vexa" / "orvane.conf",
                       "node_root=" + (dir_ / "node") + "\nrecord=" + (dir_ / "record.jsonl") + "\n" + extra);
  }

  // A token download of the five bytes SetUp put in node/data/a.txt: the source root "/data" is
  // resolved below node_root.
  transfer::TransferSpec Download() {
    transfer::TransferSpec spec;
    spec.ID = "cmd-1";
    spec.Direction = "recv";
    spec.Authentication = "token";
    spec.Token = "s3cret";
    spec.SourceRoot = "/data";
    spec.Path = {{"a.txt", "", 0}};
    return spec;
  }
  // A password upload of three bytes. "/in" also lies below node_root, and SetUp does not create
  // it, so the client has to.
  transfer::TransferSpec Upload() {
    transfer::TransferSpec spec;
    spec.ID = "cmd-2";
    spec.Direction = "send";
    spec.RemotePassword = "pw";
    spec.DestinationRoot = "/in";
    spec.Path = {{"u.txt", "", 3}};
    return spec;
  }
  Command Prepare(const transfer::TransferSpec& spec) {
    CommandBuilder builder = NewComandBuilder(spec, config_);
    // Any direction but "send" builds download arguments. The Command is returned unstarted, which
    // lets a test write to its input or watch it before calling Start.
    spec.Direction == "send" ? builder.BuildUploadTransferCmdArgs() : builder.BuildDownloadTransferCmdArgs();
    return PrepareCommand(builder.command(), io_.get_executor());
  }
  // The record file holds one JSON object per line, so the last line belongs to the latest run.
  // Call it after Wait, when the child has finished writing; with no record the text is empty and
  // parse throws.
  boost::json::value LastRecord() {
    std::ifstream in(dir_ / "record.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return boost::json::parse(last);
  }
  std::vector<std::string> Strings(const boost::json::value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array()) out.emplace_back(v.as_string());
    return out;
  }

  testing::TempDir dir_;
  // Initialised from dir_, which must stay declared above it: members are built in order of
  // declaration.
  config::Configuration config_ = testing::TestConfig(dir_.path().string());
  asio::io_context io_;
  // Covers the whole test. Tests that run several cases open a LogCapture of their own per case,
  // so that entries of an earlier case do not count.
  testing::LogCapture log_;
};

TEST_F(CommandTest, TheChildGetsExactlyTheBuiltArgumentsAndEnvironment) {
  // The last argument 0 keeps an existing value. The call makes sure the gateway side has a HOME
  // and PATH, so their absence from the child's environment below shows that nothing was
  // inherited.
  setenv("HOME", "/home/gateway-test", 0);
  setenv("PATH", "/usr/bin:/bin", 0);
  config_.TransferConfig.ScpPassphrase = "";
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable, yet the child must not get it
  ASSERT_GE(stray, 0);
  Command cmd = Prepare(Download());
  cmd.Start();
  ::close(stray);
  EXPECT_GT(cmd.ProcessID, 0);
  // The client frames each file as a name line, a size line and a blank line, followed by exactly
  // that many bytes, here the 5 of "hello".
  EXPECT_EQ(RunToEnd(io_, ReadToEnd(cmd.Reader())), "File: a.txt\nSize: 5\n\nhello");
  // The order is read to the end, Error, then Wait: Error takes and logs what the child left on
  // its streams, and Wait then collects its exit status.
  RunToEnd(io_, cmd.Error());
  EXPECT_TRUE(RunToEnd(io_, cmd.Wait()).Success());

  const auto record = LastRecord();
  // By convention argv[0] is the program itself, so the executable path goes in front of the built
  // arguments.
  std::vector<std::string> argv{dir_ / "vexa/vexa"};
  argv.insert(argv.end(), cmd.cmdArgs.begin(), cmd.cmdArgs.end());
  EXPECT_EQ(Strings(record.at("argv")), argv);
  const auto env = Strings(record.at("env"));
  // The order of the variables does not matter, hence the set. A set would hide a variable passed
  // twice, so the size is checked as well.
  EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
            (std::set<std::string>{"ORVANE_SCP_PASS=", "ORVANE_SCP_TOKEN=s3cret"}));
  EXPECT_EQ(env.size(), 2u);
  // Just the three standard streams are open in the child; the stray descriptor opened above would
  // show up as a fourth number.
  EXPECT_EQ(boost::json::serialize(record.at("fds")), "[0,1,2]");
  EXPECT_EQ(record.at("cwd").as_string(), fs::current_path().string());

  // Matching gives the level and the transfer ID of each entry with this message, so this also
  // proves that it was logged exactly once.
  EXPECT_EQ(testing::Matching(log_, Format("VEXA Process started with ID %v", cmd.ProcessID)),
            (std::vector<std::string>{"info|cmd-1"}));
  EXPECT_EQ(testing::Matching(log_, Format(kWaitMessage, 0, "exit status 0")), std::vector<std::string>{});
}

TEST_F(CommandTest, AnUploadFlowsThroughTheWriter) {
  Command cmd = Prepare(Upload());
  cmd.Start();
  RunToEnd(io_, WriteAll(cmd.Writer(), "File: u.txt\nSize: 3\n\nabc\n\n"));
  // Closes the child's input. Without it the client would go on waiting for more files and the
  // Wait below would not return.
  cmd.StopWriter();
  RunToEnd(io_, cmd.Error());
  EXPECT_TRUE(RunToEnd(io_, cmd.Wait()).Success());
  std::ifstream in(dir_.path() / "node" / "in" / "u.txt");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "abc");
  const auto env = Strings(LastRecord().at("env"));
  // Comparing vectors shows that the password is the single variable: an upload without a token
  // passes no token variable.
  EXPECT_EQ(env, (std::vector<std::string>{"ORVANE_SCP_PASS=pw"}));
  const auto entries = log_.entries();
  // More severe levels have lower values, so "<= Warning" means a warning or anything worse.
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const auto& e) { return e.level <= log::Level::Warning; }))
      << log_.Dump();
}

TEST_F(CommandTest, WaitReportsHowTheChildEnded) {
  struct Case {
    const char* settings;
    // -1 when a signal ended the child; the signal field then holds its number, and is 0 after a
    // normal exit.
    int exit_code;
    int signal;
    std::vector<std::string> logged;  // the wait message with its values, if any
  } cases[] = {
      {"", 0, 0, {}},
      {"exit_status=3\n", 3, 0, {Format(kWaitMessage, 3, "exit status 3")}},
      {"kill_after_bytes=0\n", -1, SIGKILL, {Format(kWaitMessage, -1, "signal: killed")}},
      {"kill_after_bytes=20\nkill_signal=15\n", -1, SIGTERM, {Format(kWaitMessage, -1, "signal: terminated")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(c.settings);
    testing::LogCapture log;
    Command cmd = Prepare(Download());
    cmd.Start();
    // The text is ignored because a child killed part way may have sent only some of it. Reading
    // to the end still matters, since a child blocked on a full pipe would not get to its exit.
    RunToEnd(io_, ReadToEnd(cmd.Reader()));
    cmd.StopReader();
    RunToEnd(io_, cmd.Error());
    const ExitStatus status = RunToEnd(io_, cmd.Wait());
    EXPECT_TRUE(status.waited);
    EXPECT_EQ(status.exit_code, c.exit_code);
    EXPECT_EQ(status.signal, c.signal);
    std::vector<std::string> errors;
    for (const auto& e : log.entries()) {
      if (e.level == log::Level::Error) errors.push_back(e.message);
    }
    // A clean exit logs no error and any other ending logs exactly one. Exit status 3, for
    // instance, gives the wait message with 3 and "exit status 3".
    EXPECT_EQ(errors, c.logged);
  }
}

// Standard error comes first in the message, then standard output, both unaltered: "boom\n" and
// "tail " give "boom\ntail " with its last space kept. If the two together are only white space,
// nothing is logged.
TEST_F(CommandTest, ErrorLogsWhatTheChildLeftUnlessItIsBlank) {
  struct Case {
    const char* settings;
    std::vector<std::string> warnings;
  } cases[] = {
      {"fault=no_output\nstderr= \\n\\t\nstdout=\\n \n", {}},
      {"fault=no_output\nstderr=boom\\n\nstdout=tail \n", {"Message received from VEXA boom\ntail "}},
      {"fault=no_output\nstderr=\xE2\x80\x83\\n\nstdout=\xC2\xA0\n", {}},  // Unicode spaces only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(c.settings);
    testing::LogCapture log;
    Command cmd = Prepare(Download());
    cmd.Start();
    RunToEnd(io_, cmd.Error());
    RunToEnd(io_, cmd.Wait());
    std::vector<std::string> warnings;
    for (const auto& e : log.entries()) {
      if (e.level == log::Level::Warning) {
        warnings.push_back(e.message);
        EXPECT_EQ(testing::FieldsText(e.fields), "transferID=cmd-1");
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(CommandTest, OutputNobodyReadsYetIsDrainedFromTheStartAndCappedForTheLog) {
  // Each flood is more than a pipe holds: a child writing it blocks until
  // the gateway reads, so reading standard output to its end (a download)
  // or writing the whole input (an upload) first needs the streams drained
  // from the start.
  const std::string kept_err = std::string(64 * 1024, 'e') + "\n[135608 more bytes not shown]\n";
  // Each stream is capped on its own at 64 KiB, or 65536 bytes, and the note counts the rest:
  // 201144 - 65536 = 135608 and 1101144 - 65536 = 1035608.
  const std::string kept_out = std::string(64 * 1024, 'o') + "\n[1035608 more bytes not shown]\n";
  struct Case {
    const char* settings;
    bool upload;
    std::string logged;
  } cases[] = {
      {"flood_stderr=201144\n", false, "Message received from VEXA " + kept_err},
      // Standard output holds 1 MiB: its flood is larger.
      {"flood_stderr=201144\nflood_stdout=1101144\n", true, "Message received from VEXA " + kept_err + kept_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(c.settings);
    testing::LogCapture log;
    Command cmd = Prepare(c.upload ? Upload() : Download());
    if (c.upload) {
      // In an upload nobody reads the Reader, so Command has to collect standard output itself;
      // otherwise the flood would fill the pipe and stall the child. The download case leaves that
      // stream to ReadToEnd.
      cmd.Start(Command::Stdout::kCollect);
      // More than the input pipe holds, so the child has to read while it floods.
      const std::string content(3 << 20, 'u');
      RunToEnd(io_, WriteAll(cmd.Writer(), "File: u.txt\nSize: " + std::to_string(content.size()) + "\n\n" +
                                               content + "\n\n"));
      cmd.StopWriter();
    } else {
      cmd.Start();
      EXPECT_EQ(RunToEnd(io_, ReadToEnd(cmd.Reader())), "File: a.txt\nSize: 5\n\nhello");
      cmd.StopReader();
    }
    RunToEnd(io_, cmd.Error());
    RunToEnd(io_, cmd.Error());  // what was logged once is not logged again
    EXPECT_TRUE(RunToEnd(io_, cmd.Wait()).Success());
    std::vector<std::string> warnings;
    for (const auto& e : log.entries()) {
      if (e.level == log::Level::Warning) warnings.push_back(e.message);
    }
    // One warning in all, although Error ran twice and, in the upload, both streams were flooded.
    EXPECT_EQ(warnings, std::vector<std::string>{c.logged});
  }
}

TEST_F(CommandTest, InputTheChildNeverReadIsCountedAndNoWriteWaitsForADeadChild) {
  // As in the gateway: a write to a child that has gone fails, it does not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string content(512 << 10, 'u');
  // With 524288 bytes of content the stream is 12 + 14 + 524288 + 2 = 524316 bytes long: name
  // line, size line with its blank line, content and closing newlines.
  const std::string stream = "File: u.txt\nSize: " + std::to_string(content.size()) + "\n\n" + content + "\n\n";
  struct Case {
    const char* label;
    const char* settings;
    std::string before_start;  // written while the child cannot have read anything yet
    std::string after_start;
  } cases[] = {
      {"the child reads everything", "", "", stream},
      // Everything is in the pipe before the child starts, so all of it is left.
      {"the child exits 0 without reading what fits the pipe", "fault=no_output\n", stream, ""},
      // The writer blocks on the full pipe until the child has gone, then fails.
      {"more than the pipe holds", "fault=no_output\n", "File: u.txt\n", std::string(5 << 20, 'u')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Configure(c.settings);
    testing::LogCapture log;
    Command cmd = Prepare(Upload());
    // Comes before the first write and before Start, so that the child's exit is noticed whenever
    // it happens. InputClosedByExit is asked only of commands set up this way.
    cmd.execCmd->WatchInput();
    // No child is reading yet, so the pipe itself must take all of before_start. In the second
    // case that is 524316 bytes; a pipe of Linux's default 64 KiB would keep this write waiting
    // forever.
    RunToEnd(io_, WriteAll(cmd.Writer(), c.before_start));
    cmd.Start(Command::Stdout::kCollect);
    const boost::system::error_code write_ec = RunToEnd(io_, TryWriteAll(cmd.Writer(), c.after_start));
    cmd.StopWriter();
    RunToEnd(io_, cmd.Error());
    const ExitStatus status = RunToEnd(io_, cmd.Wait());
    EXPECT_EQ(status.exit_code, 0);
    std::vector<std::string> errors;
    for (const auto& e : log.entries()) {
      if (e.level == log::Level::Error) errors.push_back(e.message);
    }
    const std::string unread_text = "the transfer client ended without reading %v bytes of its input";
    // The three cases are told apart by their data: no settings means the child read everything,
    // and an empty after_start means that all input was written before the start.
    if (c.settings[0] == '\0') {
      EXPECT_FALSE(write_ec);
      EXPECT_TRUE(status.Success());
      EXPECT_EQ(status.unread_input, 0);
      EXPECT_EQ(errors, std::vector<std::string>{});
    } else if (c.after_start.empty()) {
      EXPECT_FALSE(status.Success());
      EXPECT_EQ(status.unread_input, static_cast<int64_t>(stream.size()));
      // The exit code is 0, yet the run fails because of the unread bytes. Their text is formatted
      // first and then takes the place of the error message in the wait message.
      EXPECT_EQ(errors, std::vector<std::string>{Format(kWaitMessage, 0, Format(unread_text, stream.size()))});
    } else {
      EXPECT_TRUE(write_ec);
      EXPECT_TRUE(cmd.execCmd->InputClosedByExit());
      EXPECT_FALSE(status.Success());
      // What the pipe held when the child ended: at least what preceded the start.
      EXPECT_GE(status.unread_input, static_cast<int64_t>(c.before_start.size()));
      // The pipe holds 1 MiB at most, so the count lies between the 12 bytes of "File: u.txt\n"
      // and 1048576, however much of the 5 MiB the writer still had to send.
      EXPECT_LE(status.unread_input, 1 << 20);
      EXPECT_EQ(errors, std::vector<std::string>{Format(kWaitMessage, 0, Format(unread_text, status.unread_input))});
    }
  }
}

TEST_F(CommandTest, InputWrittenAfterTheChildEndedFailsWhileAnotherProcessHoldsThePipe) {
  // A process that starts meanwhile holds a copy of every descriptor until
  // its exec. Input written to the ended child would sit in that copy of the
  // pipe, and the child's exit 0 would pass for success.
  Configure("fault=no_output\n");
  testing::LogCapture log;
  Command cmd = Prepare(Upload());
  cmd.execCmd->WatchInput();
  cmd.Start(Command::Stdout::kCollect);
  // While the holder keeps the read end open, the kernel reports no broken pipe. The write below
  // can therefore fail only if Command itself has noticed the child's exit and closed the input.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  // Waits for the exit to be noticed, at most 500 times 10 ms, or 5 seconds. restart is needed
  // because a context that has run out of work stays stopped, and run_for would then return at
  // once.
  for (int i = 0; i < 500 && !cmd.execCmd->InputClosedByExit(); ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cmd.execCmd->InputClosedByExit());
  const boost::system::error_code write_ec = RunToEnd(io_, TryWriteAll(cmd.Writer(), "File: late.txt\n"));
  cmd.StopWriter();
  RunToEnd(io_, cmd.Error());
  const ExitStatus status = RunToEnd(io_, cmd.Wait());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The failed write is what fails the upload: the child took all it was
  // given before it ended.
  EXPECT_TRUE(write_ec);
  // The status alone looks like success, so a caller must also heed the write error.
  EXPECT_EQ(status.exit_code, 0);
}

TEST_F(CommandTest, StoppingTwiceWaitingTwiceAndKillingLate) {
  Command cmd = Prepare(Upload());
  {
    // The wait before Start logs an error instead of throwing. Its own capture keeps that entry
    // out of the list compared at the end.
    testing::LogCapture early;
    RunToEnd(io_, cmd.Wait());  // before Start
    EXPECT_TRUE(early.Has(log::Level::Error, Format(kWaitMessage, "process not started", "<nil>"))) << early.Dump();
  }
  testing::LogCapture log;
  cmd.Start();
  cmd.StopWriter();
  cmd.StopWriter();
  cmd.StopReader();
  cmd.StopReader();
  RunToEnd(io_, cmd.Error());
  EXPECT_TRUE(RunToEnd(io_, cmd.Wait()).Success());
  RunToEnd(io_, cmd.Wait());
  // After the wait the system may give the process ID to another process. The expected lines show
  // that such a late Kill brings no warning or error.
  cmd.Kill();
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) {
    if (e.level <= log::Level::Warning) lines.push_back(std::string(log::LevelName(e.level)) + ": " + e.message);
  }
  // Exactly two lines, in this order: closing the reader twice and waiting twice are reported,
  // closing the writer twice is not.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error: Error in stoping reader for the vexa command for transfer spec - Error close: file "
                       "already closed",
                       "error: " + Format(kWaitMessage, "process already waited for", "<nil>")}));
}

TEST_F(CommandTest, KillEndsARunningChildAndDestructionNeverLeavesAZombie) {
  Command running = Prepare(Upload());
  running.Start();
  running.Kill();
  EXPECT_TRUE(log_.Has(log::Level::Info, Format("Killing the VEXA Process ID %v ", running.ProcessID))) << log_.Dump();
  // Kill only sends the signal; the Wait is still needed to collect the child and to learn which
  // signal ended it.
  const ExitStatus killed = RunToEnd(io_, running.Wait());
  EXPECT_EQ(killed.signal, SIGKILL);

  pid_t pid = 0;
  {
    Command abandoned = Prepare(Upload());  // blocks reading its input
    abandoned.Start();
    pid = static_cast<pid_t>(abandoned.ProcessID);
    // Signal 0 delivers nothing and just tests that the process exists, so the checks after the
    // scope prove a change.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  errno = 0;
  // The destructor must have both ended and collected the child. waitpid would return 0 for one
  // still running and its ID for a zombie; -1 with ECHILD means no such child is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(CommandTest, AStartFailureThrowsWithTheCommandText) {
  // Building the command does not need the executable to exist, so the failure appears at Start.
  config_.VexaConfig.ExecutablePath = dir_ / "vexa/missing";
  Command cmd = Prepare(Download());
  try {
    cmd.Start();
    ADD_FAILURE() << "no error";
  } catch (const transfer::ServiceError& e) {
    EXPECT_EQ(e.Operation(), "Internal Error - Starts WISP file transfer");
    EXPECT_EQ(e.GetHTTPStatusCode(), 500);
    EXPECT_EQ(e.EmbeddedError(), "Error in starting vexa command for transfer spec vexa.Start()- Error start " +
                                     (dir_ / "vexa/missing") + ": No such file or directory");
    EXPECT_EQ(e.GetParameters().at("vexaCmd"), cmd.String());
  }
  EXPECT_EQ(cmd.String(), "VEXA command transfer ID - (cmd-1), process ID - (0), transfer spec - (" +
                              transfer::ToText(*cmd.TransferSpec) +
                              "), direction - (recv), transfer protocol (stdio://), source destn file lookup "
                              "(map[a.txt:a.txt])");
  // The same text travels in the error's parameters, as checked above, so the token of the spec
  // must not appear in it.
  EXPECT_EQ(cmd.String().find("s3cret"), std::string::npos);
  cmd.Kill();  // never started: nothing to do
  EXPECT_FALSE(log_.Has(log::Level::Info, "Killing the VEXA Process ID 0 "));
}

}  // namespace
}  // namespace gw::vexa
