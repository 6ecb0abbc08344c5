#pragma once
// A program error: an operation was asked for something its type cannot give. It is not a
// recoverable failure; it travels as an exception to whoever is at the top.
#include <stdexcept>
#include <string>

namespace agent::domain {

class ProgramError : public std::logic_error {
 public:
  ProgramError(std::string message, std::string location)
      : std::logic_error(displayOf(message, location)),
        message_(std::move(message)),
        location_(std::move(location)) {}

  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }
  // The message alone when there is no location, else message + "\n" + location.
  std::string display() const { return what(); }

 private:
  static std::string displayOf(const std::string& message, const std::string& location) {
    return location.empty() ? message : message + "\n" + location;
  }

  std::string message_;
  std::string location_;
};

}  // namespace agent::domain
