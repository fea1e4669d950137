// The compressed formats a log may come in, told by content: the shared decoders of
// common/decompression.h, their failures raised as the log scan's LogLoadError naming the input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/decompression.h"

namespace kelvane::logscan_detail {

using kelvane::Compression;
using kelvane::compressionOf;
using kelvane::kCompressionMagicBytes;

// One compressed stream decoded step by step, as kelvane::Decoder; every failure raises LogLoadError
// with the input's name and the reason, e.g. "corrupt zstd data (...)".
class Decoder {
 public:
  using Step = kelvane::Decoder::Step;

  Decoder(std::unique_ptr<kelvane::Decoder> decoder, std::string input)
      : decoder_(std::move(decoder)), input_(std::move(input)) {}

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded);
  bool nextStream(const unsigned char* in, std::size_t inSize) { return decoder_->nextStream(in, inSize); }
  bool trailingIsError() const noexcept { return decoder_->trailingIsError(); }
  const char* name() const noexcept { return decoder_->name(); }

 private:
  std::unique_ptr<kelvane::Decoder> decoder_;
  std::string input_;
};

// A decoder of format for the input named input (the name is what its errors report).
std::unique_ptr<Decoder> makeDecoder(Compression format, const std::string& input);

}  // namespace kelvane::logscan_detail
