// Every text that kelvane-cli prints of its own, each defined once.
#pragma once

#include <string_view>

namespace kelvane::cli::text {

inline constexpr std::string_view kProgram = "kelvane-cli";

// Begins every error line on standard error.
inline constexpr std::string_view kErrorPrefix = "kelvane-cli: ";

inline constexpr std::string_view kUsage =
    "Usage:\n"
    "  kelvane-cli scan-log [--limit N] FILE...\n"
    "  kelvane-cli watch [--limit N] [--ttls FILE] [--no-tcp] [--no-udp] [--duration SECONDS]\n"
    "                    (--read CAPTURE | --interface NAME | --address ADDRESS)\n"
    "  kelvane-cli report [--format json|tsv|text] [--filter EXPR] [--local] [--log LOG]...\n"
    "                     [--limit N] [--ttls FILE] [--no-tcp] [--no-udp]\n"
    "                     (--read CAPTURE... | --interface NAME [--duration SECONDS])\n"
    "  kelvane-cli adapters\n"
    "  kelvane-cli --help | --version\n"
    "\n"
    "Finds hosts that may be NAT routers or proxies.\n"
    "\n"
    "scan-log  Scans Apache access logs in the combined format, all FILEs as one log in the order\n"
    "          given ('-' is standard input, gzip files are read decompressed), and prints\n"
    "          \"ADDRESS - COUNT\" for each client address that shows at least N different browsers.\n"
    "  --limit N           the least number of browsers (default 1)\n"
    "\n"
    "watch     Counts TCP and UDP datagrams whose TTL is not a good one, per source address, reviews\n"
    "          the counts every 5 seconds and prints each address, the moment a review finds it, that\n"
    "          has sent more than N of them. Ends with a summary line on standard error.\n"
    "  --limit N           the bad-TTL limit (default 10)\n"
    "  --ttls FILE         the good TTLs, one per line (default 128 and 64)\n"
    "  --no-tcp, --no-udp  leave TCP or UDP datagrams out\n"
    "  --read CAPTURE      reads a pcap or pcapng file, reviewing every 5 seconds of capture time\n"
    "  --interface NAME    captures live on the interface NAME\n"
    "  --address ADDRESS   captures live on the adapter with the IPv4 address ADDRESS\n"
    "  --duration SECONDS  ends a live capture after SECONDS (otherwise on SIGINT or SIGTERM)\n"
    "  --filter EXPR       keeps only frames that the capture filter EXPR passes (libpcap's language)\n"
    "  --local             keeps only sources inside a subnet of the capturing interface\n"
    "\n"
    "report    Prints the evidence per source address: a verdict (nat, proxy, plain, routed, gear,\n"
    "          unknown) with score and reasons, and the counts behind it; see docs/report.md.\n"
    "          Takes the options of watch, and several --read files as one capture.\n"
    "  --format FORMAT     json (JSON Lines, the default), tsv (with a header line) or text\n"
    "  --log LOG           joins the browsers of an Apache access log (may be repeated)\n"
    "\n"
    "adapters  Prints the adapters, one a line: description, a tab, IPv4 address.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or a capture cannot be opened,\n"
    "2 for a usage error.\n";

// Usage errors (exit status 2). %s stands for the word named.
inline constexpr std::string_view kNoCommand = "no command given (see 'kelvane-cli --help')";
inline constexpr std::string_view kUnknownCommand = "'%s' is not a command (see 'kelvane-cli --help')";
inline constexpr std::string_view kUnknownOption = "unknown option '%s' (see 'kelvane-cli --help')";
inline constexpr std::string_view kMissingValue = "option '%s' needs a value";
inline constexpr std::string_view kUnexpectedValue = "option '%s' takes no value";
inline constexpr std::string_view kUnexpectedArgument = "unexpected argument '%s'";
inline constexpr std::string_view kNotIntegerFor = "%s for %s";  // integer text error, option name
inline constexpr std::string_view kDurationTooShort = "--duration must be at least 1 second, not '%s'";
inline constexpr std::string_view kDurationNotLive = "--duration applies to live capture only, not to --read";
inline constexpr std::string_view kNoFiles = "scan-log needs at least one FILE ('-' for standard input)";
inline constexpr std::string_view kNoSource = "watch needs one of --read CAPTURE, --interface NAME and --address ADDRESS";
inline constexpr std::string_view kReportNoSource = "report needs --read CAPTURE or --interface NAME";
inline constexpr std::string_view kUnknownFormat = "'%s' is not a report format (json, tsv or text)";
inline constexpr std::string_view kBadFilter = "the capture filter '%s' does not compile: %s";
inline constexpr std::string_view kTwoSources = "watch takes only one of --read, --interface and --address";
inline constexpr std::string_view kStandardInputName = "standard input";

// Failures (exit status 1).
inline constexpr std::string_view kCannotReadLog = "cannot read the log '%s': %s";
inline constexpr std::string_view kCannotReadCapture = "cannot read the capture '%s': %s";
inline constexpr std::string_view kCannotReadTtls = "cannot read the good-TTL list '%s': %s";
inline constexpr std::string_view kCannotWriteOutput = "cannot write to standard output: %s";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Warnings on standard error.
inline constexpr std::string_view kLocalOnFile =
    "--local: a capture file records no interface subnets, so no source is known to be on-link";
inline constexpr std::string_view kEvidenceFull =
    "the evidence table is full: addresses seen after the first %d have no row in the report";

// The summary line of watch on standard error, for a capture file and for a live capture: datagrams
// received, suspect datagrams, distinct suspect addresses, then datagrams skipped as longer than the
// receive buffer, or dropped by the kernel.
inline constexpr std::string_view kReadSummary =
    "datagrams received: %d, suspect datagrams: %d, suspect addresses: %d, "
    "skipped as longer than 1600 bytes: %d";
inline constexpr std::string_view kLiveSummary =
    "datagrams received: %d, suspect datagrams: %d, suspect addresses: %d, dropped by the kernel: %d";

}  // namespace kelvane::cli::text
