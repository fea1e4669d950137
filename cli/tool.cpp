// kelvane-cli as a whole: the command chosen, and how an error ends it.
#include "cli/tool.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/error.h"
#include "common/messages.h"

namespace kelvane::cli {

namespace {

int run(const std::vector<std::string>& args) {
  const Options options = parseCommandLine(args);
  switch (options.command) {
    case Command::kHelp: {
      Output out;
      std::string_view usage = text::kUsage;
      usage.remove_suffix(1);  // line() adds the last LF
      out.line(usage);
      out.flush();
      return kExitSuccess;
    }
    case Command::kVersion: {
      Output out;
      out.line(std::string(text::kProgram) + " " + KELVANE_VERSION);
      out.flush();
      return kExitSuccess;
    }
    case Command::kScanLog:
      return runScanLog(options);
    case Command::kWatch:
      return runWatch(options);
    case Command::kReport:
      return runReport(options);
    case Command::kMerge:
      return runMerge(options);
    case Command::kAdapters:
      return runAdapters(options);
    case Command::kServe:
      return runServe(options);
  }
  return kExitFailure;
}

}  // namespace

int runTool(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    printMessage(error.what());
    return kExitUsage;
  } catch (const Failure& error) {
    printMessage(error.what());
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    printMessage(msg::kOutOfMemory);
    return kExitFailure;
  } catch (const std::exception& error) {
    // The core's own errors carry their message text as it stands.
    printMessage(error.what());
    return kExitFailure;
  }
}

}  // namespace kelvane::cli
