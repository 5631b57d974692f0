// Source file lists: when a download names too many paths for the command
// line, the sources go into a text file (one per line) in the configured
// temporary directory (`dir`, transferconfig's source file list directory) and the client is given that file with "--file-list".
#pragma once

#include <string>
#include <unordered_map>

#include "transfer/transfer_spec.h"

namespace gw::vexa {

using StringMap = std::unordered_map<std::string, std::string>;

// Writes one line per path (the join of the trimmed source root and the
// trimmed source, then LF), flushing each line, commits the file to disk and
// returns its path. Fills `lookup` with last element -> trimmed source.
// The file is named after the transfer id when that is made only of letters,
// digits, "-" and "_", otherwise after a fresh UUID; it is created
// exclusively, so an existing file of the same name gets a distinct
// "-<n>" name instead of being shared. Throws transfer::ServiceError (400)
// when the file cannot be created or written; a partly written file is
// removed first.
std::string CreateSourceFileListForDownload(const std::string& dir, const std::string& transfer_spec_id,
                                            const std::string& source_root,
                                            const transfer::PathList& paths, StringMap& lookup);

// Removes a list made by CreateSourceFileListForDownload. Nothing happens
// for an empty path or a file that is already gone; a failed removal is
// logged as a warning with the transfer id. Never throws.
void DeleteSourceFileList(const std::string& transfer_id, const std::string& path);

}  // namespace gw::vexa
