#include "config/paths.hpp"

namespace agent::config {

const std::vector<int>& packageVersion() {
  static const std::vector<int> version{0, 0, 0};
  return version;
}

std::string packageVersionText() {
  std::string out;
  for (int n : packageVersion()) {
    // The text is empty only before the first number, so the dot goes between numbers and never at
    // either end.
    if (!out.empty()) {
      out += '.';
    }
    out += std::to_string(n);
  }
  return out;
}

}  // namespace agent::config
