// The reason for a system error, as the tool prints it.
#include "cli/failure.h"

#include <cstring>

namespace kelvane::cli {

std::string reasonOf(int code) { return std::strerror(code); }

}  // namespace kelvane::cli
