/*
 * Exercises the start-up checks of the configuration and the file helpers they report through. A
 * check returns when the settings are usable and otherwise throws a log::FatalError, which
 * RunCheck turns into a message and level that can be compared. The ChecksTest fixture supplies a
 * valid configuration whose paths lie in a temporary directory; table rows restore it, change a
 * setting, run one check and compare the exact text. Since checks also fill in defaults and log
 * warnings, some tests look at the changed configuration and the captured log as well. The
 * descriptor limit test changes a process-wide limit and must put it back.
 */
#include "config/checks.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "test_support.h"

namespace gw::config {
namespace {

using log::FatalError;
using log::Level;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// What a check did: the entry it ended with ("" when it returned) and its level.
struct Outcome {
  std::string message;
  // Keeps this default when the check returned, so the level means something only together with a
  // non-empty message.
  Level level = Level::Fatal;
};

template <typename Check>
Outcome RunCheck(Check check, Configuration& config) {
  try {
    // The configuration is passed by reference, so values a check fills in, such as a default CORS
    // list or the executable path, are still there for the caller, even after a throw.
    check(config);
  } catch (const FatalError& e) {
    // Only FatalError is turned into an outcome. Another exception leaves this function and fails
    // the test instead of passing as a message.
    return {e.what(), e.level()};
  }
  return {};
}

TEST(FileOperations, StatIsFalseOnlyForAMissingPath) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  EXPECT_TRUE(Stat(dir.path().string()));
  EXPECT_TRUE(Stat(dir / "file"));
  EXPECT_FALSE(Stat(dir / "missing"));
  // The system reports an empty path as "no such file", so it belongs with the missing ones.
  EXPECT_FALSE(Stat(""));
  // Any other failure (here "not a directory") counts as existing.
  EXPECT_TRUE(Stat(dir / "file/child"));
}

TEST(FileOperations, CreateDirIsNotExist) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  // Three levels at once, with a doubled and a trailing slash: missing parents are created and the
  // surplus slashes do no harm.
  CreateDirIsNotExist(dir / "a/b//c/");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
  // Looks at the intermediate directory, not the last one: the owner needs write and search
  // permission there for the next level to be created inside it.
  EXPECT_EQ(fs::status(dir.path() / "a/b").permissions() & fs::perms::owner_all, fs::perms::owner_all);
  CreateDirIsNotExist(dir / "file");  // an existing file is left alone
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
  // No exception is expected here, although nothing is created; an uncaught FatalError would fail
  // the test.
  CreateDirIsNotExist(dir / "file/sub");  // "not a directory" counts as existing
  // A dangling link: the path does not exist, yet it cannot be created.
  fs::create_symlink(dir.path() / "nowhere/at/all", dir.path() / "dangling");
  struct Case {
    std::string path;
    // The system's reason after "mkdir" and the path. An empty path leaves just the blank before
    // the colon. For the dangling link, a look through the link finds nothing, yet mkdir finds the
    // name taken and answers "File exists".
    std::string error;
  } cases[] = {
      {"", "mkdir : No such file or directory"},
      {dir / "dangling", "mkdir " + (dir / "dangling") + ": File exists"},
  };
  for (const Case& c : cases) {
    // Each path runs with and without a hint, because the hint must follow the fixed text after
    // one blank, and an empty hint must leave no trailing blank.
    for (std::string_view hint : {"", "Set a.key to a directory the gateway can create."}) {
      SCOPED_TRACE(c.path + " " + std::string(hint));
      try {
        CreateDirIsNotExist(c.path, hint);
        ADD_FAILURE() << "created";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error in creating directory provided in gateway configuration. Directory " + c.path +
                      ". Error Message " + c.error + " .Program Exit." +
                      (hint.empty() ? "" : " " + std::string(hint)));
      }
    }
  }
}

TEST(FileOperations, VerifyFileNamesThePathAndTheDefaultLocation) {
  TempDir dir;
  WriteFile(dir.path() / "present", "");
  // The file is empty, so existence is enough. The location and hint matter only to the error text
  // and play no part when the file is there.
  VerifyFile(dir / "present", "ignored", "Never shown.");
  // The path that was looked for and the default location are separate parts of the text: the
  // first comes from the first argument, the second is the caller's wording.
  const std::string fixed = "Invalid File. File provided (" + (dir / "absent") +
                            ") is not found. If the file is not present in the provided path. Default "
                            "location of the expected File (orvane.conf). Program Exit.";
  for (std::string_view hint : {"", "Put it there or set a.key."}) {
    SCOPED_TRACE(hint);
    try {
      VerifyFile(dir / "absent", "orvane.conf", hint);
      ADD_FAILURE() << "verified";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), hint.empty() ? fixed : fixed + " " + std::string(hint));
    }
  }
}

TEST(FileOperations, DeleteFileInDirectoryEmptiesTheDirectoryOnly) {
  TempDir dir;
  fs::path lists = dir.path() / "lists";
  WriteFile(lists / "a.txt", "1");
  WriteFile(lists / "sub/deep/b.txt", "2");
  WriteFile(lists / ".hidden", "3");
  // The link dangles until the next line creates its target outside the directory. By the time of
  // the deletion it leads to a real directory with a file in it, which a deletion that followed
  // links would lose.
  fs::create_symlink(dir.path() / "outside", lists / "link");
  WriteFile(dir.path() / "outside/keep.txt", "4");
  // nullopt means success. Hidden files, nested directories and the link must all be gone, while
  // the directory itself stays.
  EXPECT_EQ(DeleteFileInDirectory(lists.string()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(lists));
  EXPECT_TRUE(fs::is_empty(lists));
  EXPECT_TRUE(fs::exists(dir.path() / "outside/keep.txt"));  // a link is removed, not followed
  // A missing directory has nothing to delete and counts as success, so callers need not create it
  // first.
  EXPECT_EQ(DeleteFileInDirectory(dir / "missing"), std::nullopt);
  WriteFile(dir.path() / "file", "");
  // Failures come back as text rather than as an exception; the caller decides whether they end
  // the start-up.
  EXPECT_EQ(DeleteFileInDirectory(dir / "file"), "open " + (dir / "file") + ": Not a directory");
}

TEST(FileOperations, JoinCleanResolvesTheJoinedPath) {
  struct Case {
    const char* dir;
    const char* joined;
  } cases[] = {{"/opt/vexa", "/opt/vexa/vexa"}, {"/opt//vexa/", "/opt/vexa/vexa"},
               {"/opt/./x/..", "/opt/vexa"},     {"", "vexa"},
               {"rel/../..", "../vexa"},          {"/..", "/vexa"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The path is resolved as text after joining: in rel/../../vexa the first ".." cancels rel and
    // the second stays, giving ../vexa. Above the root ".." has no effect, and an empty directory
    // gives the relative name vexa, not /vexa.
    EXPECT_EQ(JoinClean(c.dir, "vexa"), c.joined);
  }
}

// Holds a configuration that passes the checks, together with the files it points to. A test
// changes what it wants to see refused and leaves the rest valid, so the message can be traced to
// that change.
class ChecksTest : public ::testing::Test {
 protected:
  // Runs before each test and is called again by the table loops for each row, so it has to work
  // on a directory that is already filled. Writing the files again also restores those a test
  // removed.
  void SetUp() override {
    WriteFile(dir_.path() / "tls/server.crt", "crt");
    WriteFile(dir_.path() / "tls/server.key", "key");
    WriteFile(dir_.path() / "vexa/vexa", "");
    WriteFile(dir_.path() / "vexa/orvane.conf", "");
    WriteFile(dir_.path() / "vexa/id", "");
    // Creating a link that exists would throw on the second call. The question must be is_symlink,
    // which looks at the link itself; exists would follow it to the missing target and answer
    // false.
    if (!fs::is_symlink(dir_.path() / "dangling")) fs::create_symlink(dir_.path() / "no/where", dir_.path() / "dangling");
    Configuration& c = config_;
    // Clears the fields that the lists below do not mention, so that a row's change to, say,
    // AdminAddress or SpecStore does not reach the next row.
    c = Configuration{};
    // These lists go by position: reordering the members of the structures would silently move
    // values to other settings. Members after the last listed value take their defaults.
    c.ServerConfig = {dir_ / "tls/server.crt", dir_ / "tls/server.key", "https", "127.0.0.1", 8080, {"*"}, 30};
    c.VexaConfig = {dir_ / "vexa", dir_ / "vexa/id", false, dir_ / "logs", "/", false};
    // The limits not listed here, such as SpecExpiry and SpecStoreMaxBytes, come from the
    // defaults. Those must be valid themselves, because the unchanged configuration has to pass.
    c.TransferConfig = {1, dir_ / "lists", "fair", 1000, 0, "pass", 0};
  }

  // Lives for one test, not one row: files and directories made by a row remain for the following
  // rows, and SetUp rewrites just its own.
  TempDir dir_;
  Configuration config_;
  // Collects over the whole test and is not emptied by SetUp. A test that counts log lines per row
  // needs a capture of its own.
  LogCapture log_;
};

// The full message for an admin address that is refused, with the address quoted as it was
// configured.
std::string BadAdmin(std::string_view found) {
  return Format("Invalid ServerConfig.AdminAddress in gateway configuration. Found %v. Expected IP:PORT (an "
                "IPv6 address in brackets, port 0..65535, 0: chosen by the system) or empty for no admin "
                "listener. Program Exit.",
                found);
}

TEST_F(ChecksTest, ConfigureServer) {
  const std::string found_host = "Invalid ServerConfig.Host in gateway configuration. Found ";
  struct Case {
    const char* name;
    // Receives only the server part, after SetUp has made it valid. The lambdas that need paths
    // capture the fixture; the others are free of it.
    std::function<void(ServerConfiguration&)> change;
    // Empty means that the check must return. Otherwise it is the complete message, so a change of
    // wording in the checks has to be repeated here.
    std::string message;
    // Fatal unless the row says otherwise; the negative timeout is the one row that ends with a
    // warning level, though it throws like the rest.
    Level level = Level::Fatal;
  } cases[] = {
      {"valid https", [](auto&) {}, ""},
      {"https without certificate", [&](auto& s) { s.Cert = dir_ / "none.crt"; },
       "Invalid File. File provided (" + (dir_ / "none.crt") +
           ") is not found. If the file is not present in the provided path. Default location of the "
           "expected File (/conf/cert/server.crt). Program Exit." +
           " Put the certificate there or set serverconfig.cert."},
      {"https without key", [&](auto& s) { s.Key = dir_ / "none.key"; },
       "Invalid File. File provided (" + (dir_ / "none.key") +
           ") is not found. If the file is not present in the provided path. Default location of the "
           "expected File (/conf/cert/server.key). Program Exit." +
           " Put the private key there or set serverconfig.key."},
      {"http does not look for the files",
       [](auto& s) { s.Scheme = "http", s.Cert = "/none", s.Key = "/none"; }, ""},
      {"scheme in capitals", [](auto& s) { s.Scheme = "HTTPS"; },
       "Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. Found HTTPS"},
      {"empty scheme", [](auto& s) { s.Scheme = ""; },
       "Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. Found "},
      {"any IPv4", [](auto& s) { s.Host = "0.0.0.0"; }, ""},
      {"any IPv6", [](auto& s) { s.Host = "::"; }, ""},
      {"mapped IPv6", [](auto& s) { s.Host = "::ffff:10.0.0.1"; }, ""},
      {"host name", [](auto& s) { s.Host = "localhost"; }, found_host + "localhost"},
      {"bracketed IPv6", [](auto& s) { s.Host = "[::1]"; }, found_host + "[::1]"},
      {"short IPv4", [](auto& s) { s.Host = "127.1"; }, found_host + "127.1"},
      {"empty host", [](auto& s) { s.Host = ""; }, found_host},
      {"port 0", [](auto& s) { s.Port = 0; }, ""},
      {"port 65535", [](auto& s) { s.Port = 65535; }, ""},
      {"port 65536", [](auto& s) { s.Port = 65536; },
       "Invalid ServerConfig.Port in gateway configuration. Found 65536"},
      {"port -1", [](auto& s) { s.Port = -1; }, "Invalid ServerConfig.Port in gateway configuration. Found -1"},
      {"timeout 0", [](auto& s) { s.InboundDataTimeout = 0; }, ""},
      {"negative timeout", [](auto& s) { s.InboundDataTimeout = -1; },
       "Invalid ServerConfig.InboundDataTimeout in gateway configuration. Found -1", Level::Warning},
      {"admin listener off", [](auto& s) { s.AdminAddress = ""; }, ""},
      {"admin on IPv4", [](auto& s) { s.AdminAddress = "127.0.0.1:9100"; }, ""},
      {"admin on IPv6", [](auto& s) { s.AdminAddress = "[::1]:9100"; }, ""},
      {"admin on a host name", [](auto& s) { s.AdminAddress = "localhost:9100"; }, BadAdmin("localhost:9100")},
      {"admin without port", [](auto& s) { s.AdminAddress = "127.0.0.1"; }, BadAdmin("127.0.0.1")},
      {"admin port 0", [](auto& s) { s.AdminAddress = "127.0.0.1:0"; }, ""},
      {"admin port empty", [](auto& s) { s.AdminAddress = "127.0.0.1:"; }, BadAdmin("127.0.0.1:")},
      {"admin port 65536", [](auto& s) { s.AdminAddress = "127.0.0.1:65536"; }, BadAdmin("127.0.0.1:65536")},
      {"admin IPv6 unbracketed", [](auto& s) { s.AdminAddress = "::1:9100"; }, BadAdmin("::1:9100")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's change; without it, a scheme or certificate path that was refused
    // would make the later rows fail for the wrong reason.
    SetUp();
    c.change(config_.ServerConfig);
    Outcome outcome = RunCheck(configureServer, config_);
    EXPECT_EQ(outcome.message, c.message);
    // A check that returned has no level to compare: Outcome then merely holds its default.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.level, c.level);
    }
  }
}

TEST_F(ChecksTest, ConfigureServerLogsTheModeAndDefaultsAnEmptyCorsList) {
  // The fixture sets the list to "*" already, so it is emptied first; the "*" found afterwards can
  // then come only from the check.
  config_.ServerConfig.Cors.clear();
  EXPECT_EQ(RunCheck(configureServer, config_).message, "");
  EXPECT_EQ(config_.ServerConfig.Cors, std::vector<std::string>{"*"});
  EXPECT_TRUE(log_.Has(Level::Info, "Configure Server in https. Checking certificates location."));
  EXPECT_TRUE(log_.Has(Level::Warning,
                       "No ServerConfig CORS (Cross Origin Request Policies provided. Default to * (allow all)"))
      << log_.Dump();
  // Runs again on the same configuration and the same capture. The line expected next speaks of
  // "http mode", which the https line from the first run does not contain.
  config_.ServerConfig.Scheme = "http";
  RunCheck(configureServer, config_);
  EXPECT_TRUE(log_.Has(Level::Info, "Configure Server in http mode."));
}

TEST_F(ChecksTest, ConfigureVexa) {
  // Each fixed text is followed by the key that an operator sets.
  const std::string install_client =
      " Install the transfer client (vexa and orvane.conf) there or set vexaconfig.dir.";
  // Builds the text shared by the file checks. The path is the file that was looked for, and the
  // location is the name shown as its default place; the row appends the hint for the key to set.
  auto missing = [](const std::string& path, const char* location) {
    return "Invalid File. File provided (" + path +
           ") is not found. If the file is not present in the provided path. Default location of the "
           "expected File (" + location + "). Program Exit.";
  };
  struct Case {
    const char* name;
    std::function<void(VexaConfiguration&)> change;
    // The messages also fix which check speaks. The existing tls directory passes as a client
    // directory, so the complaint is about the vexa file missing inside it.
    std::string message;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"log directory names a file", [&](auto& v) { v.LogDir = dir_ / "vexa/id"; }, ""},
      {"no client directory", [&](auto& v) { v.Dir = dir_ / "nodir"; },
       "Invalid VexaConfig in gateway configuration. Vexa directory provided (" + (dir_ / "nodir") +
           "). Program Exit." + install_client},
      {"empty log directory", [](auto& v) { v.LogDir = ""; },
       "Error in creating directory provided in gateway configuration. Directory . Error Message mkdir : "
       "No such file or directory .Program Exit. Set vexaconfig.log_dir to a directory the gateway can "
       "create."},
      {"no private key", [&](auto& v) { v.PrivateKeyPath = dir_ / "vexa/none"; },
       missing(dir_ / "vexa/none", "orvaneweb_id.openssh") +
           " Put the transfer client's private key there or set vexaconfig.private_key_path."},
      {"client directory without the client", [&](auto& v) { v.Dir = dir_ / "tls/"; },
       missing(dir_ / "tls/vexa", "vexa") + install_client},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(config_.VexaConfig);
    EXPECT_EQ(RunCheck(configureVexa, config_).message, c.message);
  }
  // Stands outside the table because it removes a file, which a change to the settings cannot
  // express, and because it looks at what the check left behind.
  SetUp();
  fs::remove(dir_.path() / "vexa/orvane.conf");
  // Deliberately roundabout: the message and ExecutablePath must show the resolved form, with
  // vexa/../vexa/ reduced to vexa.
  config_.VexaConfig.Dir = dir_ / "vexa/../vexa/";
  EXPECT_EQ(RunCheck(configureVexa, config_).message,
            missing(dir_ / "vexa/orvane.conf", "orvane.conf") + install_client);
  // Set although the check ended with an error, which shows that the executable is settled before
  // orvane.conf is looked for.
  EXPECT_EQ(config_.VexaConfig.ExecutablePath, dir_ / "vexa/vexa");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));  // created before the later check failed
  EXPECT_TRUE(log_.Has(Level::Info, "Configure VEXA"));
}

// The full message for a store address that is refused. The argument is the address as it should
// be shown, so for an address with a password the caller passes the masked form with three
// asterisks.
std::string BadStore(std::string_view found) {
  return Format("Invalid TransferConfig.SpecStore in gateway configuration. Found %v. Expected empty (the "
                "in-memory store), redis://[[USER]:PASSWORD@]HOST:PORT[/DB], "
                "rediss://[[USER]:PASSWORD@]HOST:PORT[/DB] or "
                "redis-sentinel://[[USER]:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER[/DB]. Program Exit.",
                found);
}

TEST_F(ChecksTest, ConfigureTranferManager) {
  // This and the next two texts are warnings: the settings are unusual but accepted, and the check
  // goes on to return.
  const std::string max_zero =
      "Transfer Config in gateway configuration. Cap Maximum Transfer Rate provided (0). An empty value "
      "indicates gateway will not cap the `MaxTransferRate` provided in the transfer spec. Program Exit.";
  const std::string empty_policy =
      "Transfer Config in gateway configuration. Cap Transfer Policy provided (). An empty value indicates "
      "gateway will not cap the `TransferPolicy` provided in the transfer spec. Program Exit.";
  const std::string empty_passphrase =
      "ScpPassphrase provided is empty. If you are using an newer version of the RSA key for connecting to "
      "orvane node. Transfers will not be performed.";
  struct Case {
    const char* name;
    std::function<void(TransferConfig&)> change;
    // The message the check ends with, or empty when it must return.
    std::string fatal;
    // The one warning expected, or empty for none. A cap maximum of 0 warns, while a negative one
    // passes without a word.
    std::string warning;
  } cases[] = {
      {"valid", [](auto&) {}, "", ""},
      {"negative cap minimum", [](auto& t) { t.CapMinTransferRate = -1; },
       "Invalid Transfer Config in gateway configuration. Cap Mininum Transfer Rate provided (-1). The "
       "value should be greater than or equal to 0. Program Exit.",
       ""},
      {"cap maximum 0", [](auto& t) { t.CapMaxTransferRate = 0; }, "", max_zero},
      {"negative cap maximum", [](auto& t) { t.CapMaxTransferRate = -5; }, "", ""},
      {"empty policy", [](auto& t) { t.CapTransferPolicy = ""; }, "", empty_policy},
      {"policy in capitals", [](auto& t) { t.CapTransferPolicy = "Fair"; },
       "Invalid cap transfer policy provided (Fair). Policy can be one of the following: fixed \u23aa high "
       "\u23aa fair \u23aa low.",
       ""},
      {"zip 0", [](auto& t) { t.ZipCompression = 0; }, "", ""},
      {"zip 8", [](auto& t) { t.ZipCompression = 8; }, "", ""},
      {"zip 9", [](auto& t) { t.ZipCompression = 9; },
       "Invalid zip compression ratio provided (9). zip compression ratio can be between 0 to 8.", ""},
      {"zip -1", [](auto& t) { t.ZipCompression = -1; },
       "Invalid zip compression ratio provided (-1). zip compression ratio can be between 0 to 8.", ""},
      {"zip threads 1024", [](auto& t) { t.ZipThreads = 1024; }, "", ""},
      {"zip threads -1", [](auto& t) { t.ZipThreads = -1; },
       "Invalid TransferConfig.ZipThreads in gateway configuration. Threads provided (-1). The value should be "
       "between 0 (one per core) and 1024. Program Exit.",
       ""},
      {"zip threads 1025", [](auto& t) { t.ZipThreads = 1025; },
       "Invalid TransferConfig.ZipThreads in gateway configuration. Threads provided (1025). The value should be "
       "between 0 (one per core) and 1024. Program Exit.",
       ""},
      {"empty passphrase", [](auto& t) { t.ScpPassphrase = ""; }, "", empty_passphrase},
      {"management port 65535", [](auto& t) { t.ManagementServerPort = 65535; }, "", ""},
      {"management port 65536", [](auto& t) { t.ManagementServerPort = 65536; },
       "Invalid TransferConfig.ManagementServerPort in gateway configuration. Management server port "
       "provided (65536). The value should be between 0 and 65535. Program Exit.",
       ""},
      {"max concurrent transfers 0 (the default)", [](auto& t) { t.MaxConcurrentTransfers = 0; }, "", ""},
      {"max concurrent transfers 7", [](auto& t) { t.MaxConcurrentTransfers = 7; }, "", ""},
      {"max concurrent transfers -1", [](auto& t) { t.MaxConcurrentTransfers = -1; },
       "Invalid TransferConfig.MaxConcurrentTransfers in gateway configuration. Maximum concurrent "
       "transfers provided (-1). The value should be 0 (a bound derived from the descriptor limit) or "
       "greater. Program Exit.",
       ""},
      {"spec expiry 1", [](auto& t) { t.SpecExpiry = 1; }, "", ""},
      {"spec expiry 0", [](auto& t) { t.SpecExpiry = 0; },
       "Invalid TransferConfig.SpecExpiry in gateway configuration. Spec expiry provided (0). The value "
       "should be 1 second or more. Program Exit.",
       ""},
      {"spec store bound 0", [](auto& t) { t.SpecStoreMaxEntries = 0; },
       "Invalid TransferConfig.SpecStoreMaxEntries in gateway configuration. Maximum entries provided (0). "
       "The value should be 1 or more. Program Exit.",
       ""},
      {"spec store bytes 1", [](auto& t) { t.SpecStoreMaxBytes = 1; }, "", ""},
      {"spec store bytes 0", [](auto& t) { t.SpecStoreMaxBytes = 0; },
       "Invalid TransferConfig.SpecStoreMaxBytes in gateway configuration. Maximum bytes provided (0). The "
       "value should be 1 or more. Program Exit.",
       ""},
      {"source file list bytes 1", [](auto& t) { t.SourceFileListMaxBytes = 1; }, "", ""},
      {"source file list bytes -1", [](auto& t) { t.SourceFileListMaxBytes = -1; },
       "Invalid TransferConfig.SourceFileListMaxBytes in gateway configuration. Maximum bytes provided (-1). "
       "The value should be 1 or more. Program Exit.",
       ""},
      {"redis store", [](auto& t) { t.SpecStore = "redis://127.0.0.1:6379"; }, "", ""},
      {"redis store by name, database 3", [](auto& t) { t.SpecStore = "redis://cache.internal:6380/3"; }, "",
       ""},
      {"redis store without port", [](auto& t) { t.SpecStore = "redis://127.0.0.1"; },
       BadStore("redis://127.0.0.1"), ""},
      {"redis store on port 0", [](auto& t) { t.SpecStore = "redis://127.0.0.1:0"; },
       BadStore("redis://127.0.0.1:0"), ""},
      {"redis store, database not a number", [](auto& t) { t.SpecStore = "redis://127.0.0.1:6379/x"; },
       BadStore("redis://127.0.0.1:6379/x"), ""},
      {"store of another scheme", [](auto& t) { t.SpecStore = "http://127.0.0.1:6379"; },
       BadStore("http://127.0.0.1:6379"), ""},
      {"TLS, Sentinel and credentials", [](auto& t) { t.SpecStore = "redis-sentinel://u:p@a:1,b:2/m/1"; }, "",
       ""},
      // The password of a malformed address stays out of the message.
      {"malformed store with a password", [](auto& t) { t.SpecStore = "redis://:s3cret@127.0.0.1"; },
       BadStore("redis://:***@127.0.0.1"), ""},
      {"CA file that exists", [&](auto& t) {
         // The row creates the file itself, after SetUp and before the check, so that the path is
         // readable when the check looks.
         WriteFile(dir_ / "ca.pem", "x");
         t.SpecStoreCaFile = dir_ / "ca.pem";
       }, "", ""},
      {"CA file missing", [&](auto& t) { t.SpecStoreCaFile = dir_ / "none.pem"; },
       "Invalid TransferConfig.SpecStoreCaFile in gateway configuration. The file (" + (dir_ / "none.pem") +
           ") cannot be read. Program Exit.",
       ""},
      {"list directory cannot be created", [&](auto& t) { t.SourceFileListTmpDir = dir_ / "dangling"; },
       "Error in creating directory provided in gateway configuration. Directory " + (dir_ / "dangling") +
           ". Error Message mkdir " + (dir_ / "dangling") +
           ": File exists .Program Exit. Set transferconfig.source_file_list_tmpdir to a directory the "
           "gateway can create.",
       ""},
  };
  // The accepted names are tried one by one in lower case. The table has "Fair" as the
  // counterpart, which shows that the comparison respects case.
  for (const std::string policy : {"low", "fair", "high", "fixed"}) {
    SetUp();
    config_.TransferConfig.CapTransferPolicy = policy;
    EXPECT_EQ(RunCheck(configureTranferManager, config_).message, "") << policy;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A fresh capture for each row, opened after SetUp. With the fixture's capture, the warnings
    // of earlier rows would be counted again below.
    LogCapture log;
    c.change(config_.TransferConfig);
    EXPECT_EQ(RunCheck(configureTranferManager, config_).message, c.fatal);
    std::vector<std::string> warnings;
    for (const testing::Logged& e : log.entries()) {
      if (e.level == Level::Warning) warnings.push_back(e.message);
    }
    // Compares the whole list, not just the presence of the expected text: an additional or
    // repeated warning fails the row too.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // The information lines are required only where the check ran to its end; a check that throws
    // need not have reached them.
    if (c.fatal.empty()) {
      EXPECT_TRUE(log.Has(Level::Info, "Configure Transfer Manager"));
      EXPECT_TRUE(log.Has(Level::Info, Format("ZIP compression ratio applied (%v)",
                                              config_.TransferConfig.ZipCompression)));
      // After a check that returned, the directory for source file lists must be there, ready for
      // use.
      EXPECT_TRUE(fs::is_directory(config_.TransferConfig.SourceFileListTmpDir));
      // Zero asks for the derived bound, and the log line must then say so. A negative value does
      // not get here, because its row expects a fatal message.
      const int64_t configured = config_.TransferConfig.MaxConcurrentTransfers;
      EXPECT_TRUE(log.Has(Level::Info,
                          configured > 0 ? Format("Concurrent transfers bounded to (%v)", configured)
                                         : Format("Concurrent transfers bounded to (%v) (derived from the "
                                                  "descriptor limit)",
                                                  DefaultMaxConcurrentTransfers())))
          << log.Dump();
    }
  }
}

TEST(MaxConcurrentTransfers, DefaultFollowsTheDescriptorLimit) {
  // The limit belongs to the whole process, so the original is kept and put back after each row;
  // otherwise later tests would run short of descriptors.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    int64_t expected;
  } cases[] = {
      {1024, (1024 - 256) / kDescriptorsPerTransfer},  // a quarter kept for the rest
      {200, (200 - 64) / kDescriptorsPerTransfer},     // at least 64 kept
      {40, 1},                                          // never below one transfer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft);
    // A soft limit above the hard one is refused by setrlimit, so a row that the system does not
    // permit is skipped instead of failing.
    if (c.soft > saved.rlim_max) continue;
    // Copies the hard limit and lowers only the soft one. An unprivileged process may raise its
    // soft limit again up to the hard one, but could not undo a lowered hard limit.
    rlimit lowered = saved;
    lowered.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Read while the limit is lowered but compared after it is back, so that a failure is reported
    // under the normal limit.
    const int64_t derived = DefaultMaxConcurrentTransfers();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(derived, c.expected);
  }
  TransferConfig transfer;
  transfer.MaxConcurrentTransfers = 3;
  // A positive setting is taken as it is, whatever the descriptor limit would give.
  EXPECT_EQ(MaxConcurrentTransfers(transfer), 3);
  transfer.MaxConcurrentTransfers = 0;
  // Zero falls back to the derived bound. Both calls see the same restored limit, so the
  // comparison holds on machines with different limits.
  EXPECT_EQ(MaxConcurrentTransfers(transfer), DefaultMaxConcurrentTransfers());
}

TEST_F(ChecksTest, CleanUpTempSourceFileList) {
  // The same path that SetUp gives as the directory for source file lists, so the check works on
  // the files written here.
  const std::string lists = dir_ / "lists";
  WriteFile(fs::path(lists) / "old-list", "x");
  WriteFile(fs::path(lists) / "tree/inner/file", "x");
  EXPECT_EQ(RunCheck(cleanUpTempSourceFileList, config_).message, "");
  // The contents go, including the nested tree, but the directory stays for the lists of the new
  // run.
  EXPECT_TRUE(fs::is_empty(lists));
  EXPECT_TRUE(log_.Has(Level::Info, "Removing temporary source file list " + lists));
  // A regular file in place of the directory cannot be emptied. Here the failure does end the
  // start-up, and the message gives the path without the system's reason.
  config_.TransferConfig.SourceFileListTmpDir = dir_ / "vexa/id";
  EXPECT_EQ(RunCheck(cleanUpTempSourceFileList, config_).message,
            "Error in deleting source file list temporary directory path (" + (dir_ / "vexa/id") + ")");
}

}  // namespace
}  // namespace gw::config
