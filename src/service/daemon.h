// The daemon's entry point: process initialisation, the command-line modes and the daemon's
// start-up sequence.
#pragma once

namespace service {

// Runs TarnwellService with the process's arguments; returns the exit status of the early exits.
// In daemon mode it serves until the process is ended.
int Main(int argc, char** argv);

}  // namespace service
