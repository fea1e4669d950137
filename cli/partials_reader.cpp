// Reading partial results back: TSV by its columns, JSON Lines through simdjson, each field viewed
// where it stands unless it holds escapes.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <simdjson.h>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "cli/partials.h"
#include "cli/partials_codec.h"
#include "common/json_text.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/tsv_text.h"

namespace kelvane::cli {

using namespace partial_codec;

namespace {

// One line of a partial and where it stands, for the errors.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', at_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    line = text_.substr(at_, stop - at_);
    at_ = stop + 1;
    ++number_;
    return true;
  }
  std::uint64_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint64_t number_ = 0;
};

// The tab-separated fields of a line, at most kMaxFields (more make the count kMaxFields + 1).
struct Fields {
  static constexpr std::size_t kMaxFields = 4;
  std::array<std::string_view, kMaxFields> at;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields splitTabs(std::string_view line) {
  Fields fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    if (fields.count == Fields::kMaxFields) {
      ++fields.count;
      return fields;
    }
    fields.at[fields.count++] =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// A member's value as the rows take it: a string's bytes, any other value as its text.
struct Value {
  std::string_view text;
  bool quoted = false;
  bool found = false;
};

// The members of one flat JSON object of a line that a reader asks for by name, the first of each
// name. A string is viewed where it stands when it holds no escape, else its bytes are appended to
// unescaped, whose room no string outgrows (a string's bytes are never more than its text's).
class JsonRow {
 public:
  // names: the members asked for, in values' order.
  template <std::size_t N>
  bool read(std::string_view line, std::size_t room, const std::array<std::string_view, N>& names,
            std::array<Value, N>& values, std::string& unescaped) {
    values = {};
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (parser_.iterate(line.data(), line.size(), room).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
      return false;
    for (auto member : object) {
      std::string_view key;
      simdjson::ondemand::value value;
      if (member.unescaped_key().get(key) != simdjson::SUCCESS || member.value().get(value) != simdjson::SUCCESS)
        return false;
      std::size_t i = 0;
      while (i < N && (names[i] != key || values[i].found)) ++i;
      if (i == N) continue;  // skipped as the iteration goes on
      simdjson::ondemand::json_type type;
      if (value.type().get(type) != simdjson::SUCCESS || type == simdjson::ondemand::json_type::object ||
          type == simdjson::ondemand::json_type::array)
        return false;
      std::string_view token = value.raw_json_token();
      if (type != simdjson::ondemand::json_type::string) {
        token = token.substr(0, token.find_last_not_of(" \t\r\n") + 1);
        values[i] = {token, false, true};
        continue;
      }
      // Most strings hold no backslash: their bytes stand between the quotes.
      const std::size_t close = token.find_first_of("\"\\", 1);
      if (close != std::string_view::npos && token[close] == '"') {
        values[i] = {token.substr(1, close - 1), true, true};
        continue;
      }
      const std::size_t start = unescaped.size();
      if (!appendJsonStringBytes(unescaped, token)) return false;
      values[i] = {std::string_view(unescaped).substr(start), true, true};
    }
    // Nothing may follow the object: past the end of the line there is no location.
    const char* after = nullptr;
    return doc.current_location().get(after) != simdjson::SUCCESS;
  }

 private:
  simdjson::ondemand::parser parser_;
};

[[noreturn]] void badRow(const std::string& path, std::uint64_t line) {
  throw Failure(msg::format(text::kBadPartialRow, path, line));
}

// The content of a partial with simdjson's padding of zeros after it (not counted in size), in a
// buffer that is not filled first: read in as few reads as the file's size allows.
struct Padded {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;  // size and padding included

  void reserve(std::size_t bytesWanted) {
    auto grown = std::make_unique_for_overwrite<char[]>(bytesWanted + simdjson::SIMDJSON_PADDING);
    if (size != 0) std::memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = bytesWanted + simdjson::SIMDJSON_PADDING;
  }
};

// Reads fd to its end into content, sized for expected bytes first. The errno of a failed read, else 0.
int readInto(int fd, std::size_t expected, Padded& content) {
  content.reserve(std::max<std::size_t>(expected, 64 * 1024));
  for (;;) {
    // One byte more than the file was, so that its end is seen without a grow.
    if (content.capacity - simdjson::SIMDJSON_PADDING == content.size) content.reserve(2 * content.size);
    const IoResult got =
        readSome(fd, content.bytes.get() + content.size, content.capacity - simdjson::SIMDJSON_PADDING - content.size);
    if (!got.ok()) return got.error;
    if (got.bytes == 0) break;
    content.size += got.bytes;
  }
  std::memset(content.bytes.get() + content.size, 0, simdjson::SIMDJSON_PADDING);
  return 0;
}

Padded readWhole(const std::string& path) {
  Padded content;
  if (path == "-") {
    if (const int error = readInto(STDIN_FILENO, 0, content))
      throw Failure(msg::format(text::kCannotReadPartial, text::kStandardInputName, reasonOf(error)));
    return content;
  }
  OpenResult opened = openFile(path, O_RDONLY);
  if (!opened) throw Failure(msg::format(text::kCannotReadPartial, path, opened.cause.reason()));
  struct stat st {};
  const std::size_t expected =
      ::fstat(opened.fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
  if (const int error = readInto(opened.fd.get(), expected, content))
    throw Failure(msg::format(text::kCannotReadPartial, path, reasonOf(error)));
  return content;
}

Partial parsePadded(Padded padded, const std::string& shown) {
  const std::string_view content(padded.bytes.get(), padded.size);
  Lines lines(content);
  std::string_view line;
  if (!lines.next(line)) throw Failure(msg::format(text::kNotAPartial, shown));
  Partial partial;
  bool json = false;
  JsonRow row;
  // The room simdjson may read from the start of a line: the rest of the content and its padding.
  const auto roomOf = [&](std::string_view l) { return padded.capacity - static_cast<std::size_t>(l.data() - content.data()); };
  // Fields with escapes undone; reserved once, so that views into it stay valid.
  auto unescaped = std::make_unique<std::string>();
  if (line.rfind(kTsvMark, 0) == 0) {
    const auto fields = splitTabs(line);
    if (fields.size() != 3 || fields[0] != kTsvMark) throw Failure(msg::format(text::kNotAPartial, shown));
    partial.kind = kindOf(shown, fields[1], fields[2]);
    std::string_view columns;
    if (!lines.next(columns) || columns != columnsOf(partial.kind)) badRow(shown, lines.number());
  } else if (line.rfind(kJsonMark, 0) == 0) {
    std::array<Value, 2> header;
    std::string scratch;
    scratch.reserve(line.size());
    if (!row.read(line, roomOf(line), std::array<std::string_view, 2>{"kelvane_partial", "version"}, header, scratch) ||
        !header[0].found || !header[1].found)
      throw Failure(msg::format(text::kNotAPartial, shown));
    partial.kind = kindOf(shown, header[0].text, header[1].text);
    json = true;
  } else {
    throw Failure(msg::format(text::kNotAPartial, shown));
  }
  unescaped->reserve(content.size());
  // A row a line: the rows are at most the lines left.
  const std::size_t rowsBound = static_cast<std::size_t>(std::count(line.data() + line.size(), content.data() + content.size(), '\n')) + 1;
  if (partial.kind == PartialKind::kPairs) {
    partial.pairs.reserve(rowsBound);
  } else {
    partial.counts.reserve(rowsBound);
  }

  const bool pairs = partial.kind == PartialKind::kPairs;
  std::array<Value, 2> pairValues;
  std::array<Value, 3> countValues;
  while (lines.next(line)) {
    std::string_view time, address, browser, suspects;
    if (json && pairs) {
      if (!row.read(line, roomOf(line), std::array<std::string_view, 2>{"address", "browser"}, pairValues, *unescaped) ||
          !pairValues[0].found || !pairValues[1].found)
        badRow(shown, lines.number());
      address = pairValues[0].text;
      browser = pairValues[1].text;
    } else if (json) {
      if (!row.read(line, roomOf(line), std::array<std::string_view, 3>{"time", "address", "suspects"}, countValues,
                    *unescaped) ||
          !countValues[0].found || !countValues[0].quoted || !countValues[1].found || !countValues[2].found)
        badRow(shown, lines.number());
      time = countValues[0].text;
      address = countValues[1].text;
      suspects = countValues[2].text;
    } else {
      const auto fields = splitTabs(line);
      if (fields.size() != (pairs ? 4u : 3u)) badRow(shown, lines.number());
      if (pairs) {
        address = fields[2];
        browser = fields[3];
      } else {
        time = fields[0];
        address = fields[1];
        suspects = fields[2];
      }
    }
    if (!pairs) {
      Partial::CountRow counted;
      const std::optional<std::int64_t> moment = readUtcTime(time);
      if (!moment || !addressOf(address, counted.address) || !unsignedOf(suspects, counted.suspects))
        badRow(shown, lines.number());
      counted.time = *moment;
      counted.line = lines.number();
      partial.counts.push_back(counted);
      continue;
    }
    if (!json) {
      // A field with escapes is undone into unescaped; the rest are viewed where they stand.
      for (std::string_view* f : {&address, &browser}) {
        if (f->find('\\') == std::string_view::npos) continue;
        const std::size_t start = unescaped->size();
        if (!appendTsvUnescaped(*unescaped, *f)) badRow(shown, lines.number());
        *f = std::string_view(*unescaped).substr(start);
      }
    }
    // The address is the entry's text before its first "=", so it holds none.
    if (address.find('=') != std::string_view::npos) badRow(shown, lines.number());
    partial.pairs.push_back({address, browser});
  }
  partial.text = std::move(padded.bytes);
  partial.unescaped = std::move(unescaped);
  return partial;
}

}  // namespace

std::string_view partialKindName(PartialKind kind) { return kind == PartialKind::kPairs ? "pairs" : "counts"; }

Partial readPartial(const std::string& path) {
  return parsePadded(readWhole(path), path == "-" ? std::string(text::kStandardInputName) : path);
}

Partial parsePartial(std::string_view content, const std::string& shown) {
  Padded padded;
  padded.reserve(content.size());
  if (!content.empty()) std::memcpy(padded.bytes.get(), content.data(), content.size());
  padded.size = content.size();
  std::memset(padded.bytes.get() + padded.size, 0, simdjson::SIMDJSON_PADDING);
  return parsePadded(std::move(padded), shown);
}

}  // namespace kelvane::cli
