#pragma once
// The agent's one error type, QbError, the error codes and message the API shows for it, and the
// HTTP answer that an error gets.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json_write.hpp"
#include "domain/result.hpp"
#include "domain/show.hpp"
#include "domain/status.hpp"

namespace agent::domain {

// ---------------------------------------------------------------------------------------------
// ErrorCode and Error: what a client sees of a failure.

enum class ErrorCode {
  DATABASE_ERROR,
  WIFI_ERROR,
  APPMGR_ERROR,
  REGISTRY_ERROR,
  APP_NOT_INSTALLED,
  APP_NOT_CONFIGURED,
  APP_ACTION_FORBIDDEN,
};

// The code's name, e.g. "APPMGR_ERROR"; also its display form and JSON string content.
std::string_view errorCodeName(ErrorCode c);
void showsPrec(int prec, ErrorCode c, std::string& out);
void errorCodeToJson(JsonWriter& w, ErrorCode c);
inline bool eqErrorCode(ErrorCode a, ErrorCode b) { return a == b; }

struct Error {
  ErrorCode errorCode = ErrorCode::DATABASE_ERROR;
  std::string errorMessage;

  bool operator==(const Error&) const = default;
};

inline bool eqError(const Error& a, const Error& b) { return a == b; }
// Error {errorCode = WIFI_ERROR, errorMessage = "Could not connect to wifi"}; in parentheses
// above precedence 10.
std::string showsErrorPrec(int prec, const Error& e, std::string_view tail);
void showsPrec(int prec, const Error& e, std::string& out);

// The error body {"code":"<CODE>","message":"<text>"}, "code" first.
void errorBodyJson(JsonWriter& w, ErrorCode code, std::string_view message);
void errorToJson(JsonWriter& w, const Error& e);

inline constexpr std::string_view kErrorContentType = "application/json; charset=utf-8";

struct TypedContent {
  std::string contentType;
  std::string body;
  bool operator==(const TypedContent&) const = default;
};
// The content type above and the error body's JSON text.
TypedContent errorTypedContent(const Error& e);

// ---------------------------------------------------------------------------------------------
// QbError

struct PersistentE {
  std::string message;
  bool operator==(const PersistentE&) const = default;
};
struct WifiConnectionE {
  bool operator==(const WifiConnectionE&) const = default;
};
struct AppMgrParseE {
  std::string command;
  std::string message;
  bool operator==(const AppMgrParseE&) const = default;
};
struct AppMgrE {
  std::string command;
  std::int64_t exitCode = 0;
  bool operator==(const AppMgrE&) const = default;
};
struct RegistryParseE {
  std::string path;
  std::string message;
  bool operator==(const RegistryParseE&) const = default;
};
struct AppNotInstalledE {
  std::string appId;
  bool operator==(const AppNotInstalledE&) const = default;
};
struct AppNotConfiguredE {
  std::string appId;
  bool operator==(const AppNotConfiguredE&) const = default;
};
struct AppStateActionIncompatibleE {
  std::string appId;
  AppStatus status = AppStatus::Running;
  AppAction action = AppAction::Start;
  bool operator==(const AppStateActionIncompatibleE&) const = default;
};

// One of the eight alternatives above, in that order. Built implicitly from any of them:
//   QbError e = AppNotInstalledE{"bitcoind"};
class QbError {
 public:
  using Alternatives =
      std::variant<PersistentE, WifiConnectionE, AppMgrParseE, AppMgrE, RegistryParseE,
                   AppNotInstalledE, AppNotConfiguredE, AppStateActionIncompatibleE>;

  template <class A, class = std::enable_if_t<std::is_constructible_v<Alternatives, A&&>>>
  QbError(A&& alternative) : v_(std::forward<A>(alternative)) {}  // NOLINT: implicit by design

  const Alternatives& alternatives() const { return v_; }
  template <class A>
  const A* as() const {
    return std::get_if<A>(&v_);
  }

  bool operator==(const QbError&) const = default;

 private:
  Alternatives v_;
};

inline bool eqQbError(const QbError& a, const QbError& b) { return a == b; }

// The display form at a precedence, followed by the tail, e.g.
//   AppMgrE "stop" (-1)     AppStateActionIncompatibleE "x" Running Stop
std::string showQbError(int prec, const QbError& e, std::string_view tail);
void showsPrec(int prec, const QbError& e, std::string& out);

// The code and message the API shows for the error.
Error toError(const QbError& e);

// The exception form of a QbError; what() is the display form at precedence 0.
class QbException : public std::exception {
 public:
  explicit QbException(QbError error)
      : error_(std::move(error)), what_(showQbError(0, error_, {})) {}
  const QbError& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QbError error_;
  std::string what_;
};

std::exception_ptr qbErrorToException(const QbError& e);
// The error when the exception is a QbException, nothing for any other exception (or none).
std::optional<QbError> qbErrorFromException(const std::exception_ptr& ex);
[[noreturn]] void throwQbError(const QbError& e);

// A value, or the error raised as a QbException.
template <class T>
T orThrowQbError(Result<T, QbError> r) {
  if (!r) {
    throwQbError(r.error());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(r).value();
  }
}

// ---------------------------------------------------------------------------------------------
// The HTTP answer of an error.

struct HttpStatus {
  unsigned code = 500;
  std::string_view reason;
  bool operator==(const HttpStatus& o) const { return code == o.code && reason == o.reason; }
};

// The status of each error (see the table in error.cpp).
HttpStatus errorStatus(const QbError& e);
// The error body of toError(e) with the JSON content type.
TypedContent qbErrorTypedContent(const QbError& e);

// Everything respondWithQbError sends: status, content type and body. A 304 answer carries no
// body, as HTTP requires.
struct ErrorResponse {
  HttpStatus status;
  std::string contentType;
  std::string body;
};
ErrorResponse qbErrorResponse(const QbError& e);

}  // namespace agent::domain
