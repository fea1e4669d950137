// Every text that the system shows or raises, each defined once.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::msg {

inline constexpr std::string_view kAppTitle = "Kelvane";

// Raised by the text list.
inline constexpr std::string_view kCannotOpenFile = "Cannot open file %s";
inline constexpr std::string_view kCannotCreateFile = "Cannot create file %s";
inline constexpr std::string_view kStreamWriteError = "Stream write error";
inline constexpr std::string_view kListIndexOutOfBounds = "List index out of bounds (%d)";

// Why a file was refused: another process writes it.
inline constexpr std::string_view kHeldForWriting = "held open for writing by another process";

// Raised when an integer text is read.
inline constexpr std::string_view kNotValidInteger = "'%s' is not a valid integer value";

// Raised by a settings write that fails.
inline constexpr std::string_view kUnableToWrite = "Unable to write to %s";

// Plain message boxes.
inline constexpr std::string_view kStopApacheFirst = "Stop Apache server first!";
inline constexpr std::string_view kDisableNatScanFirst = "You should disable NAT scan!";

// The first panel of the status bar.
inline constexpr std::string_view kNatScanOn = "NAT scan is ON";
inline constexpr std::string_view kNatScanOff = "NAT scan is OFF";

// Returns pattern with its first "%s" or "%d" replaced by arg; pattern unchanged when it has none.
std::string format(std::string_view pattern, std::string_view arg);

// The same with a number for "%d".
std::string format(std::string_view pattern, long long number);

}  // namespace kelvane::msg
