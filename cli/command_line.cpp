// Reading kelvane-cli's command line.
#include "cli/command_line.h"

#include <string_view>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/tunables.h"

namespace kelvane::cli {

namespace {

// Walks the arguments of one command: options as "--name VALUE" or "--name=VALUE", operands, and "--"
// after which every argument is an operand.
class ArgumentReader {
 public:
  ArgumentReader(const std::vector<std::string>& args, std::size_t first) : args_(args), next_(first) {}

  bool done() const { return next_ >= args_.size(); }

  // Takes the next argument. Sets isOption and splits "--name=value"; "-" alone is an operand.
  void take() {
    const std::string& arg = args_[next_++];
    inlineValue_.reset();
    isOption_ = !operandsOnly_ && arg.size() > 1 && arg[0] == '-';
    if (isOption_ && arg == "--") {
      operandsOnly_ = true;
      isOption_ = false;
      skip_ = true;
      return;
    }
    skip_ = false;
    name_ = arg;
    if (isOption_ && arg.rfind("--", 0) == 0) {
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name_ = arg.substr(0, eq);
        inlineValue_ = arg.substr(eq + 1);
      }
    }
  }

  bool skip() const { return skip_; }  // the "--" that ends the options
  bool isOption() const { return isOption_; }
  const std::string& name() const { return name_; }

  std::string value() {
    if (inlineValue_) return *inlineValue_;
    if (done()) throw UsageError(msg::format(text::kMissingValue, name_));
    return args_[next_++];
  }

  void noValue() const {
    if (inlineValue_) throw UsageError(msg::format(text::kUnexpectedValue, name_));
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_;
  std::string name_;
  std::optional<std::string> inlineValue_;
  bool isOption_ = false;
  bool operandsOnly_ = false;
  bool skip_ = false;
};

std::int32_t integerValue(const std::string& value, const std::string& option) {
  if (const auto parsed = parseIntegerText(value)) return *parsed;
  throw UsageError(msg::format(text::kNotIntegerFor, msg::format(msg::kNotValidInteger, value), option));
}

void setSource(Options& options, Source source, std::string argument) {
  if (options.source != Source::kNone) throw UsageError(std::string(text::kTwoSources));
  options.source = source;
  options.sourceArgument = std::move(argument);
}

void parseScanLog(ArgumentReader& reader, Options& options) {
  options.limitText = kDefaultLogLimitText;
  while (!reader.done()) {
    reader.take();
    if (reader.skip()) continue;
    if (!reader.isOption()) {
      options.files.push_back(reader.name());
      continue;
    }
    const std::string& name = reader.name();
    if (name == "--limit") {
      options.limitText = reader.value();
      integerValue(options.limitText, name);
    } else if (name == "--help") {
      reader.noValue();
      options.command = Command::kHelp;
      return;
    } else {
      throw UsageError(msg::format(text::kUnknownOption, name));
    }
  }
  if (options.files.empty()) throw UsageError(std::string(text::kNoFiles));
}

void parseWatch(ArgumentReader& reader, Options& options, bool report) {
  options.limitText = kDefaultNatLimitText;
  while (!reader.done()) {
    reader.take();
    if (reader.skip()) continue;
    if (!reader.isOption()) throw UsageError(msg::format(text::kUnexpectedArgument, reader.name()));
    const std::string name = reader.name();
    if (name == "--limit") {
      options.limitText = reader.value();
      integerValue(options.limitText, name);
    } else if (name == "--ttls") {
      options.ttlsFile = reader.value();
    } else if (name == "--no-tcp") {
      reader.noValue();
      options.tcp = false;
    } else if (name == "--no-udp") {
      reader.noValue();
      options.udp = false;
    } else if (name == "--duration") {
      const std::string value = reader.value();
      const std::int32_t seconds = integerValue(value, name);
      if (seconds < 1) throw UsageError(msg::format(text::kDurationTooShort, value));
      options.durationSeconds = seconds;
    } else if (name == "--read" && report && options.source == Source::kRead) {
      options.reads.push_back(reader.value());
    } else if (name == "--read") {
      setSource(options, Source::kRead, reader.value());
      options.reads.push_back(options.sourceArgument);
    } else if (name == "--filter") {
      options.filter = reader.value();
    } else if (name == "--local") {
      reader.noValue();
      options.local = true;
    } else if (name == "--format" && report) {
      options.format = reader.value();
      if (options.format != "json" && options.format != "tsv" && options.format != "text") {
        throw UsageError(msg::format(text::kUnknownFormat, options.format));
      }
    } else if (name == "--log" && report) {
      options.logs.push_back(reader.value());
    } else if (name == "--interface") {
      setSource(options, Source::kInterface, reader.value());
    } else if (name == "--address") {
      setSource(options, Source::kAddress, reader.value());
    } else if (name == "--help") {
      reader.noValue();
      options.command = Command::kHelp;
      return;
    } else {
      throw UsageError(msg::format(text::kUnknownOption, name));
    }
  }
  if (options.source == Source::kNone) {
    throw UsageError(std::string(report ? text::kReportNoSource : text::kNoSource));
  }
  if (options.source == Source::kRead && options.durationSeconds) {
    throw UsageError(std::string(text::kDurationNotLive));
  }
}

void parseAdapters(ArgumentReader& reader, Options& options) {
  while (!reader.done()) {
    reader.take();
    if (reader.skip()) continue;
    if (reader.isOption() && reader.name() == "--help") {
      reader.noValue();
      options.command = Command::kHelp;
      return;
    }
    if (reader.isOption()) throw UsageError(msg::format(text::kUnknownOption, reader.name()));
    throw UsageError(msg::format(text::kUnexpectedArgument, reader.name()));
  }
}

}  // namespace

Options parseCommandLine(const std::vector<std::string>& args) {
  Options options;
  if (args.empty()) throw UsageError(std::string(text::kNoCommand));
  const std::string& first = args[0];
  ArgumentReader reader(args, 1);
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
  } else if (first == "adapters") {
    options.command = Command::kAdapters;
    parseAdapters(reader, options);
  } else if (first.size() > 1 && first[0] == '-') {
    throw UsageError(msg::format(text::kUnknownOption, first));
  } else {
    throw UsageError(msg::format(text::kUnknownCommand, first));
  }
  return options;
}

}  // namespace kelvane::cli
