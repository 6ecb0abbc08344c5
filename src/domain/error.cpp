#include "domain/error.hpp"

#include "domain/show.hpp"

namespace agent::domain {

namespace {

// Merges several lambdas into one callable for std::visit. The using-declaration puts their call
// operators into a single overload set; without it the call would be ambiguous. No visit here
// passes a catch-all lambda, so an alternative without its own branch stops the build instead of
// being skipped.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base types from the lambdas, whose types cannot
// be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The reason phrases are views of string literals, so copies of these constants stay valid for the
// whole run.
constexpr HttpStatus kNotModified{304, "Not Modified"};
constexpr HttpStatus kForbidden{403, "Forbidden"};
constexpr HttpStatus kNotFound{404, "Not Found"};
constexpr HttpStatus kInternalError{500, "Internal Server Error"};

// Removing and Dead messages name the action as a past participle.
std::string_view pastParticiple(AppAction a) {
  // There is no default label, here or in the other switches below, so a compiler that checks enum
  // switches can report a new enumerator. The return after the switch serves values outside the
  // enum.
  switch (a) {
    case AppAction::Start:
      return "started";
    case AppAction::Stop:
      return "stopped";
  }
  return "stopped";
}

// Removing and Dead refuse both actions. In the other states one action is already fulfilled and
// the other should have been possible, so a refusal of the latter is worded as a bug. For example,
// {"bitcoind", Running, Start} gives "bitcoind is already running", and {"bitcoind", Removing,
// Stop} gives "bitcoind cannot be stopped because it is being removed".
std::string refusalMessage(const AppStateActionIncompatibleE& e) {
  const std::string& id = e.appId;
  switch (e.status) {
    case AppStatus::Running:
      return e.action == AppAction::Start
                 ? id + " is already running"
                 : "Running apps should be stoppable, this is a bug, contact support";
    case AppStatus::Stopped:
      return e.action == AppAction::Start
                 ? "Stopped apps should be startable, this is a bug, contact support"
                 : id + " is already stopped";
    case AppStatus::Restarting:
      return e.action == AppAction::Start
                 ? id + " is already running"
                 : "Restarting apps should be stoppable, this is a bug, contact support";
    case AppStatus::Removing:
      return id + " cannot be " + std::string(pastParticiple(e.action)) +
             " because it is being removed";
    case AppStatus::Dead:
      return id + " cannot be " + std::string(pastParticiple(e.action)) +
             " because it is dead...contact support?";
  }
  return id;
}

// An action already done answers 304, an app being removed 403, a dead app 500. The three
// "this is a bug" refusals are failures of the agent, so they answer 500, not 200.
HttpStatus refusalStatus(AppStatus status, AppAction action) {
  // Restarting is treated like Running, as in refusalMessage: Start gives 304 and Stop 500.
  // Stopped is the mirror image, with 500 for Start and 304 for Stop.
  switch (status) {
    case AppStatus::Running:
    case AppStatus::Restarting:
      return action == AppAction::Start ? kNotModified : kInternalError;
    case AppStatus::Stopped:
      return action == AppAction::Start ? kInternalError : kNotModified;
    case AppStatus::Removing:
      return kForbidden;
    case AppStatus::Dead:
      return kInternalError;
  }
  return kInternalError;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ErrorCode and Error

std::string_view errorCodeName(ErrorCode c) {
  // The display form, the JSON value and the JSON writer all take their text from here, so
  // changing a name changes what API clients receive.
  switch (c) {
    case ErrorCode::DATABASE_ERROR:
      return "DATABASE_ERROR";
    case ErrorCode::WIFI_ERROR:
      return "WIFI_ERROR";
    case ErrorCode::APPMGR_ERROR:
      return "APPMGR_ERROR";
    case ErrorCode::REGISTRY_ERROR:
      return "REGISTRY_ERROR";
    case ErrorCode::APP_NOT_INSTALLED:
      return "APP_NOT_INSTALLED";
    case ErrorCode::APP_NOT_CONFIGURED:
      return "APP_NOT_CONFIGURED";
    case ErrorCode::APP_ACTION_FORBIDDEN:
      return "APP_ACTION_FORBIDDEN";
  }
  return "DATABASE_ERROR";
}

// The precedence is ignored because a bare name has no arguments to group.
void showsPrec(int, ErrorCode c, std::string& out) { out += errorCodeName(c); }

void errorCodeToJson(JsonWriter& w, ErrorCode c) { w.string(errorCodeName(c)); }

void showsPrec(int prec, const Error& e, std::string& out) {
  ShowCon(prec, "Error", out)
      .field("errorCode", e.errorCode)
      .field("errorMessage", e.errorMessage)
      .done();
}

std::string showsErrorPrec(int prec, const Error& e, std::string_view tail) {
  std::string out;
  showsPrec(prec, e, out);
  out += tail;
  return out;
}

void errorBodyJson(JsonWriter& w, ErrorCode code, std::string_view message) {
  w.beginObject();
  w.key("code");
  errorCodeToJson(w, code);
  w.key("message").string(message);
  w.endObject();
}

void errorToJson(JsonWriter& w, const Error& e) { errorBodyJson(w, e.errorCode, e.errorMessage); }

TypedContent errorTypedContent(const Error& e) {
  std::string body;
  JsonWriter w(body);
  errorToJson(w, e);
  return TypedContent{std::string(kErrorContentType), std::move(body)};
}

// ---------------------------------------------------------------------------------------------
// QbError

void showsPrec(int prec, const QbError& e, std::string& out) {
  std::visit(
      Overloaded{
          [&](const PersistentE& x) { ShowCon(prec, "PersistentE", out).arg(x.message).done(); },
          [&](const WifiConnectionE&) { out += "WifiConnectionE"; },
          [&](const AppMgrParseE& x) {
            ShowCon(prec, "AppMgrParseE", out).arg(x.command).arg(x.message).done();
          },
          [&](const AppMgrE& x) {
            ShowCon(prec, "AppMgrE", out).arg(x.command).arg(x.exitCode).done();
          },
          [&](const RegistryParseE& x) {
            ShowCon(prec, "RegistryParseE", out).arg(x.path).arg(x.message).done();
          },
          [&](const AppNotInstalledE& x) {
            ShowCon(prec, "AppNotInstalledE", out).arg(x.appId).done();
          },
          [&](const AppNotConfiguredE& x) {
            ShowCon(prec, "AppNotConfiguredE", out).arg(x.appId).done();
          },
          [&](const AppStateActionIncompatibleE& x) {
            ShowCon(prec, "AppStateActionIncompatibleE", out)
                .arg(x.appId)
                .arg(x.status)
                .arg(x.action)
                .done();
          },
      },
      e.alternatives());
}

std::string showQbError(int prec, const QbError& e, std::string_view tail) {
  std::string out;
  showsPrec(prec, e, out);
  out += tail;
  return out;
}

// These texts reach API clients as the "message" member. PersistentE passes its message on
// unchanged; the others build a sentence around their fields. For example, AppMgrE{"stop", 1}
// becomes APPMGR_ERROR with the message "appmgr stop" exited with 1, where the quotes around the
// command belong to the text.
Error toError(const QbError& e) {
  return std::visit(
      Overloaded{
          [](const PersistentE& x) {
            return Error{ErrorCode::DATABASE_ERROR, x.message};
          },
          [](const WifiConnectionE&) {
            return Error{ErrorCode::WIFI_ERROR, "Could not connect to wifi"};
          },
          [](const AppMgrParseE& x) {
            // Shares its code with AppMgrE below, so a client can tell unreadable output from a
            // failed exit only by the message.
            return Error{
                ErrorCode::APPMGR_ERROR,
                "\"appmgr " + x.command + "\" yielded an unparseable result: " + x.message};
          },
          [](const AppMgrE& x) {
            return Error{ErrorCode::APPMGR_ERROR,
                         "\"appmgr " + x.command + "\" exited with " + std::to_string(x.exitCode)};
          },
          [](const RegistryParseE& x) {
            return Error{ErrorCode::REGISTRY_ERROR,
                         "registry \"" + x.path + "\" failed to parse: " + x.message};
          },
          [](const AppNotInstalledE& x) {
            return Error{ErrorCode::APP_NOT_INSTALLED, x.appId + " is not installed"};
          },
          [](const AppNotConfiguredE& x) {
            return Error{ErrorCode::APP_NOT_CONFIGURED,
                         x.appId + " cannot be started becuase it is not configured"};
          },
          [](const AppStateActionIncompatibleE& x) {
            return Error{ErrorCode::APP_ACTION_FORBIDDEN, refusalMessage(x)};
          },
      },
      e.alternatives());
}

// Gives the error as a stored exception without raising it at the call; qbErrorFromException gets
// it back out.
std::exception_ptr qbErrorToException(const QbError& e) {
  return std::make_exception_ptr(QbException(e));
}

std::optional<QbError> qbErrorFromException(const std::exception_ptr& ex) {
  // std::rethrow_exception requires a non-null pointer, so the empty case has to be answered
  // first.
  if (!ex) {
    return std::nullopt;
  }
  // An exception_ptr offers no direct look at its content, so it is rethrown and sorted by type.
  // The error is copied into the result, which therefore outlives the exception. The catch-all
  // turns foreign exceptions into "no QbError" instead of letting them escape.
  try {
    std::rethrow_exception(ex);
  } catch (const QbException& q) {
    return q.error();
  } catch (...) {
    return std::nullopt;
  }
}

// orThrowQbError raises its errors through here too, so both arrive as the type that
// qbErrorFromException recognises.
void throwQbError(const QbError& e) { throw QbException(e); }

// ---------------------------------------------------------------------------------------------
// HTTP answer

HttpStatus errorStatus(const QbError& e) {
  // Only the refused action needs its fields to find a status; for the rest the type decides. For
  // example, stopping a Stopped app gives 304, while an app that is not installed gives 404
  // whatever its id.
  return std::visit(
      Overloaded{
          [](const PersistentE&) { return kInternalError; },
          [](const WifiConnectionE&) { return kInternalError; },
          [](const AppMgrParseE&) { return kInternalError; },
          [](const AppMgrE&) { return kInternalError; },
          [](const RegistryParseE&) { return kInternalError; },
          [](const AppNotInstalledE&) { return kNotFound; },
          [](const AppNotConfiguredE&) { return kForbidden; },
          [](const AppStateActionIncompatibleE& x) { return refusalStatus(x.status, x.action); },
      },
      e.alternatives());
}

// Fills in the body for every error, including those answered with 304; dropping it is left to
// qbErrorResponse.
TypedContent qbErrorTypedContent(const QbError& e) { return errorTypedContent(toError(e)); }

ErrorResponse qbErrorResponse(const QbError& e) {
  const HttpStatus status = errorStatus(e);
  TypedContent content = qbErrorTypedContent(e);
  // Starting a running app ends up here: the "is already running" text was built above and is now
  // discarded, while the content type is kept. Only the code is compared, so the reason phrase
  // plays no part.
  if (status.code == kNotModified.code) {
    content.body.clear();
  }
  return ErrorResponse{status, std::move(content.contentType), std::move(content.body)};
}

}  // namespace agent::domain
