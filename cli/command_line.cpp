// Reading kelvane-cli's command line.
#include "cli/command_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <iterator>
#include <string_view>
#include <utility>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/tunables.h"
#include "cli/serve/metrics_server.h"

namespace kelvane::cli {

namespace {

// Walks the arguments of one command: options as "--name VALUE" or "--name=VALUE", operands, and "--"
// after which every argument is an operand.
class ArgumentReader {
 public:
  // Keeps a reference to args, not a copy, so the vector must outlive the reader. first is the
  // index where reading starts; parseCommandLine passes 1 because args[0] is the command itself.
  ArgumentReader(const std::vector<std::string>& args, std::size_t first) : args_(args), next_(first) {}

  bool done() const { return next_ >= args_.size(); }

  // Takes the next argument. Sets isOption and splits "--name=value"; "-" alone is an operand.
  void take() {
    // Reads without a bounds check, so the caller must have seen done() return false; nextOption
    // tests it before each call. Clearing inlineValue_ here keeps the value of one option from
    // leaking into the next.
    const std::string& arg = args_[next_++];
    inlineValue_.reset();
    // The size test makes a lone "-" an operand and also makes reading arg[1] below valid. Once
    // operandsOnly_ is set, "-x" and even a second "--" come out as operands.
    isOption_ = !operandsOnly_ && arg.size() > 1 && arg[0] == '-';
    if (isOption_ && arg == "--") {
      operandsOnly_ = true;
      isOption_ = false;
      // name_ still holds the previous argument on this path, so a caller has to test skip()
      // before it looks at name().
      skip_ = true;
      return;
    }
    skip_ = false;
    name_ = arg;
    // Must come after name_ = arg, because a short option that is recognised overwrites name_ with
    // its long form. The test for "--" below looks at arg and not at name_, so a value that
    // contains "=", as in "-Fa=b", is not split a second time.
    if (isOption_ && arg[1] != '-') expandShort(arg);
    if (isOption_ && arg.rfind("--", 0) == 0) {
      // Splits at the first "=", so "--filter=a=b" gives the name "--filter" and the value "a=b".
      // "--filter=" gives an empty value that is present, which is not the same as a missing one.
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name_ = arg.substr(0, eq);
        inlineValue_ = arg.substr(eq + 1);
      }
    }
  }

  bool skip() const { return skip_; }  // the "--" that ends the options
  bool isOption() const { return isOption_; }
  // A reference to the reader's own string, which the next take() overwrites. A caller that needs
  // the name beyond that must copy it.
  const std::string& name() const { return name_; }

  // The value after "=" wins; otherwise the next argument is consumed whatever it looks like, so
  // "--read -" works and "--limit --help" takes "--help" as the limit. Without an inline value a
  // second call would consume another argument, so callers store the result when they need it
  // twice.
  std::string value() {
    if (inlineValue_) return *inlineValue_;
    if (done()) throw UsageError(msg::format(text::kMissingValue, name_));
    return args_[next_++];
  }

  // To be called for options that are plain switches, so that "--force=yes" is refused and not
  // silently read as "--force".
  void noValue() const {
    if (inlineValue_) throw UsageError(msg::format(text::kUnexpectedValue, name_));
  }

 private:
  // The short options as their long names: "-r FILE", "-rFILE", "-h". Anything else that begins
  // with one "-" stays as typed, to be named by the error.
  void expandShort(const std::string& arg) {
    struct Short {
      char letter;
      const char* name;
      bool takesValue;
    };
    static constexpr Short kShort[] = {
        {'r', "--read", true},  {'i', "--interface", true},   {'l', "--limit", true},
        {'h', "--help", false}, {'w', "--write", true},       {'c', "--count", true},
        {'F', "--filter-file", true}};
    for (const Short& option : kShort) {
      // A letter that takes no value must stand alone: "-h" matches, while "-hx" matches nothing
      // and keeps its typed name, which the command then reports as unknown. Letters are therefore
      // not bundled.
      if (arg[1] != option.letter || (arg.size() > 2 && !option.takesValue)) continue;
      name_ = option.name;
      // The rest of the argument becomes the value as it stands: "-l20" is "--limit" with "20",
      // and "-l=20" is "--limit" with "=20", since "=" has no special meaning after a short
      // option.
      if (arg.size() > 2) inlineValue_ = arg.substr(2);
      return;
    }
  }

  const std::vector<std::string>& args_;
  std::size_t next_;
  std::string name_;
  // Empty optional means that no value was attached to the option, in which case value() goes on
  // to the next argument.
  std::optional<std::string> inlineValue_;
  bool isOption_ = false;
  // Set by the first "--" and not reset, so it holds for the rest of the command line.
  bool operandsOnly_ = false;
  bool skip_ = false;
};

// Turns text that does not parse into a UsageError made of two messages: the inner one quotes the
// value, the outer one adds the option it was given for. Range checks are left to the callers.
std::int32_t integerValue(const std::string& value, const std::string& option) {
  if (const auto parsed = parseIntegerText(value)) return *parsed;
  throw UsageError(msg::format(text::kNotIntegerFor, msg::format(msg::kNotValidInteger, value), option));
}

// An option's integer value that must be 1 or more; tooSmall names the option and the value otherwise.
std::int32_t atLeastOne(const std::string& value, const std::string& option, std::string_view tooSmall) {
  const std::int32_t n = integerValue(value, option);
  if (n < 1) throw UsageError(msg::format(tooSmall, value));
  return n;
}

// Records the one place a command reads from. A second call throws, even for the same kind, so
// "--interface a --interface b" is refused; options that may be repeated have to check
// options.source before they call this.
void setSource(Options& options, Source source, std::string argument) {
  if (options.source != Source::kNone) throw UsageError(std::string(text::kTwoSources));
  options.source = source;
  options.sourceArgument = std::move(argument);
}

Format formatValue(const std::string& value) {
  if (value == "text") return Format::kText;
  if (value == "tsv") return Format::kTsv;
  if (value == "json") return Format::kJson;
  throw UsageError(msg::format(text::kUnknownFormat, value));
}

// Accepts 1 to 1024. The check comes before the cast, since a negative number would turn into a
// huge unsigned one.
unsigned threadsValue(const std::string& value, const std::string& option) {
  const std::int32_t threads = integerValue(value, option);
  if (threads < 1 || threads > 1024) throw UsageError(msg::format(text::kThreadsOutOfRange, value));
  return static_cast<unsigned>(threads);
}

// "64,128,255" as the lines of a good-TTL list; each part is kept as typed, as a list file's lines are,
// and must be a TTL.
std::vector<std::string> ttlListValue(const std::string& value) {
  std::vector<std::string> ttls;
  std::size_t start = 0;
  for (;;) {
    // For "64,128,255" the commas are found at 2 and 6, so start moves 0, 3, 7 and the parts are
    // "64", "128" and "255". An empty value or a trailing comma yields an empty part, which
    // isTtlText refuses, so the returned list has at least one entry.
    const std::size_t comma = value.find(',', start);
    ttls.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!isTtlText(ttls.back())) throw UsageError(msg::format(text::kBadGoodTtl, ttls.back()));
    if (comma == std::string::npos) return ttls;
    start = comma + 1;
  }
}

// Every --read is one more capture, read after those before it; the first is also the source.
void addCapture(Options& options, std::string path) {
  // The guard lets --read be repeated, as setSource throws on a second call. If another source
  // came first, setSource still throws here. path is copied for the source and moved only
  // afterwards.
  if (options.source != Source::kRead) setSource(options, Source::kRead, path);
  options.captures.push_back(std::move(path));
}

// Options that come after the checks of the options of older releases, so that those keep their words.
// An IPv4 network as CIDR, A.B.C.D/N; a bare address is a network of its own. The host bits may be
// set (10.0.0.7/24 is 10.0.0.0/24), as interfaces are written.
Subnet subnetValue(const std::string& text) {
  const std::size_t slash = text.find('/');
  in_addr address{};
  int prefix = 32;
  bool ok = ::inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) == 1;
  if (ok && slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // Signs, blanks and an empty prefix are refused. With at most two digits std::stoi can neither
    // throw nor overflow, and the largest value left for the range check is 99.
    ok = !bits.empty() && bits.size() <= 2 && bits.find_first_not_of("0123456789") == std::string::npos;
    if (ok) prefix = std::stoi(bits);
    ok = ok && prefix <= 32;
  }
  if (!ok) throw UsageError(msg::format(text::kBadSubnet, text));
  const Ipv4 mask = prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix);
  // inet_pton stores the address in network byte order, so it is converted to host order before
  // the mask, which is in host order, is applied.
  return Subnet{ntohl(address.s_addr) & mask, mask};
}

// Runs after all options are read, since each rule joins two options that may come in either
// order. Standard input can be read by one consumer only, so the uses of "-" are collected and the
// first two are named in the error. "--read -" given twice counts as two uses.
void checkAddedOptions(const Options& options) {
  if (options.agents && options.format == Format::kText) throw UsageError(std::string(text::kAgentsNeedFormat));
  std::vector<std::string> fromStdin;
  if (options.ttlsFile && *options.ttlsFile == "-") fromStdin.push_back("--ttls -");
  if (options.filterFile && *options.filterFile == "-") fromStdin.push_back("--filter-file -");
  for (const std::string& capture : options.captures)
    if (capture == "-") fromStdin.push_back("--read -");
  if (fromStdin.size() > 1) throw UsageError(msg::format(text::kStandardInputTwice, fromStdin[0], fromStdin[1]));
}

// The options of a log's format, for scan-log and for the logs that report joins. False when name is
// none of them.
bool logFormatOption(ArgumentReader& reader, const std::string& name, Options& options) {
  if (name == "--log-format") {
    options.logFormat.format = reader.value();
  } else if (name == "--address-field") {
    options.logFormat.addressField = reader.value();
  } else if (name == "--agent-field") {
    options.logFormat.agentField = reader.value();
  } else if (name == "--client-ip") {
    const std::string value = reader.value();
    if (value != "connection" && value != "forwarded") throw UsageError(msg::format(text::kBadClientIp, value));
    // Whether "forwarded" goes together with --trusted-proxies is checked later by checkLogFormat,
    // because the two options may come in either order.
    options.logFormat.forwardedClient = value == "forwarded";
  } else if (name == "--trusted-proxies") {
    options.logFormat.trustedProxies = reader.value();
  } else if (name == "--capture-index") {
    const std::string value = reader.value();
    const std::int32_t index = integerValue(value, name);
    if (index < 1 || index > 64) throw UsageError(msg::format(text::kCaptureIndexOutOfRange, value));
    options.logFormat.captureIndex = static_cast<unsigned>(index);
  } else {
    return false;
  }
  return true;
}

// A log format that does not compile is a usage error, raised before anything is read.
void checkLogFormat(const Options& options) {
  // Forwarded addresses and the list of proxies need each other: either one alone is an error, so
  // neither can be given and then quietly have no effect.
  if (options.logFormat.forwardedClient && options.logFormat.trustedProxies.empty())
    throw UsageError(std::string(text::kForwardedNeedsProxies));
  if (!options.logFormat.forwardedClient && !options.logFormat.trustedProxies.empty())
    throw UsageError(std::string(text::kProxiesNeedForwarded));
  try {
    // The object is built only for the exception its constructor may throw, and is dropped at
    // once. The LogFormatError is turned into a UsageError so that it is reported like other
    // mistakes on the command line.
    const LogFormat compiled(options.logFormat);
  } catch (const LogFormatError& e) {
    throw UsageError(msg::format(text::kBadLogFormat, e.what()));
  }
}

// --emit takes the one kind of partial that the command writes.
void emitValue(const std::string& value, const char* command, const char* kind) {
  if (value != kind) throw UsageError(msg::format(text::kUnknownEmit, value, command, kind));
}

// Moves to the next option, taking the arguments before it into operands, or refusing them where the
// command takes none (operands null). False at the end of the arguments.
bool nextOption(ArgumentReader& reader, std::vector<std::string>* operands) {
  // Operands may stand between options: in "a.log --follow b.log" the first call collects a.log
  // and returns at --follow, the next collects b.log and returns false. The value of an option
  // must be consumed before the next call, or it would be taken for an operand.
  while (!reader.done()) {
    reader.take();
    if (reader.skip()) continue;
    if (reader.isOption()) return true;
    if (operands == nullptr) throw UsageError(msg::format(text::kUnexpectedArgument, reader.name()));
    operands->push_back(reader.name());
  }
  return false;
}

// The options that scan-log, merge, watch and report share (--agents only where agents). False when
// name is none of them; after --help the command is help and the rest goes unread.
bool sharedOption(ArgumentReader& reader, const std::string& name, Options& options, bool agents) {
  if (name == "--limit") {
    options.limitText = reader.value();
    // Called for its exception alone; the number is discarded and the text is what the options
    // keep.
    integerValue(options.limitText, name);
    // limitText is filled with a default before parsing starts, so the text alone does not show
    // whether the user gave a limit.
    options.limitGiven = true;
  } else if (name == "--format") {
    options.format = formatValue(reader.value());
  } else if (name == "--agents" && agents) {
    reader.noValue();
    options.agents = true;
  } else if (name == "--help") {
    reader.noValue();
    options.command = Command::kHelp;
  } else {
    return false;
  }
  return true;
}

// Reads the options first and checks how they combine after the loop, so their order on the
// command line does not matter. If several rules are broken, the order of the checks decides which
// error is shown.
void parseScanLog(ArgumentReader& reader, Options& options) {
  options.limitText = std::string(kDefaultLogLimitText);
  bool partGiven = false;
  while (nextOption(reader, &options.files)) {
    const std::string& name = reader.name();
    if (sharedOption(reader, name, options, true)) {
      // Returns ahead of the checks below, so "scan-log --help" works without naming a file.
      if (options.command == Command::kHelp) return;
    } else if (logFormatOption(reader, name, options)) {
    } else if (name == "--follow") {
      reader.noValue();
      options.follow = true;
    } else if (name == "--threads") {
      options.threads = threadsValue(reader.value(), name);
    } else if (name == "--emit") {
      emitValue(reader.value(), "scan-log", "pairs");
      options.emit = true;
    } else if (name == "--part") {
      const std::string value = reader.value();
      const std::int32_t part = integerValue(value, name);
      if (part < 0) throw UsageError(msg::format(text::kPartNegative, value));
      options.part = static_cast<std::uint64_t>(part);
      // Remembers that --part was seen, so that it can be refused without --emit whatever its
      // value, 0 included.
      partGiven = true;
    } else if (name == "--part-per-input") {
      options.partPerInput = reader.value();
    } else {
      throw UsageError(msg::format(text::kUnknownOption, name));
    }
  }
  if (options.files.empty()) throw UsageError(std::string(text::kNoFiles));
  // Following needs exactly one named file; standard input does not count as one.
  if (options.follow && (options.files.size() != 1 || options.files[0] == "-"))
    throw UsageError(std::string(text::kFollowOneFile));
  if (options.follow && options.logFormat.format == "auto") throw UsageError(std::string(text::kFollowNotAuto));
  checkLogFormat(options);
  checkAddedOptions(options);
  if (options.emit && options.follow) throw UsageError(std::string(text::kEmitNotFollow));
  if (options.emit && options.agents) throw UsageError(std::string(text::kEmitNoAgents));
  if (partGiven && !options.emit) throw UsageError(msg::format(text::kEmitOptionNeedsEmit, "--part"));
  if (options.partPerInput && !options.emit)
    throw UsageError(msg::format(text::kEmitOptionNeedsEmit, "--part-per-input"));
}

// Takes the shared options and nothing else, so each other option is an error. The files are the
// operands, and at least one is needed unless help was asked for.
void parseMerge(ArgumentReader& reader, Options& options) {
  options.limitText = std::string(kDefaultLogLimitText);
  while (nextOption(reader, &options.files)) {
    if (!sharedOption(reader, reader.name(), options, true))
      throw UsageError(msg::format(text::kUnknownOption, reader.name()));
    if (options.command == Command::kHelp) return;
  }
  if (options.files.empty()) throw UsageError(std::string(text::kMergeNoFiles));
  checkAddedOptions(options);
}

// The options of what counts as suspect that watch, report and serve share. False when name is none
// of them.
bool goodTtlOption(ArgumentReader& reader, const std::string& name, Options& options) {
  if (name == "--ttls") {
    options.ttlsFile = reader.value();
  } else if (name == "--no-tcp") {
    reader.noValue();
    options.tcp = false;
  } else if (name == "--no-udp") {
    reader.noValue();
    options.udp = false;
  } else {
    return false;
  }
  return true;
}

// --flows: a capture filter reads frames, which flows have not; --duration ends the receipt of
// datagrams, so it needs a udp: source; standard input once.
void checkFlowOptions(const Options& options) {
  // Relies on the words after the options having been moved into flowSources already; otherwise
  // sources given that way would be missed by the udp: and standard input checks below.
  if (options.filter || options.filterFile) throw UsageError(std::string(text::kFilterNotFlows));
  if (options.writeFile || options.countLimit) throw UsageError(std::string(text::kCopyNotFlows));
  bool udp = false;
  int fromStdin = 0;
  for (const std::string& source : options.flowSources) {
    // One udp: source among several is enough to allow --duration.
    udp = udp || source.rfind("udp:", 0) == 0;
    fromStdin += source == "-";
  }
  if (options.durationSeconds && !udp) throw UsageError(std::string(text::kDurationNeedsUdp));
  // The message names two uses: "--flows -" twice when flows alone claim standard input more than
  // once, otherwise "--flows -" and "--ttls -".
  if (fromStdin > 1 || (fromStdin == 1 && options.ttlsFile && *options.ttlsFile == "-"))
    throw UsageError(msg::format(text::kStandardInputTwice, "--flows -", fromStdin > 1 ? "--flows -" : "--ttls -"));
}

// The options of watch and report that tcpdump's users know: -w, --force, -c, -F. False when name is
// none of them.
bool tcpdumpOption(ArgumentReader& reader, const std::string& name, Options& options) {
  if (name == "--write") {
    options.writeFile = reader.value();
    // Refused at once because it depends on this value alone. That --force needs --write is left
    // to checkTcpdumpOptions, as --write may still follow.
    if (*options.writeFile == "-" || options.writeFile->empty())
      throw UsageError(msg::format(text::kWriteNotAFile, *options.writeFile));
  } else if (name == "--force") {
    reader.noValue();
    options.force = true;
  } else if (name == "--count") {
    options.countLimit = static_cast<std::uint64_t>(atLeastOne(reader.value(), name, text::kCountTooSmall));
  } else if (name == "--filter-file") {
    options.filterFile = reader.value();
  } else {
    return false;
  }
  return true;
}

// The capture filter given as words after the options, joined by blanks as tcpdump joins them; at
// most one of --filter, --filter-file and the words.
void checkTcpdumpOptions(const std::vector<std::string>& words, Options& options) {
  if (!words.empty()) {
    std::string expression;
    // The blank goes in front of each word but the first: "tcp", "port", "80" become "tcp port
    // 80".
    for (const std::string& word : words) expression += (expression.empty() ? "" : " ") + word;
    // Must be tested before the assignment below, which would otherwise overwrite a --filter
    // without a word. The later test catches --filter together with --filter-file when there are
    // no words.
    if (options.filter || options.filterFile) throw UsageError(std::string(text::kTwoFilters));
    options.filter = expression;
  }
  if (options.filter && options.filterFile) throw UsageError(std::string(text::kTwoFilters));
  if (options.force && !options.writeFile) throw UsageError(std::string(text::kForceNeedsWrite));
}

// Serves both watch and report. The flag opens --log, the log format options and a wider --format
// for report, and closes --emit-every to it; an option of the other command falls through to the
// unknown-option error.
void parseWatch(ArgumentReader& reader, Options& options, bool report) {
  options.limitText = std::string(kDefaultNatLimitText);
  // The words after the options: the capture filter, or with --flows further flow sources.
  std::vector<std::string> words;
  while (nextOption(reader, &words)) {
    const std::string name = reader.name();
    if (name == "--flows") {
      const std::string source = reader.value();
      // The first --flows claims the source, later ones only add to the list. After --read,
      // --interface or --address, setSource throws.
      if (options.source != Source::kFlows) setSource(options, Source::kFlows, source);
      options.flowSources.push_back(source);
    } else if (name == "--flow-format") {
      options.flowFormat = reader.value();
      if (options.flowFormat != "ipfix" && options.flowFormat != "argus" && options.flowFormat != "pmacct" &&
          options.flowFormat != "nfdump")
        throw UsageError(msg::format(text::kUnknownFlowFormat, options.flowFormat));
    } else if (tcpdumpOption(reader, name, options)) {
    } else if (goodTtlOption(reader, name, options)) {
    } else if (name == "--duration") {
      options.durationSeconds = atLeastOne(reader.value(), name, text::kDurationTooShort);
    } else if (name == "--threads") {
      options.threads = threadsValue(reader.value(), name);
    } else if (name == "--read") {
      addCapture(options, reader.value());
    } else if (name == "--filter") {
      options.filter = reader.value();
    } else if (name == "--local") {
      reader.noValue();
      options.local = true;
    } else if (name == "--ipv6") {
      reader.noValue();
      options.ipv6 = true;
    } else if (name == "--ipv6-prefix") {
      const std::string value = reader.value();
      const std::int32_t bits = integerValue(value, name);
      if (bits < 1 || bits > 128) throw UsageError(msg::format(text::kIpv6PrefixOutOfRange, value));
      options.ipv6Prefix = static_cast<unsigned>(bits);
      // Giving a prefix length turns IPv6 on, so --ipv6 need not be given as well.
      options.ipv6 = true;
    } else if (name == "--subnet") {
      options.subnets.push_back(subnetValue(reader.value()));
    } else if (name == "--format" && report) {
      options.reportFormat = reader.value();
      if (options.reportFormat != "json" && options.reportFormat != "tsv" && options.reportFormat != "text" &&
          options.reportFormat != "html") {
        throw UsageError(msg::format(text::kUnknownReportFormat, options.reportFormat));
      }
    } else if (name == "--log" && report) {
      options.logs.push_back(reader.value());
    } else if (report && logFormatOption(reader, name, options)) {
    } else if (name == "--interface") {
      setSource(options, Source::kInterface, reader.value());
    } else if (name == "--address") {
      setSource(options, Source::kAddress, reader.value());
    } else if (sharedOption(reader, name, options, false)) {
      if (options.command == Command::kHelp) return;
    } else if (name == "--good-ttls") {
      options.goodTtls = ttlListValue(reader.value());
    } else if (name == "--emit") {
      emitValue(reader.value(), report ? "report" : "watch", "counts");
      options.emit = true;
    } else if (name == "--emit-every" && !report) {
      options.emitEverySeconds = atLeastOne(reader.value(), name, text::kEmitEveryTooShort);
    } else {
      throw UsageError(msg::format(text::kUnknownOption, name));
    }
  }
  // Has to happen before the checks: checkFlowOptions looks at the complete list of sources, and
  // checkTcpdumpOptions would take any words still left for a capture filter.
  if (options.source == Source::kFlows) {
    options.flowSources.insert(options.flowSources.end(), words.begin(), words.end());
    words.clear();
  }
  if (options.source == Source::kNone) {
    throw UsageError(std::string(report ? text::kReportNoSource : text::kNoSource));
  }
  // A duration makes sense for live sources only. For flows the matching rule is in
  // checkFlowOptions, which asks for a udp: source.
  if (options.source == Source::kRead && options.durationSeconds) {
    throw UsageError(std::string(text::kDurationNotLive));
  }
  if (options.source == Source::kFlows) checkFlowOptions(options);
  // --subnet is accepted for captures and flows, and refused when the source is an interface or an
  // address.
  if (options.source != Source::kRead && options.source != Source::kFlows && !options.subnets.empty())
    throw UsageError(std::string(text::kSubnetNotLive));
  if (!options.flowFormat.empty() && options.source != Source::kFlows)
    throw UsageError(std::string(text::kFlowFormatNeedsFlows));
  if (options.ttlsFile && options.goodTtls) throw UsageError(std::string(text::kTwoTtlLists));
  checkTcpdumpOptions(words, options);
  if (report) checkLogFormat(options);
  checkAddedOptions(options);
  if (options.emitEverySeconds && !options.emit)
    throw UsageError(msg::format(text::kEmitOptionNeedsEmit, "--emit-every"));
  if (report && options.emit && !options.logs.empty()) throw UsageError(std::string(text::kEmitNoLogs));
  if (options.emit && options.ipv6) throw UsageError(std::string(text::kEmitNoIpv6));
}

// A duration: seconds, or a whole number followed by s, m, h or d; at least 1 second.
std::int64_t durationValue(const std::string& value, const std::string& option) {
  static constexpr std::pair<char, std::int64_t> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::string digits = value;
  std::int64_t unit = 1;
  for (const auto& [letter, seconds] : kUnits) {
    if (!digits.empty() && digits.back() == letter) {
      digits.pop_back();
      unit = seconds;
    }
  }
  // The order matters: std::stoll runs only on 1 to 9 digits, so it cannot throw. With that bound
  // the largest result, 999999999 days, is about 8.6e13 seconds and fits in 64 bits. "0m" is
  // refused like "0".
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(digits) == 0)
    throw UsageError(msg::format(text::kBadDuration, value, option));
  // "2h" leaves the digits "2" and the unit 3600, which gives 7200; a plain "45" keeps the unit 1
  // and stays 45.
  return std::stoll(digits) * unit;
}

// Unlike watch, it can combine interfaces, logs and flows in one run, so it collects each kind in
// its own list and sorts out the allowed combinations after the loop.
void parseServe(ArgumentReader& reader, Options& options) {
  options.limitText = std::string(kDefaultNatLimitText);
  options.windowSeconds = kServeDefaultWindowSeconds;
  while (nextOption(reader, nullptr)) {
    const std::string name = reader.name();
    if (name == "--interface") {
      options.interfaces.push_back(reader.value());
      // Set directly and not through setSource, which would refuse a second --interface.
      options.source = Source::kInterface;
    } else if (name == "--read") {
      options.captures.push_back(reader.value());
    } else if (name == "--log") {
      options.logs.push_back(reader.value());
    } else if (name == "--flows") {
      options.flowSources.push_back(reader.value());
      // Each flow source must be a udp: one here, where watch also takes others. The check runs on
      // the stored entry, and a bad one ends the parsing.
      if (options.flowSources.back().rfind("udp:", 0) != 0)
        throw UsageError(msg::format(text::kServeFlowsNotUdp, options.flowSources.back()));
    } else if (logFormatOption(reader, name, options)) {
    } else if (name == "--events") {
      options.eventsPath = reader.value();
    } else if (name == "--metrics") {
      options.metricsAddress = reader.value();
      // Receives the parsed address only so that a bad one fails now; the options keep the text.
      ListenAddress checked;
      if (!parseListenAddress(*options.metricsAddress, checked))
        throw UsageError(msg::format(text::kBadListenAddress, *options.metricsAddress));
    } else if (name == "--window") {
      options.windowSeconds = durationValue(reader.value(), name);
    } else if (name == "--emit-dir") {
      options.emitDir = reader.value();
    } else if (name == "--emit-every") {
      // durationValue can return more than 32 bits hold, for example 99999d is 8639913600, so the
      // value is capped at 2147483647 before it is narrowed.
      options.emitEverySeconds = static_cast<std::int32_t>(
          std::min<std::int64_t>(durationValue(reader.value(), name), std::numeric_limits<std::int32_t>::max()));
    } else if (goodTtlOption(reader, name, options)) {
    } else if (name == "--good-ttls") {
      options.goodTtls = ttlListValue(reader.value());
    } else if (name == "--filter") {
      options.filter = reader.value();
    } else if (name == "--subnet") {
      options.subnets.push_back(subnetValue(reader.value()));
    } else if (name == "--limit" || name == "--help") {
      sharedOption(reader, name, options, false);
      if (options.command == Command::kHelp) return;
    } else {
      throw UsageError(msg::format(text::kUnknownOption, name));
    }
  }
  if (!options.captures.empty() && !options.interfaces.empty())
    throw UsageError(std::string(text::kServeReadAndInterface));
  if (!options.captures.empty() && !options.flowSources.empty())
    throw UsageError(std::string(text::kServeReadAndFlows));
  // Safe to overwrite the source at this point, since the check above has already refused captures
  // together with interfaces.
  if (!options.captures.empty()) options.source = Source::kRead;
  // Logs or flows are enough by themselves; source then stays kNone, so kNone after parsing does
  // not mean that serve has nothing to read.
  if (options.source == Source::kNone && options.logs.empty() && options.flowSources.empty())
    throw UsageError(std::string(text::kServeNoSource));
  // Flows carry no link layer: --subnet tells their on-link sources, as for watch --flows.
  if (options.source != Source::kRead && !options.subnets.empty() && options.flowSources.empty())
    throw UsageError(std::string(text::kSubnetNotLive));
  if (options.ttlsFile && options.goodTtls) throw UsageError(std::string(text::kTwoTtlLists));
  // The directory and the interval are accepted together or not at all.
  if (options.emitDir.has_value() != options.emitEverySeconds.has_value())
    throw UsageError(std::string(text::kEmitDirAndEvery));
  checkLogFormat(options);
  checkAddedOptions(options);
}

// Accepts --all and --help and no operands: the null pointer makes nextOption refuse them.
void parseAdapters(ArgumentReader& reader, Options& options) {
  while (nextOption(reader, nullptr)) {
    if (reader.name() == "--all") {
      reader.noValue();
      options.allInterfaces = true;
      continue;
    }
    if (reader.name() != "--help") throw UsageError(msg::format(text::kUnknownOption, reader.name()));
    reader.noValue();
    options.command = Command::kHelp;
    return;
  }
}

}  // namespace

bool isTtlText(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Refuses a leading zero as in "064", while "0" alone is accepted.
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  // The length check above limits the value to 999, so the sum cannot overflow: "128" goes 1, 12,
  // 128 and passes, "256" is refused by the final comparison.
  for (const char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

// Picks the parser by the first argument and returns complete options or throws UsageError, so a
// caller does not get to see half-filled options.
Options parseCommandLine(const std::vector<std::string>& args) {
  Options options;
  if (args.empty()) throw UsageError(std::string(text::kNoCommand));
  const std::string& first = args[0];
  ArgumentReader reader(args, 1);
  if (first == "-h" || first == "-V" || first == "help") {
    options.command = first == "-V" ? Command::kVersion : Command::kHelp;
    const bool topic = first == "help" && args.size() >= 2;
    if (topic) {
      static constexpr std::string_view kCommands[] = {"scan-log", "watch",    "report", "merge",
                                                       "serve",    "adapters", "help"};
      if (std::find(std::begin(kCommands), std::end(kCommands), args[1]) == std::end(kCommands))
        throw UsageError(msg::format(text::kUnknownCommand, args[1]));
      options.helpTopic = args[1];
    }
    // Counts the arguments already accounted for, so the first one beyond them is named: in "help
    // watch more" it is "more", and in "-h watch" it is "watch", as only "help" takes a topic.
    const std::size_t used = topic ? 2 : 1;
    if (args.size() > used) throw UsageError(msg::format(text::kUnexpectedArgument, args[used]));
    return options;
  }
  if (first == "--help" || first == "--version") {
    if (args.size() > 1) throw UsageError(msg::format(text::kUnexpectedArgument, args[1]));
    options.command = first == "--help" ? Command::kHelp : Command::kVersion;
  } else if (first == "scan-log") {
    options.command = Command::kScanLog;
    parseScanLog(reader, options);
  } else if (first == "watch") {
    options.command = Command::kWatch;
    parseWatch(reader, options, false);
  } else if (first == "report") {
    options.command = Command::kReport;
    parseWatch(reader, options, true);
  } else if (first == "merge") {
    options.command = Command::kMerge;
    parseMerge(reader, options);
  } else if (first == "serve") {
    options.command = Command::kServe;
    parseServe(reader, options);
  } else if (first == "adapters") {
    options.command = Command::kAdapters;
    parseAdapters(reader, options);
  } else if (first.size() > 1 && first[0] == '-') {
    throw UsageError(msg::format(text::kUnknownOption, first));
  } else {
    throw UsageError(msg::format(text::kUnknownCommand, first));
  }
  // "COMMAND --help" is the help of that command.
  if (options.command == Command::kHelp && first != "--help") options.helpTopic = first;
  return options;
}

}  // namespace kelvane::cli
