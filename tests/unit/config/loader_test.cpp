/*
 * Exercises the configuration loader by writing real property files to a temporary directory,
 * loading them, and comparing the resulting values, log lines and fatal messages. The readers for
 * single values are tested on plain strings first; the later tests run whole loads, then reloads
 * in which a running configuration is compared with a freshly read one. A fatal outcome arrives as
 * a thrown exception, which a helper turns into text so that it can be compared like any other
 * result. Files stay on disk between the cases of a table, and environment variables belong to the
 * whole process, so tests that loop or set variables have to clean up after themselves.
 */
#include "config/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "config/reload.h"

#include "test_support.h"

namespace gw::config {
namespace {

using log::FatalError;
using log::Level;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// Turns a fatal stop into a string. When the action returns normally the result is a marker text,
// so an expected failure that does not happen shows up as a mismatch. Exceptions of other types
// are not caught here and fail the test through the framework.
std::string FatalMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const FatalError& e) {
    // A non-fatal check, so the message is still returned and compared when the level is wrong.
    EXPECT_EQ(e.level(), Level::Fatal);
    return e.what();
  }
  return "<no fatal error>";
}

// Builds the full text expected for a rejected integer. The value goes in unchanged, so the input
// "80 " must appear with its trailing space inside the parentheses.
std::string IntError(const std::string& value, const std::string& error) {
  return "Invalid value present in gateway configuration. Expected Integer and found string. Value (" +
         value + "). Error Message (" + error + "). Program Exit.";
}

// Leading zeros do not select octal: "0065535" reads as 65535, where octal would give 27485. A
// single sign is accepted, and both ends of the signed 64-bit range are reachable.
TEST(TypedReaders, GetInt) {
  struct Case {
    std::string text;
    int64_t value;
  } good[] = {{"0", 0},
              {"+5", 5},
              {"-5", -5},
              {"0065535", 65535},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getInt(c.text), c.value);
  }
  // The whole text has to be one decimal integer: surrounding spaces, a fraction, a hex prefix, an
  // exponent, a second sign, a lone sign and the empty string are each refused rather than read up
  // to the first odd character.
  for (std::string bad : {"", "80 ", " 80", "1.5", "0x10", "+-1", "-", "1e3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FatalMessage([&] { getInt(bad); }),
              IntError(bad, "\"" + bad + "\" is not a decimal integer"));
  }
  // One above INT64_MAX. The syntax is fine, so the message speaks of the range and not of a
  // malformed integer.
  EXPECT_EQ(FatalMessage([] { getInt("9223372036854775808"); }),
            IntError("9223372036854775808", "\"9223372036854775808\" is out of the signed 64-bit range"));
}

// Matching is by fixed spellings, not by ignoring case: "true", "True" and "TRUE" pass while
// "tRUE" is fatal. Nothing is trimmed either, so " true" fails.
TEST(TypedReaders, GetBool) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(getBool(t)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(getBool(f)) << f;
  for (std::string bad : {"", "yes", "tRUE", " true", "2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FatalMessage([&] { getBool(bad); }),
              "Invalid value present in gateway configuration. Expected Boolean and found string. Value (" +
                  bad + "). Error Message (\"" + bad + "\" is not a boolean). Program Exit.");
  }
}

TEST(TypedReaders, GetArray) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
  } good[] = {{R"(["val1","val2"])", {"val1", "val2"}},
              {R"( [ "*" ] )", {"*"}},
              {"null", {}},
              {"[]", {}},
              {R"(["a"] then anything)", {"a"}},
              {R"(["\u003c"])", {"<"}}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getArray(c.text), c.list);
  }
  const std::string prefix =
      "Invalid value present in gateway configuration. Expected string array [\"val1\",\"val2\"] and "
      "found string. Value (";
  // Empty text is an error here although null is not. Arrays with a non-string element, other JSON
  // types, cut-off input and a trailing comma fail too. The detail between the fixed start and end
  // of the message is left uncompared.
  for (std::string bad : {"", "[1]", R"("a")", "{}", "[", "nul", "*", R"(["a",])"}) {
    SCOPED_TRACE(bad);
    std::string message = FatalMessage([&] { getArray(bad); });
    EXPECT_TRUE(message.starts_with(prefix + bad + "). Error Message (")) << message;
    EXPECT_TRUE(message.ends_with("). Program Exit.")) << message;
  }
}

// A properties file holding every key with valid values, plus `changes`
// (an empty value removes the key).
std::string PropertiesText(const std::map<std::string, std::string>& changes = {}) {
  // Keys whose absence is tested as legal, such as transferconfig.max_concurrent_transfers and
  // transferconfig.spec_store, are not in this map. Their tests append lines to the returned text
  // instead.
  std::map<std::string, std::string> values = {
      {"serverconfig.host", "0.0.0.0"},
      {"serverconfig.port", "9443"},
      {"serverconfig.scheme", "https"},
      {"serverconfig.cert", "/etc/gw/server.crt"},
      {"serverconfig.key", "/etc/gw/server.key"},
      {"serverconfig.cors", R"(["*"])"},
      {"serverconfig.inbound_data_timeout", "30"},
      {"transferconfig.zip_compression", "3"},
      {"transferconfig.source_file_list_tmpdir", "/tmp/lists"},
      {"transferconfig.cap_transfer_policy", "fair"},
      {"transferconfig.cap_max_transfer_rate", "1000"},
      {"transferconfig.cap_min_transfer_rate", "10"},
      {"transferconfig.scp_passphrase", "secret"},
      {"transferconfig.management_server_port", "6002"},
      {"vexaconfig.dir", "/opt/vexa"},
      {"vexaconfig.private_key_path", "/opt/vexa/id"},
      {"vexaconfig.debug_enabled", "true"},
      {"vexaconfig.log_dir", "/var/log/vexa"},
      {"vexaconfig.destination_root_dir", "/dest"},
      {"vexaconfig.send_stdio_tar_total_bytes_and_files", "False"},
  };
  for (const auto& [k, v] : changes) {
    // Because an empty value means removal, this function cannot produce a line like "key=". A
    // test that needs one has to append it to the result.
    if (v.empty()) {
      values.erase(k);
    } else {
      // Also adds keys that the base map lacks, as the passphrase file test does with
      // transferconfig.scp_passphrase_file.
      values[k] = v;
    }
  }
  std::string text;
  // Values are written raw, without escaping, so a "${" or a backslash reaches the loader as it
  // stands. Lines come out sorted by key.
  for (const auto& [k, v] : values) text += k + "=" + v + "\n";
  return text;
}

// The framework builds a new fixture for each test. Both paths are initialised from dir_, so dir_
// must stay declared before them. Neither file exists until a test writes it, and several tests
// rely on that to get a missing file.
class LoadTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string defaults_ = dir_ / "config/default.properties";
  std::string overrides_ = dir_ / "config/gatewayconfig.properties";
  LogCapture log_;
};

// No override file is written, so this also covers the path where the loader warns about it and
// still finishes with the defaults.
TEST_F(LoadTest, FillsEveryFieldAndLogsTheSectionsTextForms) {
  WriteFile(defaults_, PropertiesText());
  Configuration c = loadGatewayConfig(defaults_, overrides_);
  EXPECT_EQ(c.ServerConfig.Host, "0.0.0.0");
  EXPECT_EQ(c.ServerConfig.Port, 9443);
  EXPECT_EQ(c.ServerConfig.Cors, std::vector<std::string>{"*"});
  EXPECT_EQ(c.TransferConfig.ScpPassphrase, "secret");
  EXPECT_EQ(c.VexaConfig.DestinationRoot, "/dest");
  EXPECT_TRUE(c.VexaConfig.DebugEnabled);
  EXPECT_FALSE(c.VexaConfig.SendStdioTarTotalBytesAndFiles);

  const std::vector<testing::Logged>& e = log_.entries();
  // Must be an assertion that stops the test, since the lines below index entries 0 to 4 directly.
  ASSERT_EQ(e.size(), 5u) << log_.Dump();
  EXPECT_EQ(e[0].message, "Loading Default Gateway Configuration (" + defaults_ + ") ");
  EXPECT_EQ(e[1].message, "Loading Overriding Gateway Configuration - If present (" + overrides_ + ") ");
  EXPECT_EQ(e[2].level, Level::Warning);
  EXPECT_EQ(e[2].message, "Overriding Gateway property file not found (" + overrides_ +
                              "). The location file must be present at (open " + overrides_ +
                              ": No such file or directory) Program Conitinue without overriding "
                              "configurations.");
  EXPECT_EQ(e[3].message, "Overriding Configurations");
  EXPECT_EQ(e[4].message, "Final Confguration Loaded");
  // Gathering the fields in a map makes the comparison independent of the order in which they were
  // logged.
  std::map<std::string, std::string> fields;
  for (const log::Field& f : e[4].fields) fields[f.key] = f.value;
  // The expected texts show the converted values: "False" in the file prints as false, and the
  // origins print as [*]. The transfer section's text carries no passphrase.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"server config", "{/etc/gw/server.crt /etc/gw/server.key https 0.0.0.0 9443 [*] 30}"},
                        {"vexa config", "{/opt/vexa /opt/vexa/id true /var/log/vexa /dest false}"},
                        {"transfer config",
                         "TransferConfig: ZipCompression - (3),SourceFileListTmpDir - (/tmp/lists), "
                         "CapTransferPolicy - (fair), CapMaxTransferRate - (1000), CapMinTransferRate "
                         "(10), ManagementServerPort (6002)"}}));
}

TEST_F(LoadTest, OverridesKeysWithSubstitutionAndMasksThePassphrase) {
  setenv("GW_TEST_ROOT", "/srv", 1);
  // The destination root is left out of the defaults so that the override has to add a key, not
  // replace one. The log directory holds a reference here to show that it stays literal.
  WriteFile(defaults_, PropertiesText({{"vexaconfig.destination_root_dir", ""},
                                       {"vexaconfig.log_dir", "${GW_TEST_ROOT}/logs"}}));
  WriteFile(overrides_,
            "serverconfig.port=8443\n"
            "vexaconfig.destination_root_dir=${GW_TEST_ROOT}/up\n"
            "transferconfig.scp_passphrase=new-secret\n"
            "serverconfig.cors=[\"https://a\",\"https://b\"]\n"
            "transferconfig.spec_store=redis://gw:${GW_TEST_REDIS_PASSWORD}@h:1/2\n"
            "unrelated.key=${GW_TEST_ROOT}\n");
  // Set after the files are written and before the load, which is when references in the override
  // file are expanded.
  setenv("GW_TEST_REDIS_PASSWORD", "from-the-environment", 1);
  Configuration c = loadGatewayConfig(defaults_, overrides_);
  // The loaded configuration already holds the expanded text, so the variables can go before the
  // checks and do not leak into later tests.
  unsetenv("GW_TEST_ROOT");
  unsetenv("GW_TEST_REDIS_PASSWORD");
  EXPECT_EQ(c.TransferConfig.SpecStore, "redis://gw:from-the-environment@h:1/2");
  // The configuration keeps the real password while the log replaces just that part of the address
  // with ***. The key was absent from the defaults, hence the empty "before" text.
  EXPECT_TRUE(log_.Has(Level::Info,
                       "Overriding Key (transferconfig.spec_store) before: () and after (redis://gw:***@h:1/2) "))
      << log_.Dump();
  // Searches the whole dump, so the password showing up in another captured line would fail as
  // well.
  EXPECT_EQ(log_.Dump().find("from-the-environment"), std::string::npos) << log_.Dump();
  EXPECT_EQ(c.ServerConfig.Port, 8443);
  EXPECT_EQ(c.ServerConfig.Cors, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(c.VexaConfig.DestinationRoot, "/srv/up");
  EXPECT_EQ(c.VexaConfig.LogDir, "${GW_TEST_ROOT}/logs");  // defaults are never substituted
  EXPECT_EQ(c.TransferConfig.ScpPassphrase, "new-secret");
  // The passphrase mask has a fixed width: "secret" has 6 characters and "new-secret" has 10, yet
  // both print as eight stars, so the log does not give away the length.
  for (const char* line :
       {"Overriding Key (serverconfig.port) before: (9443) and after (8443) ",
        "Overriding Key (vexaconfig.destination_root_dir) before: () and after (/srv/up) ",
        "Overriding Key (transferconfig.scp_passphrase) before: (********) and after (********) "}) {
    EXPECT_TRUE(log_.Has(Level::Info, line)) << line << "\n" << log_.Dump();
  }
  // One search covers the old and the new passphrase, because "new-secret" contains "secret".
  EXPECT_EQ(log_.Dump().find("secret"), std::string::npos) << log_.Dump();
}

TEST_F(LoadTest, ABadOverrideFileIsIgnoredWhole) {
  WriteFile(defaults_, PropertiesText());
  // Each text begins with a valid port line and breaks on the second line, once with a bad unicode
  // escape and once with an unclosed reference. The port staying 9443 proves that no part of the
  // file was applied.
  for (std::string bad : {"serverconfig.port=1\nserverconfig.host=\\uZZZZ\n",
                          "serverconfig.port=1\nserverconfig.host=${oops\n"}) {
    SCOPED_TRACE(bad);
    WriteFile(overrides_, bad);
    Configuration c = loadGatewayConfig(defaults_, overrides_);
    EXPECT_EQ(c.ServerConfig.Port, 9443);
    bool warned = false;
    for (const testing::Logged& e : log_.entries()) {
      // A file that exists but cannot be parsed is reported with the same opening words as a
      // missing one, so the comparison stops before the reason.
      warned |= e.level == Level::Warning && e.message.starts_with("Overriding Gateway property file not found (" + overrides_ + ")");
    }
    EXPECT_TRUE(warned) << log_.Dump();
  }
}

// Conversion order is part of the behaviour: with both the port and the debug flag wrong, the port
// is the one reported. A removed required key reaches its reader as empty text and fails there, as
// the first and last cases show.
TEST_F(LoadTest, StopsAtTheFirstValueThatFailsItsConversion) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::string message;
  } cases[] = {
      {{{"serverconfig.port", ""}}, IntError("", "\"\" is not a decimal integer")},
      {{{"serverconfig.port", "80 "}, {"vexaconfig.debug_enabled", "yes"}},
       IntError("80 ", "\"80 \" is not a decimal integer")},
      {{{"vexaconfig.debug_enabled", "yes"}},
       "Invalid value present in gateway configuration. Expected Boolean and found string. Value (yes). "
       "Error Message (\"yes\" is not a boolean). Program Exit."},
      {{{"serverconfig.cors", ""}},
       "Invalid value present in gateway configuration. Expected string array [\"val1\",\"val2\"] and "
       "found string. Value (). Error Message ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(defaults_, PropertiesText(c.changes));
    std::string message = FatalMessage([&] { loadGatewayConfig(defaults_, overrides_); });
    // Compares the start only, since the array case leaves out the end of its message.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

// Unlike the port, this key may be absent or empty and then loads as 0. Text that is present still
// has to be an integer, and a negative one such as -3 is loaded unchanged.
TEST_F(LoadTest, MaxConcurrentTransfersIsOptional) {
  constexpr const char* kKey = "transferconfig.max_concurrent_transfers";
  struct Case {
    const char* name;
    std::string defaults_line;   // appended to the defaults file
    std::string overrides_text;  // the whole override file, none when empty
    // Not looked at in cases that expect a fatal message.
    int64_t loaded;
    // Empty when the load has to succeed.
    std::string fatal;
  } cases[] = {
      {"absent: files written before the key existed", "", "", 0, ""},
      {"empty", Format("%v=\n", kKey), "", 0, ""},
      {"zero", Format("%v=0\n", kKey), "", 0, ""},
      {"a number", Format("%v=25\n", kKey), "", 25, ""},
      {"negative: loaded, refused by the start-up check", Format("%v=-3\n", kKey), "", -3, ""},
      {"overridden while absent from the defaults", "", Format("%v=7\n", kKey), 7, ""},
      {"a word", Format("%v=many\n", kKey), "", 0, IntError("many", "\"many\" is not a decimal integer")},
      {"a fraction", Format("%v=2.5\n", kKey), "", 0, IntError("2.5", "\"2.5\" is not a decimal integer")},
      {"a bad override", "", Format("%v=lots\n", kKey), 0, IntError("lots", "\"lots\" is not a decimal integer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(defaults_, PropertiesText() + c.defaults_line);
    // The override file of an earlier case would otherwise still apply: the 7 written for the
    // overridden case would replace "many" in the next one and hide its error. Removing a file
    // that does not exist is not an error.
    std::filesystem::remove(overrides_);
    if (!c.overrides_text.empty()) WriteFile(overrides_, c.overrides_text);
    if (!c.fatal.empty()) {
      EXPECT_EQ(FatalMessage([&] { loadGatewayConfig(defaults_, overrides_); }), c.fatal);
      continue;
    }
    EXPECT_EQ(loadGatewayConfig(defaults_, overrides_).TransferConfig.MaxConcurrentTransfers, c.loaded);
  }
}

TEST_F(LoadTest, SpecStoreAndAdminKeysAreOptional) {
  struct Case {
    const char* name;
    std::string defaults_line;
    std::string store;
    int64_t expiry;
    int64_t max_entries;
    std::string admin;
    // Cases that set no limits of their own expect the loader's defaults: 256 << 20 is 268435456
    // bytes.
    int64_t max_bytes = 256 << 20;
    // 1 << 30 is 1073741824 bytes.
    int64_t list_bytes = int64_t{1} << 30;
  } cases[] = {
      {"absent: the in-memory store, one day, 100000 entries, no admin listener, 256 MiB of specs, 1 GiB "
       "of lists",
       "", "", 86400, 100000, ""},
      {"empty values keep the defaults",
       "transferconfig.spec_store=\ntransferconfig.spec_expiry=\ntransferconfig.spec_store_max_entries=\n"
       "serverconfig.admin_address=\ntransferconfig.spec_store_max_bytes=\n"
       "transferconfig.source_file_list_max_bytes=\n",
       "", 86400, 100000, ""},
      {"all set",
       "transferconfig.spec_store=redis://10.0.0.5:6379/2\ntransferconfig.spec_expiry=30\n"
       "transferconfig.spec_store_max_entries=5\nserverconfig.admin_address=127.0.0.1:9100\n"
       "transferconfig.spec_store_max_bytes=1000\ntransferconfig.source_file_list_max_bytes=2000\n",
       "redis://10.0.0.5:6379/2", 30, 5, "127.0.0.1:9100", 1000, 2000},
  };
  // This test writes no override file, so the results come from the defaults file and the built-in
  // values alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(defaults_, PropertiesText() + c.defaults_line);
    const Configuration config = loadGatewayConfig(defaults_, overrides_);
    EXPECT_EQ(config.TransferConfig.SpecStore, c.store);
    EXPECT_EQ(config.TransferConfig.SpecExpiry, c.expiry);
    EXPECT_EQ(config.TransferConfig.SpecStoreMaxEntries, c.max_entries);
    EXPECT_EQ(config.ServerConfig.AdminAddress, c.admin);
    EXPECT_EQ(config.TransferConfig.SpecStoreMaxBytes, c.max_bytes);
    EXPECT_EQ(config.TransferConfig.SourceFileListMaxBytes, c.list_bytes);
  }
  // Optional means that the key may be missing or blank; a value that is present but malformed is
  // still fatal.
  WriteFile(defaults_, PropertiesText() + "transferconfig.spec_expiry=soon\n");
  EXPECT_EQ(FatalMessage([&] { loadGatewayConfig(defaults_, overrides_); }),
            IntError("soon", "\"soon\" is not a decimal integer"));
}

TEST_F(LoadTest, ADefaultsFileThatCannotBeLoadedIsFatal) {
  // Nothing has been written yet, so opening the file fails. A missing override file is merely a
  // warning, but a missing defaults file stops the program.
  EXPECT_EQ(FatalMessage([&] { loadGatewayConfig(defaults_, overrides_); }),
            "Invalid Gateway default property file (" + defaults_ + "). Error Message (open " + defaults_ +
                ": No such file or directory) Program Exit.");
  // References in the defaults are kept as literal text, yet an unclosed one still makes the whole
  // file invalid.
  WriteFile(defaults_, PropertiesText({{"serverconfig.cert", "${HOME"}}));
  EXPECT_EQ(FatalMessage([&] { loadGatewayConfig(defaults_, overrides_); }),
            "Invalid Gateway default property file (" + defaults_ +
                "). Error Message (malformed expression) Program Exit.");
}

// A reload compares the text every key was read as, whichever part of the
// gateway reads it: the certificate pair and the origins are taken over,
// every other difference (a key added or gone too) is one for a restart.
TEST_F(LoadTest, AReloadTellsTheKeysItTakesOverFromThoseThatNeedARestart) {
  setenv("GW_TEST_CERTS", "/etc/gw", 1);
  // A reload also checks the server settings, and with https it would stop at the certificate
  // path, which does not exist here. The scheme is therefore http. The log directory is missing
  // and unread.key present in this first state, so that the second can add one and drop the other.
  WriteFile(defaults_, PropertiesText({{"serverconfig.scheme", "http"}, {"vexaconfig.log_dir", ""}}) +
                           "unread.key=1\n");
  WriteFile(overrides_, "serverconfig.cert=${GW_TEST_CERTS}/a.crt\nserverconfig.cors=[\"https://a\"]\n");
  const Configuration running = ReloadGatewayConfig(defaults_, overrides_);
  // The stored text is the one after substitution, so a reload compares expanded values and not
  // the expressions.
  EXPECT_EQ(running.Values.at("serverconfig.cert"), "/etc/gw/a.crt");
  const ReloadChanges none = CompareForReload(running, running);
  EXPECT_TRUE(none.applied.empty() && none.need_restart.empty());

  WriteFile(defaults_, PropertiesText({{"serverconfig.scheme", "http"},
                                       {"serverconfig.key", "/etc/gw/b.key"},
                                       {"transferconfig.scp_passphrase", "other"}}));
  // The certificate line is the same as before and expands to the same path, so it must not appear
  // among the changes. The port goes from 9443 to 1.
  WriteFile(overrides_,
            "serverconfig.cert=${GW_TEST_CERTS}/a.crt\nserverconfig.cors=[\"https://b\"]\nserverconfig.port=1\n");
  const Configuration next = ReloadGatewayConfig(defaults_, overrides_);
  // Needed until both loads are done; the comparison works on text already stored.
  unsetenv("GW_TEST_CERTS");
  const ReloadChanges changes = CompareForReload(running, next);
  // Vectors compare in order, so these checks also fix the sorting of both lists by key.
  EXPECT_EQ(changes.applied, (std::vector<std::string>{"serverconfig.cors", "serverconfig.key"}));
  EXPECT_EQ(changes.need_restart, (std::vector<std::string>{"serverconfig.port", "transferconfig.scp_passphrase",
                                                            "unread.key", "vexaconfig.log_dir"}));

  // Starts from the running configuration and takes just the reloadable keys from the new one. The
  // port therefore stays 9443 and the passphrase "secret", though the new files say otherwise.
  const Configuration applied = WithReloadable(running, next);
  EXPECT_EQ(applied.ServerConfig.Cors, std::vector<std::string>{"https://b"});
  EXPECT_EQ(applied.ServerConfig.Key, "/etc/gw/b.key");
  EXPECT_EQ(applied.ServerConfig.Port, 9443);
  EXPECT_EQ(applied.TransferConfig.ScpPassphrase, "secret");
  // What was taken over is no longer a difference; the rest still is.
  const ReloadChanges again = CompareForReload(applied, next);
  EXPECT_TRUE(again.applied.empty());
  EXPECT_EQ(again.need_restart, changes.need_restart);
}

// A passphrase file rewritten in place changes no key's text, yet the
// passphrase: a reload reports it as one for a restart, and a file gone
// fails the reload as it would fail the start-up.
TEST_F(LoadTest, AReloadTellsAChangedPassphraseFile) {
  const std::string pass = dir_ / "pass";
  WriteFile(pass, "first\n");
  // The direct passphrase key is removed so that the file is the source of the passphrase.
  WriteFile(defaults_, PropertiesText({{"serverconfig.scheme", "http"},
                                       {"transferconfig.scp_passphrase", ""},
                                       {"transferconfig.scp_passphrase_file", pass}}));
  const Configuration running = ReloadGatewayConfig(defaults_, overrides_);
  // The line break at the end of the file is not part of the passphrase.
  EXPECT_EQ(running.TransferConfig.ScpPassphrase, "first");
  WriteFile(pass, "second\n");
  const Configuration next = ReloadGatewayConfig(defaults_, overrides_);
  const ReloadChanges changes = CompareForReload(running, next);
  EXPECT_TRUE(changes.applied.empty());
  // The change is reported under the passphrase key, not under the key naming the file, whose text
  // is the same in both loads.
  EXPECT_EQ(changes.need_restart, std::vector<std::string>{"transferconfig.scp_passphrase"});
  // Applying a reload keeps the old passphrase until a restart.
  EXPECT_EQ(WithReloadable(running, next).TransferConfig.ScpPassphrase, "first");
  std::filesystem::remove(pass);
  EXPECT_EQ(FatalMessage([&] { ReloadGatewayConfig(defaults_, overrides_); }),
            "Invalid secret in gateway configuration. The file (" + pass +
                ") named by transferconfig.scp_passphrase_file cannot be used: No such file or directory. Program "
                "Exit.");
}

// An override file with an unclosed reference is skipped with a warning at start-up but fails a
// reload. A missing override file remains acceptable in both.
TEST_F(LoadTest, AReloadFailsWhereTheStartUpWouldWarnOrStop) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> defaults;
    // The optional separates having no file from having an empty one.
    std::optional<std::string> overrides;  // nothing: no override file
    std::string failure;                   // empty: the reload reads the files
  } cases[] = {
      {"no override file", {}, std::nullopt, ""},
      {"an override file that does not load", {}, "serverconfig.port=1\nserverconfig.host=${oops\n",
       "Invalid Gateway overriding property file (" + overrides_ + "). Error Message (malformed expression)"},
      {"a value that does not convert", {}, "serverconfig.port=eighty\n",
       IntError("eighty", "\"eighty\" is not a decimal integer")},
      {"a server check", {{"serverconfig.host", "gateway.example"}}, std::nullopt,
       "Invalid ServerConfig.Host in gateway configuration. Found gateway.example"},
      {"the certificate of https", {{"serverconfig.scheme", "https"}}, std::nullopt,
       "Invalid File. File provided (/etc/gw/server.crt) is not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from http keeps the certificate check out of the other cases; the last case puts
    // https back to reach it.
    std::map<std::string, std::string> defaults = {{"serverconfig.scheme", "http"}};
    for (const auto& [k, v] : c.defaults) defaults[k] = v;
    WriteFile(defaults_, PropertiesText(defaults));
    // Clears the file left by the previous case, so that cases without overrides really run
    // without one.
    std::filesystem::remove(overrides_);
    if (c.overrides) WriteFile(overrides_, *c.overrides);
    if (c.failure.empty()) {
      EXPECT_EQ(ReloadGatewayConfig(defaults_, overrides_).ServerConfig.Port, 9443);
    } else {
      // The streamed part is evaluated only when the check fails, and it then runs the reload a
      // second time to print the full message.
      EXPECT_TRUE(FatalMessage([&] { ReloadGatewayConfig(defaults_, overrides_); }).starts_with(c.failure))
          << FatalMessage([&] { ReloadGatewayConfig(defaults_, overrides_); });
    }
  }
}

TEST(LoadEnv, FindsTheDirectoryOfThisExecutable) {
  // Has to exist before loadEnv runs, because the line looked for is logged during that call.
  LogCapture capture;
  loadEnv();
  EXPECT_TRUE(capture.Has(Level::Info, "Loading OS information"));
  // Holds only while the test binary runs from the directory GW_BINARY_DIR names; a copy started
  // from elsewhere would fail here.
  EXPECT_EQ(ExecutableDir(), GW_BINARY_DIR);
}

}  // namespace
}  // namespace gw::config
