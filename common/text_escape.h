// The one escaper of texts from outside (log lines, file and interface names) for the JSON and the
// HTML outputs: one walk over the bytes, two sets of rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there begin none
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
std::size_t utf8Length(std::string_view s, std::size_t i);

// Both escapers keep valid UTF-8 sequences as they are and read every other byte of 0x80 and above as
// Latin-1, so that any input gives valid output and no byte is lost or merged with its neighbours. The
// JSON one is appendJsonString (common/json_text.h), defined beside this one in text_escape.cpp.

// Appends s as HTML character data or an attribute value: & < > " ' as references, a Latin-1 byte as
// its character in UTF-8, control characters but tab, LF and CR as U+FFFD.
void appendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace kelvane
