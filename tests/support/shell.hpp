#pragma once
// Running a shell command line from a test (curl, openssl s_client): its standard output and its
// wait status; standard error is dropped. popen/pclose reap the child.
#include <stdio.h>

#include <string>

namespace agent::testing {

struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult runShell(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    r.out.append(buf, n);
  }
  r.status = ::pclose(p);
  return r;
}

}  // namespace agent::testing
