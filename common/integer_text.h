// The text of a signed 32-bit integer: how it is written and how it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Reads an integer text. Accepts leading spaces (the space character only), then either an optional
// "+" or "-" and one or more decimal digits (leading zeros allowed) for a value in the 32-bit signed
// range, or one of the prefixes "$", "x", "X", "0x", "0X" and one or more hexadecimal digits, unsigned,
// up to FFFFFFFF, taken as two's complement ("$FFFFFFFF" is -1). Nothing may follow the digits.
// Returns nullopt for anything else.
std::optional<std::int32_t> parseIntegerText(std::string_view text) noexcept;

// The same, raising Error("'<text>' is not a valid integer value") when text is no integer text.
std::int32_t readIntegerText(std::string_view text);

// The same, giving fallback when text is no integer text.
std::int32_t readIntegerText(std::string_view text, std::int32_t fallback) noexcept;

// Writes value as decimal digits without leading zeros or blanks, "-" before a negative value.
std::string integerText(std::int32_t value);

}  // namespace kelvane
