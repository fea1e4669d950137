// Running the built kelvane-cli in the command tests.
#pragma once

#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace kelvane::cli::testing {

using kelvane::testing::ChildOptions;
using kelvane::testing::ChildProcess;
using kelvane::testing::ProcessResult;
using kelvane::testing::runProcess;

// The command line of the built program with args after its name.
inline std::vector<std::string> cliArgs(std::vector<std::string> args) {
  args.insert(args.begin(), KELVANE_CLI_PATH);
  return args;
}

inline ProcessResult runCli(std::vector<std::string> args, ChildOptions options = {}) {
  return runProcess(cliArgs(std::move(args)), std::move(options));
}

// The lines of text, each ended by LF; a last line without one is kept as it stands.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvane::cli::testing
