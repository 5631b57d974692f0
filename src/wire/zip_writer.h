// Streaming ZIP archive writer: entries are deflated (raw deflate, method 8;
// ISA-L's deflate at the levels it serves best, zlib's at the others) while
// their bytes arrive, sizes and CRC-32 follow each entry's data in a
// data descriptor, and ZIP64 records are used wherever a size, an offset or
// the entry count needs them. The archive is never held in memory: every call
// appends to a small output buffer that the caller drains (output() then
// ConsumeOutput()) before the next call. Pure logic, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gw::stdio {

// Makes an archive entry name that stays inside the extraction folder:
// "/" and "\" both separate elements, empty and "." elements are dropped,
// ".." removes the element before it and is dropped where nothing precedes it
// (it can never climb above the archive's root). Elements are joined by "/".
std::string SanitizeZipEntryName(std::string_view name);

class ZipWriter {
 public:
  // `level` is the deflate level, clamped to 0..9, more being smaller (0
  // stores the data in uncompressed deflate blocks; the method stays 8).
  explicit ZipWriter(int level);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry; the name is used as given (sanitise it first). An entry
  // still open is ended first. Throws std::length_error for a name over 65535
  // bytes, std::logic_error after Close.
  void BeginEntry(std::string_view name);
  // Deflates content of the open entry. Throws std::logic_error without one,
  // std::runtime_error when deflate fails.
  void Write(std::string_view data);
  // Counts deflated data of the open entry that the caller made itself (a
  // BlockDeflater's blocks, in order) and sent on after draining output():
  // `compressed` archive bytes holding `raw` bytes whose CRC-32 is `crc`.
  // The entry's deflate stream is then the caller's, the last block ending
  // it; Write is not used for it. Throws std::logic_error without an open
  // entry, with output not drained, or after Write in the same entry.
  void AppendDeflated(uint64_t compressed, uint64_t raw, uint32_t crc);
  // Ends the open entry: flushes deflate and writes the data descriptor.
  void EndEntry();
  // Ends any open entry and writes the central directory and end records.
  void Close();

  // Bytes produced and not yet consumed. Valid until the next call.
  std::string_view output() const { return {out_.get(), out_size_}; }
  void ConsumeOutput() {
    offset_ += out_size_;
    out_size_ = 0;
  }

  bool entry_open() const { return entry_open_; }
  bool closed() const { return closed_; }
  uint64_t entry_count() const { return entries_.size(); }
  // Archive bytes produced so far (consumed or not).
  uint64_t offset() const { return offset_ + out_size_; }

 private:
  struct Entry {
    std::string name;
    uint64_t offset = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
  };
  struct Stream;

  char* Reserve(std::size_t n);
  void Commit(std::size_t n) { out_size_ += n; }
  void Deflate(const char* data, std::size_t n, bool finish);
  void DeflateZlib(const char* data, std::size_t n, bool finish, std::size_t room);
  void DeflateIsal(const char* data, std::size_t n, bool finish, std::size_t room);
  void WriteCentralDirectory();

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<char[]> out_;
  std::size_t out_size_ = 0;
  std::size_t out_capacity_ = 0;
  uint64_t offset_ = 0;  // bytes consumed by the caller
  std::vector<Entry> entries_;
  bool entry_open_ = false;
  bool entry_external_ = false;  // the open entry's data came through AppendDeflated
  bool closed_ = false;
};

// Deflates one entry's data in independent blocks, possibly on several
// threads (one deflater each): a block is primed with the data before it as
// its dictionary (its last DictionarySize bytes) and ends on a byte boundary, the
// last one ending the stream, so the blocks joined in order are the entry's
// raw deflate data, which ZipWriter::AppendDeflated counts. Same engines and
// levels as ZipWriter.
class BlockDeflater {
 public:
  // The dictionary a block needs at most.
  static constexpr std::size_t kDictionarySize = 32 * 1024;
  // The dictionary a block needs at `level`: the window for zlib's levels;
  // 8 KiB for ISA-L's, whose matches rarely reach further back (a larger
  // one made the output no smaller, only slower to prime).
  static std::size_t DictionarySize(int level);

  BlockDeflater();
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Deflates `data` at `level` (clamped to 0..9), primed with the last
  // DictionarySize(level) bytes of `dictionary`, into `out` from its start,
  // growing it as needed (its size is left at its capacity); returns the
  // bytes written. `crc` gets the CRC-32 of `data`. Throws
  // std::runtime_error when deflate fails.
  std::size_t Deflate(int level, std::string_view dictionary, std::string_view data, bool last,
                      std::string& out, uint32_t& crc);

 private:
  struct Engines;
  std::unique_ptr<Engines> engines_;
};
}  // namespace gw::stdio
