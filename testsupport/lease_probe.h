// Whether this file system and user can take the read lease by which a writer is detected.
#pragma once

#include <string>

#include "testsupport/temp_dir.h"

namespace kelvane::testing {

// Why a read lease cannot be had on a file of dir, or the empty text when it can.
std::string whyNoReadLease(const TempDir& dir);

}  // namespace kelvane::testing
