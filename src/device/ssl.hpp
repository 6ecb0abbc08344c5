#pragma once
// The agent's TLS key and self-signed certificate, made with the openssl tool when missing.
#include <functional>
#include <string>
#include <string_view>

#include "sys/logger.hpp"
#include "sys/process.hpp"

namespace agent::device {

struct SslPaths {
  std::string directory;
  std::string key;   // RSA private key, PEM
  std::string csr;   // signing request
  std::string cert;  // self-signed certificate, PEM
};

// The three files in `directory`; sslPaths() is them in config::kSslDir.
SslPaths sslPathsIn(std::string_view directory);
// The paths the web server reads.
const SslPaths& sslPaths();

// True when the path can be stat()ed and is not an empty regular file: an empty key or
// certificate is what an interrupted set-up leaves behind, and counts as missing.
bool sslFilePresent(const std::string& path);
bool sslFilesPresent(const SslPaths& paths = sslPaths());

// The shell command line of the first step: "mkdir -p <directory>" (the directory quoted for the
// shell only if it holds characters outside [A-Za-z0-9/._-]).
std::string mkdirCommandLine(std::string_view directory);

// Unless both key and certificate are present: runs, each to its end, "mkdir -p" through the
// shell, "openssl genrsa -out KEY 2048", then (with the host name asked for only now)
// "openssl req -new -key KEY -out CSR -subj /CN=<host>.local" and
// "openssl x509 -req -in CSR -signkey KEY -out CERT". A non-zero exit of a step does not stop
// the next; an openssl step's failure is logged. Every step runs on the agent's own standard
// streams, with SIGINT and SIGQUIT ignored by the agent while it waits. Throws
// sys::ProcessStartError when the shell or openssl cannot be started, and what `hostName` throws.
void setupSsl(sys::ProcessRunner& runner, Logger& logger, const SslPaths& paths,
              const std::function<std::string()>& hostName);
// The same at the fixed paths with the host name from the product key.
void setupSsl(sys::ProcessRunner& runner, Logger& logger);

}  // namespace agent::device
