#pragma once
// App records: an installed app (ServerApp), an app the registry offers (StoreApp) and one entry
// of a store app's version history (StoreAppVersionInfo).
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json_read.hpp"
#include "domain/json_write.hpp"
#include "domain/show.hpp"
#include "domain/version.hpp"

namespace agent::domain {

// A sequence with at least one element: a first one and the (possibly empty) rest.
template <class T>
struct NonEmpty {
  T head;
  std::vector<T> tail;

  std::size_t size() const { return 1 + tail.size(); }
  std::vector<T> toVector() const {
    std::vector<T> all;
    all.reserve(size());
    all.push_back(head);
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }
  bool operator==(const NonEmpty&) const = default;
};

// Displayed as head at precedence 6, " :| ", and the list of the rest; in parentheses above 5.
template <class T>
void showsPrec(int prec, const NonEmpty<T>& xs, std::string& out) {
  const bool paren = prec > 5;
  if (paren) {
    out += '(';
  }
  showsPrec(6, xs.head, out);
  out += " :| ";
  showsList(xs.tail, out);
  if (paren) {
    out += ')';
  }
}

// ---------------------------------------------------------------------------------------------

struct StoreAppVersionInfo {
  AppVersion storeAppVersionInfoVersion;
  std::string storeAppVersionInfoReleaseNotes;

  // By version, then by notes in code-point order (UTF-8 byte order is code-point order).
  friend auto operator<=>(const StoreAppVersionInfo&, const StoreAppVersionInfo&) = default;
};

inline bool eqStoreAppVersionInfo(const StoreAppVersionInfo& a, const StoreAppVersionInfo& b) {
  return a == b;
}

// StoreAppVersionInfo {storeAppVersionInfoVersion = 1.2.3, storeAppVersionInfoReleaseNotes = "x"}
std::string showStoreAppVersionInfo(int prec, const StoreAppVersionInfo& v, std::string_view tail);
void showsPrec(int prec, const StoreAppVersionInfo& v, std::string& out);

// The registry's form {"version": "<version>", "release-notes": "<text>"}, reader name
// "Store App Version Info"; the list reader is "[a]".
StoreAppVersionInfo parseStoreAppVersionInfo(const JsonIn& in);
std::vector<StoreAppVersionInfo> parseStoreAppVersionInfoList(const JsonIn& in);

// The API's form {"version":"<version>","releaseNotes":"<text>"}.
void storeAppVersionInfoToJson(JsonWriter& w, const StoreAppVersionInfo& v);

// ---------------------------------------------------------------------------------------------

struct ServerApp {
  std::string serverAppId;
  AppVersion serverAppVersionInstalled;
  std::string serverAppTorService;
  bool serverAppIsConfigured = false;

  bool operator==(const ServerApp&) const = default;
};

inline bool eqServerApp(const ServerApp& a, const ServerApp& b) { return a == b; }

// ServerApp {serverAppId = "a", serverAppVersionInstalled = 1.2.3, ...}; in parentheses above 10.
std::string showServerApp(int prec, const ServerApp& app, std::string_view tail);
void showsPrec(int prec, const ServerApp& app, std::string& out);

struct StoreApp {
  std::string storeAppId;
  std::string storeAppTitle;
  std::string storeAppDescriptionShort;
  std::string storeAppDescriptionLong;
  std::string storeAppIconUrl;
  NonEmpty<StoreAppVersionInfo> storeAppVersions;

  bool operator==(const StoreApp&) const = default;
};

inline bool eqStoreApp(const StoreApp& a, const StoreApp& b) { return a == b; }

std::string showStoreApp(int prec, const StoreApp& app, std::string_view tail);
std::string showsStoreApp(const StoreApp& app, std::string_view tail);
void showsPrec(int prec, const StoreApp& app, std::string& out);

}  // namespace agent::domain
