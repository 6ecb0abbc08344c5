/*
 * Turns a service action into one systemctl run and passes its exit code back, except that an
 * interrupt becomes an exception.
 */
#include "device/systemctl.hpp"

#include <csignal>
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
  // Reached only by a value outside the enumeration, which gives empty text.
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

sys::ExitCode systemCtl(sys::ProcessRunner& runner, ServiceAction action, std::string_view unit) {
  const sys::ExitCode code =
      runner.runInherited("systemctl", {std::string(serviceActionWord(action)), std::string(unit)});
  // A child ended by a signal is reported as the negated signal number, so other signals reach the
  // caller as negative codes.
  if (code == -SIGINT) {
    throw Interrupted("systemctl was interrupted");
  }
  return code;
}

}  // namespace agent::device
