#pragma once
// The agent's OS services: each built once at start-up, owned here for the life of the process
// and handed down by reference to what uses it. Nothing else in the agent creates one; a test
// builds its own set (fakes of the interfaces) instead.
#include <memory>

#include "apps/registry.hpp"
#include "device/network.hpp"
#include "outbound/https_client.hpp"
#include "sys/app_logger.hpp"
#include "sys/clock.hpp"
#include "sys/process.hpp"

namespace agent::daemon {

struct Services {
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Standard output; its level filter is set once the settings are read. Queued, so that a reader
  // that stalls (the journal on a slow card) costs log lines, never answers.
  std::shared_ptr<sys::AppLogger> logger = std::make_shared<sys::AppLogger>(
      /*shouldLogAll=*/false, /*fd=*/1, sys::LogWrites::Queued);
  // Standard error, for the lines of the failures that end the agent or its web server and of
  // the key table's migration: written whole with writeLine, as they are, at once. No request
  // writes there, and these are the last words of a process about to end.
  std::shared_ptr<sys::AppLogger> standardError =
      std::make_shared<sys::AppLogger>(/*shouldLogAll=*/false, /*fd=*/2);
  sys::PosixProcessRunner runner;
  sys::SystemClock clock;
  device::CaresResolver resolver;
  outbound::HttpsClient https;  // the system trust store
  apps::HttpsRegistryClient registry{https, runner};
};

}  // namespace agent::daemon
