// adapters: the window's adapter list, one adapter a line: description, a tab, address text.
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/text_list.h"
#include "watch/capture/adapters.h"

namespace kelvane::cli {

int runAdapters(const Options&) {
  TextList descriptions;
  TextList addresses;
  ListAdapters(descriptions, addresses);
  Output out;
  for (int i = 0; i < descriptions.count(); ++i) out.line(descriptions.at(i) + "\t" + addresses.at(i));
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
