// Running the compression programs.
#include "testsupport/compressors.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"

namespace kelvane::testing {

// Checks that each compressor in the table can be executed, and compresses bytes by piping them
// through one such program's standard input and output, with no file in between.
bool compressorsInstalled() {
  for (const Compressor& c : kCompressors)
    if (::access(c.tool, X_OK) != 0) return false;
  return true;
}

std::string compressedBy(const Compressor& compressor, std::string_view bytes,
                         const std::vector<std::string>& options) {
  std::vector<std::string> argv = {compressor.tool, "-c"};
  argv.insert(argv.end(), options.begin(), options.end());
  const ProcessResult r = runProcess(argv, {.stdinData = std::string(bytes)});
  // A failure is recorded without stopping, so the caller still gets whatever the program wrote.
  EXPECT_EQ(r.exitCode, 0) << compressor.tool << ": " << r.err;
  return r.out;
}

}  // namespace kelvane::testing
