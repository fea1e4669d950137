// Compiling Apache and nginx format strings, and matching lines against them.
#include "logscan/field_format.h"

#include <algorithm>
#include <cstring>

#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

namespace {

// Turns a server's log format string into a list of fields with the literal text around them, then
// splits lines by that list. The Apache and nginx compilers first undo the configuration's
// quoting, then go through the text once, handing over literals and fields in the order they
// stand, and last run a check that also settles how each field's end is found. Matching relies on
// that check: it walks the fields from left to right in one pass, takes each value as a view into
// the line, and never returns to an earlier field.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Header names are compared without regard to case, so %{user-agent}i gets the browser's role too.
// A header of another name still takes up its place in the line, but its value is not handed out.
FieldRole headerRole(std::string_view header) noexcept {
  if (equalsIgnoringCase(header, "User-Agent")) return FieldRole::kAgent;
  if (equalsIgnoringCase(header, "X-Forwarded-For")) return FieldRole::kForwardedFor;
  if (equalsIgnoringCase(header, "Forwarded")) return FieldRole::kForwarded;
  return FieldRole::kOther;
}

// The directive letters of Apache's mod_log_config and the modules that add to it.
constexpr std::string_view kApacheLetters = "aABbcCDefhHiIklLmnoOpPqrRsStTuUvVxXM";

// The text between the configuration's double quotes, with its escapes undone. Text without the
// surrounding quotes has its escapes undone all the same, as Apache undoes them.
std::string apacheConfigText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // A last quote with a backslash before it belongs to the text, so the outer quotes then stay.
  // The size test keeps a lone quote from counting as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text[text.size() - 2] != '\\') {
    // Quoted as a whole only when no quote inside stands unescaped.
    bool inner = false;
    // Skipping the character after a backslash keeps \" from counting as an inner quote. With "%r"
    // "%{User-Agent}i" the inner quotes are found, so all four stay as literals and both fields
    // can become quoted ones.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') inner = true;
    }
    if (!inner) text = text.substr(1, text.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '"' || next == '\\') {
        out.push_back(next);
        ++i;
        continue;
      }
      if (next == 't' || next == 'n') {
        out.push_back(next == 't' ? '\t' : '\n');
        ++i;
        continue;
      }
    }
    // A backslash before any other character stays in the text, as does one at the very end.
    out.push_back(text[i]);
  }
  return out;
}

// The format of nginx's configuration: one or more quoted parts in a row, or the text as it stands.
std::string nginxConfigText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == ';')) text.remove_suffix(1);
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '\'' && c != '"') return std::string(text);  // not the configuration's parts after all
    // Parts are joined with nothing between them: '$remote_addr ' '$status' gives "$remote_addr
    // $status", the blank coming from inside the first part. A quote after a backslash does not
    // end its part. If a part is never closed, the whole trimmed text is returned as it stands.
    std::size_t j = i + 1;
    for (; j < text.size() && text[j] != c; ++j) {
      if (text[j] == '\\' && j + 1 < text.size()) ++j;
      out.push_back(text[j]);
    }
    if (j >= text.size()) return std::string(text);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Only A to Z are folded, whatever the locale; all other bytes must match exactly. The size test
// comes first because the loop indexes b by a's length.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void FieldFormat::addLiteral(char c) {
  if (fields_.empty()) lead_.push_back(c);
  else fields_.back().after.push_back(c);
}

// A field that loses its role here still has to be matched and stepped over: in "%h %a" the
// address comes from %h, and %a only uses up its text.
void FieldFormat::addField(Field field) {
  // Only the first field of a role counts; a second address or browser is just a field.
  if (field.role != FieldRole::kOther && has(field.role)) field.role = FieldRole::kOther;
  fields_.push_back(std::move(field));
}

bool FieldFormat::has(FieldRole role) const noexcept {
  for (const Field& f : fields_)
    if (f.role == role) return true;
  return false;
}

// Must run after the last literal is added, since a field's shape depends on the text on both
// sides of it.
void FieldFormat::finish() {
  if (fields_.empty()) throw LogFormatError("the format holds no field");
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Field& f = fields_[i];
    const std::string& before = i == 0 ? lead_ : fields_[i - 1].after;
    if (f.shape == Shape::kToken && !before.empty() && before.back() == '"' && !f.after.empty() &&
        f.after.front() == '"')
      f.shape = Shape::kQuoted;
    // With no literal after it, a field would run to the line's end and leave nothing for the
    // next, so "%h%l" is refused. "%t%h" passes, because the closing bracket ends %t by itself.
    if (f.after.empty() && i + 1 < fields_.size() && f.shape != Shape::kBracketed)
      throw LogFormatError("the fields " + f.name + " and " + fields_[i + 1].name +
                           " stand side by side: a line cannot be split between them");
  }
  // A proxy's log may carry the client in its forwarding header alone.
  if (!has(FieldRole::kAddress) && !has(FieldRole::kForwardedFor) && !has(FieldRole::kForwarded))
    throw LogFormatError(
        "the format has no client address field (%h or %a, $remote_addr, or %{X-Forwarded-For}i)");
  if (!has(FieldRole::kAgent))
    throw LogFormatError(
        "the format has no browser field (%{User-Agent}i, $http_user_agent): it tells no browsers apart");
}

FieldFormat FieldFormat::apache(std::string_view raw) {
  const std::string text = apacheConfigText(raw);
  FieldFormat format;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      format.addLiteral(text[i]);
      continue;
    }
    const std::size_t start = i;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      format.addLiteral('%');
      i = j;
      continue;
    }
    std::string argument;
    bool hasArgument = false;
    // Conditions (!400,501), < and >, and {argument}, in any order before the letter.
    while (j < text.size()) {
      const char c = text[j];
      if (c == '<' || c == '>' || c == '!' || c == ',' || (c >= '0' && c <= '9')) {
        ++j;
      } else if (c == '{') {
        const std::size_t close = text.find('}', j);
        if (close == std::string::npos)
          throw LogFormatError("'" + text.substr(start) + "' has no closing '}'");
        argument = text.substr(j + 1, close - j - 1);
        hasArgument = true;
        j = close + 1;
      } else {
        break;
      }
    }
    Field field;
    // Steps from the ^ to the last letter, so that the name covers all of "%^ti"; the field keeps
    // no role.
    if (j < text.size() && text[j] == '^' && j + 2 < text.size()) {
      j += 2;  // %^ti, %^to: trailers
    } else if (j >= text.size() || kApacheLetters.find(text[j]) == std::string_view::npos) {
      throw LogFormatError("'" + text.substr(start, j + 1 - start) + "' is no Apache log directive");
    } else {
      const char letter = text[j];
      if (letter == 'h' || (letter == 'a' && (!hasArgument || argument == "c"))) field.role = FieldRole::kAddress;
      // Only request headers count: %{User-Agent}o, a response header, stays a plain field.
      if (letter == 'i' && hasArgument) field.role = headerRole(argument);
      if (letter == 't' && !hasArgument) field.shape = Shape::kBracketed;
      // A time in a format of its own holds as many blanks as its format; a request line outside
      // quotes holds two ("GET / HTTP/1.1").
      if (letter == 't' && hasArgument)
        field.blanksInside = static_cast<unsigned>(std::count(argument.begin(), argument.end(), ' '));
      // Used only while the field stays a token; between quotes the closing quote ends it and the
      // count is not looked at.
      if (letter == 'r') field.blanksInside = 2;
    }
    field.name = text.substr(start, j + 1 - start);
    format.addField(std::move(field));
    i = j;
  }
  format.finish();
  return format;
}

FieldFormat FieldFormat::nginx(std::string_view raw) {
  const std::string text = nginxConfigText(raw);
  FieldFormat format;
  const auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string name;
    // end is the last character the variable takes up, and the loop's own step moves past it. A
    // "$" with no name after it leaves name empty and goes in as a literal.
    std::size_t end = i;
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i);
      if (close == std::string::npos) throw LogFormatError("'" + text.substr(i) + "' has no closing '}'");
      name = text.substr(i + 2, close - i - 2);
      end = close;
    } else if (text[i] == '$') {
      end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      name = text.substr(i + 1, end - i - 1);
      --end;
    }
    if (name.empty()) {
      format.addLiteral(text[i]);
      continue;
    }
    Field field;
    field.name = "$" + name;
    if (name == "remote_addr" || name == "realip_remote_addr") field.role = FieldRole::kAddress;
    else if (name == "http_user_agent") field.role = FieldRole::kAgent;
    else if (name == "http_x_forwarded_for") field.role = FieldRole::kForwardedFor;
    else if (name == "http_forwarded") field.role = FieldRole::kForwarded;
    if (name == "time_local") field.blanksInside = 1;  // "18/Dec/2026:10:00:00 +0000"
    if (name == "request") field.blanksInside = 2;     // "GET / HTTP/1.1"
    format.addField(std::move(field));
    i = end;
  }
  format.finish();
  return format;
}

namespace {

// An empty literal matches anywhere, even at the end of the line, which a last field with nothing
// after it needs.
inline bool startsWith(const char* at, const char* end, const std::string& literal) noexcept {
  if (static_cast<std::size_t>(end - at) < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i)
    if (at[i] != literal[i]) return false;
  return true;
}

}  // namespace

// The views point into line and last no longer than its storage. On false, values may already hold
// fields read before the mismatch, and roles the format lacks are left untouched, so the result
// must be tested first.
bool FieldFormat::read(std::string_view line, FieldValues& values) const noexcept {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  if (!startsWith(begin, end, lead_)) return false;
  const char* pos = begin + lead_.size();
  for (const Field& f : fields_) {
    const char* stop;
    if (f.shape == Shape::kBracketed) {
      if (pos == end || *pos != '[') return false;
      stop = findShort(pos, end, ']');
      if (stop == end) return false;
      // Moves past the bracket, so the value keeps both brackets and the literal is compared from
      // the character after them.
      ++stop;
    } else if (f.shape == Shape::kQuoted) {
      // The first quote that an even number of backslashes stands before.
      const char* from = pos;
      for (;;) {
        const void* quote = from < end ? std::memchr(from, '"', static_cast<std::size_t>(end - from)) : nullptr;
        if (quote == nullptr) return false;
        stop = static_cast<const char*>(quote);
        std::size_t backslashes = 0;
        while (stop - backslashes > pos && stop[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
        // In a\"b" the first quote has one backslash before it and is passed over; in a\\" there
        // are two, an escaped backslash, so the quote ends the field. The count stops at pos and
        // never reaches into the text before the field.
        if (backslashes % 2 == 0) break;
        from = stop + 1;
      }
    } else if (f.after.empty()) {
      // finish() lets only the last field get here, so it may take the rest of the line, even when
      // that is empty.
      stop = end;
    } else {
      const char* from = pos;
      // For an unquoted "GET / HTTP/1.1 200" with two blanks inside, the search for the end starts
      // at "HTTP/1.1" and stops at the blank before 200.
      for (unsigned blanks = 0; blanks < f.blanksInside; ++blanks) {
        from = findShort(from, end, ' ');
        if (from == end) return false;
        ++from;
      }
      // Looks for the literal's first character only. The whole literal is compared once below,
      // and a mismatch there fails the line without trying a later place.
      stop = findShort(from, end, f.after.front());
      // An X-Forwarded-For chain outside quotes holds ", " between its addresses.
      if (f.role == FieldRole::kForwardedFor && f.after.front() == ' ')
        while (stop != end && stop != pos && stop[-1] == ',') stop = findShort(stop + 1, end, ' ');
      if (stop == end) return false;
    }
    if (!startsWith(stop, end, f.after)) return false;
    const std::string_view value(pos, static_cast<std::size_t>(stop - pos));
    switch (f.role) {
      case FieldRole::kAddress: values.address = value; break;
      case FieldRole::kAgent: values.agent = value; break;
      case FieldRole::kForwardedFor: values.forwardedFor = value; break;
      case FieldRole::kForwarded: values.forwarded = value; break;
      case FieldRole::kOther: break;
    }
    pos = stop + f.after.size();
  }
  // Text left over after the last literal means the line has another format.
  return pos == end;
}

}  // namespace kelvane::logscan_detail
