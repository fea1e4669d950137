// The lines of a partial: writing rows in place, and the fields read back.
#include "cli/partials_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>


#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/json_text.h"
#include "common/messages.h"
#include "common/sixteen_bytes.h"
#include "common/tsv_text.h"

namespace kelvane::cli::partial_codec {

namespace {

// Whether appendJsonString writes s as it stands between its quotes: printable ASCII other than the
// quote and the backslash. Rows are most of a partial: the bytes are compared sixteen at a time where
// the processor can.
bool jsonAsItStands(std::string_view s) noexcept {
#if defined(__SSE2__)
  // Padded with blanks, which stand as they are.
  return !anySixteenBytes(s, ' ', [](__m128i v) {
    // Read as signed bytes, those above 127 are below 0x20.
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    const __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // The andnot keeps the printable bytes that are neither quote nor backslash. The mask has one
    // bit per byte, so 0xFFFF means that all sixteen stand as they are; a single quote among them
    // clears its bit.
    return _mm_movemask_epi8(_mm_andnot_si128(quoted, printable)) != 0xFFFF;
  });
#else
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
  });
#endif
}

char* putBytes(char* at, std::string_view bytes) noexcept {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
// room and ptr is the end of the number. No zero byte is written after it.
char* putNumber(char* at, std::uint64_t value) noexcept { return std::to_chars(at, at + 20, value).ptr; }

// jsonString written in place.
char* putJsonString(char* at, std::string_view s, std::string& scratch) {
  if (jsonAsItStands(s)) {
    *at++ = '"';
    at = putBytes(at, s);
    *at++ = '"';
    return at;
  }
  // clear keeps the capacity, so rows sharing one scratch seldom allocate. appendJsonString writes
  // the quotes itself, hence none are added here.
  scratch.clear();
  appendJsonString(scratch, s);
  return putBytes(at, scratch);
}

}  // namespace

std::string headerLine(PartialKind kind, bool json) {
  const std::string kindName(partialKindName(kind));
  // kJsonMark already opens the object and names its first member, which gives
  // {"kelvane_partial":"pairs","version":1}. The reader knows the format by this prefix, so the
  // member must stay first.
  if (json) return std::string(kJsonMark) + "\"" + kindName + "\",\"version\":" + std::to_string(kPartialVersion) + "}";
  return std::string(kTsvMark) + "\t" + kindName + "\t" + std::to_string(kPartialVersion);
}

char* putPairRow(char* at, bool json, std::uint64_t part, std::uint64_t seq, std::string_view address,
                 std::string_view browser, std::string& scratch) {
  if (json) {
    at = putBytes(at, "{\"part\":");
    at = putNumber(at, part);
    at = putBytes(at, ",\"seq\":");
    at = putNumber(at, seq);
    at = putBytes(at, ",\"address\":");
    at = putJsonString(at, address, scratch);
    at = putBytes(at, ",\"browser\":");
    at = putJsonString(at, browser, scratch);
    *at++ = '}';
    return at;
  }
  // The order must match kPairColumns: the reader takes address and browser by position, as the
  // third and fourth fields.
  at = putNumber(at, part);
  *at++ = '\t';
  at = putNumber(at, seq);
  *at++ = '\t';
  at = putTsvField(at, address);
  *at++ = '\t';
  return putTsvField(at, browser);
}

std::string countRow(bool json, std::string_view time, std::string_view address, std::uint64_t suspects) {
  if (json)
    return "{\"time\":" + jsonString(time) + ",\"address\":" + jsonString(address) +
           ",\"suspects\":" + std::to_string(suspects) + "}";
  // Nothing is escaped here, and the reader undoes no escapes in counts rows, so time and address
  // must hold no tab or LF.
  return std::string(time) + '\t' + std::string(address) + '\t' + std::to_string(suspects);
}

PartialKind kindOf(const std::string& path, std::string_view name, std::string_view version) {
  PartialKind kind;
  if (name == partialKindName(PartialKind::kPairs)) {
    kind = PartialKind::kPairs;
  } else if (name == partialKindName(PartialKind::kCounts)) {
    kind = PartialKind::kCounts;
  } else {
    throw Failure(msg::format(text::kUnknownPartialKind, path, std::string(name)));
  }
  // Compared as text: "01" is refused although it equals 1 as a number.
  if (version != std::to_string(kPartialVersion))
    throw Failure(msg::format(text::kOtherPartialVersion, path, std::string(version), kPartialVersion));
  return kind;
}

bool unsignedOf(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets error, and an end short of the text means trailing characters, as in "12x".
  // Either way the count is refused, though value may already be changed.
  return error == std::errc() && end == text.data() + text.size();
}

bool addressOf(std::string_view text, Ipv4& address) {
  // The strict bound leaves room for the terminating zero that inet_pton needs.
  if (text.empty() || text.size() >= kAddressTextCapacity) return false;
  char z[kAddressTextCapacity] = {};
  text.copy(z, text.size());
  in_addr parsed{};
  if (::inet_pton(AF_INET, z, &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  char back[kAddressTextCapacity];
  // Writing the address back and comparing refuses any other spelling that inet_pton accepts, and
  // also text with a zero byte inside, where parsing stopped early.
  return std::string_view(back, writeAddressText(address, back)) == text;
}

}  // namespace kelvane::cli::partial_codec
