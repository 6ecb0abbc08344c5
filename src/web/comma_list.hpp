#pragma once
// Comma-separated header values (Accept, Accept-Encoding, ...): their items, and an item's value
// and q weight.
#include <string_view>
#include <vector>

namespace agent::web {

// The items of a comma-separated header value, each without its optional white space; empty
// items are left out.
std::vector<std::string_view> commaList(std::string_view s);

// One item of an Accept-style list ("gzip;q=0.5", "text/html; level=1; q=0.8"): the value before
// the first ";" without its optional white space, and the weight its q parameter gives (the last
// one when there are several; 1 without one; 0 when its value does not read as a number).
struct WeightedItem {
  std::string_view value;
  double q = 1;
};
WeightedItem weightedItem(std::string_view item);

}  // namespace agent::web
