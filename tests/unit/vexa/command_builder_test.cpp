/*
 * Checks the command line, child environment and path lookup that a CommandBuilder makes from a
 * TransferSpec and the configuration. Each step adds its part to one command and returns the
 * builder, so steps can be chained; the upload and download methods run them in their own fixed
 * order, and a step that meets unusable input throws a ServiceError. The tests begin with whole
 * sequences, go on to single caps and steps, and then cover authentication, error order, the size
 * limits for tags and path lists, and the rules for paths.
 */
#include "vexa/command_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <boost/json.hpp>

#include "wire/base64.h"
#include "transfer/json.h"
#include "transfer/service_error.h"
#include "vexa/caps.h"
#include "test_support.h"

namespace gw::vexa {
namespace {

using Args = std::vector<std::string>;
using testing::LogCapture;

// GoogleTest builds a new fixture for each test, so changes to config_ do not leak between tests.
// They do carry over between the rows of one loop, so a row that depends on a setting has to set
// it itself.
class BuilderTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Members are initialised in the order of declaration, so dir_ must stay above config_, which
  // takes its path.
  config::Configuration config_ = testing::TestConfig(dir_.path().string());
  LogCapture log_;
};

// Copies into an ordered map, so that comparisons and failure output do not depend on the
// iteration order of StringMap.
std::map<std::string, std::string> Sorted(const StringMap& m) { return {m.begin(), m.end()}; }

// Fills enough fields for the upload sequence to emit its optional arguments. The blanks around
// the cookie and the angle brackets in the tags are there to show trimming and escaping in the
// result.
transfer::TransferSpec FullUpload() {
  transfer::TransferSpec s;
  s.ID = "t-1";
  s.Direction = "send";
  s.Path = {{"a.txt", "d/a.txt", 5}};
  s.Authentication = "token";
  s.Token = "tok";
  s.Cipher = "aes-128";
  s.ContentProtectionPassphrase = "pp";
  s.Cookie = " ck ";
  s.CreateDir = true;
  s.WispPort = 33001;
  s.MinRateKbps = 100;
  s.TargetRateKbps = 9000;
  s.RatePolicy = "fair";
  s.RemoteHost = "node";
  s.RemoteUser = "u";
  s.Resume = "attributes";
  s.SSHPort = 22;
  s.Tags = boost::json::object{{"a", "<b>"}};
  s.DestinationRoot = "/up";
  return s;
}

TEST_F(BuilderTest, UploadSequenceWithEveryOption) {
  auto& c = config_;
  c.VexaConfig.DebugEnabled = true;
  c.VexaConfig.LogDir = "/logs";
  // A cap of "high" leaves the requested "fair" alone, because fair is the lower of the two, so
  // the expected arguments still say fair.
  c.TransferConfig.CapTransferPolicy = "high";
  const CommandLine cmd = NewComandBuilder(FullUpload(), config_).BuildUploadTransferCmdArgs().command();
  // The order is part of the expectation. "-M" carries the management port and "-O" the WispPort
  // of the spec, which happen to be equal here. The value after "--tags64" is the base64 form of
  // what TagsToJson writes, with the angle brackets already escaped.
  EXPECT_EQ(cmd.cmdArgs,
            (Args{"-M", "33001", "--no-mgmt-port-files", "-u", R"({"transferID":"t-1"})", "--mode", "send", "-DDD", "-L",
                  "/logs", "-i", "/keys/id", "-c", "aes-128", "--file-crypt", "encrypt", "-d", "-O", "33001", "-m",
                  "100", "-l", "9000", "--policy", "fair", "--host", "node", "--user", "u", "-k", "1", "-P", "22",
                  "--tags64", "eyJhIjoiXHUwMDNjYlx1MDAzZSJ9", "--overwrite=always", "stdio-tar://", "/up"}));
  // Cookie, passphrase and token travel in the environment and not in the arguments, where a
  // process listing would show them. The cookie " ck " arrives trimmed.
  EXPECT_EQ(Sorted(*cmd.EnvVariables),
            (std::map<std::string, std::string>{
                {"ORVANE_SCP_COOKIE", "ck"}, {"ORVANE_SCP_FILEPASS", "pp"}, {"ORVANE_SCP_TOKEN", "tok"}}));
  // For an upload the lookup leads from the source of a path to its destination.
  EXPECT_EQ(Sorted(*cmd.SourceDestinationFileLookup), (std::map<std::string, std::string>{{"a.txt", "d/a.txt"}}));
  EXPECT_EQ(cmd.Direction, "send");
  EXPECT_EQ(cmd.TransferProtocol, "stdio://");
  EXPECT_EQ(cmd.TransferID, "t-1");
}

TEST_F(BuilderTest, DownloadSequencesCarryModeTwiceAndEndWithTheStream) {
  struct Case {
    const char* name;
    int64_t port;
    std::function<void(transfer::TransferSpec&)> edit;
    Args args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> lookup;
    const char* protocol;
  } cases[] = {
      {"password, two paths, capped policy", 33001,
       [](transfer::TransferSpec& s) {
         // "receive" is not a value of its own: whatever is not exactly "send" becomes recv, both
         // in the arguments and in cmd.Direction.
         s.Direction = "receive";
         s.SourceRoot = "/data";
         // The blanks around " b.txt " are trimmed before the source is joined to the root, giving
         // /data/b.txt.
         s.Path = {{"x/a.txt", "", 0}, {" b.txt ", "", 0}};
         s.RemotePassword = "pw";
         // Under the cap "high" set in the loop, "fixed" is lowered to "high", which is the policy
         // expected below.
         s.RatePolicy = "fixed";
       },
       {"-M", "33001", "--no-mgmt-port-files", "-u", R"({"transferID":"t-2"})", "--mode", "recv", "--mode", "recv",
        "--policy", "high", "-k", "0", "/data/x/a.txt", "/data/b.txt", "stdio-tar://"},
       {{"ORVANE_SCP_PASS", "pw"}},
       {{"a.txt", "x/a.txt"}, {"b.txt", "b.txt"}},
       "stdio-tar://"},
      {"management port 0, public key, one path", 0,
       [](transfer::TransferSpec& s) {
         // Public key mode needs neither token nor password and leaves the environment empty here.
         // With management port 0 both "-M" and "-u" are left out, so the transfer ID does not
         // appear in the arguments.
         s.Direction = "recv";
         s.Authentication = "public";
         s.SourceRoot = "/s";
         s.Path = {{"f", "", 0}};
         s.CreateDir = true;             // never on a download
         s.DestinationRoot = "/ignored";  // never on a download
       },
       {"--no-mgmt-port-files", "--mode", "recv", "-i", "/keys/id", "--mode", "recv", "-k", "0", "/s/f",
        "stdio-tar://"},
       {},
       {{"f", "f"}},
       "stdio://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each pass, since the rows share config_ and differ in this port.
    config_.TransferConfig.ManagementServerPort = c.port;
    config_.TransferConfig.CapTransferPolicy = "high";
    transfer::TransferSpec spec;
    spec.ID = "t-2";
    c.edit(spec);
    const CommandLine cmd = NewComandBuilder(spec, config_).BuildDownloadTransferCmdArgs().command();
    EXPECT_EQ(cmd.cmdArgs, c.args);
    EXPECT_EQ(Sorted(*cmd.EnvVariables), c.env);
    // For a download the key is the last element of the source and the value is the trimmed source
    // without the root: "x/a.txt" is found under "a.txt".
    EXPECT_EQ(Sorted(*cmd.SourceDestinationFileLookup), c.lookup);
    EXPECT_EQ(cmd.TransferProtocol, c.protocol);
    EXPECT_EQ(cmd.Direction, "recv");
  }
}

// The result is the lower of cap and request in the order low, fair, high, fixed: cap "fair" turns
// "high" into "fair", while cap "fixed" lets "low" pass. An empty cap switches the check off, so
// even "Whatever" goes through. With a cap set, the request must be one of the four names in lower
// case, or the call throws.
TEST_F(BuilderTest, CapTransferPolicy) {
  struct Case {
    const char* cap;
    const char* requested;
    std::optional<std::string> result;  // nothing: throws
  } cases[] = {
      {"", "Whatever", "Whatever"}, {"fair", "Fair", std::nullopt}, {"fixed", "bogus", std::nullopt},
      {"high", "fixed", "high"},    {"low", "low", "low"},          {"fixed", "low", "low"},
      {"fixed", "high", "high"},    {"low", "fair", "low"},         {"high", "fair", "fair"},
      {"fair", "high", "fair"},     {"fixed", "fixed", "fixed"},    {"fair", "fixed", "fair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cap) + " / " + c.requested);
    config_.TransferConfig.CapTransferPolicy = c.cap;
    if (c.result) {
      EXPECT_EQ(CapTransferPolicy(config_.TransferConfig, c.requested), *c.result);
      continue;
    }
    try {
      CapTransferPolicy(config_.TransferConfig, c.requested);
      // Reached only if nothing was thrown. It marks the row as failed without ending the loop.
      ADD_FAILURE() << "no error";
    } catch (const transfer::ServiceError& e) {
      EXPECT_EQ(e.Operation(), "Build VEXA command - 'transfer policy' missing/invalid in payload");
      EXPECT_EQ(e.GetHTTPStatusCode(), 400);
      // The parameter repeats the policy as it was requested, so the caller can see which value
      // was refused.
      EXPECT_EQ(e.GetParameters(), (std::map<std::string, std::string>{{"transferPolicy", c.requested}}));
    }
  }
}

// The two caps treat 0 differently. A minimum cap of 0 is a real limit and turns 500 into 0,
// whereas a target cap of 0 or -1 means no limit and leaves 9000 as it is. A negative target rate
// passes unchanged, since it already lies below the cap.
TEST_F(BuilderTest, RateCaps) {
  struct Case {
    int64_t cap;
    int64_t requested;
    int64_t result;
  } min_cases[] = {{100, 500, 100}, {0, 500, 0}, {100, 50, 50}, {100, 0, 0}},
    target_cases[] = {{-1, 9000, 9000}, {100, 9000, 100}, {100, -5, -5}, {100, 100, 100}, {0, 9000, 9000}};
  for (const auto& c : min_cases) {
    SCOPED_TRACE("min " + std::to_string(c.cap) + " " + std::to_string(c.requested));
    config_.TransferConfig.CapMinTransferRate = c.cap;
    EXPECT_EQ(CapMinTransferRate(config_.TransferConfig, c.requested), c.result);
  }
  for (const auto& c : target_cases) {
    SCOPED_TRACE("target " + std::to_string(c.cap) + " " + std::to_string(c.requested));
    config_.TransferConfig.CapMaxTransferRate = c.cap;
    EXPECT_EQ(CapTargetRate(config_.TransferConfig, c.requested), c.result);
  }
  try {
    // The cap is still 100 from the last row above. A negative minimum rate is an error although
    // it is below that cap.
    CapMinTransferRate(config_.TransferConfig, -1);
    ADD_FAILURE() << "no error";
  } catch (const transfer::ServiceError& e) {
    // This operation text is the same as for a bad rate policy; only the parameter name tells the
    // two errors apart.
    EXPECT_EQ(e.Operation(), "Build VEXA command - 'transfer policy' missing/invalid in payload");
    EXPECT_EQ(e.GetParameters(), (std::map<std::string, std::string>{{"minTransferRate", "-1"}}));
  }
}

using Step = CommandBuilder& (CommandBuilder::*)();

// Runs each step alone on a new builder, so the arguments are exactly what that step adds. Unknown
// resume values fall back to 0 and unknown ciphers to "none", with case and blanks counting as
// differences. Absent options add nothing, yet a cipher made of blanks is not absent and gives
// "none". For the ports only 0 means absent, so -1 is passed on. Host and policy keep their
// surrounding blanks.
TEST_F(BuilderTest, StepConditionsAndValues) {
  struct Case {
    const char* name;
    // A pointer to a member function, which lets the table name the step and the loop call it on
    // the builder of that row.
    Step step;
    std::function<void(transfer::TransferSpec&)> edit;
    Args args;
  } cases[] = {
      {"resume with a leading blank", &CommandBuilder::SetVexaResume, [](auto& s) { s.Resume = " attributes"; }, {"-k", "0"}},
      {"resume absent", &CommandBuilder::SetVexaResume, [](auto&) {}, {"-k", "0"}},
      {"resume none", &CommandBuilder::SetVexaResume, [](auto& s) { s.Resume = "none"; }, {"-k", "0"}},
      {"resume sparse", &CommandBuilder::SetVexaResume, [](auto& s) { s.Resume = "sparse_checksum"; }, {"-k", "2"}},
      {"resume full", &CommandBuilder::SetVexaResume, [](auto& s) { s.Resume = "full_checksum"; }, {"-k", "3"}},
      {"resume unknown", &CommandBuilder::SetVexaResume, [](auto& s) { s.Resume = "Full_checksum"; }, {"-k", "0"}},
      {"cipher in capitals", &CommandBuilder::SetVexaCipherAlgo, [](auto& s) { s.Cipher = "AES-128"; }, {"-c", "none"}},
      {"cipher of blanks", &CommandBuilder::SetVexaCipherAlgo, [](auto& s) { s.Cipher = "   "; }, {"-c", "none"}},
      {"cipher empty", &CommandBuilder::SetVexaCipherAlgo, [](auto&) {}, {}},
      {"cipher aes-256", &CommandBuilder::SetVexaCipherAlgo, [](auto& s) { s.Cipher = "aes-256"; }, {"-c", "aes-256"}},
      {"direction Send", &CommandBuilder::SetVexaDirection, [](auto& s) { s.Direction = "Send"; }, {"--mode", "recv"}},
      {"direction with blanks", &CommandBuilder::SetVexaDirection, [](auto& s) { s.Direction = " send"; }, {"--mode", "recv"}},
      {"passphrase, direction Send", &CommandBuilder::SetVexaEar,
       [](auto& s) { s.Direction = "Send"; s.ContentProtectionPassphrase = "p"; }, {"--file-crypt", "decrypt"}},
      {"blank passphrase", &CommandBuilder::SetVexaEar,
       [](auto& s) { s.Direction = "send"; s.ContentProtectionPassphrase = " \t"; }, {}},
      {"min rate 0", &CommandBuilder::SetVexaMinRateKbps, [](auto&) {}, {}},
      {"target rate 0", &CommandBuilder::SetVexaTargetRateKbps, [](auto&) {}, {}},
      {"wisp port 0", &CommandBuilder::SetVexaWispPort, [](auto&) {}, {}},
      {"negative ssh port", &CommandBuilder::SetVexaSSHPort, [](auto& s) { s.SSHPort = -1; }, {"-P", "-1"}},
      {"blank policy", &CommandBuilder::SetVexaRatePolicy, [](auto& s) { s.RatePolicy = "  "; }, {}},
      {"uncapped policy unchecked", &CommandBuilder::SetVexaRatePolicy, [](auto& s) { s.RatePolicy = " odd "; }, {"--policy", " odd "}},
      {"host untrimmed", &CommandBuilder::SetVexaRemoteHost, [](auto& s) { s.RemoteHost = " h "; }, {"--host", " h "}},
      {"blank user", &CommandBuilder::SetVexaRemoteUser, [](auto& s) { s.RemoteUser = "\n"; }, {}},
      {"no create_dir", &CommandBuilder::SetVexaCreateDir, [](auto&) {}, {}},
      {"tags absent", &CommandBuilder::SetTags, [](auto&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::TransferSpec spec;
    c.edit(spec);
    CommandBuilder builder = NewComandBuilder(spec, config_);
    (builder.*c.step)();
    EXPECT_EQ(builder.command().cmdArgs, c.args);
  }
  // None of these steps logs anything, not even when it replaces an unknown value by its fallback.
  EXPECT_TRUE(log_.entries().empty()) << log_.Dump();
}

// With "token" or "public" the key file is used and ORVANE_SCP_PASS carries the configured
// passphrase, even when that is empty; the password of the request is ignored. Any other mode,
// including "Token" with a capital, uses that password as it stands, blanks included, and adds no
// key.
TEST_F(BuilderTest, AuthenticationModesAndTheChildEnvironment) {
  struct Case {
    const char* authentication;
    const char* token;
    const char* password;
    const char* configured_passphrase;
    Args args;
    std::map<std::string, std::string> env;  // as the child gets it
  } cases[] = {
      {"token", "t k", "", "conf-pass", {"-i", "/keys/id"}, {{"ORVANE_SCP_TOKEN", "t k"}, {"ORVANE_SCP_PASS", "conf-pass"}}},
      {"token", "tok", "pw", "", {"-i", "/keys/id"}, {{"ORVANE_SCP_TOKEN", "tok"}, {"ORVANE_SCP_PASS", ""}}},
      {"public", "", "", "conf-pass", {"-i", "/keys/id"}, {{"ORVANE_SCP_PASS", "conf-pass"}}},
      {"", "", " pw ", "conf-pass", {}, {{"ORVANE_SCP_PASS", " pw "}}},
      {"Token", "tok", "pw", "conf-pass", {}, {{"ORVANE_SCP_PASS", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authentication) + "/" + c.configured_passphrase);
    config_.TransferConfig.ScpPassphrase = c.configured_passphrase;
    transfer::TransferSpec spec;
    spec.Authentication = c.authentication;
    spec.Token = c.token;
    spec.RemotePassword = c.password;
    spec.Direction = "recv";
    spec.Path = {{"f", "", 0}};
    CommandBuilder builder = NewComandBuilder(spec, config_);
    // Only this step runs, so arguments and environment hold nothing but what authentication
    // contributes.
    builder.SetVexaAuthentication();
    EXPECT_EQ(builder.command().cmdArgs, c.args);
    CommandLine cmd = builder.command();
    const ProcExecDescription d = cmd.getProcExecCommand();
    std::map<std::string, std::string> env;
    // Splits at the first '=' only, so a value containing further '=' signs would stay whole.
    for (const auto& e : d.Env) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    EXPECT_EQ(env, c.env);
    EXPECT_EQ(d.Path, "/opt/vexa/vexa");
    // The argument list for the child starts with the program path itself, in the place of
    // argv[0], followed by the command's own arguments.
    Args expected_args{"/opt/vexa/vexa"};
    expected_args.insert(expected_args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(d.Args, expected_args);
  }
  // The command line is logged, the environment never.
  for (const auto& e : log_.entries()) {
    EXPECT_EQ(e.message.find("conf-pass"), std::string::npos);
    EXPECT_EQ(e.message.find("tok"), std::string::npos);
  }
  // log_ has gathered the entries of all rows, so one row with a key file is enough to satisfy
  // this. The blank and the two line feeds at the end belong to the expected message.
  EXPECT_TRUE(log_.Has(log::Level::Info, "Building exec command /opt/vexa/vexa [-i /keys/id] \n\n")) << log_.Dump();
}

// The order of checks differs by direction of work. An upload reports a missing direction first,
// then missing paths, then authentication; a download reports the missing token before the missing
// paths. Reordering steps in the builder therefore changes which error a client sees for a spec
// with several gaps.
TEST_F(BuilderTest, TheFirstFailingStepDecidesTheError) {
  struct Case {
    const char* name;
    bool upload;
    std::function<void(transfer::TransferSpec&)> edit;
    const char* operation;
    int64_t status;
    std::map<std::string, std::string> params;  // besides "transferSpec"
  } cases[] = {
      {"upload without direction and paths", true, [](auto& s) { s.Authentication = "token"; },
       "Build VEXA command - 'direction' missing in payload", 400, {}},
      {"upload in token mode without token and paths", true,
       [](auto& s) { s.Direction = "send"; s.Authentication = "token"; },
       "Build VEXA command - 'paths' missing in payload", 400, {}},
      {"download in the same state", false, [](auto& s) { s.Direction = "send"; s.Authentication = "token"; },
       "Build VEXA command - Authentication token missing in payload", 400, {}},
      {"password mode without password", false,
       [](auto& s) { s.Direction = "recv"; s.Authentication = "other"; s.Path = {{"f", "", 0}}; },
       "Build VEXA command - Authentication mechanism missing in payload", 400, {}},
      {"download without paths", false, [](auto& s) { s.Direction = "recv"; s.RemotePassword = "secretpw"; },
       "Build VEXA command - 'paths' missing in payload", 400, {}},
      {"negative minimum rate", false,
       [](auto& s) { s.Direction = "recv"; s.RemotePassword = "secretpw"; s.MinRateKbps = -3; s.Path = {{"f", "", 0}}; },
       "Build VEXA command - 'transfer policy' missing/invalid in payload", 400, {{"minTransferRate", "-3"}}},
      {"policy outside the four under a cap", true,
       [](auto& s) { s.Direction = "send"; s.RemotePassword = "secretpw"; s.RatePolicy = "Fair"; s.Path = {{"f", "", 0}}; },
       "Build VEXA command - 'transfer policy' missing/invalid in payload", 400, {{"transferPolicy", "Fair"}}},
  };
  // A policy is checked only while a cap is set, so the row with "Fair" depends on this. The other
  // rows leave the policy blank, which skips that step.
  config_.TransferConfig.CapTransferPolicy = "fixed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::TransferSpec spec;
    spec.ID = "e-1";
    c.edit(spec);
    try {
      CommandBuilder builder = NewComandBuilder(spec, config_);
      c.upload ? builder.BuildUploadTransferCmdArgs() : builder.BuildDownloadTransferCmdArgs();
      // Stands after the build call, so it is reached only when the build went through without the
      // expected error.
      ADD_FAILURE() << "no error";
    } catch (const transfer::ServiceError& e) {
      EXPECT_EQ(e.Operation(), c.operation);
      EXPECT_EQ(e.GetHTTPStatusCode(), c.status);
      EXPECT_EQ(e.Code(), "4");
      EXPECT_EQ(e.EmbeddedError(), "Error in building vexa command from transfer spec");
      auto expected = c.params;
      // A row without parameters of its own expects the whole spec as text. ToText masks secrets,
      // which is what lets the spec go into an error at all.
      if (expected.empty()) expected["transferSpec"] = transfer::ToText(spec);
      EXPECT_EQ(e.GetParameters(), expected);
      // Looks through the full error text, so the password must not turn up in any part of it,
      // parameters included.
      EXPECT_EQ(e.Error().find("secretpw"), std::string::npos);
    }
  }
}

// A tags document whose compact JSON is exactly `n` bytes.
boost::json::value TagsOfSize(size_t n) {
  // The frame {"k":""} takes 8 bytes, so n = 3000 gives 2992 times 'x'. n must be at least 8,
  // because the unsigned subtraction would wrap around below that.
  boost::json::value tags = boost::json::object{{"k", std::string(n - 8, 'x')}};
  EXPECT_EQ(transfer::TagsToJson(tags).size(), n);
  return tags;
}

// The limit applies to the compact JSON before base64: 3000 bytes are sent, 3001 are not. Tags
// that are too long or cannot be written do not fail the build; the option is left out and one
// warning is logged. NaN has no JSON form, which is why its row reports a length of 0.
TEST_F(BuilderTest, TagsUpToThreeThousandBytesAreSent) {
  // Ends right after the opening bracket, so that each row can append its own length and error
  // text.
  const std::string warning_prefix = "Ignoring '--tags64' in building VEXA command. File metadata tags received is greated "
                                     "than 4k bytes OR error found during Marshalling. Tags with length (";
  struct Case {
    const char* name;
    boost::json::value tags;
    bool sent;
    std::string warning;
  } cases[] = {
      {"3000 bytes", TagsOfSize(3000), true, ""},
      {"3001 bytes", TagsOfSize(3001), false, warning_prefix + "3001). Error Message (<nil>)"},
      {"not serialisable", boost::json::object{{"n", std::nan("")}}, false, warning_prefix + "0). Error Message ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each row keeps the count of entries below free of warnings from
    // earlier rows.
    LogCapture log;
    transfer::TransferSpec spec;
    spec.ID = "tag-id";
    spec.Tags = c.tags;
    const CommandLine cmd = NewComandBuilder(spec, config_).SetTags().command();
    if (c.sent) {
      // An assertion, not an expectation, because the next lines index into the arguments.
      ASSERT_EQ(cmd.cmdArgs.size(), 2u);
      EXPECT_EQ(cmd.cmdArgs[0], "--tags64");
      std::string decoded;
      ASSERT_TRUE(base64::Decode(cmd.cmdArgs[1], decoded));
      EXPECT_EQ(decoded, transfer::TagsToJson(c.tags));
      EXPECT_TRUE(log.entries().empty()) << log.Dump();
      continue;
    }
    EXPECT_TRUE(cmd.cmdArgs.empty());
    ASSERT_EQ(log.entries().size(), 1u) << log.Dump();
    const auto e = log.entries()[0];
    EXPECT_EQ(e.level, log::Level::Warning);
    // Compares only as many characters as the row gives. The row with NaN stops after "Error
    // Message (", since the rest is the serialiser's own wording.
    EXPECT_EQ(e.message.substr(0, c.warning.size()), c.warning);
    EXPECT_EQ(testing::FieldsText(e.fields), "transferID=tag-id");
  }
}

TEST_F(BuilderTest, LongDownloadPathListsMoveToASourceFileList) {
  // The size of a list with one empty path, which is 46 bytes. Each 's' adds exactly one byte, so
  // a source of 2954 characters brings the list to 3000 and one more crosses the limit.
  const size_t base = transfer::ToJson(transfer::PathList{{"", "", 0}}).size();
  for (size_t size : {size_t{3000}, size_t{3001}}) {
    SCOPED_TRACE(size);
    const std::string source(size - base, 's');
    transfer::TransferSpec spec;
    spec.ID = "list-" + std::to_string(size);
    spec.Direction = "recv";
    spec.RemotePassword = "pw";
    spec.Path = {{source, "", 0}};
    // Guards the arithmetic above: if the JSON form of a path changes, the test stops here instead
    // of probing the wrong side of the limit.
    ASSERT_EQ(transfer::ToJson(spec.Path).size(), size);
    // Runs only the direction and path steps, so nothing else gets into the arguments compared
    // below.
    const CommandLine cmd = NewComandBuilder(spec, config_).SetVexaDirection().SetPaths().command();
    if (size == 3000) {
      EXPECT_EQ(cmd.cmdArgs, (Args{"--mode", "recv", source}));
      EXPECT_EQ(cmd.SourceFileList, "");
      continue;
    }
    // The list is named after the transfer ID and lies in the test's own directory, so it goes
    // away with dir_. The option "--file-list" takes the place of the source arguments.
    const std::string list = dir_ / ("list-3001.txt");
    EXPECT_EQ(cmd.cmdArgs, (Args{"--mode", "recv", "--file-list", list}));
    EXPECT_EQ(cmd.SourceFileList, list);
    std::ifstream in(list);
    std::stringstream content;
    content << in.rdbuf();
    // One source per line, each ended by a line feed. This is why a line feed inside a source
    // cannot be allowed: it would read as two sources.
    EXPECT_EQ(content.str(), source + "\n");
    // Moving the sources to a file does not change the lookup, which is still filled from the
    // paths.
    EXPECT_EQ(Sorted(*cmd.SourceDestinationFileLookup), (std::map<std::string, std::string>{{source, source}}));
  }
}

// Paths are trimmed, joined to the root and cleaned, so "/data/" and " a/../b " give /data/b,
// while the lookup keeps "a/../b" as its value. Two sources with the same last element are both
// sent, but the lookup holds only the later one. A path that would start with '-' gets "./" in
// front, so that the client does not take it for an option. An upload without any destination root
// still passes an empty argument, which keeps the position filled.
TEST_F(BuilderTest, PathsJoinTrimAndNeverReadAsOptions) {
  struct Case {
    const char* name;
    bool upload;
    std::function<void(transfer::TransferSpec&)> edit;
    const char* conf_dest;
    Args tail;  // the arguments after "-k" "0" (download) / "stdio-tar://" (upload)
    std::map<std::string, std::string> lookup;
  } cases[] = {
      {"root with slash, dotted source", false,
       [](auto& s) { s.SourceRoot = "/data/"; s.Path = {{" a/../b ", "", 0}}; }, "",
       {"/data/b", "stdio-tar://"}, {{"b", "a/../b"}}},
      {"same last element: the later path wins", false,
       [](auto& s) { s.SourceRoot = " /r "; s.Path = {{"x/f", "", 0}, {"y/f", "", 0}}; }, "",
       {"/r/x/f", "/r/y/f", "stdio-tar://"}, {{"f", "y/f"}}},
      {"source that reads as an option", false, [](auto& s) { s.Path = {{"-rf", "", 0}}; }, "",
       {"./-rf", "stdio-tar://"}, {{"-rf", "-rf"}}},
      {"upload destination that reads as an option", true,
       [](auto& s) { s.DestinationRoot = " -x "; s.Path = {{" s ", " d ", 1}}; }, "", {"./-x"}, {{"s", "d"}}},
      {"upload with blank destination roots", true, [](auto& s) { s.DestinationRoot = " "; s.Path = {{"s", "", 1}}; },
       "", {""}, {{"s", ""}}},
      {"upload falls back to the configured root", true, [](auto& s) { s.Path = {{"s", "", 1}}; }, " /conf ",
       {"/conf"}, {{"s", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each row, also to the empty text, so that the fallback root of one row cannot reach
    // the next. It comes into play only when the spec has no destination root of its own.
    config_.VexaConfig.DestinationRoot = c.conf_dest;
    transfer::TransferSpec spec;
    spec.Direction = c.upload ? "send" : "recv";
    // Public key mode asks for neither token nor password, so the rows need to set only what
    // concerns paths.
    spec.Authentication = "public";
    c.edit(spec);
    CommandBuilder builder = NewComandBuilder(spec, config_);
    c.upload ? builder.BuildUploadTransferCmdArgs() : builder.BuildDownloadTransferCmdArgs();
    const Args& args = builder.command().cmdArgs;
    // The tail begins after the first argument equal to the marker. For a download that is the "0"
    // of "-k", as no row sets a resume mode; another argument of "0" earlier in the sequence would
    // shift the tail.
    const std::string marker = c.upload ? "stdio-tar://" : "0";
    auto it = std::find(args.begin(), args.end(), marker);
    // Has to stop the test, since it + 1 below is not valid at the end of the list.
    ASSERT_NE(it, args.end());
    EXPECT_EQ(Args(it + 1, args.end()), c.tail);
    EXPECT_EQ(Sorted(*builder.command().SourceDestinationFileLookup), c.lookup);
  }
}

}  // namespace
}  // namespace gw::vexa
