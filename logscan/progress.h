// The progress report of a scan's input.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvane {

// Called with the input bytes consumed so far (compressed bytes for a gzip file) and the input's size,
// 0 when the size is not known (a pipe). Called on the thread that called add..., never concurrently,
// with bytesRead never decreasing within one input; the last call of a successful input has
// bytesRead == bytesTotal when the size is known.
using LogScanProgress = std::function<void(std::uint64_t bytesRead, std::uint64_t bytesTotal)>;

}  // namespace kelvane
