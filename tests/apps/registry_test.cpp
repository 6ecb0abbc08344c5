/*
 * Exercises the registry side of the agent: building URLs, reading the YAML catalogue, and
 * fetching and downloading over TLS. The first half feeds text straight to the readers, whole or
 * in pieces, and compares the apps kept or the failure text. The second half drives the real
 * client against a local registry whose faults are set per resource. Two kinds of failure are kept
 * apart throughout: a catalogue of the wrong shape comes back as an error value, while a body that
 * isn't YAML throws. Transport failures throw as well.
 */
#include "apps/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "domain/json_parse.hpp"

#include "support.hpp"
#include "support/fake_runner.hpp"

namespace agent::apps {
namespace {

using domain::AppVersion;
using domain::AppVersionSpecification;
using domain::SemverRequestModifier;
using nlohmann::json;
using namespace testing;
using agent::testing::FakeRunner;

// Settings for cases that contact no server; the agent directory has no trailing slash, which the
// path checks rely on.
config::AppSettings settings(std::string host = "reg.example", std::uint16_t port = 443) {
  config::AppSettings s;
  s.settingsRegistryHost = std::move(host);
  s.settingsRegistryPort = port;
  s.settingsAgentDir = "/root/agent";
  return s;
}

TEST(RegistryPaths, JoinExtendAndEncode) {
  struct Join {
    std::string a, b, out;
  };
  // One slash joins the parts and an existing one isn't doubled. An absolute second part replaces
  // the first, so "a" and "/b" give "/b", and an empty part adds nothing.
  for (const Join& c :
       {Join{"a", "b", "a/b"}, Join{"a/", "b", "a/b"}, Join{"a", "/b", "/b"}, Join{"", "b", "b"},
        Join{"a", "", "a"}, Join{"https://", "h:1", "https://h:1"}, Join{"a/", "b/c", "a/b/c"}}) {
    EXPECT_EQ(combinePath(c.a, c.b), c.out) << c.a << " + " << c.b;
  }
  // A leading dot in the extension isn't doubled, and an empty extension adds no dot.
  EXPECT_EQ(addExtension("demo", "png"), "demo.png");
  EXPECT_EQ(addExtension("demo", ".png"), "demo.png");
  EXPECT_EQ(addExtension("demo", ""), "demo");

  // The port is written out even when it is 443, the default for https.
  EXPECT_EQ(registryBaseUrl(settings()), "https://reg.example:443");
  EXPECT_EQ(catalogueUrl(settings("h", 8443)), "https://h:8443/apps");
  EXPECT_EQ(latestAgentVersionUrl(settings()), "https://reg.example:443/sys/version/agent");
  struct Spec {
    SemverRequestModifier op;
    std::string query;
  };
  // In the version query >, < and ^ are percent-encoded while = and ~ stay as they are, so "at
  // least 1.2.3" becomes %3E=1.2.3.
  for (const Spec& c : {Spec{SemverRequestModifier::SVEquals, "=1.2.3"},
                        Spec{SemverRequestModifier::SVGreaterThanEq, "%3E=1.2.3"},
                        Spec{SemverRequestModifier::SVLessThan, "%3C1.2.3"},
                        Spec{SemverRequestModifier::SVMinPatch, "%5E1.2.3"},
                        Spec{SemverRequestModifier::SVMinMinor, "~1.2.3"}}) {
    EXPECT_EQ(agentDownloadUrl(settings(), AppVersionSpecification{c.op, {1, 2, 3}}),
              "https://reg.example:443/sys/agent?spec=" + c.query);
  }
  EXPECT_EQ(percentEncodeQueryValue("a b&c#%/"), "a%20b%26c%23%25%2F");

  // A directory setting that already ends in a slash must give the same kind of path as one that
  // doesn't.
  auto dir = settings();
  dir.settingsAgentDir = "/data/agent/";
  EXPECT_EQ(agentPath(dir, kAgentTmpFile), "/data/agent/agent-tmp");
  EXPECT_EQ(agentPath(settings(), kAgentFileName), "/root/agent/agent");
}

// The members "extra" and "other-key" are there to be ignored. The versions are listed in rising
// order, so a reader that sorted newest first would be noticed.
const std::string kDemo = R"(
demo:
  title: Demo App
  description: {short: Short text, long: Long text, extra: 1}
  icon-type: png
  other-key: ignored
  version-info:
    - {version: 1.0.0, release-notes: first}
    - {version: 2.0.0, release-notes: second}
)";

TEST(Catalogue, ReadsEveryMemberIntoAStoreApp) {
  // Quoted, 'yes' is text; bare, it would be a YAML 1.1 boolean and fail as a title. The empty
  // icon type gives a URL with no extension, /icons/bare.
  auto r = readCatalogueBody(settings(), kDemo + R"(
"bare":
  title: 'yes'
  description: {short: '', long: ''}
  icon-type: ""
  version-info: [{version: 0.1.0, release-notes: "n"}]
)");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->registryApps.size(), 2u);
  const domain::StoreApp* demo = nullptr;
  const domain::StoreApp* bare = nullptr;
  // Entries are found by id, so this case doesn't depend on their order. The conditional chooses
  // which pointer is assigned, and the size check above ensures there are just two entries to
  // place.
  for (const auto& a : r->registryApps) {
    (a.storeAppId == "demo" ? demo : bare) = &a;
  }
  ASSERT_TRUE(demo && bare);
  EXPECT_EQ(demo->storeAppTitle, "Demo App");
  EXPECT_EQ(demo->storeAppDescriptionShort, "Short text");
  EXPECT_EQ(demo->storeAppDescriptionLong, "Long text");
  EXPECT_EQ(demo->storeAppIconUrl, "https://reg.example:443/icons/demo.png");
  EXPECT_EQ(demo->storeAppVersions.toVector(), (std::vector<domain::StoreAppVersionInfo>{
                                                   {{1, 0, 0}, "first"}, {{2, 0, 0}, "second"}}));
  EXPECT_EQ(bare->storeAppTitle, "yes");
  EXPECT_EQ(bare->storeAppIconUrl, "https://reg.example:443/icons/bare");

  // An empty mapping is a valid catalogue with no apps, not a failure.
  auto empty = readCatalogueBody(settings(), "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->registryApps.empty());
  EXPECT_THROW(readCatalogueBody(settings(), "demo: [unclosed"), RegistryBodyError);
}

TEST(Catalogue, FailureTextsNameTheReasonAndLocation) {
  // Each piece is indented to sit under a member key, so a case makes a faulty member by leaving
  // out or replacing one piece.
  const std::string desc = "  description: {short: s, long: l}\n";
  const std::string icon = "  icon-type: png\n";
  const std::string versions = "  version-info: [{version: 1.0.0, release-notes: n}]\n";
  const std::string title = "  title: T\n";
  struct Case {
    std::string doc;
    std::string text;
  };
  // Locations are relative, not full paths: a wrong "short" is reported at $.short, without the
  // description or the member around it. Keys with a hyphen are shown in brackets, as in
  // $['icon-type'].
  for (const Case& c : {
           Case{"[1, 2]", "Error in $: expected app registry response, encountered Array"},
           Case{"a: 3", "Error in $: expected appmgr app data, encountered Number"},
           Case{"a:\n" + desc + icon + versions, "Error in $: key \"title\" not present"},
           Case{"a:\n  title: [x]\n" + desc + icon + versions,
                "Error in $.title: expected Text, encountered Array"},
           Case{"a:\n" + title + icon + versions, "Error in $: key \"description\" not present"},
           Case{"a:\n" + title + "  description: {long: l}\n" + icon + versions,
                "Error in $: key \"short\" not present"},
           Case{"a:\n" + title + "  description: {short: 1, long: l}\n" + icon + versions,
                "Error in $.short: expected Text, encountered Number"},
           Case{"a:\n" + title + "  description: {short: s}\n" + icon + versions,
                "Error in $: key \"long\" not present"},
           Case{"a:\n" + title + "  description: text\n" + icon + versions,
                "Error in $.description: expected Object, encountered String"},
           Case{"a:\n" + title + desc + "  icon-type: true\n" + versions,
                "Error in $['icon-type']: expected String, encountered Boolean"},
           Case{"a:\n" + title + desc + icon, "Error in $: key \"version-info\" not present"},
           Case{"a:\n" + title + desc + icon + "  version-info: []\n",
                "Error in $: No Valid Version Info"},
       }) {
    auto r = readCatalogueBody(settings(), c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.text) << c.doc;
  }
  // One bad member fails the whole catalogue.
  auto r =
      readCatalogueBody(settings(), kDemo + "b:\n" + title + desc + icon + "  version-info: []\n");
  ASSERT_FALSE(r.ok());
  // The text doesn't say which member failed, although the good demo entry stands before the bad
  // one.
  EXPECT_EQ(r.error(), "Error in $: No Valid Version Info");
  // Entries of version-info are located at their index.
  auto bad = readCatalogueBody(settings(), "a:\n" + title + desc + icon +
                                               "  version-info: [{version: 1.0.0, "
                                               "release-notes: notes}, {version: 1.0}]\n");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix, so only the location is pinned here and not the rest
  // of the message. The index 1 is the second entry, whose 1.0 YAML reads as a number.
  EXPECT_EQ(bad.error().rfind("Error in $['version-info'][1]", 0), 0u) << bad.error();
}

// The outcome of reading `doc` handed over in the given parts, as one comparable text: the ids
// read (with their titles), the failure text, or the refusal of a body that is not YAML.
using Ids = std::set<std::string>;

// The cuts are rising offsets into doc, and each piece is handed over as a view of it. With no
// cuts the body arrives in one piece.
std::string streamed(const std::string& doc, const std::vector<std::size_t>& cuts,
                     std::optional<Ids> only = {}) {
  CatalogueStream reader(settings(), std::move(only));
  try {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      reader.feed(std::string_view(doc).substr(from, cut - from));
      from = cut;
    }
    reader.feed(std::string_view(doc).substr(from));
    // Broken YAML may be noticed during feed or as late as finish. Both calls are inside the try,
    // so the outcome is the same text wherever the body was cut.
    auto r = reader.finish();
    if (!r) {
      return r.error();
    }
    std::string out = "read:";
    for (const auto& app : r->registryApps) {
      out += " [" + app.storeAppId + "]=" + app.storeAppTitle;
    }
    return out;
  } catch (const RegistryBodyError&) {
    return "not YAML";
  }
}

// Gives the body of a valid member without its key line. Callers write the key themselves and can
// swap in a faulty title or version list.
std::string member(const std::string& title, const std::string& versions = "") {
  return "  title: " + title +
         "\n  description: {short: s, long: l}\n  icon-type: png\n  version-info: " +
         (versions.empty() ? "[{version: 1.0.0, release-notes: notes}]" : versions) + "\n";
}

// Opens and closes depth lists, so nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CatalogueStream, ReadsByTheRulesWhereverTheBodyIsCut) {
  // Each level repeats the one before it seven times through aliases. Expanded, l9 would hold 10
  // times 7 to the 9th, over 400 million values, from a text of a few hundred bytes, so the reader
  // has to refuse it without building it.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev +
              ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  struct Case {
    std::string name;
    std::string doc;
    std::string outcome;
  };
  // The expected texts list apps in key order, not text order. For the depth rows, the outer
  // mapping and the member add two levels to the nested lists: kMaxJsonDepth - 2 lists land
  // exactly on the bound and are read, one more is refused.
  for (const Case& c : {
           Case{"members in key order", "b:\n" + member("B") + "a:\n" + member("A"),
                "read: [a]=A [b]=B"},
           // the first failing member in key order, though it comes last in the text
           Case{"first failing member", "b:\n" + member("[x]") + "c:\n" + member("C") + "a: 3\n",
                "Error in $: expected appmgr app data, encountered Number"},
           Case{"failure located in its member", "a:\n" + member("T", "[{version: 1.0}]"),
                "Error in $['version-info'][0].version: expected app version, encountered Number"},
           Case{"a later member of the same key replaces the earlier",
                "a: 3\nb:\n" + member("B") + "a:\n" + member("A2"), "read: [a]=A2 [b]=B"},
           Case{"null-like keys are names as written",
                "~:\n" + member("T") + "null:\n" + member("Nu") + "? ''\n:\n" + member("E"),
                "read: []=E [null]=Nu [~]=T"},
           Case{"YAML 1.1 booleans", "a:\n" + member("yes"),
                "Error in $.title: expected Text, encountered Boolean"},
           Case{"quoted texts stay texts", "a:\n" + member("'on'"), "read: [a]=on"},
           Case{"aliases repeat an anchored part",
                "a:\n" + member("&t Shared", "&v [{version: 2.0.0, release-notes: notes}]") +
                    "b:\n" + member("*t", "*v"),
                "read: [a]=Shared [b]=Shared"},
           Case{"alias bomb", laughs, "not YAML"},
           Case{"an alias of its own anchor", "a: &a [*a]\n", "not YAML"},
           Case{"too deep, even where nothing is built",
                "a:\n" + member("T") + "  other: " + nested(domain::kMaxJsonDepth - 1) + "\n",
                "not YAML"},
           Case{"deep within the bound",
                "a:\n" + member("T") + "  other: " + nested(domain::kMaxJsonDepth - 2) + "\n",
                "read: [a]=T"},
           Case{"not YAML after a failing member", "a: 3\nb: [unclosed\n", "not YAML"},
           Case{"a JSON body",
                R"({"j": {"title": "J", "description": {"short": "s", "long": "l"},
                    "icon-type": "svg", "version-info": [{"version": "0.1.0",
                    "release-notes": "n"}]}})",
                "read: [j]=J"},
           Case{"not a mapping", "[1, 2]",
                "Error in $: expected app registry response, encountered Array"},
           Case{"empty body", "", "Error in $: expected app registry response, encountered Null"},
           Case{"UTF-8 kept, broken bytes repaired", "a:\n" + member("\"\xE2\x82\xAC \xE2\x82\""),
                "read: [a]=\xE2\x82\xAC \xEF\xBF\xBD"},
           Case{"only the first document", "a:\n" + member("A") + "--- [unclosed\n", "read: [a]=A"},
       }) {
    // The uncut reading sets the standard. The body is then cut in two at each inner position, and
    // finally fed byte by byte, so that tokens, anchors and multi-byte characters are all split
    // somewhere.
    const std::string whole = streamed(c.doc, {});
    EXPECT_EQ(whole, c.outcome) << c.name;
    for (std::size_t cut = 1; cut < c.doc.size(); ++cut) {
      // ASSERT ends the test at the first bad cut, instead of reporting one failure for each later
      // position too.
      ASSERT_EQ(streamed(c.doc, {cut}), whole) << c.name << ", cut at " << cut;
    }
    std::vector<std::size_t> bytes;
    // Starts at 1 so that no piece is empty at the front; for the empty body neither loop runs.
    for (std::size_t i = 1; i < c.doc.size(); ++i) {
      bytes.push_back(i);
    }
    EXPECT_EQ(streamed(c.doc, bytes), whole) << c.name << ", byte by byte";
  }
}

// The filter decides what is kept, not what is checked.
TEST(CatalogueStream, KeepsOnlyTheEntriesAskedForYetChecksEveryMember) {
  const std::string doc = "b:\n" + member("B") + "a:\n" + member("A") + "c:\n" + member("C");
  EXPECT_EQ(streamed(doc, {}, Ids{"b"}), "read: [b]=B");
  EXPECT_EQ(streamed(doc, {}, Ids{"zz"}), "read:");
  // The result follows key order rather than the order asked for, and "B" doesn't match "b".
  EXPECT_EQ(streamed(doc, {}, Ids{"c", "zz", "a", "B"}), "read: [a]=A [c]=C");
  // An empty set keeps nothing, which differs from passing no set at all, where every entry is
  // kept.
  EXPECT_EQ(streamed(doc, {}, Ids{}), "read:");
  // The member d wasn't asked for, but its wrong shape still fails the reading.
  EXPECT_EQ(streamed(doc + "d: 1\n", {}, Ids{"b"}),
            "Error in $: expected appmgr app data, encountered Number");
}

TEST(CatalogueStream, SummariesKeepWhatTheListShowsYetCheckEveryMember) {
  const std::string a = "a:\n" + member("A",
                                        "[{version: 2.0.0, release-notes: two}, "
                                        "{version: 1.0.0, release-notes: one}]");
  // The null pointer means that no lease counts this reading's memory.
  CatalogueStream reader(settings(), std::nullopt, nullptr, CatalogueDetail::Summary);
  reader.feed(a);
  auto r = reader.finish();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->registryApps.size(), 1u);
  const domain::StoreApp& app = r->registryApps[0];
  EXPECT_EQ(app.storeAppTitle, "A");
  EXPECT_EQ(app.storeAppDescriptionShort, "s");
  EXPECT_EQ(app.storeAppIconUrl, "https://reg.example:443/icons/a.png");
  // A summary keeps the first listed version without its notes and drops the others. The long
  // description is emptied as well.
  EXPECT_EQ(app.storeAppVersions.head, (domain::StoreAppVersionInfo{AppVersion{2, 0, 0}, ""}));
  EXPECT_TRUE(app.storeAppVersions.tail.empty());
  EXPECT_EQ(app.storeAppDescriptionLong, "");

  CatalogueStream failing(settings(), std::nullopt, nullptr, CatalogueDetail::Summary);
  // Here the faulty version is a number, so the check must still run even though a summary keeps
  // little of the member.
  failing.feed(a + "b:\n" + member("B", "[{version: 1.0}]"));
  EXPECT_FALSE(failing.finish().ok());
}

TEST(CatalogueStream, ALeaseBoundsWhatReadsHoldAtOnce) {
  const std::string doc = "a:\n" + member("A") + "b:\n" + member("B");
  CatalogueBudget budget(64 * 1024);
  {
    // The inner scope ends the lease before the budget is checked again. The reader is declared
    // after the lease it points to and is therefore destroyed before it.
    CatalogueLease lease(budget);
    CatalogueStream reader(settings(), Ids{"a"}, &lease);
    reader.feed(doc);
    auto r = reader.finish();
    ASSERT_TRUE(r.ok());
    EXPECT_GT(lease.held(), 0u);  // the entry kept is held until the lease ends
    // Two members were read and one kept, so what is still held should be small next to the 64 KiB
    // budget.
    EXPECT_LT(lease.held(), 4096u);
  }
  // Taking the full amount can succeed only when nothing is left outstanding.
  EXPECT_TRUE(budget.take(64 * 1024));  // all of it given back
  // A member larger than what is left of the budget is refused, not read.
  CatalogueBudget small(2 * kCatalogueValueCost);
  CatalogueLease lease(small);
  CatalogueStream reader(settings(), Ids{"a"}, &lease);
  // Both calls stand in one block because the refusal may come while the text is fed or when the
  // reading is finished.
  EXPECT_THROW(
      {
        reader.feed(doc);
        (void)reader.finish();
      },
      CatalogueBusyError);
}

// Unlike the catalogue readers, this one takes parsed JSON and wraps its failure in an agent error
// that carries the resource path.
TEST(LatestAgentVersion, ReadsTheVersionMemberOrGivesRegistryParseE) {
  auto ok = readLatestAgentVersion(json::parse(R"({"version": "0.3.1", "extra": [1]})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (AppVersion{0, 3, 1}));
  struct Case {
    std::string doc;
    std::string message;
  };
  // The last two rows separate a wrong type from a text of the right type that isn't a known
  // version form, such as "1.2".
  for (const Case& c : {
           Case{"[]", "Error in $: expected version response, encountered Array"},
           Case{"{}", "Error in $: key \"version\" not present"},
           Case{R"({"version": 3})",
                "Error in $.version: expected app version, encountered Number"},
           Case{R"({"version": "1.2"})", "Error in $.version: unknown versioning"},
       }) {
    auto r = readLatestAgentVersion(json::parse(c.doc));
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), domain::QbError(domain::RegistryParseE{"sys/version/agent", c.message}));
  }
}

// The client against the test registry over real TLS.
class RegistryOverHttps : public ::testing::Test {
 protected:
  // Members are initialised in the order declared, and later ones use earlier ones: registry_
  // takes client_ and chmod_, settings_ takes server_ and agentDir_. Moving them would hand out
  // objects that don't exist yet.
  outbound::HttpsClient client_{
      outbound::HttpsClientOptions{caFile(), std::chrono::seconds(5), std::chrono::seconds(2)}};
  // Records the chmod calls, so the tests can check their arguments or choose the exit status.
  FakeRunner chmod_;
  HttpsRegistryClient registry_{client_, chmod_};
  RegistryServer server_;
  TempDir agentDir_;
  config::AppSettings settings_ = settingsFor(server_, agentDir_.path());
  fs::path tmpFile_ = agentDir_.path() / "agent-tmp";
};

TEST_F(RegistryOverHttps, CatalogueIsReadWhateverTheStatus) {
  server_.serve("apps", kDemo);
  // The catalogue is read even from a 404 answer, in contrast to the version and download requests
  // below, which throw on an error status.
  server_.faults({{"apps", {{"status", 404}}}});
  auto r = registry_.getAvailableApps(settings_, {});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->registryApps.size(), 1u);
  EXPECT_EQ(r->registryApps[0].storeAppIconUrl,
            "https://localhost:" + std::to_string(server_.port()) + "/icons/demo.png");
  EXPECT_TRUE(registry_.getStoreApp(settings_, "demo", {}).has_value());
  EXPECT_FALSE(registry_.getStoreApp(settings_, "Demo", {}).has_value());

  server_.serve("apps", "[1]");
  // A wrong shape is an error value when listing but simply no app when one is looked up. A body
  // that isn't YAML throws from the lookup too.
  EXPECT_FALSE(registry_.getAvailableApps(settings_, {}).ok());
  EXPECT_FALSE(registry_.getStoreApp(settings_, "demo", {}).has_value());
  server_.serve("apps", "a: [unclosed");
  EXPECT_THROW(registry_.getStoreApp(settings_, "demo", {}), RegistryBodyError);
  // Six calls make six fetches, so no catalogue is reused between calls.
  EXPECT_EQ(server_.requests(), std::vector<std::string>(6, "/apps"));

  // Several apps from one fetch, by id; none for a document of the wrong shape.
  server_.serve("apps", kDemo + "other: 1\n");
  // demo itself is well formed, but the bad member beside it leaves the lookup with no apps at
  // all.
  EXPECT_TRUE(registry_.getStoreApps(settings_, {"demo", "nope"}, {}).empty());
  server_.serve("apps", kDemo);
  // Ids that aren't found are missing from the map rather than present with an empty value.
  auto found = registry_.getStoreApps(settings_, {"demo", "nope", "Demo"}, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at("demo").storeAppId, "demo");
  server_.serve("apps", "a: [unclosed");
  EXPECT_THROW(registry_.getStoreApps(settings_, {"demo"}, {}), RegistryBodyError);
  EXPECT_EQ(server_.requests().size(), 9u);
}

TEST_F(RegistryOverHttps, LatestVersionChecksStatusAndJson) {
  server_.serve("version", R"({"version": "0.4.2"})");
  auto v = registry_.getLatestAgentVersion(settings_, {});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (AppVersion{0, 4, 2}));

  // A JSON answer of the wrong shape comes back as an error value, and one that isn't JSON throws.
  server_.serve("version", "[]");
  EXPECT_FALSE(registry_.getLatestAgentVersion(settings_, {}).ok());
  server_.serve("version", "not json");
  EXPECT_THROW(registry_.getLatestAgentVersion(settings_, {}), outbound::JsonDecodeError);
  server_.serve("version", R"({"version": "0.4.2"})");
  // The body is readable again, so only the status can cause the exception.
  server_.faults({{"version", {{"status", 500}}}});
  try {
    registry_.getLatestAgentVersion(settings_, {});
    FAIL();
  } catch (const outbound::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
}

TEST_F(RegistryOverHttps, AnswersHeldInMemoryAreCapped) {
  std::string answer = R"({"version": "0.4.2"})";
  // Trailing spaces are legal after a JSON value, so they bring the body to exactly the cap
  // without changing its meaning.
  server_.serve("version", answer + std::string(outbound::kMaxInMemoryBody - answer.size(), ' '));
  auto v = registry_.getLatestAgentVersion(settings_, {});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (AppVersion{0, 4, 2}));
  // One byte more fails as a transport failure would, not as an answer that does not read.
  server_.serve("version",
                answer + std::string(outbound::kMaxInMemoryBody - answer.size() + 1, ' '));
  try {
    registry_.getLatestAgentVersion(settings_, {});
    FAIL();
  } catch (const outbound::JsonDecodeError&) {
    // A cut-off answer that was parsed anyway would end up here, which tells it apart from a
    // refusal for size.
    FAIL() << "the oversized answer was read";
  } catch (const outbound::HttpsError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }
  // The catalogue, read as it arrives, has a bound of its own, far above the whole-body one.
  server_.serve("apps", kDemo + std::string(kMaxCatalogueBody - kDemo.size(), '\n'));
  // The body is padded with newlines to exactly the catalogue's bound, and blank lines add nothing
  // to the YAML, so one app is still read.
  auto full = registry_.getAvailableApps(settings_, {});
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->registryApps.size(), 1u);
  server_.serve("apps", kDemo + std::string(kMaxCatalogueBody - kDemo.size() + 1, '\n'));
  try {
    registry_.getAvailableApps(settings_, {});
    FAIL();
  } catch (const outbound::HttpsError& e) {
    // The bound in the message is 8 MiB, 8 times 1024 times 1024 bytes.
    EXPECT_NE(std::string(e.what()).find("larger than 8388608 bytes"), std::string::npos)
        << e.what();
  }
}

TEST_F(RegistryOverHttps, DownloadWritesTheExecutableWithMode0700AndRunsChmod) {
  // The odd 17 bytes keep the length from being a multiple of a usual buffer size, so a lost last
  // piece would show.
  std::string binary(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) {
    // The cast keeps the low byte. Since 7 is odd, the pattern runs through all 256 byte values,
    // including zeros and newlines that text handling might damage.
    binary[i] = static_cast<char>(i * 7);
  }
  server_.serve("agent", binary);
  writeText(tmpFile_,
            "an older, longer leftover that must be truncated" + std::string(5000000, 'x'));
  ::umask(022);
  // With the file gone, the download has to create it, so the mode checked below is the one given
  // at creation.
  fs::remove(tmpFile_);
  registry_.downloadAgent(settings_, {SemverRequestModifier::SVGreaterThanEq, {0, 1, 0}});
  EXPECT_EQ(readText(tmpFile_), binary);
  struct stat st {};
  ASSERT_EQ(::stat(tmpFile_.c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod_.runs.size(), 1u);
  EXPECT_EQ(chmod_.runs[0].program, "chmod");
  EXPECT_EQ(chmod_.runs[0].args, (std::vector<std::string>{"700", tmpFile_.string()}));
  EXPECT_EQ(server_.requests().back(), "/sys/agent?spec=%3E=0.1.0");

  // A failing chmod changes nothing; an existing file is truncated.
  chmod_.answer(1);
  // The new body is far shorter than the 3 MiB already there, so any of the old content left
  // behind would show.
  server_.serve("agent", "short");
  registry_.downloadAgent(settings_, {SemverRequestModifier::SVEquals, {0, 1, 0}});
  EXPECT_EQ(readText(tmpFile_), "short");
  // The first = separates name and value, the second is the "equals" operator itself.
  EXPECT_EQ(server_.requests().back(), "/sys/agent?spec==0.1.0");
}

TEST_F(RegistryOverHttps, DownloadFailuresRaiseAndLeaveTheFileAsItIs) {
  server_.serve("agent", "body of an error page");
  server_.faults({{"agent", {{"status", 404}}}});
  AppVersionSpecification spec{SemverRequestModifier::SVEquals, {1, 0, 0}};
  EXPECT_THROW(registry_.downloadAgent(settings_, spec), outbound::HttpStatusError);
  EXPECT_EQ(readText(tmpFile_), "");  // created, and nothing of the error page in it

  server_.serve("agent", std::string(100000, 'a'));
  // The connection breaks after 1000 of the 100000 bytes. What had arrived stays in the file, and
  // the exception is the sign that it is incomplete.
  server_.faults({{"agent", {{"cut", 1000}}}});
  EXPECT_THROW(registry_.downloadAgent(settings_, spec), outbound::HttpsError);
  EXPECT_EQ(readText(tmpFile_), std::string(1000, 'a'));
  // chmod runs only after a complete download, so neither failure above has reached it.
  EXPECT_TRUE(chmod_.runs.empty());

  // A body over the download's size bound fails, with the bound in the failure.
  StreamedReadBounds small;
  // One byte less than the body served, so the limit is passed by the smallest possible amount.
  small.downloadBytes = 100000 - 1;
  HttpsRegistryClient bounded(client_, chmod_, small);
  server_.faults(json::object());
  try {
    bounded.downloadAgent(settings_, spec);
    // ADD_FAILURE records the failure without leaving the test, so the checks after it still run.
    ADD_FAILURE() << "the oversized download was taken";
  } catch (const outbound::HttpsError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 99999 bytes"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(chmod_.runs.empty());
  small.downloadBytes = 100000;  // exactly at the bound: taken
  HttpsRegistryClient(client_, chmod_, small).downloadAgent(settings_, spec);
  EXPECT_EQ(readText(tmpFile_), std::string(100000, 'a'));
  chmod_.runs.clear();

  // The file is never written through a symbolic link.
  fs::path target = agentDir_.path() / "elsewhere";
  writeText(target, "keep");
  fs::remove(tmpFile_);
  // The link takes the download's file name and points to a file that must keep its content.
  fs::create_symlink(target, tmpFile_);
  server_.faults(json::object());
  EXPECT_THROW(registry_.downloadAgent(settings_, spec), std::system_error);
  EXPECT_EQ(readText(target), "keep");

  auto missingDir = settings_;
  // The download doesn't create the agent directory; a missing one is an error.
  missingDir.settingsAgentDir = (agentDir_.path() / "missing").string();
  EXPECT_THROW(registry_.downloadAgent(missingDir, spec), std::system_error);
}

// A registry that trickles its answers (10 bytes/s here, which the speed rule lets through) is cut
// off at each read's overall bound; and a read made for a client that leaves
// stops within kGoneCheckInterval, its connection closed, while the next read goes through.
TEST_F(RegistryOverHttps, TrickledReadsEndAtTheirBoundsOrWhenTheirClientLeaves) {
  using namespace std::chrono_literals;
  outbound::HttpsClientOptions options{caFile(), 5s, 2s};
  // The version answer is held in memory and falls under this timeout. The catalogue and the
  // download are streamed and take their limits from StreamedReadBounds instead.
  options.inMemoryTimeout = 1500ms;
  outbound::HttpsClient client(options);
  HttpsRegistryClient bounded(client, chmod_, StreamedReadBounds{1500ms, 1500ms});
  const AppVersionSpecification spec{SemverRequestModifier::SVEquals, {1, 0, 0}};
  server_.serve("apps", kDemo);
  // At 10 bytes a second, 200 bytes need 20 seconds, so none of these answers can finish within
  // the 1.5 second bounds.
  server_.serve("agent", std::string(200, 'a'));
  server_.serve("version", R"({"version": "0.4.2", "pad": ")" + std::string(200, ' ') + "\"}");
  server_.faults({{"apps", {{"trickle", 0.1}}},
                  {"agent", {{"trickle", 0.1}}},
                  {"version", {{"trickle", 0.1}}}});
  // Counts the lines in the registry's own log that report a closed connection. A log that doesn't
  // exist yet counts as zero.
  auto closedByTheAgent = [&] {
    std::ifstream log(server_.dir() / "trickles.log");
    int closed = 0;
    for (std::string line; std::getline(log, line);) {
      closed += line.find(" closed ") != std::string::npos;
    }
    return closed;
  };
  struct Read {
    const char* name;
    std::function<void(const http::GoneFlag&)> run;
  };
  // The download is left out here because its call takes no flag for a departed client.
  const std::vector<Read> reads{
      {"catalogue", [&](const http::GoneFlag& g) { bounded.getAvailableApps(settings_, g); }},
      {"version", [&](const http::GoneFlag& g) { bounded.getLatestAgentVersion(settings_, g); }},
  };
  int closed = 0;
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    // The flag is shared with the thread, which holds its own copy of the pointer.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // The client leaves after 500 ms, well before the 1500 ms bound, so an early end can't be the
    // timeout.
    std::thread leaver([gone] {
      std::this_thread::sleep_for(500ms);
      gone->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(read.run(gone), http::ClientGone);
    auto took = std::chrono::steady_clock::now() - start;
    // The thread must be joined before it is destroyed, or the program would be terminated.
    leaver.join();
    EXPECT_GE(took, 500ms);
    // The read may take one check interval to notice the flag; the second 500 ms is slack for a
    // busy machine.
    EXPECT_LT(took, 500ms + outbound::kGoneCheckInterval + 500ms);
    // The registry sees the connection closed before the next byte is due.
    for (int i = 0; i < 20 && closedByTheAgent() == closed; ++i) {
      // The registry writes its log in its own time, so it is polled for up to 20 times 50 ms, one
      // second.
      std::this_thread::sleep_for(50ms);
    }
    // The expected count moves on with each read: 1 after the catalogue, 2 after the version.
    EXPECT_EQ(closedByTheAgent(), ++closed);
  }

  // Each read's overall bound, shortened here.
  const std::vector<Read> bound{
      reads[0],
      reads[1],
      {"download", [&](const http::GoneFlag&) { bounded.downloadAgent(settings_, spec); }},
  };
  for (const Read& read : bound) {
    SCOPED_TRACE(read.name);
    auto start = std::chrono::steady_clock::now();
    try {
      // An empty flag means that there is no client to leave, so only the time bound can end the
      // read.
      read.run({});
      ADD_FAILURE() << "not cut off";
    } catch (const outbound::HttpsError& e) {
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    // The lower limit sits 100 ms below the bound to allow for timer differences, and the upper
    // one leaves room for a slow machine.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3s);
  }
  // After five broken reads the same client must still complete a normal one.
  server_.faults(json::object());
  EXPECT_TRUE(bounded.getAvailableApps(settings_, {}).ok());
}

TEST_F(RegistryOverHttps, TransportFailuresRaise) {
  // A stalled transfer is aborted instead of holding the caller forever.
  server_.serve("apps", std::string(200000, ' ') + kDemo);
  server_.faults({{"apps", {{"stall", 30}}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(registry_.getAvailableApps(settings_, {}), outbound::HttpsError);
  // The stall is set to 30 seconds, so ending within 15 shows that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  server_.faults({{"apps", {{"close", true}}}});
  EXPECT_THROW(registry_.getAvailableApps(settings_, {}), outbound::HttpsError);

  // A connection is kept for the next request. When the server closes it without an answer the
  // request is sent once more over a new connection, and only once.
  server_.faults(json::object());
  std::size_t before = server_.requests().size();
  // This successful request leaves an open connection behind, which the next request then finds
  // closed.
  EXPECT_TRUE(registry_.getAvailableApps(settings_, {}).ok());
  server_.faults({{"apps", {{"close", true}}}});
  EXPECT_THROW(registry_.getAvailableApps(settings_, {}), outbound::HttpsError);
  // One request for the good read and two for the failed one, its first try and a single repeat.
  EXPECT_EQ(server_.requests().size(), before + 3);

  // Certificate validation is on: without the test CA the registry is not trusted.
  outbound::HttpsClient systemStore;
  HttpsRegistryClient untrusting(systemStore, chmod_);
  server_.faults(json::object());
  EXPECT_THROW(untrusting.getAvailableApps(settings_, {}), outbound::HttpsError);

  auto badHost = settings_;
  // The space and the slash make the URL itself invalid, which has an error type of its own, apart
  // from transport failures.
  badHost.settingsRegistryHost = "bad host/x";
  EXPECT_THROW(registry_.getAvailableApps(badHost, {}), outbound::InvalidUrlError);

  // With nothing listening on the port any more, the failed connection is reported like other
  // transport failures.
  server_.stop();
  EXPECT_THROW(registry_.getAvailableApps(settings_, {}), outbound::HttpsError);
}

}  // namespace
}  // namespace agent::apps
