// The window's own texts: the captions of its pages and controls, the titles and filters of its file
// dialogs, the About page's values and the evidence dialog's title and sentences. The core's messages,
// which the window shows in its message boxes, are in common/messages.h.
#pragma once

namespace kelvane::shell::captions {

// The pages.
inline constexpr const char* kNatPage = "NAT";
inline constexpr const char* kLogsPage = "Logs scan";
inline constexpr const char* kAboutPage = "About";

// The NAT page.
inline constexpr const char* kEnable = "Enable";
inline constexpr const char* kDisable = "Disable";
inline constexpr const char* kAdd = "Add:";
inline constexpr const char* kDelete = "Delete";
inline constexpr const char* kTcp = "TCP";
inline constexpr const char* kUdp = "UDP";
inline constexpr const char* kGoodTtls = "Good TTLs:";
inline constexpr const char* kProtocols = "Protocols:";
inline constexpr const char* kPossibleNats = "Possible NATs:";
inline constexpr const char* kBadTtlsLimit = "Bad TTLs limit:";

// The Logs scan page.
inline constexpr const char* kOpenLogs = "Open logs";
inline constexpr const char* kPossibleNatsOrProxies = "Possible NATs or proxies:";
inline constexpr const char* kBrowsersLimit = "Limit of diff. browsers:";
inline constexpr const char* kLogNote = "NOTE: Only Apache logs in this mode (combined, default):";
// The log format that the scan expects, as the page shows it: every double quote after a backslash.
inline constexpr const char* kCombinedFormat =
    R"x(%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\")x";

// Both pages' list exports.
inline constexpr const char* kExport = "Export";

// The file dialogs: titles and the captions of their filters.
inline constexpr const char* kExportTitle = "Exporting...";
inline constexpr const char* kOpenTitle = "Opening...";
inline constexpr const char* kAllFiles = "All files";
inline constexpr const char* kTextFiles = "Text files";
inline constexpr const char* kLogs = "Logs";
// The dialogs' own question and refusal, as the desktop's file dialog words them (%1: the name).
inline constexpr const char* kCreateFile = "%1\nThis file does not exist.\nCreate the file?";
inline constexpr const char* kPathMissing = "%1\nPath does not exist.\nCheck the path and try again.";

// The About page: its captions, and its values, which name the project, not a person.
inline constexpr const char* kAuthor = "Author:";
inline constexpr const char* kIcq = "ICQ:";
inline constexpr const char* kEmail = "E-Mail:";
inline constexpr const char* kAuthorValue = "The Kelvane project";
inline constexpr const char* kIcqValue = "none (Kelvane project)";
inline constexpr const char* kEmailValue = "kelvane@example.org";

// The evidence dialog: its title before the address, and after the address the sentences that say
// why no evidence is shown.
inline constexpr const char* kEvidenceTitle = "Evidence: ";
inline constexpr const char* kNotIpv4 = ": not an IPv4 address";
inline constexpr const char* kNoEvidence = ": no evidence; an earlier capture listed it, the last one saw nothing of it";

}  // namespace kelvane::shell::captions
