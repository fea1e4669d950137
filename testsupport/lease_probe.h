// Whether this file system and user can take the read lease by which a writer is detected.
#pragma once

#include <string>

#include "testsupport/temp_dir.h"

namespace kelvane::testing {

// Why a read lease cannot tell here whether a file of dir is held open for writing (the lease cannot
// be had, or is granted all the same), or the empty text when it can.
std::string whyNoReadLease(const TempDir& dir);

}  // namespace kelvane::testing
