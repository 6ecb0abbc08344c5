#include "web/comma_list.hpp"

#include "http/header_text.hpp"

namespace agent::http::web {

std::vector<std::string_view> commaList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    auto item = trimOws(s.substr(0, comma));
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

}  // namespace agent::http::web
