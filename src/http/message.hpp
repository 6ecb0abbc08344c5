#pragma once
// The messages every layer of the server speaks: a request as it arrived, its answer, their header
// fields and the request's value store.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/vault_key.hpp"

namespace agent::http {

// The longest request body the server takes; a longer one is answered 413.
inline constexpr std::uint64_t kMaxRequestBodyLength = 2 * 1024 * 1024;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// The "Server" value every answer carries, whatever the protocol.
inline constexpr std::string_view kServerName = "agent";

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
class Vault {
 public:
  void put(VaultKey key, std::int64_t value);
  std::optional<std::int64_t> get(VaultKey key) const;

 private:
  std::vector<std::pair<std::uint64_t, std::int64_t>> entries_;
};

// Set by a transport once the client that would receive an answer is gone (its stream reset, its
// connection closed); it may turn true at any time, on any thread. Null: never.
using GoneFlag = std::shared_ptr<const std::atomic<bool>>;

inline bool isGone(const GoneFlag& gone) { return gone && gone->load(std::memory_order_acquire); }

// Raised by work that stopped because the client of its request is gone (Request::gone): nobody
// is left to read its answer, so the request ends as quietly as work dropped before it started.
// Not a failure: it derives from nothing, so no catch of std::exception takes it on the way.
struct ClientGone {};

struct Request {
  // As the request line gives it; the pipeline then dispatches a HEAD as GET and applies the
  // method override (Routing::method).
  std::string method;
  std::string target;                   // the raw request target
  std::vector<std::string> pathPieces;  // split at "/" and percent-decoded
  std::string rawQuery;                 // without "?"
  Headers headers;
  std::string body;
  Vault vault;

  // Filled by the transport. The body length the request declared (Content-Length), when it did.
  std::optional<std::uint64_t> declaredLength;
  // The body went over the request body limit while arriving without a declared length; `body`
  // is then incomplete and the answer is 413.
  bool bodyTooLarge = false;
  // The body did not fit the server's (or the connection's) budget of held body bytes: it is
  // dropped, and the pipeline answers 503 before any other layer (Pipeline::refuse).
  bool bodyOverBudget = false;
  std::string peerAddress;  // the connection's peer, for the access log
  // The bearer-token check, once it has run ahead of the rest of the chain (on the quick
  // workers): what it raised is raised again in its place in the chain.
  struct BearerOutcome {
    bool checked = false;
    std::exception_ptr failure;
  } bearer;
  std::string httpVersion = "HTTP/1.1";  // as the access log writes it
  // Where the request sink routes the request: decided once, when the transport asks for the
  // request's plan (or when it is handled without one), and what the dispatch then uses. Opaque
  // to the transport.
  struct Routing {
    bool decided = false;
    // The path is not canonical: `pieces` are the corrected ones, for the redirect.
    bool corrected = false;
    std::string method;               // HEAD as GET, after the method override
    std::vector<std::string> pieces;  // the cleaned path pieces
    bool routeFound = false;          // false: 404
    std::optional<std::size_t> row;   // the matching row of the sink's route table; none: 405
    std::string appId;                // the row's {app id} piece, if its route has one
  } routing;
  // The client's leaving, while its work runs: a handler hands it to each wait of its own that may
  // be long (a registry fetch), which then stops with ClientGone.
  GoneFlag gone;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

// True for the answers whose status means no body (1xx, 204, 304): they end at their header, and
// a body would be read as the start of the next answer.
bool statusHasNoBody(unsigned status);

// Sets the fields every answer carries, "Server" (kServerName) and "Date" (now), among the
// answer's own: for a transport that sends the fields as they are (the HTTP/1.1 renderer writes
// the same two itself).
void stampServerAndDate(Headers& headers);

// Sets `request.pathPieces` and `request.rawQuery` from `request.target`.
void splitRequestTarget(Request& request);

// A JSON result: 200, "application/json; charset=utf-8" and the JSON text.
Response jsonContent(std::string json);
// No result: 200, "text/plain; charset=utf-8" and an empty body.
Response emptyContent();

}  // namespace agent::http
