// The open policy: the refusing open of the file layer, or a plain open; a failure says why.
#include "logscan/open_policy.h"

#include <fcntl.h>

#include "common/posix_file.h"
#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

namespace {

FileDescriptor openLog(const std::string& path, Writers writers) {
  OpenResult opened = writers == Writers::kRefuse ? tryOpenDenyingWriters(path) : openFile(path, O_RDONLY);
  if (!opened) throw LogLoadError(path, opened.cause.reason());
  return std::move(opened.fd);
}

}  // namespace

OpenLogFile::OpenLogFile(const std::string& path, Writers writers) : fd_(openLog(path, writers)) {
  // The log is read once from start to end.
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace kelvane::logscan_detail
