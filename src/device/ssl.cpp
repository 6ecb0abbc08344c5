/*
 * Builds the agent's TLS key and self-signed certificate by running shell and openssl commands in
 * turn, and returns early when both files are present. The steps hand over through files: the
 * signing request needs the key, and the certificate needs the request and the key. No exit status
 * stops the sequence, so it is the presence check of a later call that notices a missing or empty
 * result and runs everything again.
 */
#include "device/ssl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "config/constants.hpp"
#include "device/zeroconf.hpp"

namespace agent::device {

namespace {

void runOpenssl(sys::ProcessRunner& runner, Logger& logger, const std::vector<std::string>& args) {
  const sys::ExitCode code = runner.runInherited("openssl", args);
  if (code != 0) {
    logError(logger, "openssl " + args.front() + " exited with status " + std::to_string(code));
  }
}

bool shellSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

SslPaths sslPathsIn(std::string_view directory) {
  const std::string dir(directory);
  return SslPaths{dir, dir + "/" + std::string(config::kSslKeyName), dir + "/certificate.csr",
                  dir + "/" + std::string(config::kSslCertName)};
}

const SslPaths& sslPaths() {
  static const SslPaths paths = sslPathsIn(config::kSslDir);
  return paths;
}

bool sslFilePresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  // A directory or device at the path therefore counts as present.
  return !(S_ISREG(st.st_mode) && st.st_size == 0);
}

bool sslFilesPresent(const SslPaths& paths) {
  const bool key = sslFilePresent(paths.key);
  const bool cert = sslFilePresent(paths.cert);
  return key && cert;
}

std::string mkdirCommandLine(std::string_view directory) {
  std::string line = "mkdir -p ";
  if (!directory.empty() && std::all_of(directory.begin(), directory.end(), shellSafe)) {
    line += directory;
    return line;
  }
  line += '\'';
  for (const char c : directory) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a quote, so it is closed, an escaped quote added
      // and the string reopened: a'b becomes 'a'\''b'.
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
  return line;
}

void setupSsl(sys::ProcessRunner& runner, Logger& logger, const SslPaths& paths,
              const std::function<std::string()>& hostName) {
  // One missing file is enough to redo every step, so a key left without its certificate is
  // replaced too.
  if (sslFilesPresent(paths)) {
    return;
  }
  (void)runner.runShell(mkdirCommandLine(paths.directory));
  runOpenssl(runner, logger, {"genrsa", "-out", paths.key, "2048"});
  const std::string subject = "/CN=" + hostName() + ".local";
  runOpenssl(runner, logger,
             {"req", "-new", "-key", paths.key, "-out", paths.csr, "-subj", subject});
  runOpenssl(runner, logger,
             {"x509", "-req", "-in", paths.csr, "-signkey", paths.key, "-out", paths.cert});
}

void setupSsl(sys::ProcessRunner& runner, Logger& logger) {
  setupSsl(runner, logger, sslPaths(), [] { return zeroConfHostName(); });
}

}  // namespace agent::device
