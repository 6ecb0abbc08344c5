#include "device/systemctl.hpp"

#include <csignal>
#include <cstdio>
#include <vector>

namespace agent::device {

std::string_view showServiceAction(ServiceAction action) {
  switch (action) {
    case ServiceAction::StartService:
      return "StartService";
    case ServiceAction::StopService:
      return "StopService";
    case ServiceAction::RestartService:
      return "RestartService";
  }
  return {};
}

std::string_view serviceActionWord(ServiceAction action) {
  switch (action) {
    case ServiceAction::StartService:
      return "start";
    case ServiceAction::StopService:
      return "stop";
    case ServiceAction::RestartService:
      return "restart";
  }
  return {};
}

void forwardToolOutput(const sys::StatusResult& result) {
  if (!result.out.empty()) {
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!result.err.empty()) {
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    std::fflush(stderr);
  }
}

sys::ExitCode systemCtl(sys::ProcessRunner& runner, ServiceAction action, std::string_view unit) {
  const auto result = runner.runStatus(
      "systemctl", {std::string(serviceActionWord(action)), std::string(unit)}, {});
  forwardToolOutput(result);
  if (result.exitCode == -SIGINT) {
    throw Interrupted("systemctl was interrupted");
  }
  return result.exitCode;
}

}  // namespace agent::device
