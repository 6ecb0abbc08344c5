#include "apps/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "domain/json_parse.hpp"
#include "domain/show.hpp"
#include "domain/utf8.hpp"
#include "domain/yaml_read.hpp"
#include "http/url.hpp"
#include "sys/fd.hpp"
#include "sys/file.hpp"

namespace agent::apps {

namespace {

using domain::JsonIn;

// Serves both as the URL path of the version request and as the label in RegistryParseE, so a
// change here alters the request as well as the reported error.
constexpr std::string_view kVersionPathLabel = "sys/version/agent";

domain::StoreApp readStoreApp(const config::AppSettings& settings, const std::string& appId,
                              const JsonIn& in) {
  in.requireObject("appmgr app data");
  std::string title = domain::readText(in.member("title"));
  // The members of "description" are read as if they were the app's own keys: a missing one is
  // reported at the app's root, a wrong one at "$.short" / "$.long".
  auto description = [&]() {
    JsonIn d = in.member("description");
    d.requireObject("Object");
    return JsonIn(d.json());
  };
  std::string shortText = domain::readText(description().member("short"));
  std::string longText = domain::readText(description().member("long"));
  std::string iconType = in.member("icon-type").requireString("String");
  std::vector<domain::StoreAppVersionInfo> versions =
      domain::parseStoreAppVersionInfoList(in.member("version-info"));
  if (versions.empty()) {
    in.fail("No Valid Version Info");
  }
  domain::NonEmpty<domain::StoreAppVersionInfo> nonEmpty{
      versions.front(),
      std::vector<domain::StoreAppVersionInfo>(versions.begin() + 1, versions.end())};
  std::string iconUrl =
      combinePath(registryBaseUrl(settings), combinePath("icons", addExtension(appId, iconType)));
  return domain::StoreApp{appId,   std::move(title),   std::move(shortText), std::move(longText),
                          iconUrl, std::move(nonEmpty)};
}

}  // namespace

std::string combinePath(std::string_view left, std::string_view right) {
  if (!right.empty() && right.front() == '/') {
    return std::string(right);
  }
  if (left.empty()) {
    return std::string(right);
  }
  if (right.empty()) {
    return std::string(left);
  }
  if (left.back() == '/') {
    return std::string(left) + std::string(right);
  }
  return std::string(left) + "/" + std::string(right);
}

std::string addExtension(std::string_view name, std::string_view extension) {
  if (extension.empty()) {
    return std::string(name);
  }
  if (extension.front() == '.') {
    return std::string(name) + std::string(extension);
  }
  return std::string(name) + "." + std::string(extension);
}

std::string percentEncodeQueryValue(std::string_view value) {
  return http::percentEncode(value, "=");
}

std::string registryBaseUrl(const config::AppSettings& settings) {
  return combinePath("https://", settings.settingsRegistryHost + ":" +
                                     std::to_string(settings.settingsRegistryPort));
}

std::string agentPath(const config::AppSettings& settings, std::string_view fileName) {
  return combinePath(settings.settingsAgentDir, fileName);
}

std::string catalogueUrl(const config::AppSettings& settings) {
  return combinePath(registryBaseUrl(settings), "apps");
}

std::string latestAgentVersionUrl(const config::AppSettings& settings) {
  return combinePath(registryBaseUrl(settings), kVersionPathLabel);
}

std::string agentDownloadUrl(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec) {
  // The version requirement's operators (">", "<", "^") may not appear raw in a URL, so the value
  // is encoded here, with "=" and "~" kept as they are.
  std::string query =
      "agent?spec=" + percentEncodeQueryValue(domain::renderAppVersionSpecification(spec));
  return combinePath(registryBaseUrl(settings), combinePath("sys", query));
}

void showsPrec(int prec, const RegistryRes& res, std::string& out) {
  domain::ShowCon(prec, "RegistryRes", out).field("registryApps", res.registryApps).done();
}

domain::JsonResult<domain::StoreApp> parseStoreApp(const config::AppSettings& settings,
                                                   const std::string& appId,
                                                   const nlohmann::json& value) {
  return domain::runJsonReader(value,
                               [&](const JsonIn& in) { return readStoreApp(settings, appId, in); });
}

domain::JsonResult<RegistryRes> parseRegistryRes(const config::AppSettings& settings,
                                                 const nlohmann::json& document) {
  // Run for the shape check alone; the returned true carries no data. Without it the loop below
  // would also accept an array, since items() walks one with its indexes as keys, and apps would
  // get ids such as "0".
  auto top = domain::runJsonReader(document, [](const JsonIn& in) {
    in.requireObject("app registry response");
    return true;
  });
  if (!top) {
    return domain::failure(std::move(top).error());
  }
  RegistryRes res;
  // The member's key is the app id; the value itself is not asked for one. An empty object is a
  // valid catalogue and gives an empty list.
  for (const auto& [id, value] : document.items()) {
    auto app = parseStoreApp(settings, id, value);
    if (!app) {
      return domain::failure(std::move(app).error());
    }
    res.registryApps.push_back(std::move(app).value());
  }
  return res;
}

bool CatalogueBudget::take(std::size_t bytes) {
  std::size_t free = free_.load();
  while (free >= bytes) {
    if (free_.compare_exchange_weak(free, free - bytes)) {
      return true;
    }
  }
  return false;
}

CatalogueBudget& publicCatalogueBudget() {
  static CatalogueBudget budget(kPublicCatalogueBudget);
  return budget;
}

void CatalogueLease::hold(std::size_t bytes) {
  if (bytes <= held_) {
    budget_.give(held_ - bytes);
    held_ = bytes;
    return;
  }
  if (!budget_.take(bytes - held_)) {
    throw CatalogueBusyError("the catalogue reads of other clients hold the memory this one needs");
  }
  held_ = bytes;
}

namespace {

// The failing members remembered while a catalogue is read: enough to name the first one in key
// order however the document goes on, without holding one entry per member of a catalogue where
// most of them fail.
constexpr std::size_t kFailuresKept = 64;

// The parts of a member that the StoreApp reader looks at; the rest is read but not built.
const domain::YamlShape& storeAppShape() {
  using domain::YamlShape;
  static const YamlShape shape = YamlShape::members({
      {"title", YamlShape::whole()},
      {"description",
       YamlShape::members({{"short", YamlShape::whole()}, {"long", YamlShape::whole()}})},
      {"icon-type", YamlShape::whole()},
      {"version-info", YamlShape::whole()},
  });
  return shape;
}

// What a list of the catalogue shows of an app; the rest, most of an entry, is dropped.
void summarise(domain::StoreApp& app) {
  app.storeAppDescriptionLong = std::string();
  app.storeAppVersions.tail = {};
  app.storeAppVersions.head.storeAppVersionInfoReleaseNotes = std::string();
}

// Stops the parsing thread of a read that is abandoned.
struct Abandoned {};

// Where the first character that YAML does not allow in a text is (libyaml refuses C0 controls
// other than tab and line ends, DEL, C1 controls other than NEL, U+FFFE and U+FFFF), in valid
// UTF-8; npos when there is none.
std::size_t firstDisallowed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      continue;  // the common case first
    }
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0x7F) {
      return i;
    }
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F && d != 0x85) {
        return i;
      }
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// The body is handed to a thread of the read's own that runs the YAML parser, which pulls its
// input: each part is given over whole before feed() returns, so the parser never waits on the
// network while the feeding thread waits on the parser, and nothing of the body is held twice.
struct CatalogueStream::State final : domain::YamlMembers {
  State(const config::AppSettings& s, std::optional<std::set<std::string>> o, CatalogueLease* l,
        CatalogueDetail d)
      : settings(s), only(std::move(o)), lease(l), detail(d) {}

  // ---- the parsing thread ----

  void run() {
    try {
      domain::readYamlMembers([this](char* out, std::size_t size) { return take(out, size); },
                              domain::PlainScalars::Yaml11, storeAppShape(), *this);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    parserDone = true;
    changed.notify_all();
  }

  std::size_t take(char* out, std::size_t size) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return havePart || ended || abandoned || disallowed; });
    if (abandoned) {
      throw Abandoned{};
    }
    if (!havePart && disallowed) {
      throw domain::YamlError("control characters are not allowed");
    }
    if (!havePart) {
      return 0;
    }
    std::size_t n = std::min(size, part.size() - handed);
    std::copy_n(part.data() + handed, n, out);
    handed += n;
    if (handed == part.size()) {
      havePart = false;
      changed.notify_all();
    }
    return n;
  }

  void root(nlohmann::json value) override {
    auto res = parseRegistryRes(settings, value);
    if (!res) {
      rootFailure = std::move(res).error();
    }
  }

  void member(std::string key, nlohmann::json value) override {
    auto app = parseStoreApp(settings, key, value);
    std::size_t cost = memberValues * kCatalogueValueCost;
    memberValues = 0;
    if (auto k = kept.find(key); k != kept.end()) {
      keptCost -= k->second.second;
      kept.erase(k);
    }
    if (!app) {
      fail(std::move(key), std::move(app).error());
    } else {
      failing.erase(key);
      if (!only || only->contains(key)) {
        keptCost += cost;
        domain::StoreApp store = std::move(app).value();
        if (detail == CatalogueDetail::Summary) {
          summarise(store);
        }
        kept.insert_or_assign(std::move(key), std::make_pair(std::move(store), cost));
      }
    }
    charge();
  }

  void building(std::size_t values) override {
    memberValues = values;
    charge();
  }

  // A later member of the same key replaces the earlier one, so the failures are kept by key.
  void fail(std::string key, domain::JsonFailure failure) {
    if (evicted && key >= evicted->first) {
      return;  // an earlier key already fails
    }
    failing.insert_or_assign(std::move(key), std::move(failure));
    if (failing.size() > kFailuresKept) {
      auto last = std::prev(failing.end());
      evicted.emplace(last->first, std::move(last->second));
      failing.erase(last);
    }
  }

  void charge() {
    if (lease != nullptr) {
      lease->hold(keptCost + memberValues * kCatalogueValueCost);
    }
  }

  // ---- the feeding thread ----

  // Hands `part` to the parser and waits until it has taken all of it, or is done. The parser
  // gets nothing from the first character YAML does not allow on, and fails only when it needs
  // more than the text before it: libyaml would refuse such a character as soon as its input
  // buffer holds it, which depends on where the body was cut.
  void handOver() {
    bool refused = false;
    if (disallowedSeen) {
      part.clear();
    } else if (std::size_t bad = firstDisallowed(part); bad != std::string::npos) {
      part.resize(bad);
      disallowedSeen = refused = true;
    }
    std::unique_lock lock(mutex);
    // Set with the part it cuts short, so the parser takes that part first.
    disallowed = disallowed || refused;
    if (!part.empty() && !parserDone) {
      havePart = true;
      handed = 0;
      changed.notify_all();
      changed.wait(lock, [&] { return !havePart || parserDone; });
    } else if (refused) {
      changed.notify_all();
    }
    havePart = false;
    raiseIfFailed();
  }

  void raiseIfFailed() const {
    if (!parserDone || !error) {
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const domain::YamlError& e) {
      throw RegistryBodyError(std::string("registry catalogue is not YAML: ") + e.what());
    }
  }

  void stop() {
    if (!thread.joinable()) {
      return;
    }
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      changed.notify_all();
    }
    thread.join();
  }

  const config::AppSettings settings;  // a copy: the reader outlives the settings it was given
  std::optional<std::set<std::string>> only;
  CatalogueLease* lease;
  CatalogueDetail detail;
  domain::Utf8Repair repair;

  std::mutex mutex;
  std::condition_variable changed;
  std::string part;  // the repaired bytes being handed over
  std::size_t handed = 0;
  bool havePart = false;
  bool ended = false;
  bool abandoned = false;
  bool disallowed = false;      // the body holds a character YAML does not allow
  bool disallowedSeen = false;  // the same, as the feeding thread knows it
  bool parserDone = false;
  std::exception_ptr error;
  std::thread thread;

  // What the parsing thread found; the feeding thread reads it once that thread has ended.
  std::optional<domain::JsonFailure> rootFailure;
  std::map<std::string, std::pair<domain::StoreApp, std::size_t>> kept;  // with their cost
  std::map<std::string, domain::JsonFailure> failing;
  std::optional<std::pair<std::string, domain::JsonFailure>> evicted;
  std::size_t keptCost = 0;
  std::size_t memberValues = 0;
};

CatalogueStream::CatalogueStream(const config::AppSettings& settings,
                                 std::optional<std::set<std::string>> only, CatalogueLease* lease,
                                 CatalogueDetail detail)
    : state_(std::make_unique<State>(settings, std::move(only), lease, detail)) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

CatalogueStream::~CatalogueStream() { state_->stop(); }

void CatalogueStream::feed(std::string_view bytes) {
  state_->part.clear();
  state_->repair.feed(bytes, state_->part);
  state_->handOver();
}

domain::Result<RegistryRes, std::string> CatalogueStream::finish() {
  State& s = *state_;
  s.part.clear();
  s.repair.finish(s.part);
  s.handOver();
  {
    std::unique_lock lock(s.mutex);
    s.ended = true;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.parserDone; });
  }
  s.thread.join();
  s.raiseIfFailed();
  if (s.error) {
    std::rethrow_exception(s.error);
  }
  if (s.rootFailure) {
    return domain::failure(domain::renderJsonFailure(*s.rootFailure));
  }
  if (!s.failing.empty()) {
    return domain::failure(domain::renderJsonFailure(s.failing.begin()->second));
  }
  if (s.evicted) {
    return domain::failure(domain::renderJsonFailure(s.evicted->second));
  }
  RegistryRes res;
  res.registryApps.reserve(s.kept.size());
  for (auto& [id, app] : s.kept) {
    res.registryApps.push_back(std::move(app.first));
  }
  return res;
}

domain::Result<RegistryRes, std::string> readCatalogueBody(const config::AppSettings& settings,
                                                           const std::string& body) {
  CatalogueStream reader(settings);
  reader.feed(body);
  return reader.finish();
}

domain::Result<domain::AppVersion, domain::QbError> readLatestAgentVersion(
    const nlohmann::json& document) {
  auto v = domain::runJsonReader(document, [](const JsonIn& in) {
    in.requireObject("version response");
    return domain::appVersionParser(in.member("version"));
  });
  if (!v) {
    return domain::failure(domain::QbError(domain::RegistryParseE{
        std::string(kVersionPathLabel), domain::renderJsonFailure(v.error())}));
  }
  return *v;
}

domain::Result<RegistryRes, std::string> RegistryClient::getAvailableApps(
    const config::AppSettings& settings, const http::GoneFlag& gone, CatalogueDetail detail) {
  CatalogueStream reader(settings, std::nullopt, nullptr, detail);
  fetchCatalogue(settings, reader, gone);
  return reader.finish();
}

std::optional<domain::StoreApp> RegistryClient::getStoreApp(const config::AppSettings& settings,
                                                            const std::string& appId,
                                                            const http::GoneFlag& gone,
                                                            CatalogueLease* lease) {
  std::map<std::string, domain::StoreApp> found = getStoreApps(settings, {appId}, gone, lease);
  if (found.empty()) {
    return std::nullopt;
  }
  return std::move(found.begin()->second);
}

std::map<std::string, domain::StoreApp> RegistryClient::getStoreApps(
    const config::AppSettings& settings, std::set<std::string> appIds, const http::GoneFlag& gone,
    CatalogueLease* lease) {
  CatalogueStream reader(settings, std::move(appIds), lease);
  fetchCatalogue(settings, reader, gone);
  auto res = reader.finish();
  std::map<std::string, domain::StoreApp> found;
  if (res) {
    for (domain::StoreApp& app : res->registryApps) {
      std::string id = app.storeAppId;
      found.emplace(std::move(id), std::move(app));
    }
  }
  return found;
}

namespace {

// Counts the bytes of a streamed body; past `limit` the transfer fails like an unreachable
// registry.
void countBody(std::uint64_t& received, std::size_t chunk, std::uint64_t limit,
               const std::string& url) {
  received += chunk;
  if (received > limit) {
    throw outbound::HttpsError("GET " + url +
                               " failed: reading the answer: the answer's body is larger than " +
                               std::to_string(limit) + " bytes");
  }
}

}  // namespace

void HttpsRegistryClient::fetchCatalogue(const config::AppSettings& settings,
                                         CatalogueStream& reader, const http::GoneFlag& gone) {
  const std::string url = catalogueUrl(settings);
  std::uint64_t received = 0;
  client_.getStreaming(
      url, false,
      [&](std::string_view chunk) {
        countBody(received, chunk.size(), kMaxCatalogueBody, url);
        reader.feed(chunk);
      },
      bounds_.catalogue, gone);
}

domain::Result<domain::AppVersion, domain::QbError> HttpsRegistryClient::getLatestAgentVersion(
    const config::AppSettings& settings, const http::GoneFlag& gone) {
  std::string url = latestAgentVersionUrl(settings);
  outbound::HttpResponse r = client_.get(url, {"Accept: application/json"}, true, gone);
  auto document = domain::parseJson(r.body);
  if (!document) {
    throw outbound::JsonDecodeError("the answer of " + url + " is not JSON");
  }
  return readLatestAgentVersion(*document);
}

void HttpsRegistryClient::downloadAgent(const config::AppSettings& settings,
                                        const domain::AppVersionSpecification& spec) {
  std::string url = agentDownloadUrl(settings, spec);
  std::string path = agentPath(settings, kAgentTmpFile);
  {
    sys::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) {
      throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    std::uint64_t received = 0;
    client_.getStreaming(
        url, true,
        [&](std::string_view chunk) {
          countBody(received, chunk.size(), bounds_.downloadBytes, url);
          sys::writeAll(fd.get(), chunk, path);
        },
        bounds_.download);
    if (::close(fd.release()) != 0) {
      throw std::system_error(errno, std::generic_category(), "close " + path);
    }
  }
  runner_.runStatus("chmod", {"700", path}, {});
}

}  // namespace agent::apps
