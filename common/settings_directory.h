// The directory that holds the settings files: the directory of the running executable.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The settings directory of an executable's full path: the path cut after its last '/', so that it
// ends in that separator and a file name can be appended as it stands. A path without '/' gives "".
std::string settingsDirectoryOf(std::string_view executablePath);

// The full path of the running executable as the system reports it (/proc/self/exe, links resolved),
// or "" when the system cannot tell.
std::string runningExecutablePath();

// settingsDirectoryOf(runningExecutablePath()). The working directory plays no part, except that it
// stands in when the executable's path cannot be found ("" then makes the file names relative).
std::string settingsDirectory();

}  // namespace kelvane
