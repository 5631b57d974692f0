/*
 * Checks ZipWriter by producing archives, then reading them back with a small parser written here
 * and with external command-line tools. ParseDirectory turns the end records and central directory
 * into ReadEntry values, and ReadContent follows each entry's offset and sizes to its local
 * header, deflate data and data descriptor. The writer hands out bytes incrementally: callers
 * append output() to the archive before calling ConsumeOutput(), and offsets count from the first
 * byte ever produced, so every drained piece must be kept in order. Archives past 4 GiB go through
 * a sparse file and a memory mapping instead of a string.
 */
#include "stdio/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gw::stdio {
namespace {

// ---- A small, independent ZIP reader: end records, central directory,
// local headers, data descriptors, raw inflate. ----

uint64_t Get(std::string_view s, uint64_t at, int bytes) {
  if (at + bytes > s.size()) throw std::out_of_range("zip read past the end");
  uint64_t v = 0;
  // ZIP integers are little-endian, so the loop starts at the highest byte: 50 4B 05 06 builds
  // 0x06, 0x0605, 0x06054B, 0x06054B50. The unsigned cast keeps bytes from 0x80 up from
  // sign-extending over the bits already gathered.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The sizes and offset first take the 32-bit values of the central header; ParseDirectory replaces
// those equal to 0xFFFFFFFF with the 64-bit values from the extra field.
struct ReadEntry {
  std::string name;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
  bool zip64_extra = false;
};

// Entries keep central directory order, which the tests match by index against the order of
// writing.
struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64_end = false;
};

// Parses the end records and the central directory; checks every field the
// writer promises.
ReadArchive ParseDirectory(std::string_view zip) {
  ReadArchive archive;
  // Anything shorter would wrap the unsigned subtraction that locates the end record.
  if (zip.size() < 22) throw std::runtime_error("too short");
  uint64_t end = zip.size() - 22;  // the writer adds no comment
  EXPECT_EQ(Get(zip, end, 4), 0x06054b50u);
  uint64_t count = Get(zip, end + 10, 2);
  uint64_t dir_size = Get(zip, end + 12, 4);
  uint64_t dir_offset = Get(zip, end + 16, 4);
  // The 20-byte ZIP64 locator sits directly before the end record, and the 56-byte record it
  // points to directly before the locator. The size test matters for an empty archive, where end
  // is 0 and end - 20 would wrap.
  if (end >= 20 && Get(zip, end - 20, 4) == 0x07064b50u) {
    archive.zip64_end = true;
    uint64_t z64 = Get(zip, end - 20 + 8, 8);
    EXPECT_EQ(z64, end - 20 - 56);
    EXPECT_EQ(Get(zip, z64, 4), 0x06064b50u);
    // This size field leaves out the signature and itself: 56 - 4 - 8 = 44.
    EXPECT_EQ(Get(zip, z64 + 4, 8), 44u);
    uint64_t count64 = Get(zip, z64 + 32, 8);
    EXPECT_EQ(Get(zip, z64 + 24, 8), count64);
    // 0xFFFF means the real count is found only in the ZIP64 record, as with 70000 entries. A
    // smaller 16-bit count must agree with the 64-bit one; size and offset below follow the same
    // rule.
    if (count != 0xFFFF) {
      EXPECT_EQ(count, count64);
    }
    count = count64;
    uint64_t size64 = Get(zip, z64 + 40, 8), offset64 = Get(zip, z64 + 48, 8);
    if (dir_size != 0xFFFFFFFF) {
      EXPECT_EQ(dir_size, size64);
    }
    if (dir_offset != 0xFFFFFFFF) {
      EXPECT_EQ(dir_offset, offset64);
    }
    dir_size = size64;
    dir_offset = offset64;
  } else {
    // Without a ZIP64 record 65534 is the largest valid count, because 65535 is the marker value.
    EXPECT_LT(count, 0xFFFFu);
  }
  uint64_t p = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (Get(zip, p, 4) != 0x02014b50u) throw std::runtime_error("bad central header");
    ReadEntry e;
    e.version_needed = static_cast<uint16_t>(Get(zip, p + 6, 2));
    EXPECT_EQ(Get(zip, p + 4, 2), e.version_needed);  // made by MS-DOS host
    e.flags = static_cast<uint16_t>(Get(zip, p + 8, 2));
    e.method = static_cast<uint16_t>(Get(zip, p + 10, 2));
    EXPECT_EQ(Get(zip, p + 12, 4), 0u);  // no time stamp
    e.crc = static_cast<uint32_t>(Get(zip, p + 16, 4));
    e.compressed = Get(zip, p + 20, 4);
    e.uncompressed = Get(zip, p + 24, 4);
    uint64_t name_len = Get(zip, p + 28, 2), extra_len = Get(zip, p + 30, 2);
    EXPECT_EQ(Get(zip, p + 32, 2), 0u);  // comment
    EXPECT_EQ(Get(zip, p + 38, 4), 0u);  // attributes
    e.offset = Get(zip, p + 42, 4);
    e.name = std::string(zip.substr(p + 46, name_len));
    uint64_t x = p + 46 + name_len, x_end = x + extra_len;
    while (x < x_end) {
      uint64_t tag = Get(zip, x, 2), len = Get(zip, x + 2, 2);
      EXPECT_EQ(tag, 1u) << "only ZIP64 extra fields are written";
      uint64_t v = x + 4;
      e.zip64_extra = true;
      // The field holds 8-byte values in fixed order, and only for header fields that carry the
      // marker. An entry whose offset alone is too large has len 8, so v must end at x + 12.
      if (e.uncompressed == 0xFFFFFFFF) e.uncompressed = Get(zip, v, 8), v += 8;
      if (e.compressed == 0xFFFFFFFF) e.compressed = Get(zip, v, 8), v += 8;
      if (e.offset == 0xFFFFFFFF) e.offset = Get(zip, v, 8), v += 8;
      EXPECT_EQ(v, x + 4 + len) << "ZIP64 field holds exactly the marked values";
      x += 4 + len;
    }
    // Version 4.5 is required for ZIP64, 2.0 for plain deflate.
    EXPECT_EQ(e.version_needed, e.zip64_extra ? 45 : 20);
    archive.entries.push_back(e);
    p = x_end;
  }
  // Walking the records must end exactly where the recorded directory size says it does.
  EXPECT_EQ(p, dir_offset + dir_size);
  return archive;
}

// Checks the local header and data descriptor of `e`, inflates its data and
// hands the content out in pieces (so that large entries need no memory).
void ReadContent(std::string_view zip, const ReadEntry& e,
                 const std::function<void(std::string_view)>& sink) {
  // Returns void because the ASSERT macros leave the function with a bare return; after such a
  // failure the sink may have received only part of the content.
  uint64_t p = e.offset;
  ASSERT_EQ(Get(zip, p, 4), 0x04034b50u);
  // The local header states 20 even for an entry whose central record says 45.
  EXPECT_EQ(Get(zip, p + 4, 2), 20u);
  EXPECT_EQ(Get(zip, p + 6, 2), e.flags);
  EXPECT_EQ(Get(zip, p + 8, 2), 8u);
  EXPECT_EQ(Get(zip, p + 10, 4), 0u);  // no time stamp
  EXPECT_EQ(Get(zip, p + 14, 4), 0u);  // crc follows the data
  EXPECT_EQ(Get(zip, p + 18, 8), 0u);  // sizes follow the data
  uint64_t name_len = Get(zip, p + 26, 2);
  EXPECT_EQ(Get(zip, p + 28, 2), 0u);  // no extra field
  EXPECT_EQ(zip.substr(p + 30, name_len), e.name);
  uint64_t data = p + 30 + name_len;

  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or trailer, as ZIP stores it; 15
  // allows the full 32 KiB window.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<char> out(1 << 20);
  uint64_t in_pos = data, total = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Capping at the end of the entry keeps inflate out of the data descriptor. If the stream is
    // cut short, inflate runs out of input, returns Z_BUF_ERROR and the assertion ends the loop.
    uint64_t avail = std::min<uint64_t>(1 << 20, data + e.compressed - in_pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + in_pos));
    z.avail_in = static_cast<uInt>(avail);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    ASSERT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    // Inflate can stop with input left over when the output buffer fills. Only consumed bytes
    // count: with 1048576 offered and 1000 left, in_pos moves by 1047576, and the rest is offered
    // again.
    in_pos += avail - z.avail_in;
    std::size_t n = out.size() - z.avail_out;
    crc = crc32_z(crc, reinterpret_cast<Bytef*>(out.data()), n);
    total += n;
    sink(std::string_view(out.data(), n));
  }
  inflateEnd(&z);
  EXPECT_EQ(in_pos - data, e.compressed);
  EXPECT_EQ(total, e.uncompressed);
  EXPECT_EQ(crc, e.crc);

  // Data descriptor: 8-byte sizes exactly when the entry needed ZIP64.
  uint64_t d = data + e.compressed;
  EXPECT_EQ(Get(zip, d, 4), 0x08074b50u);
  EXPECT_EQ(Get(zip, d + 4, 4), e.crc);
  // The comparison includes 0xFFFFFFFF itself, since that value is the ZIP64 marker. One large
  // size widens both fields, so the second size sits at d + 12 or d + 16.
  int width = (e.compressed >= 0xFFFFFFFF || e.uncompressed >= 0xFFFFFFFF) ? 8 : 4;
  EXPECT_EQ(Get(zip, d + 8, width), e.compressed);
  EXPECT_EQ(Get(zip, d + 8 + width, width), e.uncompressed);
}

// Holds the whole content in memory, so it is meant for small entries; the multi-gigabyte one goes
// through ReadContent with its own sink.
std::string ReadAll(std::string_view zip, const ReadEntry& e) {
  std::string content;
  ReadContent(zip, e, [&](std::string_view piece) { content += piece; });
  return content;
}

// ---- Writing helpers ----

struct Input {
  std::string name;
  std::string content;
};

// Writes `inputs` in uneven pieces, drains after every call, and records the
// largest amount of output that was pending at once.
std::string WriteArchive(int level, const std::vector<Input>& inputs, std::size_t* max_pending = nullptr) {
  ZipWriter zip(level);
  std::string archive;
  std::size_t most = 0;
  auto drain = [&] {
    // Size and bytes must be taken before ConsumeOutput() drops them. Afterwards offset() still
    // counts everything produced, so it must equal the collected length.
    most = std::max(most, zip.output().size());
    archive += zip.output();
    zip.ConsumeOutput();
    EXPECT_EQ(zip.offset(), archive.size());
  };
  const std::size_t pieces[] = {1, 7, 4096, 65536, 100000};
  for (const Input& in : inputs) {
    zip.BeginEntry(in.name);
    drain();
    std::size_t pos = 0;
    // The piece sizes repeat in a cycle. A 300000-byte entry takes one full cycle (169640 bytes),
    // then 1, 7, 4096 and 65536, and a last piece cut to 60720. Empty content skips the loop, so
    // EndEntry directly follows BeginEntry.
    for (int i = 0; pos < in.content.size(); ++i) {
      std::size_t n = std::min(pieces[i % 5], in.content.size() - pos);
      zip.Write(std::string_view(in.content).substr(pos, n));
      pos += n;
      drain();
    }
    zip.EndEntry();
    drain();
  }
  zip.Close();
  drain();
  if (max_pending) *max_pending = most;
  return archive;
}

// Owns a fresh directory and deletes it with its contents on destruction, so paths from File() are
// usable only during its lifetime.
class TempDir {
 public:
  TempDir() {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/gw-zip-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  // Closing flushes the buffered bytes, which the external readers need when they open the path
  // next.
  std::fclose(f);
}

// Tests the archive with the three common readers; each must report success.
void CheckWithReaders(const std::string& path) {
  // A reader that is not installed also fails the check, as the shell then returns a non-zero
  // status. The path must not contain a single quote.
  const std::string commands[] = {
      "unzip -tqq '" + path + "' >/dev/null",
      "/usr/bin/python3 -m zipfile -t '" + path + "' >/dev/null",
      "7z t -bd '" + path + "' >/dev/null",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

// The fixed seed yields the same bytes on every run, so a failure can be reproduced.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ZipWriter, RoundTripAtEveryLevel) {
  // Positions matter: the checks below expect the UTF-8 name at index 3 and the zeros at index 5.
  const std::vector<Input> inputs = {
      {"empty.txt", ""},
      {"hello.txt", "hello\n"},
      {"dir/random.bin", RandomBytes(300000, 1)},
      {"\xC3\x9Cnic\xC3\xB6" "de/\xE5\x90\x8D\xE5\x89\x8D.txt", "utf-8 name"},
      {"latin1-\xE9.txt", "not utf-8"},
      {"zeros.bin", std::string(2 << 20, '\0')},
  };
  TempDir dir;
  for (int level : {0, 1, 5, 8}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::size_t max_pending = 0;
    std::string zip = WriteArchive(level, inputs, &max_pending);
    // Pending output stays near the size of one piece written.
    EXPECT_LT(max_pending, 100000u + 65536u);

    ReadArchive archive = ParseDirectory(zip);
    EXPECT_FALSE(archive.zip64_end);
    ASSERT_EQ(archive.entries.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const ReadEntry& e = archive.entries[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, inputs[i].name);
      // Method 8 is expected at level 0 too, where deflate emits stored blocks inside its stream.
      EXPECT_EQ(e.method, 8);
      bool utf8 = i == 3;
      // Bit 3 (0x0008) says that CRC and sizes follow the data; bit 11 (0x0800) marks a UTF-8
      // name. Plain ASCII names and the invalid UTF-8 one go without bit 11.
      EXPECT_EQ(e.flags, utf8 ? 0x0808 : 0x0008);
      EXPECT_FALSE(e.zip64_extra);
      EXPECT_EQ(ReadAll(zip, e), inputs[i].content);
    }
    if (level == 8) {
      EXPECT_LT(archive.entries[5].compressed, 10000u);  // zeros compress
    }
    std::string path = dir.File("level" + std::to_string(level) + ".zip");
    WriteFile(path, zip);
    CheckWithReaders(path);
  }
}

TEST(ZipWriter, EmptyArchive) {
  std::string zip = WriteArchive(5, {});
  EXPECT_EQ(zip.size(), 22u);
  EXPECT_TRUE(ParseDirectory(zip).entries.empty());
}

TEST(ZipWriter, MoreThan65535EntriesUseZip64EndRecords) {
  // The counts straddle the limit: 65534 still fits the 16-bit field, 65535 collides with the
  // marker, 70000 exceeds it.
  for (std::size_t count : {std::size_t{65534}, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(count);
    ZipWriter zip(1);
    std::string archive;
    for (std::size_t i = 0; i < count; ++i) {
      // There is no EndEntry here, so the next BeginEntry, or Close for the last entry, has to
      // finish the open one.
      zip.BeginEntry("f/" + std::to_string(i));
      zip.Write(std::to_string(i));
      archive += zip.output();
      zip.ConsumeOutput();
    }
    zip.Close();
    archive += zip.output();
    ReadArchive parsed = ParseDirectory(archive);
    EXPECT_EQ(parsed.zip64_end, count >= 65535);
    ASSERT_EQ(parsed.entries.size(), count);
    for (std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
      EXPECT_EQ(parsed.entries[i].name, "f/" + std::to_string(i));
      EXPECT_EQ(ReadAll(archive, parsed.entries[i]), std::to_string(i));
    }
    if (count == 70000 && std::getenv("GW_SLOW_TESTS") != nullptr) {
      // The external readers take seconds over this many entries.
      TempDir dir;
      WriteFile(dir.File("many.zip"), archive);
      CheckWithReaders(dir.File("many.zip"));
    }
  }
}

TEST(ZipWriter, Misuse) {
  ZipWriter zip(5);
  EXPECT_THROW(zip.Write("x"), std::logic_error);
  EXPECT_THROW(zip.BeginEntry(std::string(65536, 'n')), std::length_error);
  // 65535 is the longest name a 16-bit length can describe. That this call succeeds also shows the
  // rejected name left the writer usable.
  zip.BeginEntry(std::string(65535, 'n'));
  zip.Close();
  EXPECT_THROW(zip.BeginEntry("late"), std::logic_error);
}

// A ".." removes the component before it and is dropped when none is left: in "a/../../b" the
// first cancels "a", the second has nothing to remove, and "b" remains. Backslashes separate
// components too, while dots within a longer name are ordinary characters.
TEST(ZipEntryName, StaysInsideTheArchive) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Photos/a.jpg", "Photos/a.jpg"},
      {"/data/a.jpg", "data/a.jpg"},
      {"//a//b/./c/", "a/b/c"},
      {"../../etc/passwd", "etc/passwd"},
      {"a/../../b", "b"},
      {"a/b/../c", "a/c"},
      {"..\\..\\windows\\x.dll", "windows/x.dll"},
      {"..", ""},
      {"", ""},
      {"...", "..."},
      {"a..b/c", "a..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeZipEntryName(c.in), c.out);
  }
}

// ---- Archives beyond 4 GiB (slow: run with GW_SLOW_TESTS=1) ----

// Writes the archive to a file, skipping all-zero 4 KiB blocks so that
// the file stays sparse on disk.
class SparseFile {
 public:
  explicit SparseFile(const std::string& path)
      : fd_(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600)) {}
  ~SparseFile() {
    if (fd_ >= 0) close(fd_);
  }
  void Write(std::string_view data) {
    while (!data.empty()) {
      // Blocks are aligned to file offsets, not to the data passed in. At offset 5000 the first
      // block is 4096 - 904 = 3192 bytes and ends at 8192.
      std::size_t n = std::min<std::size_t>(data.size(), 4096 - offset_ % 4096);
      std::string_view block = data.substr(0, n);
      bool zero = std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
      if (!zero) {
        ASSERT_EQ(pwrite(fd_, block.data(), n, static_cast<off_t>(offset_)), static_cast<ssize_t>(n));
      }
      // The offset advances over skipped blocks too; the hole left in the file reads back as
      // zeros.
      offset_ += n;
      data.remove_prefix(n);
    }
  }
  // Skipped zeros at the end would leave the file too short, so its length is set explicitly,
  // after the last Write.
  void Finish() { ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(offset_)), 0); }

 private:
  int fd_;
  uint64_t offset_ = 0;
};

// A read-only view of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0));
    // The mapping outlives the descriptor. Views from view() are valid until this object unmaps
    // the file.
    close(fd);
  }
  ~MappedFile() { munmap(data_, size_); }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

TEST(ZipWriterLarge, EntriesAndArchiveBeyond4GiB) {
  if (std::getenv("GW_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set GW_SLOW_TESTS=1";
  constexpr uint64_t kBig = (4ull << 30) + 12345;  // over 4 GiB
  const std::string zeros(1 << 20, '\0');
  TempDir dir;
  // Level 0: the big entry is stored, so the archive itself passes 4 GiB and
  // the entry after it sits at an offset beyond 4 GiB. Level 1: the big entry
  // compresses to a few MiB; only its sizes need ZIP64.
  for (int level : {0, 1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string path = dir.File("big" + std::to_string(level) + ".zip");
    {
      // The inner scope closes the file before it is mapped and read.
      SparseFile file(path);
      ZipWriter zip(level);
      auto drain = [&] {
        file.Write(zip.output());
        zip.ConsumeOutput();
      };
      zip.BeginEntry("first.txt");
      zip.Write("first");
      zip.BeginEntry("big/zeros.bin");
      // Runs 4096 times with a full 1 MiB and once with the remaining 12345 bytes. Draining on
      // each pass keeps pending output from growing to gigabytes at level 0.
      for (uint64_t left = kBig; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, zeros.size()));
        zip.Write(std::string_view(zeros).substr(0, n));
        drain();
        left -= n;
      }
      zip.BeginEntry("after.txt");
      zip.Write("after");
      zip.Close();
      drain();
      file.Finish();
    }
    MappedFile mapped(path);
    std::string_view zip = mapped.view();
    ReadArchive archive = ParseDirectory(zip);
    ASSERT_EQ(archive.entries.size(), 3u);
    EXPECT_EQ(archive.zip64_end, level == 0);
    EXPECT_FALSE(archive.entries[0].zip64_extra);
    EXPECT_TRUE(archive.entries[1].zip64_extra);
    EXPECT_EQ(archive.entries[1].uncompressed, kBig);
    // Only the offset of this small entry can need ZIP64, which happens at level 0 when over 4 GiB
    // of stored data precede it.
    EXPECT_EQ(archive.entries[2].zip64_extra, level == 0);
    EXPECT_EQ(archive.entries[2].offset > 0xFFFFFFFFu, level == 0);
    EXPECT_EQ(ReadAll(zip, archive.entries[0]), "first");
    EXPECT_EQ(ReadAll(zip, archive.entries[2]), "after");
    uint64_t seen = 0;
    bool all_zero = true;
    // Content is checked piece by piece, so the 4 GiB never have to fit in memory.
    ReadContent(zip, archive.entries[1], [&](std::string_view piece) {
      seen += piece.size();
      all_zero = all_zero && std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
    });
    EXPECT_EQ(seen, kBig);
    EXPECT_TRUE(all_zero);
    CheckWithReaders(path);
  }
}

}  // namespace
}  // namespace gw::stdio
