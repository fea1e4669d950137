// The texts of a partial's lines, shared by its writer and its reader: the header lines, the rows of
// pairs and counts, and the fields as the reader takes them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/partials.h"
#include "common/address_text.h"

namespace kelvane::cli::partial_codec {

inline constexpr std::string_view kTsvMark = "#kelvane-partial";
inline constexpr std::string_view kJsonMark = "{\"kelvane_partial\":";
inline constexpr std::string_view kPairColumns = "part\tseq\taddress\tbrowser";
inline constexpr std::string_view kCountColumns = "time\taddress\tsuspects";

inline std::string_view columnsOf(PartialKind kind) {
  return kind == PartialKind::kPairs ? kPairColumns : kCountColumns;
}

// The first line of a partial of kind, without its LF; in TSV the columns' line follows it.
std::string headerLine(PartialKind kind, bool json);

// The most bytes a pair's row takes, its LF included, for texts of textBytes in all: numbers of at
// most 20 digits, and at most two bytes (TSV) or six (JSON, \u00XX) for each byte of the texts.
inline std::size_t pairRowBound(bool json, std::size_t textBytes) noexcept {
  return json ? 64 + 6 * textBytes : 48 + 2 * textBytes;
}

// One pair's row, without its LF, at at, which has room for pairRowBound bytes; returns its end.
// scratch holds the rare JSON text that needs escapes.
char* putPairRow(char* at, bool json, std::uint64_t part, std::uint64_t seq, std::string_view address,
                 std::string_view browser, std::string& scratch);

// One counts row, without its LF.
std::string countRow(bool json, std::string_view time, std::string_view address, std::uint64_t suspects);

// The kind a header names, checked against this format's version; raises Failure naming path for an
// unknown kind or another version.
PartialKind kindOf(const std::string& path, std::string_view name, std::string_view version);

// A decimal count with nothing around it.
bool unsignedOf(std::string_view text, std::uint64_t& value);

// A source address as the watch writes it; anything else is refused, so that two spellings of one
// address never count apart.
bool addressOf(std::string_view text, Ipv4& address);

}  // namespace kelvane::cli::partial_codec
