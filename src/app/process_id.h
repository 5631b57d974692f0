// The process-id file "config/http-gateway.pid" beside the executable, by
// which `stop` finds the running `start` process. A running gateway holds an
// exclusive lock on the file for its whole life, so the file's content
// counts only while the lock is held: a second `start` is refused instead
// of overwriting it, and `stop` signals only the gateway that holds it.
#pragma once

#include <string>
#include <sys/types.h>

namespace gw::app {

// The file's path under `executable_dir`, normalised.
std::string PidFilePath(const std::string& executable_dir);
// The running executable's directory (symbolic links resolved). Throws
// std::system_error when it cannot be determined.
std::string ExecutablePathDir();

// First step of `start`, before the start-up routine: a fatal line (exit
// status 1) when a running gateway holds the file. Changes nothing, creates
// nothing.
void refuseWhileRunning();
// Logs the id, opens the file (creating it), takes its lock, and only then
// empties it and writes the id (decimal digits only, no line end). The lock
// is held until the process ends. A fatal line (exit status 1), the file
// unchanged, when another gateway holds the lock or the file cannot be
// opened or locked.
void registerProcessID(pid_t pid);
// At the end of the process: empties the file if this process registered
// it and it still holds this process's id. Idempotent, any thread, never
// throws.
void releaseProcessID() noexcept;
// Reads and converts the file exactly as written (no trimming); any failure
// is a fatal line (exit status 1).
long long getHttpGatewayPID();
// Sends SIGINT to the recorded process, if it is the running gateway that
// holds the file and runs this executable; otherwise a fatal line saying
// why (exit status 1), and nothing is signalled.
void stop();

// The conversion of the file's content: the whole text as a signed decimal
// integer. Throws std::invalid_argument / std::out_of_range with the reason.
long long ParsePid(const std::string& content);

// The process holding a write lock on the file open as `fd` (0 when it runs
// in another pid namespace), or -1 when there is none. Throws
// std::system_error when the query fails.
pid_t LockHolder(int fd);
// A process's executable path as the system shows it, without the
// " (deleted)" that follows a replaced file (a package upgrade replaces the
// executable of a running gateway). Throws std::system_error.
std::string ProcessExecutable(pid_t pid);

}  // namespace gw::app
