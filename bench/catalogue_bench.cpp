// The registry catalogue read in-process, beside libyaml's bare event loop on the same bytes.
//   catalogue_bench FILE [URL]
// FILE: the catalogue body. With URL (the registry's catalogue), also the agent's own client:
// a bare transfer of the body, and the catalogue entry read through the registry client as it
// arrives. Prints one line per measure: its name and the median of its runs in milliseconds.
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/registry.hpp"
#include "outbound/https_client.hpp"
#include "sys/process.hpp"

using namespace agent;

namespace {

double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Every event of the text, nothing done with them.
std::size_t eventsOnly(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::size_t n = 0;
  for (;;) {
    yaml_event_t e;
    if (yaml_parser_parse(&p, &e) == 0) {
      std::fprintf(stderr, "not YAML\n");
      std::exit(1);
    }
    bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    ++n;
    if (end) {
      break;
    }
  }
  yaml_parser_delete(&p);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: catalogue_bench FILE [URL]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  config::AppSettings settings;
  settings.settingsRegistryHost = "registry.example";
  settings.settingsRegistryPort = 443;
  constexpr int kRuns = 21;
  constexpr std::size_t kChunk = 16 * 1024;  // what the client's reads hand over at most

  std::printf("body_bytes %zu\n", body.size());
  std::printf("events_only_ms %.2f\n", medianMs(kRuns, [&] { eventsOnly(body); }));
  auto streamed = [&](std::optional<std::set<std::string>> only) {
    apps::CatalogueStream reader(settings, std::move(only));
    for (std::size_t i = 0; i < body.size(); i += kChunk) {
      reader.feed(std::string_view(body).substr(i, kChunk));
    }
    auto r = reader.finish();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
  };
  std::printf("streamed_all_ms %.2f\n", medianMs(kRuns, [&] { streamed(std::nullopt); }));
  std::printf("streamed_one_ms %.2f\n",
              medianMs(kRuns, [&] { streamed(std::set<std::string>{"app250"}); }));
  if (argc > 2) {
    const std::string url = argv[2];
    outbound::HttpsClient client;
    std::size_t received = 0;
    std::printf("bare_transfer_ms %.2f\n", medianMs(kRuns, [&] {
                  received = 0;
                  client.getStreaming(
                      url, false, [&](std::string_view chunk) { received += chunk.size(); },
                      apps::kCatalogueFetchTimeout);
                }));
    if (received != body.size()) {
      std::fprintf(stderr, "transfer of %zu bytes, not %zu\n", received, body.size());
      return 1;
    }
    sys::PosixProcessRunner runner;
    apps::HttpsRegistryClient registry(client, runner);
    auto base = url.substr(std::string_view("https://").size());
    settings.settingsRegistryHost = base.substr(0, base.find(':'));
    settings.settingsRegistryPort = 443;
    std::printf("client_entry_ms %.2f\n", medianMs(kRuns, [&] {
                  if (!registry.getStoreApp(settings, "app250", {})) {
                    std::fprintf(stderr, "no app250\n");
                    std::exit(1);
                  }
                }));
  }
  return 0;
}
