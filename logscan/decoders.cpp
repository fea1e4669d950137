// The shared decoders with the log scan's error.
#include "logscan/decoders.h"

#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

// Forwards each step to the wrapped shared decoder, which moves the caller's pointers and sizes
// itself through the references; only DecodeError is translated, into a LogLoadError with the same
// reason, and other exceptions pass through unchanged.
Decoder::Step Decoder::step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
                            std::size_t& outSize, bool inputEnded) {
  try {
    return decoder_->step(in, inSize, out, outSize, inputEnded);
  } catch (const DecodeError& error) {
    throw LogLoadError(input_, error.reason());
  }
}

std::unique_ptr<Decoder> makeDecoder(Compression format, const std::string& input) {
  try {
    std::unique_ptr<kelvane::Decoder> decoder = kelvane::makeDecoder(format);
    // Null is handed on as null, not raised, so callers must test the result; wrapped in a
    // Decoder, it would be dereferenced at the first step.
    if (!decoder) return nullptr;
    return std::make_unique<Decoder>(std::move(decoder), input);
  } catch (const DecodeError& error) {
    throw LogLoadError(input, error.reason());
  }
}

}  // namespace kelvane::logscan_detail
