// kelvane-cli as a whole: the command chosen, and how an error ends it.
#include "cli/tool.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/capture_tee.h"
#include "cli/cli_texts.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/error.h"
#include "common/messages.h"

namespace kelvane::cli {

namespace {

// The overview (topic empty), or one command's usage lines, its section and the exit status.
std::string helpText(const std::string& topic) {
  // Both forms of the help grow from this heading, so the text is never empty, which the caller
  // relies on when it removes the last character.
  std::string help = "Usage:\n";
  if (topic.empty()) {
    for (std::string_view usage : {text::kUsageScanLog, text::kUsageWatch, text::kUsageReport, text::kUsageMerge,
                                   text::kUsageAdapters, text::kUsageHelp})
      help += usage;
    return help.append(text::kHelpAbout) + "\n" + std::string(text::kHelpShortOptions) + "\n" +
           std::string(text::kHelpExitStatus);
  }
  // A row of views on the constant help texts. A command without options or further text leaves
  // those fields as empty views, and appending them adds nothing.
  struct Topic {
    std::string_view command, usage, section, options, more;
  };
  static constexpr Topic kTopics[] = {
      {"scan-log", text::kUsageScanLog, text::kHelpScanLog, {}, {}},
      {"watch", text::kUsageWatch, text::kHelpWatch, text::kHelpCaptureOptions, text::kHelpWatchOptions},
      {"report", text::kUsageReport, text::kHelpReport, text::kHelpCaptureOptions, {}},
      {"merge", text::kUsageMerge, text::kHelpMerge, {}, {}},
      {"adapters", text::kUsageAdapters, text::kHelpAdapters, {}, {}},
      {"help", text::kUsageHelp, text::kHelpHelp, {}, {}},
  };
  for (const Topic& t : kTopics) {
    if (t.command != topic) continue;
    // The usage lines, a blank line, the command's sections, another line feed and the exit
    // status, appended in this order.
    return help.append(t.usage).append("\n").append(t.section).append(t.options).append(t.more).append("\n").append(
        text::kHelpExitStatus);
  }
  // A topic that matches no row gets the bare heading, not an error.
  return help;
}

// Parses the arguments and hands the options to one command, whose return value becomes the exit
// status. Errors are not handled here: they pass as exceptions to runTool.
int run(const std::vector<std::string>& args) {
  Options options = parseCommandLine(args);
  // The file's text takes the place of options.filter before the command is chosen, so the
  // commands need to look at that one field only.
  if (options.filterFile) options.filter = readFilterFile(*options.filterFile);
  switch (options.command) {
    case Command::kHelp: {
      Output out;
      std::string usage = helpText(options.helpTopic);
      // This assumes that the help ends in a line feed; without one it would cut off a visible
      // character.
      usage.pop_back();  // line() adds the last LF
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
  }
  // Reached only if the command has no case above. Without a default label, a compiler can warn
  // when a new command is left out of the switch.
  return kExitFailure;
}

}  // namespace

// Turns every standard exception into one message and an exit status. Handlers are tried in order,
// so the one for std::exception has to stay last, or it would also take the out-of-memory case.
int runTool(int argc, char** argv) {
  try {
    // Skips the program's name, so argc must be at least 1 for the range to be valid.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    printMessage(error.what());
    return kExitUsage;
  } catch (const Failure& error) {
    printMessage(error.what());
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    // Uses a fixed sentence, because what() of bad_alloc is only the library's own wording.
    printMessage(msg::kOutOfMemory);
    return kExitFailure;
  } catch (const std::exception& error) {
    // The core's own errors carry their message text as it stands.
    printMessage(error.what());
    return kExitFailure;
  }
}

}  // namespace kelvane::cli
