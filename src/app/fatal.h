// How the gateway ends the process on a failure it cannot go on from. Only
// the entry point calls these: every other part reports such a failure to
// its caller (log::FatalError, or an error type of its own) and the entry
// point decides.
#pragma once

#include <string_view>

#include "log/logger.h"

namespace gw::app {

// Takes this process's id out of the process-id file, flushes every stream
// and ends the process with `status` without running destructors: other
// threads may still be serving, and static destructors running under them
// could turn the status into a crash.
[[noreturn]] void EndProcess(int status);
// The plain line (http::PlainLog), then status 1.
[[noreturn]] void PlainFatal(std::string_view line);
// `error` logged at its level with its throw site as caller, then status 1.
[[noreturn]] void ExitWith(const log::FatalError& error);

}  // namespace gw::app
