// The scan written out as its three passes over text lists, plainly and slowly: what the scan must give.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_list.h"

namespace kelvane::testing {

// The part after the last double quote, by deleting up to and including the first quote while one is left.
std::string literalTextAfterLastQuote(std::string text);

// The result lines of the three passes over lines, with the limit read (and raising) at the first entry.
std::vector<std::string> referenceScan(const TextList& lines, std::string_view limitText);

// The lines of a log: the text cut at every run of NULs, each piece read as a text list reads its text
// form back, the pieces' lines one after the other.
TextList referenceLogLines(std::string_view text);

// The same over the lines of text, read by referenceLogLines.
std::vector<std::string> referenceScanText(std::string_view text, std::string_view limitText);

// A random log of lines (some of them combined-format lines) built from pieces that exercise the rules:
// letter case, "=", blanks, quotes, CR, LF and CR LF, bytes above 127, and now and then a NUL.
std::string randomLog(std::mt19937& rng, int lines);

}  // namespace kelvane::testing
