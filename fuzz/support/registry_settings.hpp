#pragma once
// The settings the registry targets read a catalogue under: a registry at registry.example:443.
#include "config/settings.hpp"

namespace agent::fuzz {

inline const config::AppSettings& registrySettings() {
  static const config::AppSettings s = [] {
    config::AppSettings v;
    v.settingsRegistryHost = "registry.example";
    v.settingsRegistryPort = 443;
    return v;
  }();
  return s;
}

}  // namespace agent::fuzz
