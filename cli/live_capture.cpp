// The live capture that watch and report share.
#include "cli/live_capture.h"

#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/messages.h"
#include "watch/capture/privileges.h"

namespace kelvane::cli {

namespace {

CaptureEvents eventsOf(FailureMailbox& failures, CaptureTee& tee) {
  CaptureEvents events;
  events.failure = [&failures](const std::string& reason) { failures.post(reason); };
  events.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  if (tee.active()) {
    tee.setOnEnd([&failures] { failures.ended(); });
    events.received = [&tee](const Datagram& datagram) { return tee.received(datagram); };
  }
  return events;
}

}  // namespace

LiveCapture::LiveCapture(const Options& options, WatchShared& shared, ReviewSwitch& review)
    : options_(options),
      failures_(signals_),
      tee_(options),
      controller_(shared, review, eventsOf(failures_, tee_)) {
  applyCaptureOptions(options, controller_, shared);
}

bool LiveCapture::start() {
  tee_.open();
  // The capture thread about to start holds CAP_NET_RAW (where this build has it) for its open alone.
  lowerCapabilities(AfterCapture::kNothing);
  started_ = options_.source == Source::kInterface ? controller_.EnableOnInterface(options_.sourceArgument)
                                                   : controller_.Enable(options_.sourceArgument);
  // The capture thread took its own copy of the capabilities when it started; this thread needs none.
  dropCapabilities();
  return started_;
}

CaptureCounts LiveCapture::stop() {
  controller_.Disable();
  return controller_.counts();
}

void LiveCapture::finishCopyAfterFailure() {
  try {
    tee_.finish(kEthernetLinkType);
  } catch (const Failure&) {
    // The capture's failure is the one to tell.
  }
}

}  // namespace kelvane::cli
