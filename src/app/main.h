// Entry point of the gateway executable: the command word, start-up and stop.
#pragma once

namespace gw::app {

// Runs the gateway's command line; returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace gw::app
