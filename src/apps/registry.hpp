#pragma once
// The app registry: its app catalogue, the latest agent version and the agent download, over the
// process's one HTTPS client.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "domain/app.hpp"
#include "domain/error.hpp"
#include "domain/json_read.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"
#include "http/message.hpp"
#include "outbound/https_client.hpp"
#include "sys/process.hpp"

namespace agent::apps {

// ---- URLs and paths (pure) ----

// Joins two path parts: a right part that begins with "/" replaces the left one; an empty part
// gives the other; otherwise the two are joined with exactly one "/" (none added when the left
// part already ends with one).
std::string combinePath(std::string_view left, std::string_view right);
// The name with an extension: unchanged for an empty extension, the extension appended when it
// begins with ".", else name + "." + extension.
std::string addExtension(std::string_view name, std::string_view extension);
// A query value with every byte other than ASCII letters, digits, "-", ".", "_", "~" and "="
// percent-encoded (upper-case hex): ">=0.1.0" becomes "%3E=0.1.0".
std::string percentEncodeQueryValue(std::string_view value);

// "https://" + host + ":" + port, the port always written.
std::string registryBaseUrl(const config::AppSettings& settings);

inline constexpr std::string_view kAgentFileName = "agent";
inline constexpr std::string_view kAgentTmpFile = "agent-tmp";
// A file of the agent directory (the setting agent-dir).
std::string agentPath(const config::AppSettings& settings, std::string_view fileName);

// The URLs of the four registry requests.
std::string catalogueUrl(const config::AppSettings& settings);
std::string latestAgentVersionUrl(const config::AppSettings& settings);
std::string agentDownloadUrl(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec);

// ---- The catalogue (pure) ----

// The catalogue: one StoreApp per member of the registry's document, in no defined order.
struct RegistryRes {
  std::vector<domain::StoreApp> registryApps;
  bool operator==(const RegistryRes&) const = default;
};
// RegistryRes {registryApps = [...]}; in parentheses above 10.
void showsPrec(int prec, const RegistryRes& res, std::string& out);

// One catalogue member (reader "appmgr app data"), read as if it were the document root.
domain::JsonResult<domain::StoreApp> parseStoreApp(const config::AppSettings& settings,
                                                   const std::string& appId,
                                                   const nlohmann::json& value);
// The whole document (reader "app registry response"); the first failing member fails it all.
domain::JsonResult<RegistryRes> parseRegistryRes(const config::AppSettings& settings,
                                                 const nlohmann::json& document);
// The largest catalogue body read: far above any real registry (500 apps with long texts and 15
// versions each take about 2 MB). A longer body fails the request like an unreachable registry.
inline constexpr std::size_t kMaxCatalogueBody = 8 * 1024 * 1024;
// The whole catalogue read, connecting included: kMaxCatalogueBody takes 512 s at the slowest
// real rate (kSlowestRealRate).
inline constexpr std::chrono::minutes kCatalogueFetchTimeout{20};
static_assert(outbound::boundsTransfer(kCatalogueFetchTimeout, kMaxCatalogueBody));

// The largest agent executable downloaded: the agent is under 3 MB stripped, about 60 MB with its
// debugging information and 130 MB under the sanitizers (which the tests download). A longer one
// fails the download.
inline constexpr std::uint64_t kMaxAgentDownload = 256 * 1024 * 1024;
// The whole download, connecting included: kMaxAgentDownload takes 4.6 h at the slowest real
// rate. It holds the updater only, never a worker.
inline constexpr std::chrono::hours kAgentDownloadTimeout{10};
static_assert(outbound::boundsTransfer(kAgentDownloadTimeout, kMaxAgentDownload));

// What the catalogue reads of clients without the owner's key may hold at once, over all of
// them: the member being read, the anchored parts kept for aliases and the entry asked for, each
// value counted at kCatalogueValueCost bytes (about what it takes as a JSON value). A read that
// would go past it is refused (CatalogueBusyError); a real catalogue read holds a few kilobytes.
inline constexpr std::size_t kPublicCatalogueBudget = 16 * 1024 * 1024;
inline constexpr std::size_t kCatalogueValueCost = 64;

// A share of memory that many requests draw on at once.
class CatalogueBudget {
 public:
  explicit CatalogueBudget(std::size_t bytes) : free_(bytes) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { free_.fetch_add(bytes); }

 private:
  std::atomic<std::size_t> free_;
};

// The budget of the reads of clients without the owner's key (kPublicCatalogueBudget).
CatalogueBudget& publicCatalogueBudget();

// What one request holds of a budget; given back when the lease ends, after the request's answer
// is made from what the read kept.
class CatalogueLease {
 public:
  explicit CatalogueLease(CatalogueBudget& budget) : budget_(budget) {}
  ~CatalogueLease() { budget_.give(held_); }
  CatalogueLease(const CatalogueLease&) = delete;
  CatalogueLease& operator=(const CatalogueLease&) = delete;
  // Holds `bytes` in all (more or less than before); raises CatalogueBusyError when the budget
  // cannot give the difference.
  void hold(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  CatalogueBudget& budget_;
  std::size_t held_ = 0;
};

// A catalogue read refused because its budget was spent by other reads at the same time.
class CatalogueBusyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The catalogue read while it arrives, by the rules of parseRegistryRes: each member is read as
// soon as it is complete and only what the reader asks for stays (all the StoreApps, or those
// with the ids asked for). The body is repaired to UTF-8 as it comes (domain::toUtf8Text).
// feed() may raise RegistryBodyError at once when the body is not YAML (the transfer may then
// stop); finish() gives the outcome: the first failing member in key order fails it all, with
// the text "Error in <location>: <reason>".
// What a catalogue read keeps of each app it keeps: the whole StoreApp, or what a list of the
// catalogue shows of it (id, title, short description, icon URL and the first version, without
// its release notes); every member is checked whole either way.
enum class CatalogueDetail { Whole, Summary };

class CatalogueStream {
 public:
  // `only`: keep just the apps with these ids. `lease`: what the read holds is drawn from it.
  CatalogueStream(const config::AppSettings& settings,
                  std::optional<std::set<std::string>> only = {}, CatalogueLease* lease = nullptr,
                  CatalogueDetail detail = CatalogueDetail::Whole);
  ~CatalogueStream();
  CatalogueStream(const CatalogueStream&) = delete;
  CatalogueStream& operator=(const CatalogueStream&) = delete;

  void feed(std::string_view bytes);
  domain::Result<RegistryRes, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A whole catalogue body read with CatalogueStream; a body that is not YAML at all raises
// RegistryBodyError.
domain::Result<RegistryRes, std::string> readCatalogueBody(const config::AppSettings& settings,
                                                           const std::string& body);

// A registry answer that could not be read at all (the catalogue body is not YAML).
class RegistryBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded latest-version answer (reader "version response"): its "version" member, or
// RegistryParseE "sys/version/agent" with the failure text.
domain::Result<domain::AppVersion, domain::QbError> readLatestAgentVersion(
    const nlohmann::json& document);

// ---- The requests ----

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;

  // Each read made for a request takes the request's GoneFlag (http::Request::gone): once its
  // client has left, the read stops at its next wait and raises http::ClientGone.

  // Fetches the catalogue and hands its body to `reader` as it arrives. Any status is taken as
  // the catalogue. Transport failures, a body over kMaxCatalogueBody and a read that takes longer
  // than kCatalogueFetchTimeout raise HttpsError; what the reader raises ends the transfer and is
  // raised again.
  virtual void fetchCatalogue(const config::AppSettings& settings, CatalogueStream& reader,
                              const http::GoneFlag& gone) = 0;

  // Fetches and reads the catalogue. Raises as fetchCatalogue; a body that is not YAML raises
  // RegistryBodyError.
  domain::Result<RegistryRes, std::string> getAvailableApps(
      const config::AppSettings& settings, const http::GoneFlag& gone,
      CatalogueDetail detail = CatalogueDetail::Whole);

  // The catalogue app with exactly this id; nothing when there is none or the document has the
  // wrong shape. Raises as getAvailableApps; with a lease, CatalogueBusyError when the read
  // cannot hold what it needs.
  std::optional<domain::StoreApp> getStoreApp(const config::AppSettings& settings,
                                              const std::string& appId, const http::GoneFlag& gone,
                                              CatalogueLease* lease = nullptr);
  // The catalogue apps with exactly these ids, by id, from one fetch: an id the catalogue lacks
  // has no entry, and none has one when the document has the wrong shape. Only those apps are
  // kept while the catalogue is read. Raises as getStoreApp.
  std::map<std::string, domain::StoreApp> getStoreApps(const config::AppSettings& settings,
                                                       std::set<std::string> appIds,
                                                       const http::GoneFlag& gone,
                                                       CatalogueLease* lease = nullptr);

  // The registry's latest agent version, within kInMemoryFetchTimeout. A status outside 200-299
  // raises HttpStatusError, a body that is not JSON raises JsonDecodeError; a JSON answer of the
  // wrong shape is RegistryParseE.
  virtual domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings& settings, const http::GoneFlag& gone) = 0;

  // Downloads the agent executable matching the version requirement into agentPath(settings,
  // kAgentTmpFile), streamed to disk, then runs "chmod 700" on it (its status is not looked at).
  // The file is opened (created with mode 0700, truncated, never through a symbolic link) before
  // the request is sent and is left as it is on failure. Raises on every failure, a body over
  // kMaxAgentDownload and a download longer than kAgentDownloadTimeout among them.
  virtual void downloadAgent(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec) = 0;
};

// The overall bounds of the streamed reads and the download's size; the tests lower them.
struct StreamedReadBounds {
  std::chrono::milliseconds catalogue = kCatalogueFetchTimeout;
  std::chrono::milliseconds download = kAgentDownloadTimeout;
  std::uint64_t downloadBytes = kMaxAgentDownload;
};

class HttpsRegistryClient final : public RegistryClient {
 public:
  // `runner` runs chmod for the download.
  HttpsRegistryClient(outbound::HttpsClient& client, sys::ProcessRunner& runner,
                      StreamedReadBounds bounds = {})
      : client_(client), runner_(runner), bounds_(bounds) {}

  void fetchCatalogue(const config::AppSettings& settings, CatalogueStream& reader,
                      const http::GoneFlag& gone) override;
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings& settings, const http::GoneFlag& gone) override;
  void downloadAgent(const config::AppSettings& settings,
                     const domain::AppVersionSpecification& spec) override;

 private:
  outbound::HttpsClient& client_;
  sys::ProcessRunner& runner_;
  StreamedReadBounds bounds_;
};

}  // namespace agent::apps
