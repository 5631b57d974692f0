// The process-id file "config/http-gateway.pid" beside the executable, by
// which `stop` finds the running `start` process.
#pragma once

#include <string>
#include <sys/types.h>

namespace gw::app {

// The file's path under `executable_dir`, normalised.
std::string PidFilePath(const std::string& executable_dir);
// The running executable's directory (symbolic links resolved). Throws
// std::system_error when it cannot be determined.
std::string ExecutablePathDir();

// Logs the id and writes the file (decimal digits only, no line end); a
// failure is a fatal line (exit status 1).
void registerProcessID(pid_t pid);
// Reads and converts the file exactly as written (no trimming); any failure
// is a fatal line (exit status 1).
long long getHttpGatewayPID();
// Sends SIGINT to the recorded process; failures are fatal lines.
void stop();

// The conversion of the file's content: the whole text as a signed decimal
// integer. Throws std::invalid_argument / std::out_of_range with the reason.
long long ParsePid(const std::string& content);

}  // namespace gw::app
