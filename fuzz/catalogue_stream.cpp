// The catalogue read as it arrives: a body handed over in parts cut anywhere reads exactly as the
// same body handed over whole (the same apps, the same failure text, or the same refusal).
//
// Input: one byte n, then n bytes that place the cuts (each a fraction of the body's length, in
// 256ths), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/registry.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/registry_settings.hpp"

using namespace agent;

namespace {

const config::AppSettings& settings() { return fuzz::registrySettings(); }

// The outcome as one comparable text.
std::string read(std::string_view body, const std::vector<std::size_t>& cuts) {
  apps::CatalogueStream reader(settings());
  try {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      reader.feed(body.substr(from, cut - from));
      from = cut;
    }
    reader.feed(body.substr(from));
    auto r = reader.finish();
    if (!r) {
      FUZZ_CHECK(r.error().starts_with("Error in $"));
      return "failure " + r.error();
    }
    std::string shown;
    apps::showsPrec(0, *r, shown);
    return shown;
  } catch (const apps::RegistryBodyError&) {
    return "not YAML";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t n = std::min<std::size_t>(data[0] % 8, size - 1);
  std::string_view body(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < n; ++i) {
    cuts.push_back(body.size() * data[1 + i] / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  FUZZ_CHECK(read(body, cuts) == read(body, {}));
  return 0;
}
