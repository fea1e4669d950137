// The command line of kelvane-cli, read into the options of one command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/record_format.h"
#include "logscan/log_format.h"
#include "watch/link_facts.h"

namespace kelvane::cli {

enum class Command { kHelp, kVersion, kScanLog, kWatch, kReport, kMerge, kAdapters, kServe };

// Where watch takes its datagrams from.
enum class Source { kNone, kRead, kInterface, kAddress, kFlows };

struct Options {
  Command command = Command::kHelp;
  // help: the command whose usage and options to print ("help watch", "watch --help"); empty for the
  // overview of every command.
  std::string helpTopic;

  // scan-log and watch: the limit as typed, already checked to be an integer text; the core reads it
  // again, as the window reads its limit field.
  std::string limitText;
  // Whether --limit was given: merge applies the default of the partials' kind without it.
  bool limitGiven = false;

  // scan-log --emit pairs and watch --emit counts: a partial result in place of the results; the
  // log's number among those merged (--part), and how often watch writes its counts (--emit-every).
  bool emit = false;
  std::uint64_t part = 0;
  // scan-log --emit pairs --part-per-input DIR: each input scanned alone, its partial written into
  // DIR, numbered from part on.
  std::optional<std::string> partPerInput;
  std::optional<std::int32_t> emitEverySeconds;

  // scan-log and merge: the inputs in the order given; "-" is standard input.
  std::vector<std::string> files;
  // scan-log: how the lines are read (--log-format, --address-field, --agent-field, --client-ip,
  // --trusted-proxies), checked to compile; and --follow.
  LogFormatOptions logFormat;
  bool follow = false;

  // adapters --all: every interface that watch captures on, not the window's adapter list.
  bool allInterfaces = false;

  // watch.
  std::optional<std::string> ttlsFile;
  bool tcp = true;
  bool udp = true;
  std::optional<std::int32_t> durationSeconds;
  Source source = Source::kNone;
  std::string sourceArgument;  // the capture file, interface name or address text

  // The form of the result lines (scan-log and watch); scan-log's User-Agents in them, and its
  // worker threads (absent: the scan's default), or the live capture's threads of watch and report
  // (absent: one).
  Format format = Format::kText;
  bool agents = false;
  std::optional<unsigned> threads;
  // watch: the good TTLs of --good-ttls, as the lines of a list file; every --read in the order given
  // (sourceArgument is the first).
  std::optional<std::vector<std::string>> goodTtls;
  std::vector<std::string> captures;
  // watch and report: a capture filter in libpcap's language, and whether only on-link sources count.
  std::optional<std::string> filter;
  bool local = false;
  // watch and report: the file that -w copies the capture to (overwritten only with --force), the
  // datagrams after which the capture ends (-c), and the file -F reads the capture filter from
  // (filter is then set from it before the command runs). A filter may also be given as the words
  // after the options, as tcpdump takes it.
  std::optional<std::string> writeFile;
  bool force = false;
  std::optional<std::uint64_t> countLimit;
  std::optional<std::string> filterFile;
  // watch and report: IPv6 datagrams are watched too, their sources grouped by the first ipv6Prefix
  // bits (--ipv6-prefix, which implies --ipv6).
  bool ipv6 = false;
  unsigned ipv6Prefix = 128;
  // watch and report on capture files: the link's IPv4 subnets of --subnet, which a file records not.
  std::vector<Subnet> subnets;

  // watch and report on flow records: every --flows SOURCE in the order given (a file, "-", or
  // udp:ADDRESS:PORT), and the format of files that --flow-format names ("": told by content).
  std::vector<std::string> flowSources;
  std::string flowFormat;

  // report: the output format ("json", "tsv" or "text"; the captures are those of watch) and the
  // access logs to join.
  std::string reportFormat = "json";
  std::vector<std::string> logs;

  // serve: the interfaces (--interface, repeated; report's --read and --log serve too), the events
  // file, where the metrics are served, the window in seconds, and the partials' directory (with
  // emitEverySeconds).
  std::vector<std::string> interfaces;
  std::optional<std::string> eventsPath;
  std::optional<std::string> metricsAddress;
  std::int64_t windowSeconds = 0;
  std::optional<std::string> emitDir;
};

// Whether text is the decimal text of a TTL, 0 to 255, as the good-TTL list matches it: digits alone,
// without a sign, a blank or a leading zero. The window takes any entry (one that matches no TTL
// does nothing there); the tool refuses such an entry as a usage error.
bool isTtlText(std::string_view text);

// Reads the arguments after the program's name (watch and report share their options; report adds
// --format, --log and several --read). Raises UsageError for an unknown command or option, a
// missing or unexpected value, a value that is no integer text, a duration below 1 second, no input
// or no source, or two sources.
Options parseCommandLine(const std::vector<std::string>& args);

}  // namespace kelvane::cli
