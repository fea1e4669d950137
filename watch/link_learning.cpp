// On-link learnt from the link layer.
#include "watch/link_learning.h"

namespace kelvane {

LinkLearning::LinkLearning(const std::vector<EvidenceTable::SourceLink>& sources,
                           const std::vector<LinkBinding>& arp)
    : arp_(arp.begin(), arp.end()) {
  for (const EvidenceTable::SourceLink& source : sources) {
    // Leaves out the same two cases that onLink answers with unknown, so they cannot make an
    // address look shared.
    if (source.linkSource != 0 && !source.several) ++sourcesPer_[source.linkSource];
  }
  for (const LinkBinding& binding : arp) arpOwners_.insert(binding.linkAddress);
}

OnLink LinkLearning::onLink(Ipv4 address, std::uint64_t linkSource, bool severalLinkSources) const {
  if (linkSource == 0 || severalLinkSources) return OnLink::kUnknown;
  if (arp_.contains(LinkBinding{address, linkSource})) return OnLink::kYes;
  // The exact pair has to be tested first: an on-link host's own link-layer address is in
  // arpOwners_ too, so this test alone would answer no for it.
  if (arpOwners_.contains(linkSource)) return OnLink::kNo;
  const auto found = sourcesPer_.find(linkSource);
  if (found != sourcesPer_.end() && found->second >= 2) return OnLink::kNo;
  return OnLink::kUnknown;
}

}  // namespace kelvane
