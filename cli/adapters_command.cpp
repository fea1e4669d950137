// adapters: the window's adapter list, one adapter a line: description, a tab, address text; with
// --all, every interface that watch captures on.
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/address_text.h"
#include "common/messages.h"
#include "common/text_list.h"
#include "watch/capture/adapters.h"

namespace kelvane::cli {

namespace {

// Every interface of the network namespace, in ascending index order (loopback, those without an IPv4
// address and those that are down included), each with its first IPv4 address or nothing, then
// libpcap's "any", which captures on all of them: the names that watch --interface takes.
void printAllInterfaces(Output& out) {
  const std::vector<InterfaceAddress> addresses = ipv4InterfaceAddresses();
  const std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(if_nameindex(), &if_freenameindex);
  if (!names) throw Failure(msg::format(text::kCannotListInterfaces, reasonOf(errno)));
  std::vector<std::pair<unsigned, std::string>> interfaces;
  for (const struct if_nameindex* i = names.get(); i->if_index != 0; ++i) interfaces.emplace_back(i->if_index, i->if_name);
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& [index, name] : interfaces) {
    std::string line = name + "\t";
    for (const InterfaceAddress& entry : addresses) {
      if (entry.index != index) continue;
      line += addressText(entry.address);
      break;
    }
    out.line(line);
  }
  out.line(std::string(text::kAnyInterface) + "\t");
}

}  // namespace

int runAdapters(const Options& options) {
  Output out;
  if (options.allInterfaces) {
    printAllInterfaces(out);
    out.flush();
    return kExitSuccess;
  }
  TextList descriptions;
  TextList addresses;
  ListAdapters(descriptions, addresses);
  for (int i = 0; i < descriptions.count(); ++i) out.line(descriptions.at(i) + "\t" + addresses.at(i));
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
