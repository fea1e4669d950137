// The directory that holds the settings files: the directory of the running executable where this
// user may write there, otherwise the user's own configuration directory.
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

// The user's own settings directory: $XDG_CONFIG_HOME/kelvane/ when that variable holds an absolute
// path, otherwise $HOME/.config/kelvane/ (the home from the password database when HOME is unset).
// Ends in '/'. "" when no home can be found.
std::string userSettingsDirectory();

// Where the settings are read and written. A program installed for the whole system cannot write
// beside its executable, so every close would fail to save: then the user's directory
// (userSettingsDirectory, made with mode 0700 when missing) takes its place, for reading and writing
// alike. A copy run from its build or unpacked folder, which its user may write, keeps its settings
// beside it: settingsDirectoryOf(runningExecutablePath()). The working directory plays no part,
// except that it stands in when the executable's path cannot be found ("" then makes the file names
// relative).
std::string settingsDirectory();

// The choice itself, for an executable directory: that directory when this thread's file-system user
// may write into it ("" counts as writable: the working directory), otherwise the user's.
std::string settingsDirectoryFor(const std::string& executableDirectory);

}  // namespace kelvane
