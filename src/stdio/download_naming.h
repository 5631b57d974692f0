// The names a download gives: the ZIP entry of each file, the file name of
// a raw download and the Content-Disposition that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/transfer_spec.h"
#include "vexa/command_line.h"

namespace gw::stdio {

// The ZIP entry name of a file reported as `reported` in the stream: its
// source path from the lookup (directory downloads report "<dir>/<rest>"
// names; their first element is looked up, the rest kept; an unknown name is
// used as it stands), less one leading "/" then one leading "\", kept as it
// is when it begins with `download_name`, else joined under it; finally made
// safe (never above the archive's root). `ordinal` names an entry whose name
// would be empty.
std::string ZipEntryName(const vexa::StringMap& lookup, std::string_view reported,
                         std::string_view download_name, uint64_t ordinal);

// The file name of a raw download: the first path's source less one leading
// "/" then one leading "\", trimmed. Throws std::runtime_error without paths.
std::string RawFileName(const transfer::TransferSpec& spec);

// The Content-Disposition value for `file_name`: "attachment;
// filename=\"...\"", with control characters replaced by "_" and '"' and '\'
// escaped, so that the value can neither break the header nor the quoting.
std::string AttachmentDisposition(std::string_view file_name);

}  // namespace gw::stdio
