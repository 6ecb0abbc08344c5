#pragma once
// The registry client of the tests: answers from what the test sets, counts each question and
// reaches no network.
#include <optional>
#include <stdexcept>
#include <string>

#include "apps/registry.hpp"

namespace agent::testing {

class FakeRegistry final : public apps::RegistryClient {
 public:
  void fetchCatalogue(const config::AppSettings&, apps::CatalogueStream& reader,
                      const http::GoneFlag&) override {
    ++cataloguesAsked;
    reader.feed(catalogue);
  }
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings&, const http::GoneFlag&) override {
    ++latestAsked;
    return latest;
  }
  // Raises std::runtime_error unless `downloads` is set, which it then counts.
  void downloadAgent(const config::AppSettings&, const domain::AppVersionSpecification&) override {
    if (!downloads) {
      throw std::runtime_error("no download here");
    }
    ++downloadsAsked;
  }

  std::string catalogue = "{}";  // the catalogue's body, fed in one piece
  domain::Result<domain::AppVersion, domain::QbError> latest = domain::AppVersion{0, 1, 0};
  bool downloads = false;
  int cataloguesAsked = 0;
  int latestAsked = 0;
  int downloadsAsked = 0;
};

}  // namespace agent::testing
