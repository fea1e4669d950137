// Every text that kelvane-cli prints of its own, each defined once. New texts follow the style in
// docs/ARCHITECTURE.md ("Messages"): lower case, no full stop, user-given names in single quotes; the
// existing ones stay word for word, since scripts read them.
#pragma once

#include <string_view>

namespace kelvane::cli::text {

// Supplies the wording of the tool's usage text, error messages, warnings and summary lines as
// compile-time string views over literals, so nothing here is built or freed at run time. Many of
// the texts are templates: the command-line parser hands them to msg::format with one argument for
// each %s or %d, in the order in which the marks stand. Changing the number, kind or order of the
// marks in a template therefore means changing its callers too. Texts without marks are copied
// into a std::string where a UsageError is raised.
inline constexpr std::string_view kProgram = "kelvane-cli";

// Begins every error line on standard error.
inline constexpr std::string_view kErrorPrefix = "kelvane-cli: ";

// The help texts. --help (and help) prints the overview: every command's usage lines (the first
// lines, which scripts read, as they always were), then one line on each command; help COMMAND and
// COMMAND --help print "Usage:", that command's usage lines, its section and the exit status.
//
// The usage lines of each command, in the overview and in its own help.
inline constexpr std::string_view kUsageScanLog =
    "  kelvane-cli scan-log [--limit N] FILE...\n"
    "                       [--log-format FORMAT] [--address-field F]\n"
    "                       [--agent-field F]\n"
    "                       [--client-ip forwarded --trusted-proxies CIDR[,CIDR...]]\n"
    "                       [--follow] [--format F] [--agents] [--threads N]\n"
    "                       [--emit pairs [--part N]]\n"
    "                       [--emit pairs [--part N] --part-per-input DIR]\n";
inline constexpr std::string_view kUsageWatch =
    "  kelvane-cli watch [--limit N] [--ttls FILE | --good-ttls LIST] [--no-tcp]\n"
    "                    [--no-udp] [--format F] [--duration SECONDS]\n"
    "                    [--filter EXPR] [--local] [--subnet CIDR]...\n"
    "                    [--ipv6] [--ipv6-prefix N]\n"
    "                    [--emit counts [--emit-every SECONDS]]\n"
    "                    [-w FILE [--force]] [-c COUNT] [-F FILE] [--threads N]\n"
    "                    (--read CAPTURE | --interface NAME | --address ADDRESS)\n"
    "                    [EXPRESSION]\n"
    "  kelvane-cli watch [OPTIONS] [--flow-format F] [--duration SECONDS]\n"
    "                    --flows SOURCE...\n";
inline constexpr std::string_view kUsageReport =
    "  kelvane-cli report [--format json|tsv|text|html] [--filter EXPR] [--local]\n"
    "                     [--subnet CIDR]... [--ipv6] [--ipv6-prefix N]\n"
    "                     [--log LOG]... [--emit counts]\n"
    "                     [--limit N] [--ttls FILE] [--no-tcp] [--no-udp]\n"
    "                     [-w FILE [--force]] [-c COUNT] [-F FILE] [--threads N]\n"
    "                     (--read CAPTURE... | --interface NAME [--duration SECONDS])\n"
    "                     [EXPRESSION]\n"
    "  kelvane-cli report [OPTIONS] [--flow-format F] [--duration SECONDS]\n"
    "                     --flows SOURCE...\n";
inline constexpr std::string_view kUsageMerge =
    "  kelvane-cli merge [--limit N] [--format F] [--agents] FILE...\n";
inline constexpr std::string_view kUsageServe =
    "  kelvane-cli serve [--interface NAME]... [--read CAPTURE]... [--log FILE]...\n"
    "                    [--flows udp:ADDRESS:PORT]...\n"
    "                    [--events FILE|-] [--metrics ADDRESS:PORT]\n"
    "                    [--window DURATION] [--emit-dir DIR --emit-every DURATION]\n"
    "                    [--filter EXPR] [--subnet CIDR]... [--limit N]\n"
    "                    [--ttls FILE | --good-ttls LIST] [--no-tcp] [--no-udp]\n";
inline constexpr std::string_view kUsageAdapters =
    "  kelvane-cli adapters\n"
    "  kelvane-cli adapters --all\n";
inline constexpr std::string_view kUsageHelp =
    "  kelvane-cli help [COMMAND] | --help | --version\n";
// What the overview says after the usage lines, and its list of the commands.
inline constexpr std::string_view kHelpAbout =
    "\n"
    "Finds hosts that may be NAT routers or proxies.\n"
    "\n"
    "Commands ('kelvane-cli help COMMAND' prints the options of one):\n"
    "  scan-log  lists the client addresses of access logs that show several browsers\n"
    "  watch     lists the source addresses that send with TTLs that are not good\n"
    "  report    prints the evidence and a verdict per source address\n"
    "  merge     prints the results of one scan-log or watch from partial results\n"
    "  serve     watches for weeks, with events, metrics and partials\n"
    "  adapters  lists the adapters and the interfaces that watch captures on\n"
    "  help      prints this overview, or the usage and options of a command\n";
// Each command's section: what it does, and its options.
inline constexpr std::string_view kHelpScanLog =
    "scan-log  Scans Apache access logs in the combined format, all FILEs as one log\n"
    "          in the order given ('-' is standard input, gzip files are read\n"
    "          decompressed), and prints \"ADDRESS - COUNT\" for each client address\n"
    "          that shows at least N different browsers. gzip, zstd, xz and bzip2\n"
    "          are told by content. A summary line goes to standard error.\n"
    "  -l, --limit N       the least number of browsers (default 1)\n"
    "  --format FORMAT     text (the default), tsv or json (JSON Lines)\n"
    "  --agents            with tsv or json: each address's browsers (User-Agents)\n"
    "  --threads N         reads with N threads (default: one per core, at most 32)\n"
    "  --log-format FORMAT combined (default), vhost_combined, json (one object a\n"
    "                      line), w3c, cloudfront, alb, elb, zeek, suricata, haproxy,\n"
    "                      caddy, traefik, auto (told from each file's first lines),\n"
    "                      or the server's own format: an Apache LogFormat or an\n"
    "                      nginx log_format string; lines that do not match it are\n"
    "                      counted and left out (see docs/logs.md)\n"
    "  --capture-index N   haproxy: the User-Agent's place among the captured request\n"
    "                      headers, from 1 (default 1)\n"
    "  --address-field F, --agent-field F\n"
    "                      json: the fields of the address and the browser (a.b.c or\n"
    "                      /a/b/c; default: Caddy's, Traefik's, nginx escape=json)\n"
    "  --client-ip forwarded --trusted-proxies CIDR[,CIDR...]\n"
    "                      the client from X-Forwarded-For or Forwarded: the\n"
    "                      rightmost address that is not a trusted proxy (the\n"
    "                      connection's address is the chain's last)\n"
    "  --follow            after the file's content, reads its new lines as tail -F\n"
    "                      does and prints each address the moment it reaches N; ends\n"
    "                      on SIGINT, SIGTERM or SIGHUP\n"
    "  --emit pairs        writes the scan's distinct entries (address and browser)\n"
    "                      as a partial result for merge, in place of the results:\n"
    "                      TSV, or JSON Lines with --format json\n"
    "  --part N            the number of this log among those merged (default 0),\n"
    "                      in each row, for a column store to order them by\n"
    "  --part-per-input DIR\n"
    "                      scans each FILE alone and writes its partial into DIR\n"
    "                      as pairs-PART-NAME.tsv (.jsonl with --format json), PART\n"
    "                      counting from --part in the files' order\n";
// watch's section; the options it shares with report (kHelpCaptureOptions) and its own
// (kHelpWatchOptions) follow it.
inline constexpr std::string_view kHelpWatch =
    "watch     Counts TCP and UDP datagrams whose TTL is not a good one, per source\n"
    "          address. Every 5 seconds a review lists each address that has sent\n"
    "          more than N of them, and at least two, once at least three have\n"
    "          been counted in all; each address is printed the moment a review\n"
    "          lists it. Ends with a summary line on standard error.\n";
inline constexpr std::string_view kHelpWatchOptions =
    "  --format FORMAT     text (the default: the address), tsv or json, which add\n"
    "                      the count and the moment (ISO 8601, UTC) of the listing\n"
    "  --address ADDRESS   captures live on the adapter with the IPv4 address\n"
    "                      ADDRESS\n"
    "  --emit counts       writes the suspect datagrams per address as a partial\n"
    "                      result for merge, in place of the listings: TSV, or\n"
    "                      JSON Lines with --format json\n"
    "  --emit-every SECONDS\n"
    "                      writes the counts since the last ones at the first review\n"
    "                      after every SECONDS, and the rest at the end\n";
// The options of watch that report takes too.
inline constexpr std::string_view kHelpCaptureOptions =
    "  -l, --limit N       the bad-TTL limit (default 10)\n"
    "  --ttls FILE         the good TTLs, one per line (default 128 and 64);\n"
    "                      '-' is standard input\n"
    "  --good-ttls LIST    the good TTLs, separated by commas: 64,128,255\n"
    "  --no-tcp, --no-udp  leave TCP or UDP datagrams out\n"
    "  -r, --read CAPTURE  reads a pcap or pcapng file, reviewing every 5 seconds of\n"
    "                      capture time; several --read are read in turn, on one\n"
    "                      capture clock; also gzip, zstd, xz or bzip2 compressed\n"
    "  -i, --interface NAME\n"
    "                      captures live on the interface NAME\n"
    "  --duration SECONDS  ends a live capture after SECONDS (otherwise on SIGINT,\n"
    "                      SIGTERM or SIGHUP)\n"
    "  --threads N         a live capture on N threads, each with a ring of its own\n"
    "                      that takes a share of the interface's flows (default 1,\n"
    "                      at most 16; one with -c)\n"
    "  --filter EXPR       keeps only frames that the capture filter EXPR passes\n"
    "                      (libpcap's language)\n"    "  EXPRESSION          the capture filter as the words after the options, as\n"
    "                      tcpdump takes it: watch -r trace.pcap udp and port 53\n"
    "  -F, --filter-file FILE\n"
    "                      reads the capture filter from FILE ('#' begins a comment)\n"
    "  -w, --write FILE    copies the capture to FILE, a pcap file: the frames of\n"
    "                      the IPv4 and IPv6 datagrams that the filter passes;\n"
    "                      never over a file that is there\n"
    "  --force             with -w: writes over FILE when it is there\n"
    "  -c, --count COUNT   ends the capture after COUNT such datagrams, then the\n"
    "                      last review\n"
    "  --local             keeps only sources inside a subnet of the capturing\n"
    "                      interface\n"
    "  --subnet CIDR       with --read: a subnet of the captured link, which a file\n"
    "                      records not (may be repeated); sources inside one are\n"
    "                      on-link\n"
    "  --ipv6              IPv6 datagrams too: the hop limit against the good TTLs,\n"
    "                      TCP and UDP found behind the extension headers; without it\n"
    "                      they are only counted in the summary\n"
    "  --ipv6-prefix N     counts IPv6 sources by their first N bits (1 to 128,\n"
    "                      default 128), written as 2001:db8:0:1::/64; implies --ipv6\n"
    "  --flows SOURCE...   reads flow records in place of datagrams: files of IPFIX\n"
    "                      messages or of argus (ra), pmacct or nfdump (JSON) records\n"
    "                      told by content ('-' is standard input), or\n"
    "                      udp:ADDRESS:PORT to receive IPFIX and NetFlow v9 from\n"
    "                      exporters until --duration or a signal; a summary of the\n"
    "                      flows goes to standard error\n"
    "  --flow-format F     ipfix, argus, pmacct or nfdump: the files' format when\n"
    "                      content cannot tell\n";
// report's section; kHelpCaptureOptions follow it.
inline constexpr std::string_view kHelpReport =
    "report    Prints the evidence per source address: a verdict (nat, proxy, reused,\n"
    "          plain, routed, gear, unknown) with score and reasons, and the counts\n"
    "          behind it; see docs/report.md. Takes the options of watch, and several\n"
    "          --read files as one capture.\n"
    "  --format FORMAT     json (JSON Lines, the default), tsv (with a header line),\n"
    "                      text, or html (one page to open in a browser)\n"
    "  --log LOG           joins the browsers of an Apache access log (may be\n"
    "                      repeated); --log-format, --address-field, --agent-field,\n"
    "                      --capture-index, --client-ip and --trusted-proxies read it\n"
    "                      as scan-log does\n"
    "  --emit counts       writes, in place of the rows, the suspect datagrams per\n"
    "                      address that the listed verdict needs, as watch --emit\n"
    "                      counts does, for merge\n";
inline constexpr std::string_view kHelpMerge =
    "merge     Reads partial results of one kind (FILEs in the order given, '-' is\n"
    "          standard input) and prints what one scan-log, or the last review of\n"
    "          one watch, over all their inputs prints: the logs one after another,\n"
    "          the captures' counts summed.\n"
    "  -l, --limit N       scan-log's or watch's limit (default 1 for pairs, 10 for\n"
    "                      counts)\n"
    "  --format FORMAT     text (the default), tsv or json, as scan-log and watch\n"
    "                      write them (counts: without the moment)\n"
    "  --agents            pairs with tsv or json: each address's browsers\n";
inline constexpr std::string_view kHelpServe =
    "serve     Watches for weeks: captures on every --interface, follows every --log\n"
    "          as scan-log --follow does, and every 5 seconds judges each address on\n"
    "          the evidence of the window, as report does; ends on SIGINT or SIGTERM\n"
    "          with exit status 0. Takes watch's --limit, --ttls, --good-ttls,\n"
    "          --no-tcp, --no-udp and --filter, and report's log format options.\n"
    "  -i, --interface NAME\n"
    "                      captures live on NAME (may be repeated)\n"
    "  -r, --read CAPTURE  replays a capture file on its own clock, then ends\n"
    "  --log FILE          follows an access log (may be repeated)\n"
    "  --flows udp:ADDRESS:PORT\n"
    "                      receives IPFIX or NetFlow v9 records on a UDP socket (may\n"
    "                      be repeated); --subnet names the link's subnets\n"
    "  --events FILE       appends a JSON line each time an address's verdict\n"
    "                      changes ('-': standard output); SIGHUP opens it again\n"
    "  --metrics ADDRESS:PORT\n"
    "                      serves Prometheus metrics on GET /metrics (':PORT' or\n"
    "                      'PORT' listens on 127.0.0.1)\n"
    "  --window DURATION   how far back evidence counts (default 1h); DURATION is\n"
    "                      seconds, or a number followed by s, m, h or d\n"
    "  --emit-dir DIR --emit-every DURATION\n"
    "                      writes the suspect datagrams since the last ones into DIR\n"
    "                      as a counts partial for merge, every DURATION and at the\n"
    "                      end\n";
inline constexpr std::string_view kHelpAdapters =
    "adapters  Prints the adapters, one a line: description, a tab, IPv4 address.\n"
    "  --all               every interface that watch --interface takes, one a line:\n"
    "                      its name, a tab, its IPv4 address if it has one (lo and\n"
    "                      interfaces without an address included), and last 'any',\n"
    "                      which captures on all of them\n";
inline constexpr std::string_view kHelpHelp =
    "help      Prints the overview of the commands, or the usage and options of\n"
    "          COMMAND, as 'kelvane-cli COMMAND --help' does.\n";
// The short options, in the overview.
inline constexpr std::string_view kHelpShortOptions =
    "Short options: -h is --help, -V is --version.\n";
// Last in the overview and in each command's help.
inline constexpr std::string_view kHelpExitStatus =
    "Exit status: 0 on success, 1 when a file cannot be read or a capture cannot be\n"
    "opened, 2 for a usage error.\n";

// Usage errors (exit status 2). %s stands for the word named.
inline constexpr std::string_view kNoCommand = "no command given (see 'kelvane-cli --help')";
inline constexpr std::string_view kUnknownFlowFormat =
    "unknown flow format '%s' (ipfix, argus, pmacct or nfdump)";
inline constexpr std::string_view kFlowFormatNeedsFlows = "--flow-format applies to --flows only";
inline constexpr std::string_view kFilterNotFlows = "--filter reads frames, which flow records have not";
inline constexpr std::string_view kCopyNotFlows = "-w and -c take datagrams, which flow records have not";
inline constexpr std::string_view kDurationNeedsUdp = "--duration with --flows needs a udp:ADDRESS:PORT source";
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
inline constexpr std::string_view kUnknownReportFormat = "'%s' is not a report format (json, tsv, text or html)";
inline constexpr std::string_view kBadFilter = "the capture filter '%s' does not compile: %s";
inline constexpr std::string_view kBadSubnet = "--subnet: '%s' is no IPv4 network (CIDR, e.g. 192.0.2.0/24)";
inline constexpr std::string_view kSubnetNotLive =
    "--subnet applies to --read only: a live capture takes the interface's own subnets";
inline constexpr std::string_view kTwoSources = "watch takes only one of --read, --interface and --address";
inline constexpr std::string_view kStandardInputName = "standard input";
inline constexpr std::string_view kBadClientIp = "--client-ip is connection or forwarded, not '%s'";
inline constexpr std::string_view kForwardedNeedsProxies =
    "--client-ip forwarded needs --trusted-proxies CIDR[,CIDR...]: the proxies whose header is believed";
inline constexpr std::string_view kProxiesNeedForwarded = "--trusted-proxies applies with --client-ip forwarded only";
inline constexpr std::string_view kFollowOneFile = "--follow reads one FILE (not '-')";
inline constexpr std::string_view kBadLogFormat = "--log-format: %s";
inline constexpr std::string_view kCaptureIndexOutOfRange = "--capture-index must be from 1 to 64, not '%s'";
inline constexpr std::string_view kFollowNotAuto =
    "--log-format auto tells each file's format from its first lines, not with --follow: name the format";
inline constexpr std::string_view kMergeNoFiles = "merge needs at least one FILE ('-' for standard input)";
inline constexpr std::string_view kUnknownEmit = "'%s' is not what %s emits (%s)";
inline constexpr std::string_view kEmitNotFollow = "--emit writes the partial of a whole scan, not with --follow";
inline constexpr std::string_view kEmitNoAgents = "--agents applies to result lines, not to --emit";
inline constexpr std::string_view kEmitOptionNeedsEmit = "%s applies with --emit only";
inline constexpr std::string_view kEmitEveryTooShort = "--emit-every must be at least 1 second, not '%s'";
inline constexpr std::string_view kEmitNoLogs = "--log joins the report's rows, not --emit";
inline constexpr std::string_view kEmitNoIpv6 = "--emit counts holds IPv4 sources only, not --ipv6";
inline constexpr std::string_view kPartNegative = "--part must be 0 or more, not '%s'";
// -w, -c, -F and a filter as the words after the options.
inline constexpr std::string_view kWriteNotAFile =
    "-w writes the capture to a file, not to '%s': standard output holds the results";
inline constexpr std::string_view kForceNeedsWrite = "--force applies with -w only";
inline constexpr std::string_view kCountTooSmall = "-c must be at least 1 datagram, not '%s'";
inline constexpr std::string_view kTwoFilters =
    "the capture filter is given once: by --filter, by -F or by the words after the options";
inline constexpr std::string_view kWriteOverCapture = "-w '%s' is a capture that this run reads";

inline constexpr std::string_view kServeNoSource =
    "serve needs --interface NAME, --read CAPTURE or --log FILE (see 'kelvane-cli --help')";
inline constexpr std::string_view kServeReadAndInterface = "serve takes --read or --interface, not both";
inline constexpr std::string_view kServeReadAndFlows = "serve takes --read or --flows, not both";
inline constexpr std::string_view kServeFlowsNotUdp =
    "serve receives flows on sockets alone: '%s' is no udp:ADDRESS:PORT (files go to watch or report --flows)";
inline constexpr std::string_view kBadDuration =
    "'%s' is not a valid duration for %s (seconds, or a number followed by s, m, h or d)";
inline constexpr std::string_view kBadListenAddress =
    "'%s' is not a valid address for --metrics (ADDRESS:PORT, :PORT or PORT, ADDRESS being IPv4)";
inline constexpr std::string_view kEmitDirAndEvery = "--emit-dir and --emit-every go together";

// Failures (exit status 1).
inline constexpr std::string_view kCannotListInterfaces = "cannot list the interfaces: %s";
inline constexpr std::string_view kCannotReadLog = "cannot read the log '%s': %s";
inline constexpr std::string_view kCannotReadCapture = "cannot read the capture '%s': %s";
inline constexpr std::string_view kCannotReadTtls = "cannot read the good-TTL list '%s': %s";
inline constexpr std::string_view kTtlsCut =
    "warning: the good-TTL list '%s' is larger than %d bytes: only its lines within the first %d bytes were read";
inline constexpr std::string_view kCannotReadFilterFile = "cannot read the filter file '%s': %s";
inline constexpr std::string_view kCannotWriteCapture = "cannot write the capture '%s': %s";
// The reason of kCannotWriteCapture for a file that is there.
inline constexpr std::string_view kCaptureFileExists = "it exists already (--force writes over it)";
inline constexpr std::string_view kCannotWriteOutput = "cannot write to standard output: %s";
inline constexpr std::string_view kCannotOpenEvents = "cannot open the events file '%s': %s";
inline constexpr std::string_view kCannotWriteEvents = "cannot write the events file '%s': %s";
inline constexpr std::string_view kCannotServeMetrics = "cannot serve metrics on '%s': %s";
inline constexpr std::string_view kCannotWritePartial = "cannot write the partial '%s': %s";
// Notices of serve.
inline constexpr std::string_view kServingMetrics = "serving metrics on http://%s:%d/metrics";
// Partial results that merge cannot take.
inline constexpr std::string_view kCannotReadPartial = "cannot read the partial '%s': %s";
inline constexpr std::string_view kNotAPartial =
    "'%s' is not a partial result (of scan-log --emit pairs or watch --emit counts)";
inline constexpr std::string_view kUnknownPartialKind =
    "'%s' holds partial results of the kind '%s', which this kelvane-cli does not merge";
inline constexpr std::string_view kOtherPartialVersion =
    "'%s' is a partial of format version %s; this kelvane-cli reads version %d";
inline constexpr std::string_view kBadPartialRow = "'%s', line %d: not a row of its partial";
inline constexpr std::string_view kPartialSumPastBound =
    "'%s', line %d: the suspects summed up to this row pass 18446744073709551615, more than any capture holds";
inline constexpr std::string_view kMixedPartials =
    "'%s' holds %s but '%s' holds %s: merge takes partials of one kind";

// The output formats, the good-TTL list on the command line, scan-log's threads, several captures,
// and the link types a watch reads.
inline constexpr std::string_view kUnknownFormat = "'%s' is not a format for --format (text, tsv or json)";
inline constexpr std::string_view kAgentsNeedFormat = "--agents needs --format tsv or --format json";
inline constexpr std::string_view kThreadsOutOfRange = "--threads must be from 1 to 1024, not '%s'";
inline constexpr std::string_view kIpv6PrefixOutOfRange = "--ipv6-prefix must be from 1 to 128, not '%s'";
// A good TTL that is no TTL: of --good-ttls, and of a --ttls list with the line it stands on.
inline constexpr std::string_view kBadGoodTtl = "--good-ttls: '%s' is no TTL (a whole number from 0 to 255)";
inline constexpr std::string_view kBadTtlLine = "--ttls: '%s', line %d: '%s' is no TTL (a whole number from 0 to 255)";
inline constexpr std::string_view kTwoTtlLists = "watch takes only one of --ttls and --good-ttls";
inline constexpr std::string_view kStandardInputTwice = "standard input can be read only once ('%s' and '%s')";
inline constexpr std::string_view kUnreadableLinkType =
    "cannot read the capture '%s': its link type %s is not one the watch reads "
    "(Ethernet, raw IP, Linux cooked, BSD or OpenBSD loopback)";
// libpcap's name of the capture on every interface at once, last in adapters --all.
inline constexpr std::string_view kAnyInterface = "any";
// Warnings on standard error.
inline constexpr std::string_view kLocalOnFlows =
    "--local: flow records name no interface subnets, so no source is known to be on-link without --subnet";
// report --log without --ipv6: the distinct IPv6 client addresses of the logs, which get no row.
inline constexpr std::string_view kIpv6ClientsLeftOut =
    "warning: the logs name %d IPv6 client addresses, left out of the report without --ipv6";
inline constexpr std::string_view kLocalOnFile =
    "--local: a capture file records no interface subnets, so no source is known to be on-link";
inline constexpr std::string_view kEvidenceFull =
    "the evidence table is full: past %d addresses new ones take the records of the rarest, so rare "
    "addresses may have no row or miss datagrams";

// The summary line of watch on standard error, for a capture file and for a live capture: datagrams
// received, suspect datagrams, distinct suspect addresses, then datagrams skipped as longer than the
// receive buffer, or dropped by the kernel, and the IPv6 datagrams seen (watched or not).
inline constexpr std::string_view kReadSummary =
    "datagrams received: %d, suspect datagrams: %d, suspect addresses: %d, "
    "skipped as longer than 1600 bytes: %d, IPv6 datagrams: %d";
// The summary line of scan-log on standard error: inputs, lines, lines without the expected shape (no
// blank before the address or no quote; under --log-format the lines that do not match it), bytes of
// text, NUL bytes.
inline constexpr std::string_view kScanSummary =
    "inputs: %d, lines: %d, lines without the expected shape: %d, bytes: %d, NUL bytes: %d";
// A NUL run in an input: where the first stands, and how many NUL bytes the input holds in all.
inline constexpr std::string_view kNulWarning =
    "warning: '%s' holds NUL bytes from offset %d on (%d in all); each run of them ended its line and "
    "the scan went on after it";
// --log-format auto: the format an input's first lines told (a notice).
inline constexpr std::string_view kToldFormat = "'%s' is read as %s (--log-format auto)";
// Signs under the default rule that a log is not in the combined format; the results stand as read.
inline constexpr std::string_view kLooksLikeFormat =
    "warning: '%s' looks like a %s log, which the default rule (combined) misreads: give --log-format %s";
inline constexpr std::string_view kNoAddressFirst =
    "warning: most lines of '%s' have no address in their first field (as '%s'), which the default rule "
    "takes for the client: give the log's --log-format";
inline constexpr std::string_view kNumericBrowser =
    "warning: in most lines of '%s' the default rule's browser, the text after the last quote, looks like "
    "a number or a timing (as '%s'): a field logged after the User-Agent; give the log's --log-format";
// Appended to the summary line where the format counts records of other events apart (suricata).
inline constexpr std::string_view kOtherEventsSummary = ", other events: %d";
// --follow: the file is not there yet; compressed content, which it refuses; a file's first NUL byte.
inline constexpr std::string_view kFollowWaiting = "'%s' is not there yet: waiting for it";
inline constexpr std::string_view kFollowCompressed =
    "--follow reads a log as it is written, and '%s' holds %s-compressed content: scan it without --follow";
inline constexpr std::string_view kFollowNulWarning =
    "warning: '%s' holds NUL bytes from offset %d on; each run of them ends its line and the scan goes on";
// The summary line of report on standard error: watch's line for the same capture (kReadSummary or
// kLiveSummary), then the rows written and how many of them watch lists, and with --log the lines
// read from the logs. With --emit it is watch's line alone, as watch --emit writes it.
inline constexpr std::string_view kReportSummaryRows = ", rows: %d, listed: %d";
inline constexpr std::string_view kReportSummaryLogLines = ", log lines: %d";
inline constexpr std::string_view kLiveSummary =
    "datagrams received: %d, suspect datagrams: %d, suspect addresses: %d, dropped by the kernel: %d, "
    "IPv6 datagrams: %d";

// --flows: a source that cannot be opened or read, and the warning of a full template cache.
inline constexpr std::string_view kCannotOpenFlows = "cannot open the flows '%s': %s";
inline constexpr std::string_view kCannotReadFlows = "cannot read the flows '%s': %s";
inline constexpr std::string_view kFlowTemplatesFull =
    "warning: the template cache of '%s' is full (%d templates): new templates are refused and the "
    "records they describe are lost";
// The summary line of watch and report on flows, on standard error: records taken, their packets,
// suspect packets, distinct suspect addresses, records without a TTL, records with two TTLs, IPv6
// records, UDP datagrams received and those the kernel dropped, lines of text formats without a
// record, and the rejections of the IPFIX and NetFlow reader (kFlowRejected, each by its name).
inline constexpr std::string_view kFlowSummary =
    "flows: %d, packets: %d, suspect packets: %d, suspect addresses: %d, flows without TTL: %d, "
    "flows with two TTLs: %d, IPv6 flows: %d, datagrams received: %d, dropped by the kernel: %d, "
    "lines without a record: %d, rejected: %d";
inline constexpr std::string_view kFlowRejected = "%s: %d";
inline constexpr std::string_view kFlowCutMessage = "file ends inside a message";

}  // namespace kelvane::cli::text
