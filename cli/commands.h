// The commands of kelvane-cli. Each returns the exit status, or raises UsageError or Failure.
#pragma once

#include "cli/command_line.h"

namespace kelvane::cli {

int runScanLog(const Options& options);
int runWatch(const Options& options);
int runAdapters(const Options& options);

}  // namespace kelvane::cli
