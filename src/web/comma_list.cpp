#include "web/comma_list.hpp"

#include <string>

#include "http/header_text.hpp"

namespace agent::web {

std::vector<std::string_view> commaList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    auto item = http::trimOws(s.substr(0, comma));
    if (!item.empty()) {
      out.push_back(item);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
  return out;
}

WeightedItem weightedItem(std::string_view item) {
  auto semi = item.find(';');
  WeightedItem out{http::trimOws(item.substr(0, semi))};
  std::string_view params =
      semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    std::string_view p = http::trimOws(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      try {
        out.q = std::stod(std::string(p.substr(2)));
      } catch (...) {
        out.q = 0;
      }
    }
  }
  return out;
}

}  // namespace agent::web
