// File: main/program.hpp
//
// The main routine of the program: prepares the environment, parses the
// command line, dispatches on the subcommand, sets up logging, settles the
// settings (merged with the settings file, or edited and confirmed in the
// configuration menu of `tui`) and checks them, then builds the shared
// state and serves until SIGINT or SIGTERM (main/serve.hpp).
//
// Example (the whole of main()):
//   int main(int argc, char** argv) { return morlith::startup::main_entry(argc, argv); }
//
// Runs on the process's main thread.
#pragma once

#include "common/error.hpp"

namespace morlith::startup {

// run()
//
// The main routine. Success after a clean stop or a menu left without
// confirming; otherwise the first error.
// An invalid command line or --help ends the process inside (status 2 / 0).
[[nodiscard]] Result<void> run(int argc, char** argv);

// exit_status()
//
// 0 for success; otherwise writes the error's report ("Error: ...", and
// the causes under "Caused by:") and a line end to standard error and
// gives 1.
[[nodiscard]] int exit_status(const Result<void>& result);

// main_entry()
//
// Process-wide preparation (SIGPIPE ignored, spdlog's default logger
// routed through the module loggers), run(), exit_status().
[[nodiscard]] int main_entry(int argc, char** argv);

}  // namespace morlith::startup
