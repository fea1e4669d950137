// Fuzz target: the access-log scan over arbitrary bytes, gzip included (zstd, xz and bzip2 only as far
// as a failed decode changes nothing). The scan equals the same
// scan written out plainly (entries, the sorted list, the counts); one input gives the same result lines as the same lines split across
// two inputs; a gzip input gives what its inflated text gives; threads, chunk sizes and a file read in
// mapped ranges change nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/integer_text.h"
#include "common/text_list.h"
#include "fuzz/fuzz_check.h"
#include "logscan/log_scan.h"

namespace {

using Lines = std::vector<std::string>;

// Room for a whole fuzz input in one chunk; the scan's default of a few MiB would spend each run on
// clearing buffers.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// The scan written out plainly: entries "address=key", the sorted list without duplicates,
// then each address at its first entry with the number of entries that carry it.
Lines plainScan(const Lines& lines, int limit) {
  kelvane::SortedTextList sorted;
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    const std::string address = blank == std::string::npos ? std::string() : line.substr(0, blank);
    const std::string rest = line.empty() ? std::string() : line.substr(0, line.size() - 1);
    const std::size_t quote = rest.rfind('"');
    sorted.add(address + "=" + (quote == std::string::npos ? rest : rest.substr(quote + 1)));
  }
  std::map<std::string, int> counts;
  for (const std::string& entry : sorted.entries()) ++counts[entry.substr(0, entry.find('='))];
  Lines out;
  std::map<std::string, bool> handled;
  for (const std::string& entry : sorted.entries()) {
    const std::string address = entry.substr(0, entry.find('='));
    if (handled[address]) continue;
    handled[address] = true;
    if (counts[address] >= limit) out.push_back(address + " - " + std::to_string(counts[address]));
  }
  return out;
}

// The log's lines: the text cut at each run of NULs, each piece read as a text list reads it.
Lines linesOf(std::string_view text) {
  Lines lines;
  while (true) {
    const std::size_t nul = std::min(text.find('\0'), text.size());
    kelvane::TextList list;
    list.setText(text.substr(0, nul));
    lines.insert(lines.end(), list.entries().begin(), list.entries().end());
    if (nul == text.size()) break;
    text.remove_prefix(text.find_first_not_of('\0', nul) == std::string_view::npos
                           ? text.size()
                           : text.find_first_not_of('\0', nul));
  }
  return lines;
}

// Content that begins as zstd, xz or bzip2 does; decoded by their libraries, not checked here.
bool otherCompressed(std::string_view b) {
  if (b.substr(0, 4) == std::string_view("\x28\xb5\x2f\xfd", 4)) return true;
  if (b.substr(0, 6) == std::string_view("\xfd" "7zXZ\0", 6)) return true;
  return b.size() >= 10 && b.substr(0, 3) == "BZh" && b[3] >= '1' && b[3] <= '9' &&
         (b.substr(4, 6) == "1AY&SY" || b.substr(4, 6) == std::string_view("\x17\x72\x45\x38\x50\x90", 6));
}

// Inflates gzip members in a row; bytes after the last member that begin no member are ignored.
// nullopt when a member is corrupt or cut short.
std::optional<std::string> inflateMembers(std::string_view data) {
  std::string out;
  while (true) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buffer[4096];
    while (rc == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = inflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    }
    const std::size_t used = data.size() - stream.avail_in;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    data.remove_prefix(used);
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
        static_cast<unsigned char>(data[1]) != 0x8b) {
      return out;
    }
  }
}

int memoryFile(std::string_view bytes) {
  const int fd = memfd_create("kelvane-fuzz-log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

Lines results(const kelvane::LogScan& scan, int limit) { return scan.resultLines(kelvane::integerText(limit)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const int limit = provider.ConsumeIntegralInRange<int>(0, 3);
  std::size_t split = provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::string input = provider.ConsumeRemainingBytesAsString();
  const bool gzip = input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
                    static_cast<unsigned char>(input[1]) == 0x8b;

  // Through a descriptor, where gzip is recognised by content. A failed add changes nothing.
  kelvane::LogScan fromFile(1, kChunk);
  fromFile.addText("1.1.1.1 \"a\"\n");
  const int fd = memoryFile(input);
  if (otherCompressed(input)) {
    try {
      fromFile.addDescriptor(fd, "fuzz.log");
    } catch (const kelvane::LogLoadError&) {
      FUZZ_CHECK(fromFile.lineCount() == 1 && fromFile.entryCount() == 1);
    }
    ::close(fd);
    return 0;
  }
  std::optional<std::string> text = gzip ? inflateMembers(input) : std::optional<std::string>(input);
  try {
    fromFile.addDescriptor(fd, "fuzz.log");
    FUZZ_CHECK(text.has_value());
  } catch (const kelvane::LogLoadError& e) {
    FUZZ_CHECK(!text.has_value());
    FUZZ_CHECK(fromFile.lineCount() == 1 && fromFile.entryCount() == 1);
  }
  ::close(fd);
  if (!text) return 0;

  const Lines lines = linesOf(*text);
  Lines withFirst = {"1.1.1.1 \"a\""};
  withFirst.insert(withFirst.end(), lines.begin(), lines.end());
  FUZZ_CHECK(fromFile.lineCount() == withFirst.size());
  FUZZ_CHECK(results(fromFile, limit) == plainScan(withFirst, limit));

  // The text in memory, on one thread in one chunk and on three in tiny chunks.
  const Lines expected = plainScan(lines, limit);
  kelvane::LogScan whole(1, kChunk);
  whole.addText(*text);
  FUZZ_CHECK(whole.lineCount() == lines.size());
  FUZZ_CHECK(results(whole, limit) == expected);
  kelvane::LogScan chunked(3, 16);
  chunked.addText(*text);
  FUZZ_CHECK(results(chunked, limit) == expected);
  FUZZ_CHECK(chunked.entryCount() == whole.entryCount());
  // The file on three threads in ranges of a few hundred bytes, each range read where it is mapped
  // (smaller ranges cost a mapping's system calls each, and the target most of its runs).
  kelvane::LogScan ranged(3, 256);
  const int rangedFd = memoryFile(input);
  ranged.addDescriptor(rangedFd, "fuzz.log");
  ::close(rangedFd);
  FUZZ_CHECK(ranged.lineCount() == lines.size());
  FUZZ_CHECK(results(ranged, limit) == expected);

  // Split across two inputs after a line break: the first input's last line ends where it ended.
  split = std::min(split, text->size());
  const std::size_t lf = text->find('\n', split);
  split = lf == std::string::npos ? text->size() : lf + 1;
  const std::string_view first = std::string_view(*text).substr(0, split);
  const std::string_view second = std::string_view(*text).substr(split);
  kelvane::LogScan two(1, kChunk);
  two.addText(first);
  two.addText(second);
  Lines joined = linesOf(first);
  const Lines more = linesOf(second);
  joined.insert(joined.end(), more.begin(), more.end());
  FUZZ_CHECK(results(two, limit) == plainScan(joined, limit));
  // A NUL ends only its line, so where the text is cut into inputs changes nothing.
  FUZZ_CHECK(results(two, limit) == expected);

  // A limit that is no integer text raises, and only when there is an entry to list.
  bool asked = false;
  try {
    const Lines none = whole.resultLines([&asked] {
      asked = true;
      return std::string("x");
    });
    FUZZ_CHECK(none.empty() && whole.entryCount() == 0 && !asked);
  } catch (const kelvane::Error& e) {
    FUZZ_CHECK(asked && whole.entryCount() > 0);
    FUZZ_CHECK(std::string(e.what()) == "'x' is not a valid integer value");
  }
  return 0;
}
