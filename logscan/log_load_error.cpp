// The load error's text.
#include "logscan/log_load_error.h"

#include "common/messages.h"

namespace kelvane {

LogLoadError::LogLoadError(std::string path, std::string reason)
    : Error(msg::format(msg::kCannotOpenFile, path)), path_(std::move(path)), reason_(std::move(reason)) {}

}  // namespace kelvane
