#pragma once
// A self-signed P-256 certificate and its key, made with the openssl tool.
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/process.hpp"

namespace agent::testing {

// Writes the key to `key` and the certificate (valid for a day or two) to `cert`, for `subject`
// such as "/CN=localhost"; `extra` goes on openssl's command line too (for example "-addext",
// "subjectAltName=IP:127.0.0.1"). Throws with openssl's error output when it fails.
inline void makeTestCertificate(const std::string& key, const std::string& cert,
                                const std::string& subject,
                                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{
      "req",    "-x509", "-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes", "-days", "2",       "-subj", subject};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-keyout", key, "-out", cert});
  sys::PosixProcessRunner runner;
  const auto made = runner.runStatus("openssl", args, "");
  if (!made.success()) {
    throw std::runtime_error("openssl made no test certificate: " + made.err);
  }
}

}  // namespace agent::testing
