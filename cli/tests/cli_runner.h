// Running the built kelvane-cli in the command tests.
#pragma once

#include <string>
#include <vector>

#include "cli/tests/child_process.h"

namespace kelvane::cli::testing {

// The command line of the built program with args after its name.
inline std::vector<std::string> cliArgs(std::vector<std::string> args) {
  args.insert(args.begin(), KELVANE_CLI_PATH);
  return args;
}

inline ProcessResult runCli(std::vector<std::string> args, ChildOptions options = {}) {
  return runProcess(cliArgs(std::move(args)), std::move(options));
}

// The lines of text, each ended by LF; a last line without one is kept as it stands.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace kelvane::cli::testing
