// The commands of kelvane-cli. Each returns the exit status, or raises UsageError or Failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "logscan/log_scan.h"
#include "watch/receive_loop.h"
#include "watch/suspect_tally.h"

namespace kelvane {
class CaptureController;
class CaptureFile;
class WatchShared;
}  // namespace kelvane

namespace kelvane::cli {

class CaptureChain;
class Output;

int runScanLog(const Options& options);
// scan-log's result lines of scan in the options' format, for the limit (scan-log and merge).
void printScanResults(const Options& options, const LogScan& scan, const std::string& limitText, Output& out);
int runMerge(const Options& options);
// scan-log --follow (follow_command.cpp).
int runFollowLog(const Options& options, const LogFormat& format);
// scan-log's lines on standard error: the warning of an input that held NUL bytes, and the summary.
void warnOfNuls(const LogInputCounts& input);
// The format auto told for an input, and the signs that the default rule misreads it, on standard error.
void warnOfShape(const LogInputCounts& input);
void printScanSummary(std::uint64_t inputs, const LogInputCounts& totals);
int runWatch(const Options& options);
int runReport(const Options& options);

// Shared by watch and report: the protocol switches and good TTLs; the capture filter and --local on a
// file or a live capture (a filter that does not compile is a usage error), and --subnet on files.
void applyFilter(const Options& options, WatchShared& shared);
void applyCaptureOptions(const Options& options, CaptureChain& captures, WatchShared& shared);
void applyCaptureOptions(const Options& options, CaptureController& controller, WatchShared& shared);
int runAdapters(const Options& options);
// serve (serve_command.cpp).
int runServe(const Options& options);

// watch's summary line of a capture (live or read), with the distinct suspect addresses of the
// tallies as the capture left them; report's begins with it.
std::string captureSummaryLine(const CaptureCounts& counts, const std::optional<TallySnapshot>& ipv4,
                               const std::optional<Ipv6TallySnapshot>& ipv6, bool live);
// A summary line on standard error, without the tool's prefix: it is data, not a message.
void printSummary(const std::string& line);
// The distinct suspect addresses of the tallies' snapshots (watch and report on flows).
std::uint64_t suspectAddresses(const std::optional<TallySnapshot>& ipv4, const std::optional<Ipv6TallySnapshot>& ipv6);

}  // namespace kelvane::cli
