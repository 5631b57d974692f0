// Writes to a pipe or socket whose reader has gone (a child that exited, a
// client that reset) must fail with EPIPE, never raise SIGPIPE and end the
// process: send() can say so per call, write() and splice() cannot.
#pragma once

namespace gw::base {

// Sets SIGPIPE to be ignored, once per process; later calls do nothing.
void IgnoreBrokenPipeSignal();

}  // namespace gw::base
