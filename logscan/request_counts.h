// Requests per browser: how many lines of the logs gave each entry (client address and browser). The
// scan keeps each entry once, with no count of its lines; the HTML report shows how many requests
// each browser of an address made, so it reads the logs once more for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logscan/log_format.h"
#include "logscan/log_load_error.h"

namespace kelvane {

class RequestCounts {
 public:
  explicit RequestCounts(const LogFormat& format);
  ~RequestCounts();
  RequestCounts(const RequestCounts&) = delete;
  RequestCounts& operator=(const RequestCounts&) = delete;

  // Reads the file as the scan reads it (compressed content decoded; CR, LF, CR LF and NUL runs end a
  // line). A line longer than the scan's chunk is not counted: no server writes one. Raises
  // LogLoadError.
  void addFile(const std::string& path);

  // The lines whose entry is address and browser, entries equal as the scan finds them (letter case
  // ignored), so that a browser the scan lists by its first spelling counts every spelling.
  std::uint64_t requestsOf(std::string_view address, std::string_view browser) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
