#pragma once

// The agent executable's main: prepares what every run mode needs (version,
// branding, storage layout, logger, crash and signal handling, server
// environment, process control and configuration hub) and hands control to
// exactly one run mode, whose result becomes the exit code.
//
// A command line that does not parse, and a request for help, end the
// process before anything is created on disk.

namespace ksvornick {

// argv is written to: passwords given in it are overwritten, and the
// launcher child shows its own name in it.
int RunMain(int argc, char** argv);

}  // namespace ksvornick
