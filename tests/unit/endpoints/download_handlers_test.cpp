// The two download handlers driven through a recording response writer, with
// a client directory that holds no client: every transfer fails to start, so
// the error answers, the single use of a stored spec and the removal of
// source file lists are observable without a child process.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>

#include "../api/fake_writer.h"
#include "../config/test_support.h"
#include "support/run_to_end.h"
#include "endpoints/download_by_id.h"
#include "endpoints/download_common.h"
#include "endpoints/file_download.h"
#include "test_gateway.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "transfer/transfer_service.h"

namespace gw::endpoints {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using config::testing::LogCapture;
using config::testing::TempDir;

using gw::testing::FakeWriter;

using gw::testing::RunToEnd;

const std::string kInvalidatedBody =
    R"({"_messageCode_":"HTTP_GWY_TRANSFER_SPEC","_statusCode_":400,)"
    R"("message":"Download Invalidated. Resubmit transfer spec for download"})";
const std::string kContentErrorBody =
    R"({"_messageCode_":"HTTP_GWY_TRANSFER_SPEC","_statusCode_":400,"message":"Internal Error )"
    R"(in downloading content. Possibly due to incorrect transfer spec"})";
const std::string kInternalErrorBody =
    R"({"_messageCode_":"500","_statusCode_":500,"message":"Internal Server Error"})";

class DownloadHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = gateway_.config;
    c.VexaConfig.Dir = dir_ / "no-client-here";
    c.VexaConfig.ExecutablePath = dir_ / "no-client-here/vexa";
    c.TransferConfig.SourceFileListTmpDir = dir_ / "lists";
    fs::create_directories(dir_ / "lists");
    request_.remote = {"127.0.0.1", 40000};
    request_.local = {"127.0.0.1", 8080};
  }

  FakeWriter ById(const std::string& id) {
    FakeWriter writer;
    RunToEnd(GetFileDownloadUsingTransferSpecIDHandler(gateway_.context())({id}, request_, writer));
    return writer;
  }
  bool ListsEmpty() const { return fs::is_empty(dir_.path() / "lists"); }
  // The "transferID" of the last "Caught ServiceError Panic Exception" entry.
  std::string CaughtServiceErrorID() const {
    std::string id = "<none>";
    for (const auto& e : log_.entries()) {
      if (e.level != log::Level::Error ||
          !e.message.starts_with("Caught ServiceError Panic Exception ")) {
        continue;
      }
      for (const auto& f : e.fields) {
        if (f.key == "transferID") id = f.value;
      }
    }
    return id;
  }

  TempDir dir_;
  testing::TestGateway gateway_;
  http::Request request_;
  LogCapture log_;
};

transfer::TransferSpec SpecWithPaths(int count) {
  transfer::TransferSpec spec;
  spec.Direction = "recv";
  spec.RemoteHost = "node";
  spec.Token = "t";
  spec.Authentication = "token";
  spec.ZipRequired = true;
  for (int i = 0; i < count; ++i) spec.Path.emplace_back().Source = "/data/file-" + std::to_string(i);
  return spec;
}

TEST_F(DownloadHandlers, UnknownIdIsInvalidated) {
  FakeWriter writer = ById("no-such-id");
  EXPECT_EQ(writer.status(), 400);
  EXPECT_EQ(writer.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(writer.body(), kInvalidatedBody);
  EXPECT_TRUE(writer.finished());
}

// A transfer that cannot start consumes the spec, answers the content error
// and leaves no source file list behind, whatever id the tags gave it.
TEST_F(DownloadHandlers, FailedTransferConsumesSpecAndRemovesItsList) {
  struct Case {
    const char* name;
    int paths;
    const char* tags;  // JSON, or nullptr
  };
  const Case cases[] = {
      {"short list", 2, nullptr},
      {"long list", 80, nullptr},
      {"long list, id from the tags", 80, R"({"orvane":{"xfer_id":"../a b"}})"},
  };
  const transfer::TransferService service(gateway_.specs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::TransferSpec spec = SpecWithPaths(c.paths);
    if (c.tags) spec.Tags = boost::json::parse(c.tags);
    const std::string id = service.SaveTransferSpec(spec);

    FakeWriter first = ById(id);
    EXPECT_EQ(first.status(), 400);
    EXPECT_EQ(first.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(first.body(), kContentErrorBody);
    EXPECT_FALSE(service.GetTransferSpec(id).has_value());
    EXPECT_TRUE(ListsEmpty());
    // The tags settle the transfer id: the submitter's, else a fresh one.
    const std::string logged = CaughtServiceErrorID();
    if (c.tags) {
      EXPECT_EQ(logged, "../a b");
    } else {
      EXPECT_EQ(logged.size(), 36u) << log_.Dump();
      EXPECT_NE(logged, id);
    }

    EXPECT_EQ(ById(id).body(), kInvalidatedBody);
  }
}

TEST_F(DownloadHandlers, FileDownloadFailureIsAnErrorBodyNotAnEmptySuccess) {
  FakeWriter writer;
  RunToEnd(GetFileDownloadHandler(gateway_.context())({"node", "/data/a.txt", "alice"}, request_, writer));
  // The child cannot be started: a status 500 ServiceError.
  EXPECT_EQ(writer.status(), 500);
  EXPECT_EQ(writer.headers().Get("Content-Type"), "application/json");
  auto body = boost::json::parse(writer.body()).as_object();
  EXPECT_EQ(body.at("_messageCode_"), "500");
  EXPECT_EQ(body.at("_statusCode_"), 500);
  EXPECT_TRUE(body.at("message").as_string().starts_with("Error occured in service request. Operation : "))
      << writer.body();
  EXPECT_EQ(writer.body().find("exception"), std::string::npos);
}

// With every place for transfers taken, or no room for the source file list
// a download needs, both handlers answer 503 before anything else happens:
// no list is written and a stored spec stays for a later attempt.
TEST_F(DownloadHandlers, NoPlaceOrNoListRoomAnswers503AndKeepsTheSpec) {
  struct Case {
    const char* name;
    bool list_room;  // else a place for transfers
    int paths;       // of the stored spec
    std::string file_path;
  };
  const Case cases[] = {
      {"no place for a transfer", false, 1, "/data/a.txt"},
      {"no room for a source file list", true, 80, "/data/" + std::string(3000, 'n')},
  };
  const transfer::TransferService service(gateway_.specs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = service.SaveTransferSpec(SpecWithPaths(c.paths));
    std::optional<vexa::TransferSlot> taken_slot =
        c.list_room ? std::nullopt : gateway_.slots.TryAcquire();
    std::optional<vexa::SourceFileListRoom> taken_room =
        c.list_room ? gateway_.file_lists.TryReserve(uint64_t{1} << 30) : std::nullopt;
    ASSERT_TRUE(taken_slot || taken_room);
    FakeWriter by_id = ById(id);
    FakeWriter file;
    RunToEnd(GetFileDownloadHandler(gateway_.context())({"node", c.file_path, "alice"}, request_, file));
    for (const FakeWriter* writer : {&by_id, &file}) {
      EXPECT_EQ(writer->status(), 503);
      const auto body = boost::json::parse(writer->body()).as_object();
      EXPECT_EQ(body.at("_statusCode_"), 503);
      EXPECT_EQ(body.at("_messageCode_"), "503");
      const std::string key = c.list_room ? "transferconfig.source_file_list_max_bytes"
                                          : "transferconfig.max_concurrent_transfers";
      EXPECT_NE(body.at("message").as_string().find(key), std::string::npos) << writer->body();
    }
    EXPECT_TRUE(service.GetTransferSpec(id).has_value());
    EXPECT_TRUE(ListsEmpty());
    EXPECT_EQ(gateway_.slots.InUse(), c.list_room ? 0 : 1);
    EXPECT_EQ(gateway_.file_lists.InUse(), c.list_room ? uint64_t{1} << 30 : 0);

    taken_slot.reset();
    taken_room.reset();
    EXPECT_EQ(ById(id).body(), kContentErrorBody);  // the kept spec is served (and fails to start)
    EXPECT_EQ(gateway_.slots.InUse(), 0);
    EXPECT_EQ(gateway_.file_lists.InUse(), 0u);
    EXPECT_TRUE(ListsEmpty());
  }
}

// A raw download whose path needs a source file list removes it when the
// transfer ends, and gives its room back.
TEST_F(DownloadHandlers, FileDownloadRemovesItsSourceFileList) {
  FakeWriter writer;
  const std::string path = "/data/" + std::string(3000, 'n');
  RunToEnd(GetFileDownloadHandler(gateway_.context())({"node", path, "alice"}, request_, writer));
  EXPECT_EQ(writer.status(), 500);  // the client cannot be started
  // The list was made: its command line is in the trace of the failure.
  EXPECT_NE(log_.Dump().find("--file-list " + (dir_ / "lists/")), std::string::npos) << log_.Dump();
  EXPECT_TRUE(ListsEmpty());
  EXPECT_EQ(gateway_.file_lists.InUse(), 0u);
}

TEST(DownloadErrorAnswer, AfterTheHeadTheResponseIsAbortedNotWritten) {
  struct Case {
    const char* name;
    bool head_sent;
  };
  for (const Case c : {Case{"before head", false}, Case{"after head", true}}) {
    SCOPED_TRACE(c.name);
    FakeWriter writer;
    writer.headers().Set("Content-Length", "10");
    writer.headers().Set("Content-Disposition", "attachment; filename=\"a.zip\"");
    RunToEnd([&]() -> net::awaitable<void> {
      if (c.head_sent) co_await writer.Write("PK");
      co_await AnswerInternalServerError(writer);
    }());
    if (c.head_sent) {
      EXPECT_TRUE(writer.aborted());
      EXPECT_EQ(writer.body(), "PK");
    } else {
      EXPECT_FALSE(writer.aborted());
      EXPECT_EQ(writer.status(), 500);
      EXPECT_EQ(writer.body(), kInternalErrorBody);
      EXPECT_FALSE(writer.headers().Has("Content-Disposition"));
      EXPECT_NE(writer.headers().Get("Content-Length"), "10");
    }
  }
}

TEST(SingleFileDownloadSpec, OnlyTheQueryFieldsAreSet) {
  struct Case {
    std::string path, download_name;
  };
  for (const Case& c : {Case{"/data/in/report.pdf", "report.pdf"}, Case{"/dir/", "dir"},
                        Case{"name.txt", "name.txt"}}) {
    SCOPED_TRACE(c.path);
    transfer::TransferSpec spec =
        SingleFileDownloadSpec("id-1", {"wisp://node:33001", c.path, "bob"});
    transfer::TransferSpec expect;
    expect.ID = "id-1";
    expect.RemoteHost = "wisp://node:33001";
    expect.RemoteUser = "bob";
    expect.Authentication = "public";
    expect.Direction = "recv";
    expect.Path.emplace_back().Source = c.path;
    expect.DownloadName = c.download_name;
    EXPECT_EQ(spec, expect);
  }
}

}  // namespace
}  // namespace gw::endpoints
