#include "http/message.hpp"

#include <algorithm>

#include "http/header_text.hpp"
#include "http/url.hpp"

namespace agent::http {

std::optional<std::string> Headers::get(std::string_view name) const {
  if (const std::string* value = find(name)) {
    return *value;
  }
  return std::nullopt;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoringCase(n, name)) {
      return &v;
    }
  }
  return nullptr;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  if (!has(name)) {
    return;
  }
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

void Vault::put(VaultKey key, std::int64_t value) {
  for (auto& e : entries_) {
    if (e.first == key.id) {
      e.second = value;
      return;
    }
  }
  entries_.emplace_back(key.id, value);
}

std::optional<std::int64_t> Vault::get(VaultKey key) const {
  for (const auto& e : entries_) {
    if (e.first == key.id) {
      return e.second;
    }
  }
  return std::nullopt;
}

bool statusHasNoBody(unsigned status) {
  return status == 304 || status == 204 || (status >= 100 && status < 200);
}

void stampServerAndDate(Headers& headers) {
  headers.reserve(headers.fields().size() + 2);  // one step for both, on every answer
  headers.set("Server", kServerName);
  headers.set("Date", currentHttpDate());
}

void splitRequestTarget(Request& request) {
  auto [path, query] = splitTarget(request.target);
  request.pathPieces = decodePathPieces(path);
  request.rawQuery = std::string(query);
}

// Room for the fields the handler runner adds (Vary, X-XSS-Protection, Set-Cookie) and a few more.
constexpr std::size_t kUsualResponseFields = 6;

Response jsonContent(std::string json) {
  Response r;
  r.headers.reserve(kUsualResponseFields);
  r.headers.set("Content-Type", kJsonContentType);
  r.body = std::move(json);
  return r;
}

Response emptyContent() {
  Response r;
  r.headers.reserve(kUsualResponseFields);
  r.headers.set("Content-Type", kTextContentType);
  return r;
}

}  // namespace agent::http
