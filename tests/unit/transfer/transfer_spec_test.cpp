/*
 * Checks how a TransferSpec is read from JSON, written back, printed as text and screened before
 * its values reach the transfer client. kFullSpec and FullSpec() hold the same values in two forms
 * and serve as the shared reference for reading, writing and printing. Most tests loop over a
 * table of cases and name the current row with SCOPED_TRACE, so a failure points at its input. The
 * last tests cover FindUnpassableValue, which looks at characters, and FindRefusedNode, which
 * looks at host and ports; both return nothing when the spec may go on.
 */
#include "transfer/transfer_spec.h"

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "transfer/json.h"

namespace gw::transfer {
namespace {

// A document with every field, under its JSON name.
constexpr const char* kFullSpec = R"({
  "id": "id-1", "timestamp": 1700000000, "remote_host": "node.example", "token": "tok",
  "remote_user": "alice", "remote_password": "pw", "authentication": "token",
  "wisp_port": 33001, "ssh_port": 33002, "direction": "recv", "create_dir": true,
  "destination_root": "/dst", "source_root": "/src", "rate_policy": "fair",
  "target_rate_kbps": 100000, "min_rate_kbps": -5, "tags": {"b": [1, "x"], "a": {"c": null}},
  "lock_rate_policy": true, "target_rate_cap_kbps": 7, "lock_target_rate": true,
  "lock_min_rate": true, "resume": "sparse_checksum", "cipher": "aes-128", "cookie": "ck",
  "dgram_size": 1492, "content_protection_passphrase": "secret", "content_protection": "encrypt",
  "paths": [{"source": "a.txt", "destination": "b.txt", "file_size": 12}, {"source": "c"}],
  "zip_required": true, "download_name": "dl.zip", "obfuscate_file_names": true
})";

// Has to change together with kFullSpec and the text expected in FieldsInOrderWithSecretsMasked.
// Every top-level value differs from that of an empty spec, so a field the reader skips shows up
// as a difference.
TransferSpec FullSpec() {
  TransferSpec s;
  s.ID = "id-1";
  s.Timestamp = 1700000000;
  s.RemoteHost = "node.example";
  s.Token = "tok";
  s.RemoteUser = "alice";
  s.RemotePassword = "pw";
  s.Authentication = "token";
  s.WispPort = 33001;
  s.SSHPort = 33002;
  s.Direction = "recv";
  s.CreateDir = true;
  s.DestinationRoot = "/dst";
  s.SourceRoot = "/src";
  s.RatePolicy = "fair";
  s.TargetRateKbps = 100000;
  // Reading does no range check, so the negative rate must come through unchanged; it is refused
  // only when a command is built from it.
  s.MinRateKbps = -5;
  s.Tags = json::Parse(R"({"b": [1, "x"], "a": {"c": null}})");
  s.LockRatePolicy = true;
  s.TargetRateCapKbps = 7;
  s.LockTargetRate = true;
  s.LockMinRate = true;
  s.Resume = "sparse_checksum";
  s.Cipher = "aes-128";
  s.Cookie = "ck";
  s.DgramSize = 1492;
  s.ContentProtectionPassphrase = "secret";
  s.ContentProtection = "encrypt";
  // The second entry has only a source in the JSON, so its destination and size stay at "" and 0.
  s.Path = {{"a.txt", "b.txt", 12}, {"c", "", 0}};
  s.ZipRequired = true;
  s.DownloadName = "dl.zip";
  s.ObfuscateFileName = true;
  return s;
}

// The comparison is the type's own operator==, so a new field is covered only once it takes part
// in that operator, in kFullSpec and in FullSpec().
TEST(TransferSpecRead, EveryFieldUnderItsJsonName) {
  EXPECT_EQ(TransferSpecFromJson(kFullSpec), FullSpec());
}

// Keys match without regard to case, unknown keys are skipped, and null leaves a field as it is in
// an empty spec. Tags are the exception to type checks: text, arrays and objects are all kept as
// given.
TEST(TransferSpecRead, KeysNullsAndAnyTags) {
  struct Case {
    const char* json;
    std::function<void(TransferSpec&)> expect;  // edits an empty spec into the expectation
  };
  const Case cases[] = {
      {R"({"Remote_Host": "h", "SSH_PORT": 22, "Paths": [{"SOURCE": "s", "File_Size": 3}]})",
       [](TransferSpec& s) {
         // The case-insensitive match also holds inside path entries: "SOURCE" and "File_Size"
         // fill the entry, while the absent destination stays empty.
         s.RemoteHost = "h";
         s.SSHPort = 22;
         s.Path = {{"s", "", 3}};
       }},
      {R"({"unknown": 1, "remote_hostx": "h", "nested": {"direction": "send"}})",
       [](TransferSpec&) {}},
      {R"({"ssh_port": null, "remote_host": null, "tags": null, "paths": null,
           "create_dir": null})",
       [](TransferSpec&) {}},
      {"null", [](TransferSpec&) {}},
      {R"({"paths": [null, {"source": null, "destination": "d"}]})",
       [](TransferSpec& s) { s.Path = {{}, {"", "d", 0}}; }},
      {R"({"paths": []})", [](TransferSpec&) {}},
      {R"({"tags": "text"})", [](TransferSpec& s) { s.Tags = "text"; }},
      {R"({"tags": [1, 2.5]})", [](TransferSpec& s) { s.Tags = json::Parse("[1,2.5]"); }},
      {R"({"tags": {"orvane": {"xfer_id": "x"}}})",
       [](TransferSpec& s) { s.Tags = json::Parse(R"({"orvane":{"xfer_id":"x"}})"); }},
      {R"({"ssh_port": -9223372036854775808, "wisp_port": 9223372036854775807})",
       [](TransferSpec& s) {
         // Both ends of the int64_t range must arrive exactly. A detour through double would round
         // 9223372036854775807 up to 9223372036854775808.
         s.SSHPort = INT64_MIN;
         s.WispPort = INT64_MAX;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TransferSpec expected;
    c.expect(expected);
    EXPECT_EQ(TransferSpecFromJson(c.json), expected);
  }
}

// One wrong member fails the whole document. Integers must be written as integers: 22.0 and 2e1
// are refused just like 22.5, and 9223372036854775808 is one above INT64_MAX. The last two rows
// are broken JSON, with a trailing comma and with a second document after the first.
TEST(TransferSpecRead, WrongTypesFailTheWholeReading) {
  for (const char* bad : {
           R"({"ssh_port": "22"})",
           R"({"ssh_port": 22.5})",
           R"({"ssh_port": 22.0})",
           R"({"ssh_port": 2e1})",
           R"({"ssh_port": 9223372036854775808})",
           R"({"remote_host": 5})",
           R"({"remote_host": ["h"]})",
           R"({"create_dir": "true"})",
           R"({"create_dir": 1})",
           R"({"paths": {"source": "a"}})",
           R"({"paths": ["a"]})",
           R"({"paths": [{"file_size": "1"}]})",
           R"({"Direction": 1})",
           R"([])",
           R"("spec")",
           R"({"remote_host": "h",})",
           R"({"remote_host": "h"} {})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TransferSpecFromJson(bad), json::JsonError);
  }
}

TEST(TransferSpecWrite, PathsAndTagsAreCompact) {
  PathList paths = {{"a<b>&c.txt", "dir/\"q\"", 5}, {"", "", -1}};
  EXPECT_EQ(ToJson(paths),
            R"([{"source":"a\u003cb\u003e\u0026c.txt","destination":"dir/\"q\"","file_size":5},)"
            R"({"source":"","destination":"","file_size":-1}])");
  EXPECT_EQ(ToJson(PathList{}), "[]");

  // The gateway section keeps its member order; everything else is sorted.
  boost::json::object section;
  // Sorting would put client_connection before uuid, so inserting uuid first makes the expected
  // text prove that this section is left unsorted.
  section["uuid"] = "u";
  section["client_connection"] = boost::json::object{{"peer_ip_address", "1"}};
  auto tags = json::Parse(R"({"z": 1, "orvane": {"xfer_id": "u", "b": {"y": 1, "x": 2}}, "a": 2})");
  // The section is added last to its object, yet the output places it between "b" and "xfer_id":
  // its own key is sorted, its content is not.
  tags.get_object()["orvane"].get_object()["http-gateway"] = section;
  EXPECT_EQ(TagsToJson(tags),
            R"({"a":2,"orvane":{"b":{"x":2,"y":1},"http-gateway":{"uuid":"u",)"
            R"("client_connection":{"peer_ip_address":"1"}},"xfer_id":"u"},"z":1})");
  // A default-constructed value is JSON null, so tags that were never set are written as the word
  // null.
  EXPECT_EQ(TagsToJson(boost::json::value()), "null");
}

TEST(TransferSpecWrite, WholeSpecReadsBackEqual) {
  TransferSpec spec = FullSpec();
  std::string text = ToJson(spec);
  // No value in FullSpec() contains a blank, so any blank found here would come from the
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // With position 0, rfind can match only at the start of the text, which makes this a prefix
  // check on the order of the first members.
  EXPECT_EQ(text.rfind(R"({"id":"id-1","timestamp":1700000000,"remote_host":)", 0), 0u);
  EXPECT_EQ(TransferSpecFromJson(text), spec);
  EXPECT_EQ(TransferSpecFromJson(ToJson(TransferSpec{})), TransferSpec{});
}

TEST(TransferSpecText, FieldsInOrderWithSecretsMasked) {
  // The word "token" here is the authentication mode; the token itself, "tok", is masked like the
  // password, the cookie and the passphrase. In {c  0} the two blanks surround an empty
  // destination.
  EXPECT_EQ(ToText(FullSpec()),
            "&{id-1 1700000000 node.example **** alice **** token 33001 33002 recv true /dst /src "
            "fair 100000 -5 map[a:map[c:<nil>] b:[1 x]] true 7 true true sparse_checksum aes-128 "
            "**** 1492 **** encrypt [{a.txt b.txt 12} {c  0}] true dl.zip true}");
  // Empty secrets stay empty (two adjacent blanks); no tags print as <nil>.
  TransferSpec plain;
  plain.RemoteHost = "h";
  EXPECT_EQ(ToText(plain),
            "&{ 0 h     0 0  false    0 0 <nil> false 0 false false    0   [] false  false}");
  // %v has to give the same text as ToText; a separate way of printing could show fields without
  // the masking.
  EXPECT_EQ(gw::Format("spec %v", plain), "spec " + ToText(plain));
}

// Text is printed without quotes, object keys are sorted and null becomes <nil>. Small numbers
// switch to an exponent between 0.0001, which stays plain, and 0.00001, which becomes 1e-05.
TEST(TransferSpecText, TagValues) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": "x y", "c": [true, null, {"k": 2.5}]})",
       "map[a:x y b:1 c:[true <nil> map[k:2.5]]]"},
      {R"({"n": [1.5e6, 0.0001, 0.00001, 123456.5, 1e21]})",
       "map[n:[1.5e+06 0.0001 1e-05 123456.5 1e+21]]"},
      {R"([])", "[]"},
      {R"({})", "map[]"},
      {R"("s")", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(TagsText(json::Parse(c.json)), c.text);
  }
  // The gateway's section prints as a record, in member order.
  auto tags = json::Parse(R"({"orvane": {"xfer_id": "u", "http-gateway":
      {"uuid": "u", "client_connection": {"peer_ip_address": "::1", "peer_tcp_port": "9"},
       "archiver": {"method": "zip"}}}})");
  // The record shows values without their names, so member order is all that tells them apart; the
  // maps around it keep sorted keys.
  EXPECT_EQ(TagsText(tags), "map[orvane:map[http-gateway:{u {::1 9} {zip}} xfer_id:u]]");
}

TEST(TransferSpecText, IsBlank) {
  struct Case {
    std::string text;
    bool blank;
  };
  // The third row strings together a no-break space, an ideographic space and a thin space in
  // UTF-8, so blanks beyond ASCII count too. A lone \xc2 is a cut-off sequence and therefore not
  // blank.
  const Case cases[] = {
      {"", true},         {" \t\r\n\v\f", true}, {"\xc2\xa0\xe3\x80\x80\xe2\x80\x89", true},
      {" x ", false},     {"\xc2", false},       {"\xe2\x80\x8b", false},  // zero-width space
      // Ill-formed bytes are never white space, not even the overlong forms
      // of a blank.
      {"\xc0\xa0", false}, {"\xe0\x80\xa0", false}, {" \xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsBlank(c.text), c.blank);
  }
}

// Values are set in the JSON the client sends, so that "\u0000" goes through
// the same reading as on the wire.
TEST(TransferSpecUnpassable, NamesTheFirstValueThatWouldBeCutOrSplit) {
  using namespace std::string_literals;
  struct Case {
    std::string label;
    std::function<void(boost::json::object&)> edit;
    std::optional<UnpassableValue> found;
  };
  // The inner lambda copies key and value because it runs later, in the loop below, when the
  // parameters of this call are gone.
  auto set = [](std::string key, std::string value) {
    return [=](boost::json::object& o) { o[key] = value; };
  };
  auto set_path = [](std::size_t i, std::string key, std::string value) {
    // The index must be 0 or 1, as kFullSpec holds two paths. Setting the destination of entry 1
    // adds that key, since the entry has only a source.
    return [=](boost::json::object& o) { o["paths"].as_array()[i].as_object()[key] = value; };
  };
  std::vector<Case> cases = {
      {"clean", [](boost::json::object&) {}, std::nullopt},
      {"utf-8 and blanks pass", set("token", "t\xc3\xa9 \t x"), std::nullopt},
      {"line feed in an argument passes", set("token", "a\nb"), std::nullopt},
      {"line feed in the destination root passes", set("destination_root", "/d\r\n"), std::nullopt},
      {"NUL in tags passes (sent encoded)",
       [](boost::json::object& o) { o["tags"] = boost::json::object{{"k", "a\0b"s}}; },
       std::nullopt},
      {"NUL in a source", set_path(1, "source", "/data/hello.txt\0.evil"s),
       UnpassableValue{"paths[1].source", "a NUL"}},
      {"line feed in a source", set_path(0, "source", "a.txt\nFile: x"),
       UnpassableValue{"paths[0].source", "a line feed"}},
      {"carriage return in a destination", set_path(0, "destination", "b\r"),
       UnpassableValue{"paths[0].destination", "a carriage return"}},
      {"NUL in a destination", set_path(1, "destination", "\0"s),
       UnpassableValue{"paths[1].destination", "a NUL"}},
      {"line feed in the source root", set("source_root", "/src\n/etc"),
       UnpassableValue{"source_root", "a line feed"}},
      {"first in field order wins",
       [&](boost::json::object& o) {
         // The edits run in the order path, cookie, token, and the token must still be the one
         // reported: the search follows field order, not the order in which values were set.
         set_path(0, "source", "a\n")(o);
         set("cookie", "c\0"s)(o);
         set("token", "t\0X=1"s)(o);
       },
       UnpassableValue{"token", "a NUL"}},
  };
  // Every text field, for NUL.
  for (const char* key : {"id", "remote_host", "token", "remote_user", "remote_password",
                          "authentication", "direction", "destination_root", "source_root",
                          "rate_policy", "resume", "cipher", "cookie",
                          "content_protection_passphrase", "content_protection", "download_name"}) {
    // The s suffix gives the literal its full length, so "x\0y" keeps three characters. As a plain
    // char pointer it would end at the NUL and the row would test a harmless "x".
    cases.push_back({std::string("NUL in ") + key, set(key, "x\0y"s),
                     UnpassableValue{key, "a NUL"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Parsed anew for each row, because the edit changes the document in place.
    boost::json::value document = json::Parse(kFullSpec);
    c.edit(document.as_object());
    const TransferSpec spec = TransferSpecFromValue(document);
    EXPECT_EQ(FindUnpassableValue(spec), c.found);
  }
  // The message is built from the field name and the kind of character alone, so the value, which
  // may be a secret, does not appear in it.
  EXPECT_EQ(UnpassableText("paths[0].source", "a line feed"),
            "paths[0].source holds a line feed, which cannot be passed to the transfer client");
}

}  // namespace
}  // namespace gw::transfer

namespace gw::transfer {
namespace {

// The host is compared untrimmed, and a blank host or a port of 0 is not checked at all. A
// negative port does not count as absent and is refused. When host and port are both wrong, the
// host is the one reported.
TEST(FindRefusedNode, ChecksWhatTheClientIsSentTo) {
  base::NodeAllowlist allowed{base::HostAllowlist::Parse("node.example"), base::PortAllowlist::Parse("22,33001")};
  struct Case {
    const char* label;
    std::string host;
    int64_t ssh_port;
    int64_t wisp_port;
    std::optional<RefusedNode> refused;
  } cases[] = {
      {"all on the lists", "node.example", 22, 33001, std::nullopt},
      {"another host", "other.example", 22, 33001, RefusedNode{"remote_host", "host"}},
      {"the host untrimmed", " node.example", 0, 0, RefusedNode{"remote_host", "host"}},
      {"another ssh port", "node.example", 2222, 0, RefusedNode{"ssh_port", "port"}},
      {"another wisp port", "node.example", 0, 33002, RefusedNode{"wisp_port", "port"}},
      {"a negative port", "node.example", -22, 0, RefusedNode{"ssh_port", "port"}},
      {"the host named first", "other.example", 2222, 1, RefusedNode{"remote_host", "host"}},
      // The client gets neither a blank host nor a port of 0: its defaults.
      {"blank host, no ports", " \t", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferSpec spec;
    spec.RemoteHost = c.host;
    spec.SSHPort = c.ssh_port;
    spec.WispPort = c.wisp_port;
    EXPECT_EQ(FindRefusedNode(spec, allowed), c.refused);
    // An empty allowlist restricts nothing, so even the rows refused above must pass here.
    EXPECT_EQ(FindRefusedNode(spec, base::NodeAllowlist{}), std::nullopt);
  }
  EXPECT_EQ(RefusedNodeText("remote_host", "host"), "remote_host names a host this gateway does not serve");
}

}  // namespace
}  // namespace gw::transfer
