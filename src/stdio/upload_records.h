// The order of the records in the stdio-tar stream an upload writes into the
// transfer client: the totals first, then per file its header, its content
// and its end. The WebSocket slices and the multipart POST both write
// through these, so the two uploads give the client the same stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "wire/stdio_tar.h"

namespace gw::stdio {

// Writes one piece of the stream into the transfer client (the upload
// processor's Upload, or a recorder in tests).
using UploadWriter = std::function<boost::asio::awaitable<void>(std::string_view key, UploadValue value)>;

// The totals header: "Total Files: n", "Total Bytes: n" and three line feeds.
boost::asio::awaitable<void> WriteStreamTotals(int64_t files, int64_t bytes, const UploadWriter& upload);

// The opening of one file's record (its destination name, its size, the
// blank line), content bytes of it, and the two line feeds that close it
// after exactly `size` bytes of content.
boost::asio::awaitable<void> WriteFileRecordHeader(std::string_view destination, uint64_t size,
                                                   const UploadWriter& upload);
boost::asio::awaitable<void> WriteFileContent(std::string_view bytes, const UploadWriter& upload);
boost::asio::awaitable<void> WriteFileRecordEnd(const UploadWriter& upload);

}  // namespace gw::stdio
