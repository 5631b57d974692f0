/*
 * Checks the text file that tells the download client which sources to fetch, and the accounting
 * that limits how much room such files take. CreateSourceFileListForDownload writes one joined
 * path per line, fills a lookup from file name to source as it goes, and returns the path that
 * DeleteSourceFileList later needs. SourceFileListBytes works out the size from the spec before
 * anything is written, and SourceFileListSpace hands out rooms that give their bytes back on
 * destruction. The failure tests check the error, what is left on disk and what is logged.
 */
#include "vexa/source_file_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "transfer/service_error.h"
#include "vexa/command_builder.h"
#include "test_support.h"

namespace gw::vexa {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a test that expects an empty result should
// check existence separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

class SourceFileListTest : public ::testing::Test {
 protected:
  // Must stay declared above lists_, whose initialiser reads its path.
  testing::TempDir dir_;
  // The configured list directory.
  std::string lists_ = dir_.path().string();
  testing::LogCapture log_;
};

TEST_F(SourceFileListTest, WritesOneJoinedLinePerPathAndFillsTheLookup) {
  StringMap lookup;
  const transfer::PathList paths = {{" a/x.txt ", "", 0}, {"  ", "", 0}, {"b/../c/x.txt", "", 0}, {"/abs", "", 0}};
  const std::string path = CreateSourceFileListForDownload(lists_, "id-1", " /root/ ", paths, lookup);
  EXPECT_EQ(path, dir_ / "id-1.txt");
  // Root and paths are trimmed, joined and cleaned: "b/../c/x.txt" becomes "/root/c/x.txt". A
  // blank path stands for the root itself, and an absolute one still lands below the root.
  EXPECT_EQ(ReadAll(path), "/root/a/x.txt\n/root\n/root/c/x.txt\n/root/abs\n");
  // The key is the last element of the path and the value is the trimmed source, not cleaned. Two
  // paths end in "x.txt", so the later replaces the earlier and four paths leave three entries. A
  // blank source has the key ".".
  EXPECT_EQ((std::map<std::string, std::string>(lookup.begin(), lookup.end())),
            (std::map<std::string, std::string>{{"x.txt", "b/../c/x.txt"}, {".", ""}, {"abs", "/abs"}}));

  StringMap blank_lookup;
  const std::string blank = CreateSourceFileListForDownload(lists_, "id-2", "", {{"", "", 0}}, blank_lookup);
  // A blank path without a root still takes a line, so the number of lines always equals the
  // number of paths.
  EXPECT_EQ(ReadAll(blank), "\n");
  EXPECT_EQ(fs::status(blank).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(SourceFileListTest, IdsThatCannotNameAFileGetAFreshUuid) {
  // The IDs accepted elsewhere here use letters, digits, "-" and "_". A slash, a space, a dot or
  // an empty ID leads to a generated name instead, so the ID cannot steer where the file goes.
  for (const std::string id : {"../../escape", "a/b", "", "x y", "id.txt"}) {
    SCOPED_TRACE(id);
    StringMap lookup;
    const std::string path = CreateSourceFileListForDownload(lists_, id, "", {{"f", "", 0}}, lookup);
    const fs::path p(path);
    EXPECT_EQ(p.parent_path(), dir_.path());
    const std::string stem = p.stem().string();
    // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(stem.size(), 36u);
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(ReadAll(path), "f\n");
    fs::remove(p);
  }
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.txt"));
}

TEST_F(SourceFileListTest, TheSameIdTwiceGetsDistinctFilesAndDeletionRemovesExactlyOne) {
  StringMap lookup;
  const std::string first = CreateSourceFileListForDownload(lists_, "dup_id", "", {{"one", "", 0}}, lookup);
  // An existing list is not overwritten, since another transfer with the same ID may still be
  // using it; the second file gets "-1" after the ID.
  const std::string second = CreateSourceFileListForDownload(lists_, "dup_id", "", {{"two", "", 0}}, lookup);
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadAll(first), "one\n");
  EXPECT_EQ(ReadAll(second), "two\n");
  // "-" sorts before ".", which puts the second file first.
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"dup_id-1.txt", "dup_id.txt"}));

  DeleteSourceFileList("dup_id", first);
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"dup_id-1.txt"}));
  DeleteSourceFileList("dup_id", first);  // already gone: nothing to report
  // An empty path means that no list was written, and is skipped without a log entry.
  DeleteSourceFileList("dup_id", "");
  EXPECT_TRUE(log_.entries().empty()) << log_.Dump();
}

TEST_F(SourceFileListTest, AMissingDirectoryFailsWithStatus400AndLogsTheFailedCleanUp) {
  const std::string missing = dir_ / "missing";
  lists_ = missing;
  StringMap lookup;
  const std::string path = missing + "/t-9.txt";
  try {
    CreateSourceFileListForDownload(lists_, "t-9", "", {{"a", "", 0}, {"b", "", 0}}, lookup);
    ADD_FAILURE() << "no error";
  } catch (const transfer::ServiceError& e) {
    EXPECT_EQ(e.Operation(),
              "Error in creating Source File List for download. Configure Gateway to the correct path for creating "
              "source file list. Check Permission of the path.");
    EXPECT_EQ(e.GetHTTPStatusCode(), 400);
    // The path and the system's reason are part of the text, so that an operator can see which
    // directory to correct.
    EXPECT_EQ(e.EmbeddedError(), "Error in building vexa command from transfer spec. Error Message (open " + path +
                                     ": No such file or directory)");
    EXPECT_EQ(e.GetParameters(), (std::map<std::string, std::string>{
                                     {"transferSpecID", "t-9"}, {"paths length", "2"}, {"file path", path}}));
  }
  // The clean-up after a failed creation does report a file that is not there, unlike
  // DeleteSourceFileList on a list already deleted.
  ASSERT_EQ(log_.entries().size(), 1u) << log_.Dump();
  EXPECT_EQ(log_.entries()[0].level, log::Level::Warning);
  EXPECT_EQ(log_.entries()[0].message, "Error in deleting source file list. Clean up failed. FileName (" + path +
                                           "). Error message (remove " + path + ": No such file or directory)");
  EXPECT_EQ(testing::FieldsText(log_.entries()[0].fields), "transferID=t-9");
  // Entries are added as lines are written, so a file that never opened leaves none.
  EXPECT_TRUE(lookup.empty());
}

TEST_F(SourceFileListTest, AFailedWriteRemovesThePartFileAndReportsTheBytesWritten) {
  // Files may not grow beyond 10 bytes while this test runs.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it turns into
  // a failed write that the code under test can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StringMap lookup;
  // Holds the error until the limit and the handler are restored. Both apply to the whole process,
  // and an assertion that returned early would leave them in force for later tests.
  std::optional<transfer::ServiceError> error;
  try {
    CreateSourceFileListForDownload(lists_, "w-1", "", {{"abc", "", 0}, {"defghijk", "", 0}}, lookup);
  } catch (const transfer::ServiceError& e) {
    error = e;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Operation(),
            "Error in writing to Source File List for download. Configure Gateway to the correct path for creating "
            "source file list. Check Permission of the path.");
  EXPECT_EQ(error->GetHTTPStatusCode(), 400);
  const std::string path = dir_ / "w-1.txt";
  // "abc\n" takes 4 of the 10 bytes allowed, so 6 of the 9 bytes of "defghijk\n" still fit.
  // bytesWritten is that 6: it counts the failing write, not the whole file.
  EXPECT_EQ(error->GetParameters(),
            (std::map<std::string, std::string>{
                {"transferSpecID", "w-1"}, {"paths length", "2"}, {"file path", path}, {"bytesWritten", "6"}}));
  EXPECT_FALSE(fs::exists(path));
  // The line written before the failure left its lookup entry.
  EXPECT_EQ((std::map<std::string, std::string>(lookup.begin(), lookup.end())),
            (std::map<std::string, std::string>{{"abc", "abc"}}));
  EXPECT_TRUE(log_.entries().empty()) << log_.Dump();
}

// SourceFileListBytes foretells the list the download command writes: none
// where the command writes none, else exactly the file's size.
TEST_F(SourceFileListTest, TheForetoldBytesAreTheListTheDownloadCommandWrites) {
  // Every spec shares one ID and token, so the cases differ only in direction, root and sources,
  // which decide whether a list is written.
  auto spec_of = [](std::string direction, std::string root, std::vector<std::string> sources) {
    transfer::TransferSpec spec;
    spec.ID = "sized";
    spec.RemoteHost = "node";
    spec.Token = "t";
    spec.Authentication = "token";
    spec.Direction = std::move(direction);
    spec.SourceRoot = std::move(root);
    for (std::string& source : sources) spec.Path.emplace_back().Source = std::move(source);
    return spec;
  };
  // Under the root each trimmed path gives the 31 characters of "/root/data/some/longer/name.bin"
  // and a newline, so the first case foretells 120 * 32 = 3840 bytes.
  const std::vector<std::string> many(120, " /data/some/longer/name.bin ");
  std::vector<std::string> one_long = {"/data/" + std::string(3000, 'n')};
  // 2906 characters still go on the command line while the 3006 above need a list, so the length
  // of the paths counts and not just their number.
  std::vector<std::string> one_short = {"/data/" + std::string(2900, 'n')};
  struct Case {
    const char* name;
    transfer::TransferSpec spec;
    bool list;
  };
  const Case cases[] = {
      {"many paths under a root", spec_of("recv", " /root/ ", many), true},
      {"one long path", spec_of("recv", "", one_long), true},
      {"one path that still fits the command line", spec_of("recv", "", one_short), false},
      {"a few paths", spec_of("recv", "", {"/a", "/b"}), false},
      {"any direction but send receives", spec_of("other", "", many), true},
      {"send", spec_of("send", "", many), false},
      {"a blank direction stops the build first", spec_of(" ", "", many), false},
      {"no paths", spec_of("recv", "", {}), false},
  };
  const config::Configuration config = testing::TestConfig(lists_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<uint64_t> bytes = SourceFileListBytes(c.spec);
    std::string written;
    try {
      CommandBuilder builder = NewComandBuilder(c.spec, config);
      // Called for every case, even "send", so that the forecast is compared with what this very
      // build does.
      builder.BuildDownloadTransferCmdArgs();
      written = builder.command().SourceFileList;
    } catch (const transfer::ServiceError&) {
      // A build that stops writes no list.
    }
    // Fatal on purpose: the size check below dereferences the forecast and reads the written file.
    ASSERT_EQ(bytes.has_value(), c.list);
    ASSERT_EQ(!written.empty(), c.list);
    if (c.list) {
      EXPECT_EQ(fs::file_size(written), *bytes);
      fs::remove(written);
    }
  }
}

TEST(SourceFileListSpace, RoomsStayWithinTheBoundAndGoBackWhenReleased) {
  SourceFileListSpace space(1000);
  std::optional<SourceFileListRoom> a = space.TryReserve(600);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes(), 600u);
  // 600 + 401 is one byte over the bound, while the 400 below fills it exactly. A refused request
  // takes nothing.
  EXPECT_FALSE(space.TryReserve(401));
  std::optional<SourceFileListRoom> b = space.TryReserve(400);
  ASSERT_TRUE(b);
  EXPECT_EQ(space.InUse(), 1000u);
  // A download that writes no list needs no room, even now.
  transfer::TransferSpec no_list;
  no_list.Direction = "recv";
  no_list.Path.emplace_back().Source = "/a";
  std::optional<SourceFileListRoom> empty = space.TryReserve(no_list);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), 0u);
  EXPECT_FALSE(space.TryReserve(1));

  // Moved rooms are given back once; reassigning gives back the old room.
  SourceFileListRoom moved = std::move(*a);
  // a was moved from and no longer owns its 600 bytes, so resetting it changes nothing and 1000
  // stay in use.
  a.reset();
  EXPECT_EQ(space.InUse(), 1000u);
  *b = std::move(moved);
  // The assignment gave back b's own 400 bytes before it took over the 600.
  EXPECT_EQ(space.InUse(), 600u);
  b.reset();
  EXPECT_EQ(space.InUse(), 0u);
  EXPECT_FALSE(space.TryReserve(1001));  // beyond the bound on its own
  // The returned room is a temporary and is released at the end of this statement.
  EXPECT_TRUE(space.TryReserve(1000));

  const transfer::ServiceError full = space.FullError();
  // A full space is a passing condition, hence 503. The message names the setting that an operator
  // can raise.
  EXPECT_EQ(full.GetHTTPStatusCode(), 503);
  EXPECT_NE(full.Operation().find("transferconfig.source_file_list_max_bytes"), std::string::npos);
}

TEST(SourceFileListSpace, ConcurrentReservationsNeverExceedTheBound) {
  // Two of the rooms below fit at once, never three.
  constexpr uint64_t kBound = 300;
  SourceFileListSpace space(kBound);
  std::atomic<uint64_t> peak = 0;
  {
    // The threads join when this scope ends, so the two checks after it see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20000; ++i) {
          // The rooms are 100, 137, 174 and 211 bytes. 100 + 137 = 237 fits, 137 + 174 = 311 does
          // not, and the smallest three need 411. Each room is released at the end of its turn.
          std::optional<SourceFileListRoom> room = space.TryReserve(static_cast<uint64_t>(100 + 37 * t));
          uint64_t now = space.InUse();
          uint64_t seen = peak.load();
          // Raises the peak without a lock. A failed exchange loads the current peak into seen,
          // and the loop ends once now is no longer above it.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        }
      });
    }
  }
  EXPECT_LE(peak.load(), kBound);
  EXPECT_EQ(space.InUse(), 0u);
}

}  // namespace
}  // namespace gw::vexa
