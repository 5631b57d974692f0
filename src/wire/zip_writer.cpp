#include "wire/zip_writer.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "wire/utf8.h"

namespace gw::stdio {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint16_t kVersion20 = 20;  // deflate, data descriptor
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraTag = 0x0001;

constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kEndSize = 22;

char* Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
char* Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p + 4;
}
char* Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p + 8;
}
char* PutBytes(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// True when `s` holds a non-ASCII byte and is well-formed UTF-8 (then the
// name is flagged as UTF-8; other non-ASCII names are left unflagged so that
// readers do not reject them).
bool NeedsUtf8Flag(std::string_view s) { return utf8::HasNonAscii(s) && utf8::IsValid(s); }

}  // namespace

std::string SanitizeZipEntryName(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The deflate engine for each level. ISA-L serves a level where its output is
// no larger than zlib's at that level and it is faster: levels 1..3, its own
// 1..3, several times faster on mixed text, binaries and random data (the
// table in README). zlib serves the others; level 0 stays zlib's stored
// blocks.
struct Engine {
  bool isal;
  int level;  // the engine's own level
};
constexpr Engine kEngines[10] = {
    {false, 0}, {true, 1}, {true, 2}, {true, 3}, {false, 4},
    {false, 5}, {false, 6}, {false, 7}, {false, 8}, {false, 9},
};

// ISA-L's working memory by level. The small size measured as fast as the
// default and gave slightly smaller output, for a third of the memory.
constexpr std::size_t kIsalLevelBuffer[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_SMALL,
                                            ISAL_DEF_LVL2_SMALL, ISAL_DEF_LVL3_SMALL};

// A block deflater's engine lives on its thread, not per download: the
// default (large) buffers, which start a new deflate block less often.
constexpr std::size_t kIsalBlockLevelBuffer[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                                 ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};

struct ZipWriter::Stream {
  Engine engine{};
  z_stream z{};
  std::unique_ptr<isal_zstream> isal;
  std::unique_ptr<uint8_t[]> isal_level_buffer;
  uint32_t crc = 0;
  uint64_t data_start = 0;  // archive offset where the open entry's data begins
};

ZipWriter::ZipWriter(int level) : stream_(std::make_unique<Stream>()) {
  stream_->engine = kEngines[std::clamp(level, 0, 9)];
  if (stream_->engine.isal) {
    Stream& s = *stream_;
    s.isal = std::make_unique<isal_zstream>();
    isal_deflate_init(s.isal.get());
    const std::size_t buffer_size = kIsalLevelBuffer[s.engine.level];
    if (buffer_size > 0) s.isal_level_buffer = std::make_unique<uint8_t[]>(buffer_size);
    s.isal->level = static_cast<uint32_t>(s.engine.level);
    s.isal->level_buf = s.isal_level_buffer.get();
    s.isal->level_buf_size = static_cast<uint32_t>(buffer_size);
    s.isal->gzip_flag = IGZIP_DEFLATE;  // raw: ZIP entries carry no wrapper
    return;
  }
  // Raw deflate (negative window bits): ZIP entries carry no zlib wrapper.
  if (deflateInit2(&stream_->z, stream_->engine.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate initialisation failed");
  }
}

ZipWriter::~ZipWriter() {
  if (!stream_->engine.isal) deflateEnd(&stream_->z);
}

char* ZipWriter::Reserve(std::size_t n) {
  if (out_capacity_ - out_size_ < n) {
    std::size_t capacity = std::max(out_size_ + n, out_capacity_ * 2);
    auto grown = std::make_unique<char[]>(capacity);
    if (out_size_ > 0) std::memcpy(grown.get(), out_.get(), out_size_);
    out_ = std::move(grown);
    out_capacity_ = capacity;
  }
  return out_.get() + out_size_;
}

void ZipWriter::Deflate(const char* data, std::size_t n, bool finish) {
  // Both engines count input in 32-bit units: huge buffers go in pieces.
  constexpr std::size_t kMaxPiece = 1u << 30;
  do {
    std::size_t piece = std::min(n, kMaxPiece);
    bool piece_finish = finish && piece == n;
    // Room for the whole piece in one pass in the common case (stored blocks
    // cost five bytes per 64 KiB).
    std::size_t room = piece + (piece >> 7) + 1024;
    if (stream_->engine.isal) {
      DeflateIsal(data, piece, piece_finish, room);
    } else {
      DeflateZlib(data, piece, piece_finish, room);
    }
    data += piece;
    n -= piece;
  } while (n > 0);
}

void ZipWriter::DeflateZlib(const char* data, std::size_t n, bool finish, std::size_t room) {
  z_stream& z = stream_->z;
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(Reserve(room));
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, flush);
    Commit(room - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw std::runtime_error(std::string("deflate failed: ") + (z.msg ? z.msg : "error"));
    }
    if (finish) continue;  // until Z_STREAM_END
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
}

void ZipWriter::DeflateIsal(const char* data, std::size_t n, bool finish, std::size_t room) {
  isal_zstream& s = *stream_->isal;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  s.avail_in = static_cast<uint32_t>(n);
  s.end_of_stream = finish ? 1 : 0;
  s.flush = NO_FLUSH;
  for (;;) {
    s.next_out = reinterpret_cast<uint8_t*>(Reserve(room));
    s.avail_out = static_cast<uint32_t>(room);
    int rc = isal_deflate(&s);
    Commit(room - s.avail_out);
    if (rc != COMP_OK) throw std::runtime_error("deflate failed: error " + std::to_string(rc));
    if (finish) {
      if (s.internal_state.state == ZSTATE_END) break;
    } else if (s.avail_in == 0 && s.avail_out != 0) {
      break;
    }
  }
}

void ZipWriter::BeginEntry(std::string_view name) {
  if (closed_) throw std::logic_error("zip archive already closed");
  if (name.size() > kMax16) throw std::length_error("zip entry name longer than 65535 bytes");
  if (entry_open_) EndEntry();

  Entry entry;
  entry.name = std::string(name);
  entry.offset = offset();
  entry.flags = kFlagDataDescriptor | (NeedsUtf8Flag(name) ? kFlagUtf8 : 0);

  // Sizes and CRC are unknown until the data has passed: they are zero here
  // and follow in the data descriptor (flag bit 3).
  char* p = Reserve(kLocalHeaderSize + name.size());
  char* start = p;
  p = Put32(p, kLocalHeaderSignature);
  p = Put16(p, kVersion20);
  p = Put16(p, entry.flags);
  p = Put16(p, kMethodDeflate);
  p = Put16(p, 0);  // time
  p = Put16(p, 0);  // date
  p = Put32(p, 0);  // crc
  p = Put32(p, 0);  // compressed size
  p = Put32(p, 0);  // uncompressed size
  p = Put16(p, static_cast<uint16_t>(name.size()));
  p = Put16(p, 0);  // extra length
  p = PutBytes(p, name);
  Commit(static_cast<std::size_t>(p - start));

  entries_.push_back(std::move(entry));
  stream_->crc = 0;
  stream_->data_start = offset();
  entry_open_ = true;
}

void ZipWriter::Write(std::string_view data) {
  if (!entry_open_) throw std::logic_error("zip write without an open entry");
  if (data.empty()) return;
  if (entry_external_) throw std::logic_error("zip write into an entry of deflated blocks");
  // ISA-L's CRC-32 (the same polynomial and conditioning as zlib's) runs
  // several times faster than zlib's, whichever engine deflates.
  stream_->crc = crc32_gzip_refl(stream_->crc, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
  entries_.back().uncompressed += data.size();
  Deflate(data.data(), data.size(), false);
}

void ZipWriter::AppendDeflated(uint64_t compressed, uint64_t raw, uint32_t crc) {
  if (!entry_open_) throw std::logic_error("zip blocks without an open entry");
  if (out_size_ != 0) throw std::logic_error("zip blocks before the output was drained");
  if (!entry_external_ && entries_.back().uncompressed > 0) {
    throw std::logic_error("zip blocks after deflated writes in the same entry");
  }
  entry_external_ = true;
  stream_->crc = static_cast<uint32_t>(crc32_combine(stream_->crc, crc, static_cast<z_off_t>(raw)));
  entries_.back().uncompressed += raw;
  offset_ += compressed;
}

void ZipWriter::EndEntry() {
  if (!entry_open_) return;
  // An entry of blocks carries its own end of stream (an entry without
  // data or blocks gets the empty stream from the engine).
  if (!entry_external_) Deflate(nullptr, 0, true);
  Entry& entry = entries_.back();
  // Counted here: ISA-L's totals are 32-bit and an entry may pass 4 GiB.
  entry.compressed = offset() - stream_->data_start;
  entry.crc = stream_->crc;
  if (entry_external_) {
    // The engine's stream was not used.
  } else if (stream_->engine.isal) {
    isal_deflate_reset(stream_->isal.get());
  } else {
    deflateReset(&stream_->z);
  }
  entry_open_ = false;
  entry_external_ = false;

  // A ZIP64 data descriptor (8-byte sizes) only for an entry that turned out
  // large; the central directory then carries the sizes in a ZIP64 field.
  bool zip64 = entry.compressed >= kMax32 || entry.uncompressed >= kMax32;
  char* p = Reserve(24);
  char* start = p;
  p = Put32(p, kDataDescriptorSignature);
  p = Put32(p, entry.crc);
  if (zip64) {
    p = Put64(p, entry.compressed);
    p = Put64(p, entry.uncompressed);
  } else {
    p = Put32(p, static_cast<uint32_t>(entry.compressed));
    p = Put32(p, static_cast<uint32_t>(entry.uncompressed));
  }
  Commit(static_cast<std::size_t>(p - start));
}

// One engine of each kind, made on first use; the zlib stream is made again
// when the level changes (a gateway uses one level).
struct BlockDeflater::Engines {
  std::unique_ptr<isal_zstream> isal;
  std::unique_ptr<uint8_t[]> isal_level_buffer;
  std::size_t isal_level_buffer_size = 0;
  z_stream z{};
  int z_level = -1;  // -1: no zlib stream

  ~Engines() {
    if (z_level >= 0) deflateEnd(&z);
  }
};

BlockDeflater::BlockDeflater() : engines_(std::make_unique<Engines>()) {}

std::size_t BlockDeflater::DictionarySize(int level) {
  return kEngines[std::clamp(level, 0, 9)].isal ? 8 * 1024 : kDictionarySize;
}
BlockDeflater::~BlockDeflater() = default;

std::size_t BlockDeflater::Deflate(int level, std::string_view dictionary, std::string_view data, bool last,
                                   std::string& out, uint32_t& crc) {
  // Both engines count in 32-bit units; blocks are far smaller.
  if (data.size() > (1u << 30)) throw std::length_error("deflate block too large");
  const std::size_t dictionary_size = DictionarySize(level);
  if (dictionary.size() > dictionary_size) dictionary = dictionary.substr(dictionary.size() - dictionary_size);
  crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  const Engine engine = kEngines[std::clamp(level, 0, 9)];
  std::size_t used = 0;
  // Room for the block in one pass in the common case (stored blocks cost
  // five bytes per 64 KiB); more when the engine asks for it.
  auto room = [&]() -> std::size_t {
    if (out.size() - used < 1024) out.resize(std::max(out.size() * 2, data.size() + (data.size() >> 7) + 4096));
    return out.size() - used;
  };
  auto* in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  auto* dict = reinterpret_cast<uint8_t*>(const_cast<char*>(dictionary.data()));
  Engines& e = *engines_;

  if (engine.isal) {
    const std::size_t buffer_size = kIsalBlockLevelBuffer[engine.level];
    if (!e.isal) {
      e.isal = std::make_unique<isal_zstream>();
      isal_deflate_init(e.isal.get());
    }
    if (e.isal_level_buffer_size < buffer_size) {
      e.isal_level_buffer = std::make_unique<uint8_t[]>(buffer_size);
      e.isal_level_buffer_size = buffer_size;
    }
    isal_zstream& s = *e.isal;
    isal_deflate_reset(&s);
    s.level = static_cast<uint32_t>(engine.level);
    s.level_buf = e.isal_level_buffer.get();
    s.level_buf_size = static_cast<uint32_t>(e.isal_level_buffer_size);
    s.gzip_flag = IGZIP_DEFLATE;
    if (!dictionary.empty() && isal_deflate_set_dict(&s, dict, static_cast<uint32_t>(dictionary.size())) != COMP_OK) {
      throw std::runtime_error("deflate dictionary refused");
    }
    s.next_in = in;
    s.avail_in = static_cast<uint32_t>(data.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    for (;;) {
      std::size_t n = room();
      s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
      s.avail_out = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
      const uint32_t given = s.avail_out;
      int rc = isal_deflate(&s);
      used += given - s.avail_out;
      if (rc != COMP_OK) throw std::runtime_error("deflate failed: error " + std::to_string(rc));
      // Done when all is in and the engine stopped short of the room's end
      // (the flush or the end of the stream written).
      if (last ? s.internal_state.state == ZSTATE_END : (s.avail_in == 0 && s.avail_out > 0)) break;
    }
    return used;
  }

  if (e.z_level != engine.level) {
    if (e.z_level >= 0) deflateEnd(&e.z);
    e.z = z_stream{};
    e.z_level = -1;
    if (deflateInit2(&e.z, engine.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflate initialisation failed");
    }
    e.z_level = engine.level;
  } else {
    deflateReset(&e.z);
  }
  z_stream& z = e.z;
  if (!dictionary.empty() &&
      deflateSetDictionary(&z, dict, static_cast<uInt>(dictionary.size())) != Z_OK) {
    throw std::runtime_error("deflate dictionary refused");
  }
  z.next_in = in;
  z.avail_in = static_cast<uInt>(data.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    std::size_t n = room();
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
    const uInt given = z.avail_out;
    int rc = deflate(&z, flush);
    used += given - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw std::runtime_error(std::string("deflate failed: ") + (z.msg ? z.msg : "error"));
    }
    if (!last && z.avail_in == 0 && z.avail_out > 0) break;
  }
  return used;
}

void ZipWriter::Close() {
  if (closed_) return;
  EndEntry();
  WriteCentralDirectory();
  closed_ = true;
}

void ZipWriter::WriteCentralDirectory() {
  const uint64_t directory_offset = offset();
  for (const Entry& e : entries_) {
    bool sizes64 = e.compressed >= kMax32 || e.uncompressed >= kMax32;
    bool offset64 = e.offset >= kMax32;
    uint16_t extra = 0;
    if (sizes64 || offset64) extra = static_cast<uint16_t>(4 + (sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
    uint16_t version = (sizes64 || offset64) ? kVersion45 : kVersion20;

    char* p = Reserve(kCentralHeaderSize + e.name.size() + extra);
    char* start = p;
    p = Put32(p, kCentralHeaderSignature);
    p = Put16(p, version);  // made by: MS-DOS host, so no attributes apply
    p = Put16(p, version);  // needed to extract
    p = Put16(p, e.flags);
    p = Put16(p, kMethodDeflate);
    p = Put16(p, 0);  // time
    p = Put16(p, 0);  // date
    p = Put32(p, e.crc);
    p = Put32(p, sizes64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    p = Put32(p, sizes64 ? kMax32 : static_cast<uint32_t>(e.uncompressed));
    p = Put16(p, static_cast<uint16_t>(e.name.size()));
    p = Put16(p, extra);
    p = Put16(p, 0);  // comment length
    p = Put16(p, 0);  // disk number
    p = Put16(p, 0);  // internal attributes
    p = Put32(p, 0);  // external attributes
    p = Put32(p, offset64 ? kMax32 : static_cast<uint32_t>(e.offset));
    p = PutBytes(p, e.name);
    if (extra != 0) {
      // ZIP64 field: only the values whose header fields hold the marker,
      // in the order uncompressed size, compressed size, offset.
      p = Put16(p, kZip64ExtraTag);
      p = Put16(p, static_cast<uint16_t>(extra - 4));
      if (sizes64) {
        p = Put64(p, e.uncompressed);
        p = Put64(p, e.compressed);
      }
      if (offset64) p = Put64(p, e.offset);
    }
    Commit(static_cast<std::size_t>(p - start));
  }

  const uint64_t directory_end = offset();
  const uint64_t directory_size = directory_end - directory_offset;
  const uint64_t count = entries_.size();
  bool count64 = count >= kMax16;
  bool size64 = directory_size >= kMax32;
  bool offset64 = directory_offset >= kMax32;

  char* p = Reserve(kZip64EndSize + kZip64LocatorSize + kEndSize);
  char* start = p;
  if (count64 || size64 || offset64) {
    p = Put32(p, kZip64EndSignature);
    p = Put64(p, kZip64EndSize - 12);  // size of the rest of this record
    p = Put16(p, kVersion45);
    p = Put16(p, kVersion45);
    p = Put32(p, 0);  // this disk
    p = Put32(p, 0);  // disk with the central directory
    p = Put64(p, count);
    p = Put64(p, count);
    p = Put64(p, directory_size);
    p = Put64(p, directory_offset);

    p = Put32(p, kZip64LocatorSignature);
    p = Put32(p, 0);  // disk with the ZIP64 end record
    p = Put64(p, directory_end);
    p = Put32(p, 1);  // total disks
  }
  p = Put32(p, kEndSignature);
  p = Put16(p, 0);
  p = Put16(p, 0);
  p = Put16(p, count64 ? kMax16 : static_cast<uint16_t>(count));
  p = Put16(p, count64 ? kMax16 : static_cast<uint16_t>(count));
  p = Put32(p, size64 ? kMax32 : static_cast<uint32_t>(directory_size));
  p = Put32(p, offset64 ? kMax32 : static_cast<uint32_t>(directory_offset));
  p = Put16(p, 0);  // comment length
  Commit(static_cast<std::size_t>(p - start));
}

}  // namespace gw::stdio
