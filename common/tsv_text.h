// The one rule of a tab-separated field, both ways: backslash, tab, LF and CR written as \\, \t, \n
// and \r, so that a field never splits a line or a column; every other byte as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// Whether s holds a byte that its field escapes.
bool needsTsvEscape(std::string_view s) noexcept;

// The field of s, written at at, which has room for 2 * s.size() bytes; returns the end of what it wrote.
char* putTsvField(char* at, std::string_view s) noexcept;
// The field of s appended to out, or returned.
void appendTsvField(std::string& out, std::string_view s);
std::string tsvField(std::string_view s);

// Appends the bytes that field stands for to out. False, leaving out with part of them appended, for
// a field that no text gives: a backslash at its end or before any letter but \ t n r.
bool appendTsvUnescaped(std::string& out, std::string_view field);

}  // namespace kelvane
