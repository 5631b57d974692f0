// A small ZIP reader for the tests, independent of the writer: end records,
// central directory, local headers, data descriptors and raw inflate. It
// checks (with gtest expectations) every field the writer promises.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gw::stdio::ziptest {

// Reads a little-endian number of up to 8 bytes, starting from the highest byte so that each step
// shifts the earlier ones up: the bytes 50 4b 05 06 give 0x06054b50. A read beyond the archive
// throws, which ends the test instead of yielding a made-up value.
inline uint64_t Get(std::string_view s, uint64_t at, int bytes) {
  if (at + bytes > s.size()) throw std::out_of_range("zip read past the end");
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// One central directory entry. The sizes and the offset are final 64-bit values: where the 32-bit
// field held only the ZIP64 marker, ParseDirectory has already replaced it from the extra field.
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

struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64_end = false;
};

// Parses the end records and the central directory; checks every field the
// writer promises.
inline ReadArchive ParseDirectory(std::string_view zip) {
  ReadArchive archive;
  if (zip.size() < 22) throw std::runtime_error("too short");
  uint64_t end = zip.size() - 22;  // the writer adds no comment
  EXPECT_EQ(Get(zip, end, 4), 0x06054b50u);
  uint64_t count = Get(zip, end + 10, 2);
  uint64_t dir_size = Get(zip, end + 12, 4);
  uint64_t dir_offset = Get(zip, end + 16, 4);
  // The ZIP64 locator, if there is one, takes the 20 bytes right before the end record. Testing
  // `end` first keeps the unsigned subtraction from wrapping on a tiny archive.
  if (end >= 20 && Get(zip, end - 20, 4) == 0x07064b50u) {
    archive.zip64_end = true;
    uint64_t z64 = Get(zip, end - 20 + 8, 8);
    EXPECT_EQ(z64, end - 20 - 56);
    EXPECT_EQ(Get(zip, z64, 4), 0x06064b50u);
    // The record's own size leaves out its signature and this size field: 56 - 12 = 44.
    EXPECT_EQ(Get(zip, z64 + 4, 8), 44u);
    uint64_t count64 = Get(zip, z64 + 32, 8);
    EXPECT_EQ(Get(zip, z64 + 24, 8), count64);
    // A field of the old end record either holds its marker (all ones) or must agree with the
    // 64-bit value; from here on the 64-bit values count.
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
    // Without ZIP64 records a count of 0xFFFF would be a marker with nothing behind it.
    EXPECT_LT(count, 0xFFFFu);
  }
  uint64_t p = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    // Throws rather than expects, since every later offset is computed from this header.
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
      // The extra field holds only the values whose 32-bit field is marked, in this fixed order,
      // so the order of these three lines matters. With just the offset marked, `v` moves by 8 and
      // `len` has to be 8.
      if (e.uncompressed == 0xFFFFFFFF) e.uncompressed = Get(zip, v, 8), v += 8;
      if (e.compressed == 0xFFFFFFFF) e.compressed = Get(zip, v, 8), v += 8;
      if (e.offset == 0xFFFFFFFF) e.offset = Get(zip, v, 8), v += 8;
      EXPECT_EQ(v, x + 4 + len) << "ZIP64 field holds exactly the marked values";
      x += 4 + len;
    }
    EXPECT_EQ(e.version_needed, e.zip64_extra ? 45 : 20);
    archive.entries.push_back(e);
    p = x_end;
  }
  // The entries must fill the directory exactly, with no gap or surplus before its stated end.
  EXPECT_EQ(p, dir_offset + dir_size);
  return archive;
}

// Checks the local header and data descriptor of `e`, inflates its data and
// hands the content out in pieces (so that large entries need no memory).
inline void ReadContent(std::string_view zip, const ReadEntry& e,
                 const std::function<void(std::string_view)>& sink) {
  // A failed ASSERT leaves only this function, so the caller goes on with whatever pieces `sink`
  // got until then.
  uint64_t p = e.offset;
  ASSERT_EQ(Get(zip, p, 4), 0x04034b50u);
  // Stays 20 even for an entry whose central header says 45.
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
  // Negative window bits select raw deflate, without zlib header or checksum, as ZIP stores it.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<char> out(1 << 20);
  uint64_t in_pos = data, total = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Offers at most 1 MiB per round and never bytes beyond the entry. If the data runs out before
    // the stream ends, inflate can make no progress and returns an error, so the ASSERT below
    // stops the loop.
    uint64_t avail = std::min<uint64_t>(1 << 20, data + e.compressed - in_pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + in_pos));
    z.avail_in = static_cast<uInt>(avail);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    ASSERT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    // Moves on only by what inflate consumed; input left over because `out` was full is offered
    // again in the next round.
    in_pos += avail - z.avail_in;
    std::size_t n = out.size() - z.avail_out;
    crc = crc32_z(crc, reinterpret_cast<Bytef*>(out.data()), n);
    total += n;
    sink(std::string_view(out.data(), n));
  }
  inflateEnd(&z);
  // The deflate stream has to end exactly where the directory says the data does.
  EXPECT_EQ(in_pos - data, e.compressed);
  EXPECT_EQ(total, e.uncompressed);
  EXPECT_EQ(crc, e.crc);

  // Data descriptor: 8-byte sizes exactly when the entry needed ZIP64.
  uint64_t d = data + e.compressed;
  EXPECT_EQ(Get(zip, d, 4), 0x08074b50u);
  EXPECT_EQ(Get(zip, d + 4, 4), e.crc);
  // 0xFFFFFFFF itself already needs ZIP64, being the marker. The second size follows the first, so
  // it lies at d + 12 or d + 16.
  int width = (e.compressed >= 0xFFFFFFFF || e.uncompressed >= 0xFFFFFFFF) ? 8 : 4;
  EXPECT_EQ(Get(zip, d + 8, width), e.compressed);
  EXPECT_EQ(Get(zip, d + 8 + width, width), e.uncompressed);
}

// Gathers the pieces into one string, so it suits entries that fit in memory.
inline std::string ReadAll(std::string_view zip, const ReadEntry& e) {
  std::string content;
  ReadContent(zip, e, [&](std::string_view piece) { content += piece; });
  return content;
}

}  // namespace gw::stdio::ziptest
