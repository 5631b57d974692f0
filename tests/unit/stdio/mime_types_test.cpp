/*
 * Checks how a file name leads to a MIME type: the extension is cut off first, then looked up in a
 * built-in table that an optional file may extend but not override.
 */
#include "stdio/mime_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace gw::stdio {
namespace {

// The extension runs from the last dot of the last path component and includes that dot, so a dot
// in a directory name does not count.
TEST(MimeTypes, FileExtension) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"data/reports/a.txt", ".txt"}, {"archive.tar.gz", ".gz"}, {"noext", ""},
      {"dir.d/file", ""},             {".bashrc", ".bashrc"},    {"file.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExtension(c.name), c.ext);
  }
}

TEST(MimeTypes, BuiltInTableCompletedByFile) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/gw-mime-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "# comment line\n"
      "text/x-own\t\town oWn2   # trailing comment\n"
      "application/x-first  dup\n"
      "application/x-second dup\n"
      "image/x-png-other png\n"
      "type/without-extensions\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  MimeTypes table = MimeTypes::WithFile(path);
  // The file is gone before the first lookup, so the table must already hold its entries.
  std::remove(path);

  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"home/u/report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},      // lower-case fallback
      {"a.png", "image/png"},                 // built-in wins over the file
      {"page.html", "text/html; charset=utf-8"},
      {"x.own", "text/x-own"},
      {"x.oWn2", "text/x-own"},
      {"x.dup", "application/x-first"},       // first entry of the file wins
      {"x.unknownext", ""},
      {"noext", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.ByFileName(c.name), c.type);
  }
  // A file that cannot be opened leaves the built-in table usable.
  EXPECT_EQ(MimeTypes::WithFile("/nonexistent/mime.types").ByExtension(".pdf"), "application/pdf");
}

TEST(MimeTypes, SystemTable) {
  const MimeTypes& table = SystemMimeTypes();
  // Repeated calls hand out the same table object.
  EXPECT_EQ(&table, &SystemMimeTypes());
  EXPECT_EQ(table.ByFileName("home/u/report.pdf"), "application/pdf");
  EXPECT_EQ(table.ByFileName("x.no-such-extension"), "");
}

}  // namespace
}  // namespace gw::stdio
