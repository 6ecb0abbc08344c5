#pragma once
// What a request handler sees and how it answers. The dispatch hands every handler a
// HandlerContext; a handler returns its Response (see jsonContent / emptyContent) or ends the
// request early with HandlerContext::sendResponse or invalidArguments, which throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/agent_ctx.hpp"
#include "context/vault_key.hpp"
#include "sys/logger.hpp"

namespace agent::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  // The first value of `name`, without a copy; null when there is none. Valid until the headers
  // change.
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string_view name, std::string_view value);  // replaces every field of that name
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The per-request value store. The slot key of the authenticated owner key is the application
// context's agentAuthKeySlot; a store belongs to exactly one request.
using context::VaultKey;
class Vault {
 public:
  void put(VaultKey key, std::int64_t value);
  std::optional<std::int64_t> get(VaultKey key) const;

 private:
  std::vector<std::pair<std::uint64_t, std::int64_t>> entries_;
};

struct Request {
  std::string method;                   // after method override; HEAD arrives as GET
  std::string target;                   // the raw request target
  std::vector<std::string> pathPieces;  // split at "/" and percent-decoded
  std::string rawQuery;                 // without "?"
  Headers headers;
  std::string body;
  bool secure = true;  // arrived over TLS
  Vault vault;

  // Filled by the transport. The body length the request declared (Content-Length), when it did.
  std::optional<std::uint64_t> declaredLength;
  // The body went over the request body limit while arriving without a declared length; `body`
  // is then incomplete and the answer is 413.
  bool bodyTooLarge = false;
  // The body did not fit the server's (or the connection's) budget of held body bytes: it is
  // dropped, and the request path answers 503 before any other layer (RequestPath::refuse).
  bool bodyOverBudget = false;
  std::string peerAddress;               // the connection's peer, for the access log
  std::string httpVersion = "HTTP/1.1";  // as the access log writes it
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

// Thrown to end a handler with a response of its own; nothing after it changes the answer.
struct EarlyResponse {
  Response response;
};
// Thrown when a handler rejects its input; answered 400 "Invalid Arguments" with the messages.
struct InvalidArguments {
  std::vector<std::string> errors;
};

class HandlerContext {
 public:
  HandlerContext(context::AgentCtx& app, Request& request, Logger& logger)
      : app_(app), request_(request), logger_(logger) {}
  context::AgentCtx& app() const { return app_; }
  Request& request() const { return request_; }
  Logger& logger() const { return logger_; }

  [[noreturn]] void sendResponse(unsigned status, std::string_view contentType,
                                 std::string body) const;
  [[noreturn]] void invalidArguments(std::vector<std::string> errors) const;

 private:
  context::AgentCtx& app_;
  Request& request_;
  Logger& logger_;
};

// A JSON result: 200, "application/json; charset=utf-8" and the JSON text.
Response jsonContent(std::string json);
// No result: 200, "text/plain; charset=utf-8" and an empty body.
Response emptyContent();

}  // namespace agent::http
