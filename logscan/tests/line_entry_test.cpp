// Where a line's entry stands in it: the address before the first blank, an "=" within it.
#include "logscan/line_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::logscan_detail {
namespace {

TEST(LineEntry, TheAddressEndsAtTheFirstBlankWhereverItStands) {
  // Blanks and "=" at every place around the 16-byte steps of the search and past them.
  for (std::size_t blank = 0; blank <= 70; ++blank) {
    for (const std::size_t equals : {std::string::npos, std::size_t{0}, blank / 2, blank + 1, std::size_t{47}}) {
      std::string line(blank, 'a');
      line += " x \"ua\"\n";
      line += std::string(60, 'b');
      if (equals != std::string::npos && equals < line.size() && line[equals] != ' ') line[equals] = '=';
      const std::size_t expectedBlank = line.find(' ');
      for (const std::size_t size : {line.size(), expectedBlank + 1, expectedBlank}) {
        const std::string_view view(line.data(), size);
        const AddressEnd end = AddressEnd::of(view);
        const std::size_t want = size > expectedBlank ? expectedBlank : size;
        EXPECT_EQ(end.blank, want) << "blank " << blank << ", size " << size;
        EXPECT_EQ(end.equals, want != 0 && view.substr(0, want).find('=') != std::string::npos)
            << "blank " << blank << ", = at " << equals << ", size " << size;
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::logscan_detail
