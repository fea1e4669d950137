// The commands of kelvane-cli. Each returns the exit status, or raises UsageError or Failure.
#pragma once

#include <cstdint>

#include "cli/command_line.h"
#include "logscan/log_scan.h"

namespace kelvane::cli {

int runScanLog(const Options& options);
// scan-log --follow (follow_command.cpp).
int runFollowLog(const Options& options, const LogFormat& format);
// scan-log's lines on standard error: the warning of an input that held NUL bytes, and the summary.
void warnOfNuls(const LogInputCounts& input);
void printScanSummary(std::uint64_t inputs, const LogInputCounts& totals);
int runWatch(const Options& options);
int runAdapters(const Options& options);

}  // namespace kelvane::cli
