// Entries of formatted lines, and the compiling of a LogFormat.
#include "logscan/line_reader.h"

#include <cstring>

#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

// Compiles the format options into a CompiledFormat and, by it, writes lines as entries of address
// "=" browser. LogFormat's constructor chooses the kind, fills the pointers or fields that kind
// needs and refuses options that do not fit it. LineReader then reads each line into views,
// settles the client address where forwarding asks for it, and appends the entry. The JSON reader
// is made once per LineReader, so its parser and buffers serve all of its lines.
LineReader::LineReader(const CompiledFormat& compiled) : compiled_(compiled) {
  if (compiled_.kind == CompiledFormat::Kind::kJson) json_ = std::make_unique<JsonReader>(compiled_.json);
}

// A line that does not match leaves out as it was. Only the JSON reader needs room.
LineOutcome LineReader::appendFormatted(std::string_view line, std::size_t room, ByteBuffer& out) {
  FieldValues values;
  const bool matched = compiled_.kind == CompiledFormat::Kind::kJson ? json_->read(line, room, values)
                                                             : compiled_.fields.read(line, values);
  if (!matched) return LineOutcome::kLeftOut;
  std::string_view address = values.address;
  // Without a connection field the chain is the header's alone; untrusted, its rightmost address.
  if (compiled_.forwardedClient || address.data() == nullptr)
    address = clientAddress(address, values.forwardedFor, values.forwarded,
                            compiled_.forwardedClient ? compiled_.trusted : TrustedProxies());
  // An offset is kept, not a pointer, because the resize may move the bytes; for the same reason
  // the values must not point into out. An address of 9 bytes and a browser of 4 take 14, with the
  // "=" at index 9.
  const std::size_t at = out.size();
  out.resize(at + address.size() + 1 + values.agent.size());
  char* p = out.data() + at;
  // An empty view may have a null pointer, which memcpy must not be given even for no bytes.
  if (!address.empty()) std::memcpy(p, address.data(), address.size());
  p[address.size()] = '=';
  if (!values.agent.empty()) std::memcpy(p + address.size() + 1, values.agent.data(), values.agent.size());
  return LineOutcome::kShaped;
}

}  // namespace kelvane::logscan_detail

namespace kelvane {

namespace {

// The formats known by name, as Apache's configuration defines them.
constexpr std::string_view kVhostCombined =
    "%v:%p %h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"";

bool holdsApacheDirective(std::string_view text) noexcept {
  // Written as i + 1 so that an empty text does not wrap around; a percent sign at the very end
  // does not count.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '%' && text[i + 1] != '%') return true;
  return false;
}

}  // namespace

LogFormat::LogFormat() : compiled_(std::make_shared<logscan_detail::CompiledFormat>()) {}

LogFormat::LogFormat(const LogFormatOptions& options) {
  using logscan_detail::FieldFormat;
  using logscan_detail::FieldRole;
  using Kind = logscan_detail::CompiledFormat::Kind;
  auto compiled = std::make_shared<logscan_detail::CompiledFormat>();
  const std::string& text = options.format;
  const bool json = text == "json";
  if (text.empty() || text == "combined") {
    compiled->kind = Kind::kCombined;
  } else if (json) {
    compiled->kind = Kind::kJson;
    compiled->json = logscan_detail::JsonFields::defaults();
    // A given field list replaces the defaults for that field; it is not added to them.
    if (!options.addressField.empty()) compiled->json.address = logscan_detail::JsonFields::pointers(options.addressField);
    if (!options.agentField.empty()) compiled->json.agent = logscan_detail::JsonFields::pointers(options.agentField);
  } else if (text == "common") {
    throw LogFormatError(
        "the common format has no browser field (%{User-Agent}i): it tells no browsers apart; "
        "use combined or a format that logs the User-Agent");
  } else {
    compiled->kind = Kind::kFields;
    // The name is tested first, since it holds neither a directive nor a "$". A text with both is
    // taken as Apache's, because that test comes before nginx's.
    if (text == "vhost_combined") compiled->fields = FieldFormat::apache(kVhostCombined);
    else if (holdsApacheDirective(text)) compiled->fields = FieldFormat::apache(text);
    else if (text.find('$') != std::string::npos) compiled->fields = FieldFormat::nginx(text);
    else
      throw LogFormatError("'" + text +
                           "' is no format: combined, vhost_combined, json, an Apache LogFormat string or "
                           "an nginx log_format string");
  }
  if ((!options.addressField.empty() || !options.agentField.empty()) && !json)
    throw LogFormatError("--address-field and --agent-field apply to --log-format json only");
  if (options.forwardedClient) {
    if (compiled->kind == Kind::kCombined)
      throw LogFormatError("the combined format has no X-Forwarded-For field: give a --log-format that logs it");
    // One of the two headers is enough. JSON is not checked here, as its default pointers cover
    // both and a line without them keeps its connection address.
    if (compiled->kind == Kind::kFields && !compiled->fields.has(FieldRole::kForwardedFor) &&
        !compiled->fields.has(FieldRole::kForwarded))
      throw LogFormatError(
          "the format has no X-Forwarded-For or Forwarded field (%{X-Forwarded-For}i, $http_x_forwarded_for)");
    compiled->forwardedClient = true;
    // The networks are parsed only when forwarding is on; an empty list is then an error, because
    // its one part is no network.
    compiled->trusted = logscan_detail::TrustedProxies::parse(options.trustedProxies);
  }
  compiled_ = std::move(compiled);
}

// For this kind the constructor fills neither the fields nor the JSON pointers that
// appendFormatted reads by.
bool LogFormat::isCombined() const noexcept { return compiled_->kind == logscan_detail::CompiledFormat::Kind::kCombined; }

}  // namespace kelvane
