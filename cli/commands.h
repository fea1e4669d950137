// The commands of kelvane-cli. Each returns the exit status, or raises UsageError or Failure.
#pragma once

#include <string>

#include "cli/command_line.h"

namespace kelvane {
class CaptureController;
class CaptureFile;
class WatchShared;
}  // namespace kelvane

namespace kelvane::cli {

int runScanLog(const Options& options);
int runWatch(const Options& options);
int runReport(const Options& options);

// Shared by watch and report: the protocol switches and good TTLs; the capture filter and --local on a
// file or a live capture (a filter that does not compile is a usage error).
void applyFilter(const Options& options, WatchShared& shared);
void applyCaptureOptions(const Options& options, CaptureFile& file, WatchShared& shared);
void applyCaptureOptions(const Options& options, CaptureController& controller, WatchShared& shared);
// One line on standard error, after the program's name.
void printWarning(const std::string& sentence);
int runAdapters(const Options& options);

}  // namespace kelvane::cli
