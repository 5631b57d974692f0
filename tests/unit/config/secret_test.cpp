/*
 * Checks how a secret is found among its possible sources: a plain key, a key naming a file, and a
 * systemd credential. ResolveSecret takes the three directly, ReadSecretFile handles the content
 * of one file, and getSecret looks the keys up in a defaults and an overrides Properties first. A
 * refusal arrives as FatalError, which Outcome turns into text so that both results compare as
 * strings. The tests also look for the secret itself in the log entries and conflict messages,
 * where it must not appear.
 */
#include "config/secret.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "test_support.h"

namespace gw::config {
namespace {

using log::FatalError;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// The first name is the plain key, which with _file appended names the file key; the second is the
// credential's file name inside the credentials directory.
constexpr SecretSetting kSetting{"section.password", "password"};

// The secret, or the fatal message with a marker in front.
std::string Outcome(const std::function<std::string()>& action) {
  // The marker keeps a refusal from being mistaken for a secret. Exceptions of other types pass
  // through and fail the test.
  try {
    return action();
  } catch (const FatalError& e) {
    return std::string("FATAL ") + e.what();
  }
}

TEST(Secret, OneSourceGivesIt) {
  TempDir dir;
  WriteFile(dir / "file", "from-file\n");
  WriteFile(dir / "creds/password", "from-credential\n");
  WriteFile(dir / "creds/other", "not ours\n");
  const std::string creds = dir / "creds";
  // This directory is never created: a credentials directory that does not exist counts as having
  // no credential, not as an error.
  const std::string empty_creds = dir / "no-creds";
  struct Case {
    const char* name;
    std::string plain, file;
    const char* credentials;
    std::string secret;
    std::string logged;  // the log line's source, empty for none
  } cases[] = {
      {"plain key", "from-key", "", nullptr, "from-key", ""},
      {"plain key, credentials of other names", "from-key", "", empty_creds.c_str(), "from-key", ""},
      {"file key", "", dir / "file", nullptr, "from-file", "section.password_file"},
      {"credential", "", "", creds.c_str(), "from-credential",
       "the systemd credential (password) of section.password"},
      {"empty credentials directory variable", "", "", "", "", ""},
      {"nothing", "", "", empty_creds.c_str(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that a "read from" line of one row cannot satisfy or fail the
    // checks of the next.
    LogCapture log;
    EXPECT_EQ(Outcome([&] { return ResolveSecret(kSetting, c.plain, c.file, c.credentials); }), c.secret);
    const std::string text = log.Dump();
    // Searching for an empty string succeeds at position 0, so the check would fail for the rows
    // that expect no secret.
    if (!c.secret.empty()) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    }
    // A plain key is used without a log line; only a secret taken from a file or a credential is
    // reported, with its source.
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("read from"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Key (section.password) read from the file"), std::string::npos) << text;
      EXPECT_NE(text.find("named by " + c.logged), std::string::npos) << text;
    }
  }
}

TEST(Secret, TwoSourcesConflictNamingBoth) {
  TempDir dir;
  WriteFile(dir / "file", "file-secret");
  WriteFile(dir / "creds/password", "credential-secret");
  const std::string creds = dir / "creds";
  struct Case {
    std::string plain, file;
    const char* credentials;
    std::string first, second;
  } cases[] = {
      {"key-secret", dir / "file", nullptr, "section.password", "section.password_file"},
      {"key-secret", "", creds.c_str(), "section.password", "the systemd credential (password)"},
      {"", dir / "file", creds.c_str(), "section.password_file", "the systemd credential (password)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " + " + c.second);
    const std::string outcome = Outcome([&] { return ResolveSecret(kSetting, c.plain, c.file, c.credentials); });
    EXPECT_TRUE(outcome.starts_with("FATAL Invalid secret in gateway configuration. The secret of section.password "
                                    "is given twice, by " + c.first + " and by " + c.second))
        << outcome;
    // All three texts are searched for in each row, including the one that row does not use.
    for (const char* secret : {"key-secret", "file-secret", "credential-secret"}) {
      EXPECT_EQ(outcome.find(secret), std::string::npos) << outcome;
    }
  }
}

TEST(Secret, FileContent) {
  TempDir dir;
  // The bound applies to the secret without its line end: 65536 bytes plus "\n" are accepted
  // although the file holds 65537, while 65537 bytes without a line end are refused.
  const std::string at_bound(kMaxSecretBytes, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> secret;  // nothing: refused
    std::string reason;
  } cases[] = {
      {"no line end", "pass phrase", "pass phrase", ""},
      {"one line end stripped", "pass phrase\n", "pass phrase", ""},
      {"only one line end stripped", "pass phrase\n\n", "pass phrase\n", ""},
      {"a carriage return is content", "pass\r\n", "pass\r", ""},
      {"blanks are content", " pass \n", " pass ", ""},
      {"empty", "", "", ""},
      {"at the bound with its line end", at_bound + "\n", at_bound, ""},
      {"beyond the bound", at_bound + "x", std::nullopt, "it holds more than 65536 bytes"},
      {"a NUL byte", std::string("pa\0ss", 5), std::nullopt, "it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "secret";
    // Each row overwrites the same file, as WriteFile opens it with truncation.
    WriteFile(path, c.content);
    const std::string outcome = Outcome([&] { return ReadSecretFile(path, "section.password_file"); });
    // An empty file gives an empty secret, not a refusal, so the expected value is optional: an
    // empty string and no value mean different things here.
    if (c.secret) {
      EXPECT_EQ(outcome, *c.secret);
    } else {
      EXPECT_EQ(outcome, "FATAL Invalid secret in gateway configuration. The file (" + path +
                             ") named by section.password_file cannot be used: " + c.reason + ". Program Exit.");
    }
  }
  // Both tuples need the same type to form one list, hence the directory's path as a string.
  for (const auto& [name, path, reason] :
       {std::tuple{"missing", dir / "missing", "No such file or directory"},
        std::tuple{"a directory", dir.path().string(), "Is a directory"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Outcome([&] { return ReadSecretFile(path, "section.password_file"); }),
              "FATAL Invalid secret in gateway configuration. The file (" + path +
                  ") named by section.password_file cannot be used: " + reason + ". Program Exit.");
  }
}

TEST(Secret, KeysOfThePropertiesFiles) {
  TempDir dir;
  WriteFile(dir / "pass", "from-file\n");
  // The defaults file holds the plain key empty; the override names a file.
  const Properties defaults = Properties::Parse("transferconfig.scp_passphrase=\n"
                                                "transferconfig.scp_passphrase_file=\n");
  const Properties overrides = Properties::Parse("transferconfig.scp_passphrase_file=" + (dir / "pass") + "\n");
  // An empty plain key counts as not given, so it does not conflict with the file, and the file
  // key of the overrides replaces the empty one of the defaults.
  EXPECT_EQ(getSecret(defaults, overrides, kScpPassphrase), "from-file");
  // A plain key in the override beside the file key of the defaults conflicts.
  const Properties plain = Properties::Parse("transferconfig.scp_passphrase=from-key\n");
  const Properties with_file = Properties::Parse("transferconfig.scp_passphrase_file=" + (dir / "pass") + "\n");
  // Overriding works key by key: the plain key does not hide the file key of the defaults, since
  // their names differ, and both sources reach the conflict check.
  EXPECT_TRUE(Outcome([&] { return getSecret(with_file, plain, kScpPassphrase); })
                  .starts_with("FATAL Invalid secret in gateway configuration. The secret of "
                               "transferconfig.scp_passphrase is given twice"));
}

}  // namespace
}  // namespace gw::config
