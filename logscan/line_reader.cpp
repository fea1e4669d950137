// Entries of lines under each kind of format, and the compiling of a LogFormat.
#include "logscan/line_reader.h"

#include <cstring>

#include "logscan/format_guess.h"
#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

// Keeps a reference to compiled, not a copy, so the CompiledFormat must outlive the reader.
LineReader::LineReader(const CompiledFormat& compiled) : compiled_(compiled) {
  // readParts uses json_ unchecked under these same two conditions, so a format that comes to read
  // JSON in another case must be added in both places.
  if (compiled_.kind == CompiledFormat::Kind::kJson || compiled_.jsonLines)
    json_ = std::make_unique<JsonReader>(compiled_.json, compiled_.forwardedClient);
  // Gives the lines before the first header the format's initial columns, which are also what
  // readParts compares later headers with.
  if (compiled_.kind == CompiledFormat::Kind::kColumns) startColumns(compiled_.columns.initial());
}

EntryParts LineReader::splitAddress(std::string_view address, std::size_t equals, std::string_view agent) {
  key_.assign(address.substr(equals + 1)).append(1, '=').append(agent);
  return {address.substr(0, equals), key_};
}

// Sets address and agent for kShaped alone; with other outcomes they stay as they were, which is
// why read asks givesEntry before it uses them. Lines of the combined kind do not come here, as
// read handles them itself.
LineOutcome LineReader::readParts(std::string_view line, std::size_t room, std::string_view& address,
                                  std::string_view& agent) {
  using Kind = CompiledFormat::Kind;
  FieldValues values;
  bool matched = false;
  // Tested before the kind, because a format of columns or fields may have jsonLines too: a Zeek
  // line that begins with "{" must not be split into columns. The check for an empty line keeps
  // front() defined.
  if (compiled_.kind == Kind::kJson || (compiled_.jsonLines && !line.empty() && line.front() == '{')) {
    const JsonReader::Read read = json_->read(line, room, values);
    if (read == JsonReader::Read::kOtherEvent) return LineOutcome::kOtherEvent;
    matched = read == JsonReader::Read::kFields;
  } else if (compiled_.kind == Kind::kColumns) {
    // A header gives no entry, but it changes columns_ for the lines after it, so a reader must be
    // given its lines in log order.
    if (ColumnFormat::isHeader(line)) {
      compiled_.columns.applyHeader(line, columns_);
      // Once set, this stays set even if a later header goes back to the first columns; only
      // startColumns clears it.
      if (!(columns_ == startedWith_)) columnsChanged_ = true;
      return LineOutcome::kHeader;
    }
    matched = compiled_.columns.read(line, columns_, values, decoded_);
  } else if (compiled_.kind == Kind::kTokens) {
    matched = compiled_.tokens.read(line, values);
  } else {
    matched = compiled_.fields.read(line, values);
  }
  if (!matched) return LineOutcome::kLeftOut;
  // Tests data() and not empty(), so that an empty address which points into the line is not taken
  // for a missing one.
  address = values.address;
  // Without a connection field the chain is the header's alone; untrusted, its rightmost address.
  if (compiled_.forwardedClient || address.data() == nullptr)
    address = clientAddress(address, values.forwardedFor, values.forwarded,
                            compiled_.forwardedClient ? compiled_.trusted : TrustedProxies());
  agent = values.agent;
  return LineOutcome::kShaped;
}

}  // namespace kelvane::logscan_detail

namespace kelvane {

namespace {

// The formats known by name, as Apache's configuration defines them.
constexpr std::string_view kVhostCombined =
    "%v:%p %h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"";

// Traefik's own text form: the common log format with the requests so far, router, server and
// duration after it.
constexpr std::string_view kTraefikCommon =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
    "\"$http_user_agent\" $requests \"$router\" \"$server\" ${duration}ms";

// A "%" counts only with another character after it that is not "%": "%h" does, "50%" and "100%%"
// do not. Writing i + 1 < size() keeps an empty text from wrapping round, as size() - 1 would.
bool holdsApacheDirective(std::string_view text) noexcept {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '%' && text[i + 1] != '%') return true;
  return false;
}

}  // namespace

LogFormat::LogFormat() : compiled_(std::make_shared<logscan_detail::CompiledFormat>()) {}

// Picks the format first and checks the other options against it afterwards, since those checks
// ask for the compiled kind and fields. An option that does not fit throws LogFormatError, so no
// half-compiled format comes into being.
LogFormat::LogFormat(const LogFormatOptions& options) {
  using logscan_detail::FieldFormat;
  using logscan_detail::FieldRole;
  using Kind = logscan_detail::CompiledFormat::Kind;
  using logscan_detail::ColumnFormat;
  using logscan_detail::JsonFields;
  using logscan_detail::TokenFormat;
  auto compiled = std::make_shared<logscan_detail::CompiledFormat>();
  // Kept as given, because forInput compiles again from them once the format is told.
  options_ = options;
  const std::string& text = options.format;
  const bool json = text == "json";
  // Formats whose lines hold no forwarding header the scan can read.
  bool forwardedField = true;
  // The name stays empty for an Apache or nginx format string, which matches none of the known
  // names.
  for (const std::string_view name : kLogFormatNames)
    if (text == name) compiled->name = text;
  if (text.empty()) compiled->name = "combined";
  if (text.empty() || text == "combined") {
    compiled->kind = Kind::kCombined;
  } else if (text == "auto") {
    // Nothing but the kind is set here: forInput makes the format that reads the lines.
    compiled->kind = Kind::kAuto;
  } else if (text == "w3c" || text == "cloudfront") {
    compiled->kind = Kind::kColumns;
    compiled->columns = ColumnFormat(text == "w3c" ? ColumnFormat::Dialect::kW3c : ColumnFormat::Dialect::kCloudFront);
  } else if (text == "zeek") {
    compiled->kind = Kind::kColumns;
    compiled->columns = ColumnFormat(ColumnFormat::Dialect::kZeek);
    compiled->jsonLines = true;
    compiled->json = JsonFields::zeek();
    forwardedField = false;
  } else if (text == "suricata" || text == "caddy") {
    compiled->kind = Kind::kJson;
    compiled->json = text == "caddy" ? JsonFields::caddy() : JsonFields::suricata();
    compiled->countsEvents = text == "suricata";
    forwardedField = text == "caddy";
  } else if (text == "traefik") {
    compiled->kind = Kind::kFields;
    compiled->fields = FieldFormat::nginx(kTraefikCommon);
    compiled->jsonLines = true;
    compiled->json = JsonFields::traefik();
  } else if (text == "alb" || text == "elb" || text == "haproxy") {
    compiled->kind = Kind::kTokens;
    const auto dialect = text == "alb"   ? TokenFormat::Dialect::kAlb
                         : text == "elb" ? TokenFormat::Dialect::kElb
                                         : TokenFormat::Dialect::kHaproxy;
    // 0 stands for an index not given and reads as the first capture; options keeps the 0, by
    // which the check below tells whether one was asked for.
    compiled->tokens = TokenFormat(dialect, options.captureIndex == 0 ? 1 : options.captureIndex);
    forwardedField = false;
  } else if (json) {
    compiled->kind = Kind::kJson;
    compiled->json = logscan_detail::JsonFields::defaults();
    // A given field replaces the default places to look, and an empty one leaves them.
    if (!options.addressField.empty()) compiled->json.address = logscan_detail::JsonFields::pointers(options.addressField);
    if (!options.agentField.empty()) compiled->json.agent = logscan_detail::JsonFields::pointers(options.agentField);
  } else if (text == "common") {
    // Without a branch of its own, "common" would reach the last else, holding neither "%" nor
    // "$", and be reported as no format at all.
    throw LogFormatError(
        "the common format has no browser field (%{User-Agent}i): it tells no browsers apart; "
        "use combined or a format that logs the User-Agent");
  } else {
    compiled->kind = Kind::kFields;
    if (text == "vhost_combined") compiled->fields = FieldFormat::apache(kVhostCombined);
    else if (holdsApacheDirective(text)) compiled->fields = FieldFormat::apache(text);
    else if (text.find('$') != std::string::npos) compiled->fields = FieldFormat::nginx(text);
    else
      throw LogFormatError("'" + text +
                           "' is no format: combined, vhost_combined, json, an Apache LogFormat string or "
                           "an nginx log_format string");
  }
  // "auto" passes here and in the next check, as the log may turn out to be of the format that
  // takes the option; forInput drops what the told format does not take.
  if ((!options.addressField.empty() || !options.agentField.empty()) && !json && text != "auto")
    throw LogFormatError("--address-field and --agent-field apply to --log-format json only");
  if (options.captureIndex != 0 && text != "haproxy" && text != "auto")
    throw LogFormatError("--capture-index applies to --log-format haproxy only");
  if (options.forwardedClient) {
    if (compiled->kind == Kind::kCombined)
      throw LogFormatError("the combined format has no X-Forwarded-For field: give a --log-format that logs it");
    if (!forwardedField)
      throw LogFormatError("the " + text + " format has no X-Forwarded-For field");
    // A format string shows at once whether it logs a forwarding header, so its lack is reported
    // here and not line by line.
    if (compiled->kind == Kind::kFields && !compiled->fields.has(FieldRole::kForwardedFor) &&
        !compiled->fields.has(FieldRole::kForwarded))
      throw LogFormatError(
          "the format has no X-Forwarded-For or Forwarded field (%{X-Forwarded-For}i, $http_x_forwarded_for)");
    compiled->forwardedClient = true;
    // The proxies are parsed only with forwardedClient; otherwise readParts hands clientAddress an
    // empty TrustedProxies.
    compiled->trusted = logscan_detail::TrustedProxies::parse(options.trustedProxies);
  }
  compiled_ = std::move(compiled);
}

bool LogFormat::isCombined() const noexcept { return compiled_->kind == logscan_detail::CompiledFormat::Kind::kCombined; }

bool LogFormat::isAuto() const noexcept { return compiled_->kind == logscan_detail::CompiledFormat::Kind::kAuto; }

const std::string& LogFormat::name() const noexcept { return compiled_->name; }

// A format other than auto comes back as a copy that shares the compiled one. For auto the
// constructor runs all its checks again on the guessed format, so this can throw LogFormatError,
// for instance when forwardedClient is set and the guess is combined.
LogFormat LogFormat::forInput(std::string_view sample) const {
  if (!isAuto()) return *this;
  LogFormatOptions options = options_;
  options.format = std::string(logscan_detail::guessLogFormat(sample));
  // Options that only some formats take apply where the told format takes them.
  if (options.format != "json") {
    // Left in place, these would make the constructor throw for a format other than json, though
    // the user gave them validly with auto.
    options.addressField.clear();
    options.agentField.clear();
  }
  if (options.format != "haproxy") options.captureIndex = 0;
  return LogFormat(options);
}

}  // namespace kelvane
