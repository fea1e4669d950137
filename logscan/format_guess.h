// What the first lines of a log say of its format: the known format whose shape they have (for
// --log-format auto), and the signs that the default rule misreads them (for the warnings).
#pragma once

#include <string>
#include <string_view>

#include "logscan/column_format.h"
#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

// The name of the known format (see kLogFormatNames) whose shape the first lines of sample have:
// a W3C header (cloudfront when its fields are CloudFront's), Zeek's headers, JSON with the keys of
// Suricata, Zeek, Traefik or Caddy (json for other keys), the AWS balancers' lines, HAProxy's httplog,
// Traefik's text form, vhost_combined; "combined" for anything else.
std::string_view guessLogFormat(std::string_view sample);

// Signs in the first lines of a log that the default rule reads them amiss. Empty texts: no sign.
struct ShapeSigns {
  // A known format other than combined that the lines look like.
  std::string looksLike;
  // Most lines have no address before their first blank; the first such field.
  std::string firstFieldNoAddress;
  // Most lines' browser under the default rule looks like a number or a timing; the first such.
  std::string numericBrowser;
};
ShapeSigns shapeSigns(std::string_view sample);

// How one input is read, from its first bytes: its format (told, for auto), the columns where it
// starts (a log that names its columns), and under the default rule the signs against it.
struct InputPlan {
  LogFormat format;
  Columns columns;
  ShapeSigns signs;
};
// Raises LogLoadError naming the input when the told format cannot take the options given.
InputPlan planInput(const LogFormat& format, std::string_view sample, const std::string& name);

}  // namespace kelvane::logscan_detail
