/*
 * Emits stdio-tar pieces through the caller's upload function, awaiting each before the next so
 * that their order holds. A file record is its header, its content, then its end.
 */
#include "stdio/upload_records.h"

namespace gw::stdio {

// Three newline pieces follow the byte total, where a record header closes with two.
boost::asio::awaitable<void> WriteStreamTotals(int64_t files, int64_t bytes, const UploadWriter& upload) {
  co_await upload(kTotalFilesKey, files);
  co_await upload(kNewLineKey, {});
  co_await upload(kTotalBytesKey, bytes);
  co_await upload(kNewLineKey, {});
  co_await upload(kNewLineKey, {});
  co_await upload(kNewLineKey, {});
}

boost::asio::awaitable<void> WriteFileRecordHeader(std::string_view destination, uint64_t size,
                                                   const UploadWriter& upload) {
  co_await upload(kFileKey, destination);
  co_await upload(kNewLineKey, {});
  co_await upload(kSizeKey, size);
  co_await upload(kNewLineKey, {});
  co_await upload(kNewLineKey, {});
}

boost::asio::awaitable<void> WriteFileContent(std::string_view bytes, const UploadWriter& upload) {
  // The UploadBytes wrapper is needed because a data piece accepts only bytes, unlike the
  // destination's plain string view.
  co_await upload(kDataKey, UploadBytes{bytes});
}

boost::asio::awaitable<void> WriteFileRecordEnd(const UploadWriter& upload) {
  co_await upload(kNewLineKey, {});
  co_await upload(kNewLineKey, {});
}

}  // namespace gw::stdio
