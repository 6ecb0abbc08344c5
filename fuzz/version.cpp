// Version texts, the app-manager tool's plain version output and version requirements: any
// input reads or fails with one of the readers' own messages, and whatever reads renders to a text
// that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/version.hpp"
#include "fuzz/support/check.hpp"

using namespace agent::domain;

namespace {

bool isVersionMessage(const std::string& m) {
  return m == "unknown versioning" || m == "non word16 versioning";
}

void checkJsonReaders(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return;
  }
  auto one = runJsonReader(doc, appVersionParser);
  if (doc.is_string()) {
    // The JSON reader adds nothing to the text reader for a string.
    auto direct = parseAppVersionText(doc.get_ref<const std::string&>());
    FUZZ_CHECK(one.ok() == direct.ok());
    if (one) {
      FUZZ_CHECK(*one == *direct);
    }
  } else {
    FUZZ_CHECK(!one);
  }
  auto spec = runJsonReader(doc, appVersionSpecificationValueParser);
  if (!doc.is_string()) {
    FUZZ_CHECK(!spec);
  }
  auto list = runJsonReader(doc, appVersionListParser);
  if (list) {
    FUZZ_CHECK(doc.is_array() && list->size() == doc.size());
  }
  auto specs = runJsonReader(doc, appVersionSpecificationListParser);
  if (specs) {
    FUZZ_CHECK(doc.is_array() && specs->size() == doc.size());
  }
  (void)runJsonReader(doc, semverRequestModifierListParser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto version = parseAppVersionText(text);
  if (version) {
    auto again = parseAppVersionText(renderAppVersion(*version));
    FUZZ_CHECK(again && *again == *version);
  } else {
    FUZZ_CHECK(isVersionMessage(version.error().message));
  }

  if (auto plain = readAppVersion(text)) {
    FUZZ_CHECK(readAppVersion(renderAppVersion(*plain)) == plain);
  }

  auto spec = appVersionSpecificationParser(text);
  if (spec) {
    const std::string rendered = renderAppVersionSpecification(*spec);
    auto again = appVersionSpecificationParser(rendered);
    FUZZ_CHECK(again && *again == *spec);
    // A requirement's own version satisfies it exactly when the operator admits equality.
    const AppVersion& v = spec->appVersionSpecificationVersion;
    bool admitsEqual = true;
    switch (spec->appVersionSpecificationModifier) {
      case SemverRequestModifier::SVLessThan:
      case SemverRequestModifier::SVGreaterThan:
        admitsEqual = false;
        break;
      case SemverRequestModifier::SVEquals:
      case SemverRequestModifier::SVMinMinor:
      case SemverRequestModifier::SVMinPatch:
      case SemverRequestModifier::SVLessThanEq:
      case SemverRequestModifier::SVGreaterThanEq:
        break;
    }
    FUZZ_CHECK(satisfiesSpec(v, *spec) == admitsEqual);
    if (version) {
      // Every modifier answers for any candidate without fault; "<" and ">=" split the versions.
      AppVersionSpecification lt{SemverRequestModifier::SVLessThan, v};
      AppVersionSpecification ge{SemverRequestModifier::SVGreaterThanEq, v};
      FUZZ_CHECK(satisfiesSpec(*version, lt) != satisfiesSpec(*version, ge));
      (void)versionDistance(*version, v);
    }
  } else {
    const std::string& m = spec.error().message;
    FUZZ_CHECK(isVersionMessage(m) || m == "invalid semver request modifier");
  }

  checkJsonReaders(text);
  return 0;
}
