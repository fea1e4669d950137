// kelvane-cli as a whole, for the program's entry.
#pragma once

namespace kelvane::cli {

// Runs the command line argv (argc entries, the program's name first): the results on standard
// output, an error as one line "kelvane-cli: <sentence>" on standard error. Returns the exit status.
int runTool(int argc, char** argv);

}  // namespace kelvane::cli
