#pragma once
// Starting, stopping and restarting system services through `systemctl`.
#include <stdexcept>
#include <string>
#include <string_view>

#include "sys/process.hpp"

namespace agent::device {

enum class ServiceAction { StartService, StopService, RestartService };

// The bare constructor name, for logs.
std::string_view showServiceAction(ServiceAction action);
// "start", "stop" or "restart".
std::string_view serviceActionWord(ServiceAction action);

// Raised when a child was ended by SIGINT: the interrupt belongs to the agent as well.
class Interrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs "systemctl <word> <unit>" (the unit passed on unchanged, as one argument) on the agent's
// own standard streams, with SIGINT and SIGQUIT ignored by the agent while it runs, and returns
// its exit code: 0 for success; a non-zero code is a result, not an error. Throws
// sys::ProcessStartError when systemctl cannot be started and Interrupted when SIGINT ended it.
sys::ExitCode systemCtl(sys::ProcessRunner& runner, ServiceAction action, std::string_view unit);

}  // namespace agent::device
