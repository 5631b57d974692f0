#include "transfer/tags.h"

#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "transfer/json.h"

namespace gw::transfer {
namespace {

bool IsCanonicalV4(const std::string& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

TagRequest LoopbackRequest() {
  TagRequest request;
  request.remote = {"::1", 50000};
  request.local = {"127.0.0.1", 8443};
  return request;
}

class TransferTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<testing::LogCapture>();
  }
  void TearDown() override { log::ResetForTesting(); }
  // The configured ZIP level the archiver section reports.
  static constexpr int64_t kZip = 6;
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(TransferTagTest, FullGatewaySection) {
  TransferSpec spec;
  spec.ID = "store-id";
  spec.Tags = json::Parse(R"({"orvane": {"xfer_id": "abc"}})");
  spec.Direction = "recv";
  spec.TargetRateKbps = 5000;
  spec.Path = {{"a", "", 0}, {"b", "", 0}};
  spec.ContentProtectionPassphrase = " \t";
  spec.ZipRequired = true;
  TagRequest request = LoopbackRequest();
  request.headers = {{"x-forwarded-for", "10.0.0.1, 10.0.0.2"},
                     {"X-Forwarded-For", "10.0.0.3"},
                     {"USER-AGENT", "curl/8 <x>"},
                     {"Forwarded", "for=10.0.0.1;proto=https"}};

  EXPECT_EQ(SetTransferTag(spec, request, kZip), std::nullopt);
  EXPECT_EQ(spec.ID, "abc");
  EXPECT_EQ(TagsToJson(spec.Tags),
            R"({"orvane":{"http-gateway":{"uuid":"abc","client_connection":{)"
            R"("peer_ip_address":"::1","peer_tcp_port":"50000","local_ip_address":"127.0.0.1",)"
            R"("local_tcp_port":"8443","x_forwarded_for":"10.0.0.1, 10.0.0.2","x_real_ip":"",)"
            R"("x_forwarded_host":"","x_forwarded_proto":"","forwarded":"for=10.0.0.1;proto=https",)"
            R"("user_agent":"curl/8 \u003cx\u003e"},"transfer_request":{"direction":"recv",)"
            R"("target_rate":"5000","file_count":"2","encryption_at_rest":"no",)"
            R"("filenames_obfuscation":"no"},"archiver":{"method":"zip","compression_ratio":"6"}},)"
            R"("xfer_id":"abc"}})");
  EXPECT_TRUE(capture_->entries().empty());
}

TEST_F(TransferTagTest, RequestAndArchiverValues) {
  TransferSpec spec;
  spec.Direction = "send";
  spec.ContentProtectionPassphrase = " pass ";
  spec.ObfuscateFileName = true;
  TransferRequest request = getTransferRequest(spec);
  EXPECT_EQ(request.Direction, "send");
  EXPECT_EQ(request.TargetRate, "0");
  EXPECT_EQ(request.FileCount, "0");
  EXPECT_EQ(request.EncryptionAtRest, "yes");
  EXPECT_EQ(request.FileNamesObfuscation, "yes");
  Archiver archiver = getArchiver(spec, kZip);
  EXPECT_EQ(archiver.Method, "none");
  EXPECT_EQ(archiver.CompressionRatio, "N/A");
}

TEST_F(TransferTagTest, Branches) {
  struct Case {
    const char* tags;          // nullptr: no tags
    bool fresh_id;             // a new id is drawn (else "abc")
    bool gateway_section;      // "http-gateway" added
    const char* without_ids;   // the document with every "xfer_id" and "http-gateway" removed
  };
  const Case cases[] = {
      {nullptr, true, false, R"({"orvane":{}})"},
      {R"("text")", true, false, R"({"orvane":{}})"},
      {R"([1, 2])", true, false, R"({"orvane":{}})"},
      {R"({"app": 1})", true, false, R"({"app":1,"orvane":{}})"},
      {R"({"app": 1, "orvane": 5})", true, false, R"({"app":1,"orvane":{}})"},
      {R"({"orvane": null})", true, false, R"({"orvane":{}})"},
      {R"({"orvane": {"xfer_id": 7, "keep": true}})", true, true, R"({"orvane":{"keep":true}})"},
      {R"({"orvane": {"xfer_id": ""}})", true, true, R"({"orvane":{}})"},
      {R"({"orvane": {}})", true, true, R"({"orvane":{}})"},
      {R"({"orvane": {"xfer_id": "abc", "http-gateway": "theirs"}, "x": [1]})", false, true,
       R"({"orvane":{},"x":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags ? c.tags : "no tags");
    TransferSpec spec;
    spec.ID = "store-id";
    if (c.tags) spec.Tags = json::Parse(c.tags);
    ASSERT_EQ(SetTransferTag(spec, LoopbackRequest(), kZip), std::nullopt);
    if (c.fresh_id) {
      EXPECT_TRUE(IsCanonicalV4(spec.ID)) << spec.ID;
    } else {
      EXPECT_EQ(spec.ID, "abc");
    }
    auto& orvane = spec.Tags.at("orvane").as_object();
    EXPECT_EQ(orvane.at("xfer_id"), boost::json::value(spec.ID));
    const auto* section = orvane.if_contains("http-gateway");
    EXPECT_EQ(section != nullptr, c.gateway_section);
    if (section) {
      EXPECT_EQ(section->at("uuid"), boost::json::value(spec.ID));
    }
    orvane.erase("xfer_id");
    orvane.erase("http-gateway");
    EXPECT_EQ(json::Write(spec.Tags), c.without_ids);
  }
}

// Tags {"orvane":{"xfer_id":"abc"},"pad":"xx..."} whose JSON is `length` bytes.
boost::json::value TagsOfLength(std::size_t length) {
  const std::size_t empty = std::string_view(R"({"orvane":{"xfer_id":"abc"},"pad":""})").size();
  auto tags = json::Parse(R"({"orvane": {"xfer_id": "abc"}})");
  tags.as_object()["pad"] = std::string(length - empty, 'x');
  EXPECT_EQ(TagsToJson(tags).size(), length);
  return tags;
}

TEST_F(TransferTagTest, SizeLimit) {
  // Length the gateway section adds for this request.
  TransferSpec probe;
  probe.Tags = TagsOfLength(100);
  ASSERT_EQ(SetTransferTag(probe, LoopbackRequest(), kZip), std::nullopt);
  const std::size_t section = TagsToJson(probe.Tags).size() - 100;

  struct Case {
    std::size_t before;  // JSON length of the submitter's tags
    std::size_t user_agent;  // length of a User-Agent header that enlarges the section
    const char* outcome;
  };
  const Case cases[] = {
      {2999 - section, 0, "complete"},    // 2999 bytes with the section: fits
      {3000 - section, 0, "no section"},  // 3000 bytes with it: the section goes
      {2000, 0, "complete"},
      {2000, 1200, "no section"},
      {2999, 0, "no section"},
      {3000, 0, "id only"},  // the submitter's tags go as well
      {10000, 0, "id only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TransferSpec spec;
    spec.Tags = TagsOfLength(c.before);
    TagRequest request = LoopbackRequest();
    if (c.user_agent > 0) request.headers = {{"User-Agent", std::string(c.user_agent, 'u')}};
    ASSERT_EQ(SetTransferTag(spec, request, kZip), std::nullopt);
    EXPECT_EQ(spec.ID, "abc");
    std::string text = TagsToJson(spec.Tags);
    std::string outcome = spec.Tags.as_object().contains("pad")
                              ? (text.find("http-gateway") != std::string::npos ? "complete"
                                                                                 : "no section")
                              : "id only";
    EXPECT_EQ(outcome, c.outcome);
    if (outcome == "complete") {
      EXPECT_EQ(text.size(), c.before + section + c.user_agent);
    } else if (outcome == "no section") {
      EXPECT_EQ(text.size(), c.before);
    } else {
      EXPECT_EQ(text, R"({"orvane":{"xfer_id":"abc"}})");
    }
  }
}

// `text` with every occurrence of `id` replaced by "<id>".
std::string WithoutId(std::string text, const std::string& id) {
  for (std::size_t at = text.find(id); !id.empty() && at != std::string::npos; at = text.find(id, at)) {
    text.replace(at, id.size(), "<id>");
  }
  return text;
}

// A spec keeps only tags the download can pass on: what the download makes
// of the stand-in (its id, the tags on the command line or none) is what it
// would have made of the submitted tags, for a request whose gateway section
// fits and for one whose section does not.
TEST_F(TransferTagTest, DropUnusableTagsKeepsWhatTheDownloadMakesOfThem) {
  const std::string drawn(36, 'd');  // every drawn id is this long
  // Lengths of {"app":""} and {"orvane":{},"pad":""} once the download has
  // settled the id, so that a case can put the document on either side of
  // the command line's bound.
  const std::size_t app_empty = TagsToJson(json::Parse(R"({"app":"","orvane":{"xfer_id":")" + drawn +
                                                       R"("}})"))
                                    .size();
  const std::size_t pad_empty =
      TagsToJson(json::Parse(R"({"orvane":{"xfer_id":")" + drawn + R"("},"pad":""})")).size();
  auto app = [](std::size_t n) {
    boost::json::object tags;
    tags["app"] = std::string(n, 'a');
    return boost::json::value(tags);
  };
  auto padded = [](const char* orvane, std::size_t n) {
    boost::json::value tags = json::Parse(std::string(R"({"orvane":)") + orvane + "}");
    tags.as_object()["pad"] = std::string(n, 'p');
    return tags;
  };
  struct Case {
    const char* name;
    boost::json::value tags;
    bool kept;                // stored as submitted
    const char* xfer_id;      // the id the download takes from the tags, or nullptr
  };
  const std::string long_id(5000, 'i');
  const Case cases[] = {
      {"absent", nullptr, true, nullptr},
      {"a small object without orvane", json::Parse(R"({"app":1})"), true, nullptr},
      {"a long text instead of an object", boost::json::value(std::string(1 << 20, 's')), false, nullptr},
      {"an array", json::Parse("[1,2,3]"), false, nullptr},
      {"without orvane, 3000 bytes on the command line", app(3000 - app_empty), true, nullptr},
      {"without orvane, 3001 bytes on the command line", app(3001 - app_empty), false, nullptr},
      {"without orvane, a megabyte", app(1 << 20), false, nullptr},
      {"orvane not an object, a megabyte", padded(R"("text")", 1 << 20), false, nullptr},
      {"a submitted id, 2999 bytes", TagsOfLength(2999), true, "abc"},
      {"a submitted id, 3000 bytes", TagsOfLength(3000), false, "abc"},
      {"a submitted id, a megabyte", TagsOfLength(1 << 20), false, "abc"},
      {"an id drawn, 2999 bytes once settled", padded("{}", 2999 - pad_empty), true, nullptr},
      {"an id drawn, 3000 bytes once settled", padded("{}", 3000 - pad_empty), false, nullptr},
      {"a number for the id, a megabyte", padded(R"({"xfer_id":7})", 1 << 20), false, nullptr},
      {"a megabyte beside the id in orvane", json::Parse(R"({"orvane":{"xfer_id":"abc","big":")" +
                                                         std::string(1 << 20, 'b') + R"("}})"),
       false, "abc"},
      // Already what the download keeps: nothing to drop.
      {"a long submitted id", json::Parse(R"({"orvane":{"xfer_id":")" + long_id + R"("}})"), true,
       long_id.c_str()},
      {"a long submitted id and more", json::Parse(R"({"orvane":{"xfer_id":")" + long_id + R"("},"app":1})"),
       false, long_id.c_str()},
      // The download puts its own gateway section in place of a submitted
      // one: tags long only by that section reach the command line, with
      // the download's section where the submitted one stood; with a long
      // User-Agent they pass on 2000 bytes of "app", the submitted section
      // keeping them off the command line (only the id goes).
      {"a submitted gateway section of 3000 bytes", json::Parse(R"({"orvane":{"http-gateway":")" +
                                                                std::string(3000, 'g') + R"(","xfer_id":"abc"},"app":")" +
                                                                std::string(2000, 'a') + R"("})"),
       false, "abc"},
      {"a submitted gateway section of a megabyte, an id drawn",
       json::Parse(R"({"app":1,"orvane":{"keep":true,"http-gateway":{"big":")" + std::string(1 << 20, 'g') +
                   R"("}}})"),
       false, nullptr},
      {"a submitted gateway section beside 3000 bytes",
       json::Parse(R"({"orvane":{"http-gateway":"g","xfer_id":"abc"},"app":")" + std::string(3000, 'a') + R"("})"),
       false, "abc"},
  };
  TagRequest large_section = LoopbackRequest();
  large_section.headers = {{"User-Agent", std::string(1200, 'u')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferSpec submitted;
    submitted.Tags = c.tags;
    TransferSpec stored = submitted;
    DropUnusableTags(stored);
    if (c.kept) {
      EXPECT_EQ(stored.Tags, submitted.Tags);
    } else {
      EXPECT_NE(stored.Tags, submitted.Tags);
    }
    // What is stored is small, but for an id the download needs.
    const std::size_t id_length = c.xfer_id ? std::strlen(c.xfer_id) : 0;
    EXPECT_LE(stored.Tags.is_null() ? 0 : TagsToJson(stored.Tags).size(), 3001 + id_length + 40);

    for (const TagRequest& request : {LoopbackRequest(), large_section}) {
      TransferSpec original = submitted;
      TransferSpec from_store = stored;
      ASSERT_EQ(SetTransferTag(original, request, kZip), std::nullopt);
      ASSERT_EQ(SetTransferTag(from_store, request, kZip), std::nullopt);
      if (c.xfer_id) {
        EXPECT_EQ(original.ID, c.xfer_id);
        EXPECT_EQ(from_store.ID, c.xfer_id);
      } else {
        EXPECT_TRUE(IsCanonicalV4(original.ID) && IsCanonicalV4(from_store.ID));
      }
      const std::string original_text = TagsToJson(original.Tags);
      const std::string stored_text = TagsToJson(from_store.Tags);
      ASSERT_EQ(TagsFitCommandLine(original_text.size()), TagsFitCommandLine(stored_text.size()));
      if (TagsFitCommandLine(original_text.size())) {
        EXPECT_EQ(WithoutId(stored_text, from_store.ID), WithoutId(original_text, original.ID));
      }
    }
  }
}

TEST_F(TransferTagTest, UnknownAddressesGiveNAWithAWarning) {
  TransferSpec spec;
  spec.ID = "t-1";
  TagRequest request;  // neither address known
  ClientConnection connection = getClientConnection(spec, request);
  EXPECT_EQ(connection.PeerIPAddress, "NA");
  EXPECT_EQ(connection.PeerTCPPort, "NA");
  EXPECT_EQ(connection.LocalIPAddress, "NA");
  EXPECT_EQ(connection.LocalTCPPort, "NA");
  EXPECT_EQ(connection.UserAgent, "");
  auto entries = capture_->entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.level, log::Level::Warning);
    EXPECT_EQ(testing::FieldOf(entry, "transferID"), "t-1");
    EXPECT_NE(entry.message.find("NA"), std::string::npos);
  }
  EXPECT_NE(entries[0].message.find("remote"), std::string::npos);
  EXPECT_NE(entries[1].message.find("local"), std::string::npos);
}

TEST(AnonymizePath, ReplacesNamesKeepingExtensions) {
  struct Case {
    const char* path;
    const char* shape;  // {name} stands for the replacement of name
  };
  // One upload: the map is shared by all cases in order.
  const Case cases[] = {
      {"photos/2020/cat.jpg", "{photos}/{2020}/{cat}.jpg"},
      {"photos/dog.jpg", "{photos}/{dog}.jpg"},
      {"cat/cat.png", "{cat}/{cat}.png"},
      {".bashrc", ".bashrc"},
      {"archive.tar.gz", "{archive.tar}.gz"},
      {"/abs/file", "{abs}/{file}"},
      {"a//b/", "{a}/{b}"},
      {"../../etc/passwd", "{..}/{..}/{etc}/{passwd}"},
      {"dir.v1/name.", "{dir.v1}/{name}."},
      {"noext", "{noext}"},
      {"", ""},
  };
  std::unordered_map<std::string, std::string> replacements;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string result = GetAnonymizePath(replacements, c.path);
    std::string expected;
    std::string_view shape = c.shape;
    while (!shape.empty()) {
      if (shape.front() == '{') {
        auto close = shape.find('}');
        auto it = replacements.find(std::string(shape.substr(1, close - 1)));
        ASSERT_NE(it, replacements.end()) << shape;
        expected += it->second;
        shape.remove_prefix(close + 1);
      } else {
        expected += shape.front();
        shape.remove_prefix(1);
      }
    }
    EXPECT_EQ(result, expected);
  }
  // photos, 2020, cat, dog, archive.tar, abs, file, a, b, .., etc, passwd,
  // dir.v1, name, noext: each its own name.
  std::set<std::string> distinct;
  for (const auto& [name, replacement] : replacements) distinct.insert(replacement);
  EXPECT_EQ(replacements.size(), 15u);
  EXPECT_EQ(distinct.size(), replacements.size());
}

TEST(AnonymizePath, ReplacementNames) {
  static const std::regex form("[A-Za-z0-9]{40,48}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string name = base64UUID();
    ASSERT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace gw::transfer
