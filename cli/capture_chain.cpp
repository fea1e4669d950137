// Reading several captures in turn.
#include "cli/capture_chain.h"

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/messages.h"

namespace kelvane::cli {

// Keeps the path from appearing twice in a message that already names it: for path "a.pcap",
// "a.pcap: cut short" becomes "cut short". Only a prefix at position 0 is removed.
std::string withoutPath(const std::string& reason, const std::string& path) {
  const std::string prefix = path + ": ";
  return reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
}

// Opens every file up front, so a bad one fails before any datagram is read. The other methods
// index files_ unchecked and need at least one path.
CaptureChain::CaptureChain(const std::vector<std::string>& paths) : paths_(paths) {
  for (const std::string& path : paths_) {
    std::string error;
    std::unique_ptr<CaptureFile> file = CaptureFile::open(path, error);
    if (!file) throw Failure(msg::format(text::kCannotReadCapture, path, withoutPath(error, path)));
    if (file->linkType() == LinkType::kOther)
      throw Failure(msg::format(text::kUnreadableLinkType, path, file->linkTypeText()));
    files_.push_back(std::move(file));
  }
}

ReceiveStatus CaptureChain::next(Datagram& datagram) {
  // Whatever next() handed over before has been handled by now.
  if (any_) handledNs_ = lastNs_;
  for (;;) {
    const ReceiveStatus status = files_[current_]->next(datagram);
    if (status == ReceiveStatus::kDatagram) {
      lastNs_ = datagram.timeNs;
      any_ = true;
      return status;
    }
    if (status == ReceiveStatus::kEndOfFile && current_ + 1 < files_.size()) {
      // Added before current_ moves on, or progress() would lose the finished file's bytes.
      doneBefore_ += files_[current_]->progress().done;
      ++current_;
      continue;
    }
    // current_ stays put, so errorText() speaks of the file that stopped.
    return status;
  }
}

void CaptureChain::close() noexcept {
  for (const auto& file : files_) file->close();
}

SourceProgress CaptureChain::progress() const noexcept {
  SourceProgress all{doneBefore_ + files_[current_]->progress().done, 0};
  for (const auto& file : files_) {
    const std::uint64_t size = file->progress().total;
    // One unknown size makes the whole total unknown, reported as 0.
    if (size == 0) return {all.done, 0};
    all.total += size;
  }
  return all;
}

std::string CaptureChain::errorText() const { return files_[current_]->errorText(); }

}  // namespace kelvane::cli
