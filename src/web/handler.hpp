#pragma once
// What a request handler sees and how it answers. The dispatch hands every handler a
// HandlerContext; a handler returns its Response (see jsonContent / emptyContent) or ends the
// request early with HandlerContext::finishWith or invalidArguments, which throw.
#include <string>
#include <string_view>
#include <vector>

#include "context/agent_ctx.hpp"
#include "http/message.hpp"
#include "sys/logger.hpp"

namespace agent::web {

// Thrown to end a handler with a response of its own; nothing after it changes the answer.
struct EarlyResponse {
  http::Response response;
};
// Thrown when a handler rejects its input; answered 400 "Invalid Arguments" with the messages.
struct InvalidArguments {
  std::vector<std::string> errors;
};

class HandlerContext {
 public:
  HandlerContext(context::AgentCtx& app, http::Request& request, Logger& logger)
      : app_(app), request_(request), logger_(logger) {}
  context::AgentCtx& app() const { return app_; }
  http::Request& request() const { return request_; }
  Logger& logger() const { return logger_; }

  // Ends the handler with this answer: throws EarlyResponse, so nothing after the call runs.
  [[noreturn]] void finishWith(unsigned status, std::string_view contentType,
                               std::string body) const;
  // Ends the handler with 400 "Invalid Arguments": throws InvalidArguments.
  [[noreturn]] void invalidArguments(std::vector<std::string> errors) const;

 private:
  context::AgentCtx& app_;
  http::Request& request_;
  Logger& logger_;
};

}  // namespace agent::web
