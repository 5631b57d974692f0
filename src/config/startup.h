// The gateway's start-up routine: settings, checks and the switch of the
// logger to syslog. The entry point runs it first thing, for every command,
// after creating the transfer spec store.
#pragma once

namespace gw::config {

// Determines the executable directory, loads both properties files, checks
// the server and client settings, configures the logger, checks the
// transfer settings, empties the source file list directory and logs
// "Gateway Config Initialization Complete.". A failed step logs one entry
// (fatal, or warning for the few warning-level stops) and ends the process
// with exit status 1. Main thread only, before any other thread exists.
void RunStartup();

// The same steps, throwing log::FatalError instead of ending the process.
void RunStartupSteps();

}  // namespace gw::config
