#pragma once
// The fixed values several parts of the agent share. Neither depends on the settings, the
// environment or the command line.
#include <string_view>

#include "domain/version.hpp"

namespace agent::config {

// The directory of the agent's own files (product key, TLS files). The setting `agent-dir` has the
// same default but is a separate value: changing it does not move these files.
inline constexpr std::string_view kAgentDir = "/root/agent";
inline std::string_view agentDir() { return kAgentDir; }

// The folder of the TLS key and certificate, under the fixed agent directory whatever the
// agent-dir setting says: the TLS set-up writes them there and the web server reads them.
inline constexpr std::string_view kSslDir = "/root/agent/ssl";
inline constexpr std::string_view kSslKeyName = "key.pem";
inline constexpr std::string_view kSslCertName = "certificate.pem";

// The agent's own version: the package version read as an AppVersion (0.0.0). Computed once.
const domain::AppVersion& agentVersion();

}  // namespace agent::config
