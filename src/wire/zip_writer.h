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
  bool closed_ = false;
};

}  // namespace gw::stdio
