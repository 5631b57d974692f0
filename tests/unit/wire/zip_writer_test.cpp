#include "wire/zip_writer.h"

#include "support/zip_test_reader.h"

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
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace gw::stdio {
namespace {

using namespace gw::stdio::ziptest;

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

class TempDir {
 public:
  TempDir() {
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
  std::fclose(f);
}

// Tests the archive with the three common readers; each must report success.
void CheckWithReaders(const std::string& path) {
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

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Log-like lines: repeats at every distance, as deflate meets them in text.
std::string TextBytes(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"alpha", "transfer", "gateway", "node", "deflate", "archive",
                                       "error", "info", "session", "chunk", "stream", "client"};
  std::mt19937 rng(seed);
  std::string s;
  for (int line = 0; s.size() < n; ++line) {
    s += std::to_string(line) + " level=info msg=\"" + kWords[rng() % 12] + ' ' + kWords[rng() % 12] +
         "\" value=" + std::to_string(rng() % 100000) + '\n';
  }
  s.resize(n);
  return s;
}

TEST(ZipWriter, RoundTripAtEveryLevel) {
  const std::vector<Input> inputs = {
      {"empty.txt", ""},
      {"hello.txt", "hello\n"},
      {"dir/random.bin", RandomBytes(300000, 1)},
      {"\xC3\x9Cnic\xC3\xB6" "de/\xE5\x90\x8D\xE5\x89\x8D.txt", "utf-8 name"},
      {"latin1-\xE9.txt", "not utf-8"},
      {"zeros.bin", std::string(2 << 20, '\0')},
      {"log/server.log", TextBytes(700000, 2)},
  };
  TempDir dir;
  for (int level = 0; level <= 8; ++level) {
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
      EXPECT_EQ(e.method, 8);
      bool utf8 = i == 3;
      EXPECT_EQ(e.flags, utf8 ? 0x0808 : 0x0008);
      EXPECT_FALSE(e.zip64_extra);
      EXPECT_EQ(ReadAll(zip, e), inputs[i].content);
    }
    if (level > 0) {
      EXPECT_LT(archive.entries[5].compressed, 10000u);  // zeros compress
      EXPECT_LT(archive.entries[6].compressed, inputs[6].content.size() / 3);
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
  for (std::size_t count : {std::size_t{65534}, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(count);
    ZipWriter zip(1);
    std::string archive;
    for (std::size_t i = 0; i < count; ++i) {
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
  zip.BeginEntry(std::string(65535, 'n'));
  zip.Close();
  EXPECT_THROW(zip.BeginEntry("late"), std::logic_error);

  // An entry's data is either deflated by the writer or counted as blocks.
  ZipWriter blocks(1);
  EXPECT_THROW(blocks.AppendDeflated(2, 0, 0), std::logic_error);  // no entry
  blocks.BeginEntry("a");
  EXPECT_THROW(blocks.AppendDeflated(2, 0, 0), std::logic_error);  // header not drained
  blocks.ConsumeOutput();
  blocks.Write("x");
  EXPECT_THROW(blocks.AppendDeflated(2, 0, 0), std::logic_error);
  blocks.BeginEntry("b");
  blocks.ConsumeOutput();
  blocks.AppendDeflated(2, 0, 0);
  EXPECT_THROW(blocks.Write("x"), std::logic_error);
}

// Deflates `content` cut into `block` bytes (the last block may be short or
// empty), each block apart with its dictionary, three deflaters in turn as
// blocks land on different workers, and adds it to `zip` as one entry from
// the blocks in order.
void WriteEntryInBlocks(ZipWriter& zip, std::string& archive, int level, const Input& in, std::size_t block) {
  zip.BeginEntry(in.name);
  archive += zip.output();
  zip.ConsumeOutput();
  BlockDeflater deflaters[3];
  const std::string_view content(in.content);
  std::string out;
  for (std::size_t at = 0, i = 0;; at += block, ++i) {
    const std::size_t dictionary = std::min(at, BlockDeflater::kDictionarySize);
    const std::size_t n = std::min(block, content.size() - at);
    const bool last = at + n == content.size();
    uint32_t crc = 0;
    const std::size_t size = deflaters[i % 3].Deflate(level, content.substr(at - dictionary, dictionary),
                                                      content.substr(at, n), last, out, crc);
    archive.append(out.data(), size);
    zip.AppendDeflated(size, n, crc);
    if (last) break;
  }
  zip.EndEntry();
  archive += zip.output();
  zip.ConsumeOutput();
}

// Blocks deflated apart, each primed with the 32 KiB before it, join into
// one deflate stream per entry that every reader takes, at every level and
// for every way the data meets the block boundaries.
TEST(ZipBlocks, JoinedBlocksAreTheEntryAtEveryLevel) {
  constexpr std::size_t kBlock = 64 * 1024;
  // 4 KiB of random bytes repeated: a block after the first can start with
  // matches only in its dictionary (without one, each block would begin
  // with 4 KiB of literals).
  std::string repeats;
  const std::string unit = RandomBytes(4 * 1024, 5);
  while (repeats.size() < 6 * kBlock) repeats += unit;
  const std::vector<Input> inputs = {
      {"empty", ""},
      {"below-one-block.txt", TextBytes(1000, 3)},
      {"one-block.txt", TextBytes(kBlock, 4)},
      {"many-blocks.log", TextBytes(5 * kBlock + 777, 6)},
      {"random.bin", RandomBytes(3 * kBlock + 1, 7)},
      {"repeats.bin", repeats},
      {"after-blocks.txt", "inline again"},
  };
  TempDir dir;
  for (int level = 0; level <= 8; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ZipWriter zip(level);
    std::string archive;
    for (const Input& in : inputs) {
      if (in.name == "after-blocks.txt") {
        zip.BeginEntry(in.name);
        zip.Write(in.content);
        zip.EndEntry();
        archive += zip.output();
        zip.ConsumeOutput();
      } else {
        WriteEntryInBlocks(zip, archive, level, in, kBlock);
      }
      EXPECT_EQ(zip.offset(), archive.size());
    }
    zip.Close();
    archive += zip.output();
    ReadArchive parsed = ParseDirectory(archive);
    ASSERT_EQ(parsed.entries.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(inputs[i].name);
      EXPECT_EQ(parsed.entries[i].uncompressed, inputs[i].content.size());
      // Inflates the joined blocks to their end and checks size and CRC.
      EXPECT_TRUE(ReadAll(archive, parsed.entries[i]) == inputs[i].content);
      if (level > 0 && inputs[i].name == "repeats.bin") {
        EXPECT_LT(parsed.entries[i].compressed, 2 * unit.size());
      }
    }
    std::string path = dir.File("blocks" + std::to_string(level) + ".zip");
    WriteFile(path, archive);
    CheckWithReaders(path);
  }
}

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
      std::size_t n = std::min<std::size_t>(data.size(), 4096 - offset_ % 4096);
      std::string_view block = data.substr(0, n);
      bool zero = std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
      if (!zero) {
        ASSERT_EQ(pwrite(fd_, block.data(), n, static_cast<off_t>(offset_)), static_cast<ssize_t>(n));
      }
      offset_ += n;
      data.remove_prefix(n);
    }
  }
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
      SparseFile file(path);
      ZipWriter zip(level);
      auto drain = [&] {
        file.Write(zip.output());
        zip.ConsumeOutput();
      };
      zip.BeginEntry("first.txt");
      zip.Write("first");
      zip.BeginEntry("big/zeros.bin");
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
    EXPECT_EQ(archive.entries[2].zip64_extra, level == 0);
    EXPECT_EQ(archive.entries[2].offset > 0xFFFFFFFFu, level == 0);
    EXPECT_EQ(ReadAll(zip, archive.entries[0]), "first");
    EXPECT_EQ(ReadAll(zip, archive.entries[2]), "after");
    uint64_t seen = 0;
    bool all_zero = true;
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
