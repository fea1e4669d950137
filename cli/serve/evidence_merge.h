// Two records of one address, from different stretches of time or different interfaces, as one: how
// the service judges an address over its window of evidence.
#pragma once

#include "watch/evidence.h"

namespace kelvane {

// Adds later's evidence to into (both of the same address). Counts are summed; TTLs, ports, SYN
// signatures and timestamp clocks are joined slot by slot, a value that finds no free slot counted as
// the table counts one (uncounted TTL, port or signature overflow); of each peer's port run the one
// with more SYNs is kept, since a run follows one sequence and two halves of it do not join. The
// first and last times are the earliest and the latest, and the times counted in seconds from the
// first datagram (of each TTL family, SYN signature and clock) count from the earlier record's;
// on-link is into's unless into does not know it. The suspect timeline is into's (it is drawn per
// capture, not per window).
void mergeEvidence(AddressEvidence& into, const AddressEvidence& later);

}  // namespace kelvane
