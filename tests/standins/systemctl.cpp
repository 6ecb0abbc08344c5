// Stand-in for systemctl on machines without a running systemd.
//
// Every invocation appends its argument vector (without the program name) as one JSON array line
// to the file named by SYSTEMCTL_STANDIN_LOG, when that is set. It exits with the code in
// SYSTEMCTL_STANDIN_EXIT (default 0); with a non-zero code it prints systemctl's kind of message
// on standard error first.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  if (const char* log = std::getenv("SYSTEMCTL_STANDIN_LOG"); log != nullptr && *log != '\0') {
    std::ofstream out(log, std::ios::app);
    out << args.dump() << '\n';
    if (!out) {
      std::fprintf(stderr, "systemctl stand-in: cannot write %s\n", log);
      return 99;
    }
  }
  int code = 0;
  if (const char* exit = std::getenv("SYSTEMCTL_STANDIN_EXIT"); exit != nullptr && *exit != '\0') {
    code = std::atoi(exit);
  }
  if (code != 0) {
    const std::string verb = argc > 1 ? argv[1] : "";
    const std::string unit = argc > 2 ? argv[2] : "";
    std::fprintf(stderr, "Failed to %s %s.service: Unit %s.service not found.\n", verb.c_str(),
                 unit.c_str(), unit.c_str());
  }
  return code;
}
