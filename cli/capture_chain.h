// Several capture files as one source of the watch: read one after the other, so their datagrams
// meet one review clock, as if the captures had been one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "watch/capture/capture_file.h"
#include "watch/capture_source.h"

namespace kelvane::cli {

// reason without the "<path>: " that libpcap and the reader put before it, since the tool's message
// names the capture itself.
std::string withoutPath(const std::string& reason, const std::string& path);

class CaptureChain final : public CaptureSource {
 public:
  // Opens every capture first, so that a missing file or a link type the watch cannot read ends the
  // run before anything is printed. Raises Failure naming the capture.
  explicit CaptureChain(const std::vector<std::string>& paths);

  ReceiveStatus next(Datagram& datagram) override;
  void close() noexcept override;
  // Bytes read of all the captures; the total is 0 when any of them has no known size.
  SourceProgress progress() const noexcept override;
  std::string errorText() const override;
  // The files' link facts: every file of the chain is given the same subnets.
  LinkFacts link() const override { return files_.empty() ? LinkFacts{} : files_.front()->link(); }

  // Every capture of the chain, for what applies to each (a capture filter).
  const std::vector<std::unique_ptr<CaptureFile>>& files() const noexcept { return files_; }

  // The capture being read (the one that failed, after a failure).
  const std::string& currentPath() const noexcept { return paths_[current_]; }
  const CaptureFile& current() const noexcept { return *files_[current_]; }
  // The capture time of the last datagram the watch has handled: the one before the datagram that
  // next() handed over last, or that one once the captures have ended. 0 before the first.
  std::int64_t handledTimeNs() const noexcept { return handledNs_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<CaptureFile>> files_;
  std::size_t current_ = 0;
  std::uint64_t doneBefore_ = 0;  // bytes of the captures already read through
  std::int64_t lastNs_ = 0;
  std::int64_t handledNs_ = 0;
  bool any_ = false;
};

}  // namespace kelvane::cli
