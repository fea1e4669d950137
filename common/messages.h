// Every text that the system shows or raises, each defined once. Sentences are the window's
// (capitalised, their own punctuation); reasons put into another sentence are lower case without a
// full stop. docs/ARCHITECTURE.md ("Messages") has the whole style.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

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

// A settings file longer than the bound that reads take (the path, the bound, the bytes read within).
inline constexpr std::string_view kConfigFileCut =
    "%s is larger than %d bytes: only the settings on its lines within the first %d bytes were read, "
    "and closing the program writes it back with those lines alone.";
inline constexpr std::string_view kTtlsFileCut =
    "%s is larger than %d bytes: only the good TTLs on its lines within the first %d bytes were read, "
    "and closing the program saves the list within %d bytes.";

// Plain message boxes.
inline constexpr std::string_view kStopApacheFirst = "Stop Apache server first!";
inline constexpr std::string_view kDisableNatScanFirst = "You should disable NAT scan!";

// The first panel of the status bar.
inline constexpr std::string_view kNatScanOn = "NAT scan is ON";
inline constexpr std::string_view kNatScanOff = "NAT scan is OFF";

// The failure reports of the traffic watch. %s is the interface name, then libpcap's words.
inline constexpr std::string_view kNoAdapterFound =
    "No adapter with an IPv4 address was found, so nothing is captured.";
inline constexpr std::string_view kNoInterfaceHolds =
    "No interface holds the address %s, so nothing is captured.";
inline constexpr std::string_view kNoInterfaceNamed = "No interface is named %s, so nothing is captured.";
inline constexpr std::string_view kCaptureNeedsRights =
    "Capturing on %s needs root, or the capability CAP_NET_RAW on the program "
    "(setcap cap_net_raw+eip).";
// The installed programs capture through a helper that only root and this group may run.
inline constexpr std::string_view kCaptureNeedsGroup =
    "Capturing on %s needs membership of the group kelvane-capture, which counts from the next login "
    "after an administrator adds you (sudo adduser USER kelvane-capture).";
inline constexpr std::string_view kCaptureCannotStart = "Capturing on %s could not start: %s";
inline constexpr std::string_view kCaptureHelperNoReply = "the capture helper ended without handing over the capture";
inline constexpr std::string_view kCaptureStopped = "Capturing on %s stopped: %s";
inline constexpr std::string_view kCaptureNotOpen = "The capture was not opened.";
inline constexpr std::string_view kCaptureThreadFailed = "The capture thread could not be started: %s";

// The full suspect tally gave a new address the place of a rare one for the first time.
inline constexpr std::string_view kTallyFull =
    "The suspect tally is full: new source addresses now take the places of the rarest ones, so counts "
    "of rare addresses are no longer exact.";

// The capture file's reader on a damaged classic pcap file.
inline constexpr std::string_view kCaptureRecordTooLarge = "a record's captured length is too large";
inline constexpr std::string_view kCaptureEndsInRecord = "the file ends inside a record";
inline constexpr std::string_view kCaptureEndsInRecordHeader = "the file ends inside a record header";

// Why compressed content (a log, a capture) could not be decoded: the first %s is the format's name
// ("gzip", "zstd", "xz", "bzip2"), the second the library's words or kDecodeTrailingBytes.
inline constexpr std::string_view kDecodeUnexpectedEnd = "unexpected end of %s data";
inline constexpr std::string_view kDecodeCorrupt = "corrupt %s data";
inline constexpr std::string_view kDecodeCorruptBecause = "corrupt %s data (%s)";
inline constexpr std::string_view kDecodeTrailingBytes = "bytes after the end of the stream";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// One argument of format: a text, or a whole number written in decimal.
class FormatArg {
 public:
  FormatArg(std::string_view text) noexcept : text_(text) {}
  FormatArg(const std::string& text) noexcept : text_(text) {}
  FormatArg(const char* text) noexcept : text_(text) {}
  template <class Number>
    requires std::is_integral_v<Number>
  FormatArg(Number number) noexcept
      : magnitude_(number < 0 ? 0 - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number)),
        kind_(number < 0 ? Kind::kNegative : Kind::kNumber) {}

  void appendTo(std::string& out) const;

 private:
  enum class Kind { kText, kNumber, kNegative };
  std::string_view text_;
  unsigned long long magnitude_ = 0;
  Kind kind_ = Kind::kText;
};

// pattern with each "%s" or "%d" replaced, in order, by the next of args; placeholders beyond the
// arguments stay as they are. Arguments are put in as they stand: a "%s" inside one is not replaced.
std::string formatArgs(std::string_view pattern, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return formatArgs(pattern, {FormatArg(args)...});
}

}  // namespace kelvane::msg
