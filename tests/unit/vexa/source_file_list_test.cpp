#include "vexa/source_file_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "transfer/service_error.h"
#include "test_support.h"

namespace gw::vexa {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SourceFileListTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(ReadAll(path), "/root/a/x.txt\n/root\n/root/c/x.txt\n/root/abs\n");
  EXPECT_EQ((std::map<std::string, std::string>(lookup.begin(), lookup.end())),
            (std::map<std::string, std::string>{{"x.txt", "b/../c/x.txt"}, {".", ""}, {"abs", "/abs"}}));

  StringMap blank_lookup;
  const std::string blank = CreateSourceFileListForDownload(lists_, "id-2", "", {{"", "", 0}}, blank_lookup);
  EXPECT_EQ(ReadAll(blank), "\n");
  EXPECT_EQ(fs::status(blank).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(SourceFileListTest, IdsThatCannotNameAFileGetAFreshUuid) {
  for (const std::string id : {"../../escape", "a/b", "", "x y", "id.txt"}) {
    SCOPED_TRACE(id);
    StringMap lookup;
    const std::string path = CreateSourceFileListForDownload(lists_, id, "", {{"f", "", 0}}, lookup);
    const fs::path p(path);
    EXPECT_EQ(p.parent_path(), dir_.path());
    const std::string stem = p.stem().string();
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
  const std::string second = CreateSourceFileListForDownload(lists_, "dup_id", "", {{"two", "", 0}}, lookup);
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadAll(first), "one\n");
  EXPECT_EQ(ReadAll(second), "two\n");
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"dup_id-1.txt", "dup_id.txt"}));

  DeleteSourceFileList("dup_id", first);
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"dup_id-1.txt"}));
  DeleteSourceFileList("dup_id", first);  // already gone: nothing to report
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
    EXPECT_EQ(e.EmbeddedError(), "Error in building vexa command from transfer spec. Error Message (open " + path +
                                     ": No such file or directory)");
    EXPECT_EQ(e.GetParameters(), (std::map<std::string, std::string>{
                                     {"transferSpecID", "t-9"}, {"paths length", "2"}, {"file path", path}}));
  }
  ASSERT_EQ(log_.entries().size(), 1u) << log_.Dump();
  EXPECT_EQ(log_.entries()[0].level, log::Level::Warning);
  EXPECT_EQ(log_.entries()[0].message, "Error in deleting source file list. Clean up failed. FileName (" + path +
                                           "). Error message (remove " + path + ": No such file or directory)");
  EXPECT_EQ(testing::FieldsText(log_.entries()[0].fields), "transferID=t-9");
  EXPECT_TRUE(lookup.empty());
}

TEST_F(SourceFileListTest, AFailedWriteRemovesThePartFileAndReportsTheBytesWritten) {
  // Files may not grow beyond 10 bytes while this test runs.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StringMap lookup;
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
  EXPECT_EQ(error->GetParameters(),
            (std::map<std::string, std::string>{
                {"transferSpecID", "w-1"}, {"paths length", "2"}, {"file path", path}, {"bytesWritten", "6"}}));
  EXPECT_FALSE(fs::exists(path));
  // The line written before the failure left its lookup entry.
  EXPECT_EQ((std::map<std::string, std::string>(lookup.begin(), lookup.end())),
            (std::map<std::string, std::string>{{"abc", "abc"}}));
  EXPECT_TRUE(log_.entries().empty()) << log_.Dump();
}

}  // namespace
}  // namespace gw::vexa
