#include "domain/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace agent::domain {
namespace {

using S = AppStatus;
using A = AppAction;

TEST(ErrorBody, CodeFirstAndEscaped) {
  EXPECT_EQ(errorTypedContent(Error{ErrorCode::DATABASE_ERROR, ""}),
            (TypedContent{"application/json; charset=utf-8",
                          R"({"code":"DATABASE_ERROR","message":""})"}));
  const Error tricky{ErrorCode::WIFI_ERROR, "a\"b\\c\nd\x0c"};
  EXPECT_EQ(errorTypedContent(tricky).body,
            R"({"code":"WIFI_ERROR","message":"a\"b\\c\nd\u000c"})");
  EXPECT_EQ(jsonText(tricky, errorToJson), errorTypedContent(tricky).body);

  EXPECT_EQ(showsErrorPrec(0, Error{ErrorCode::DATABASE_ERROR, ""}, ""),
            R"(Error {errorCode = DATABASE_ERROR, errorMessage = ""})");
  EXPECT_EQ(showsErrorPrec(11, Error{ErrorCode::APP_NOT_INSTALLED, "x"}, "!"),
            R"((Error {errorCode = APP_NOT_INSTALLED, errorMessage = "x"})!)");
  EXPECT_EQ(showsErrorPrec(10, Error{ErrorCode::APP_NOT_INSTALLED, "x"}, ""),
            R"(Error {errorCode = APP_NOT_INSTALLED, errorMessage = "x"})");
  EXPECT_EQ(show(tricky), R"(Error {errorCode = WIFI_ERROR, errorMessage = "a\"b\\c\nd\f"})");

  const std::vector<ErrorCode> codes{ErrorCode::WIFI_ERROR, ErrorCode::APPMGR_ERROR};
  EXPECT_EQ(showList(codes), "[WIFI_ERROR,APPMGR_ERROR]");
  auto codeList = [](JsonWriter& w, const std::vector<ErrorCode>& cs) {
    writeJsonArray(w, cs, errorCodeToJson);
  };
  EXPECT_EQ(jsonText(codes, codeList), R"(["WIFI_ERROR","APPMGR_ERROR"])");
  EXPECT_EQ(jsonText(std::vector<ErrorCode>{}, codeList), "[]");
  EXPECT_FALSE(eqError({ErrorCode::WIFI_ERROR, "x"}, {ErrorCode::WIFI_ERROR, "X"}));
}

TEST(QbError, CodesAndMessages) {
  struct Case {
    QbError error;
    ErrorCode code;
    std::string message;
  };
  // Texts are inserted as they are: an empty app id leaves the message starting with a blank, and
  // the quotes and line break of a database message stay unescaped until the body is encoded.
  const Case cases[] = {
      {PersistentE{"disk \"full\"\n"}, ErrorCode::DATABASE_ERROR, "disk \"full\"\n"},
      {WifiConnectionE{}, ErrorCode::WIFI_ERROR, "Could not connect to wifi"},
      {AppMgrParseE{"list --json", "{"}, ErrorCode::APPMGR_ERROR,
       "\"appmgr list --json\" yielded an unparseable result: {"},
      {AppMgrE{"stop", 1}, ErrorCode::APPMGR_ERROR, "\"appmgr stop\" exited with 1"},
      {AppMgrE{"stop", -1}, ErrorCode::APPMGR_ERROR, "\"appmgr stop\" exited with -1"},
      {RegistryParseE{"sys/version/agent", "Error in $: x"}, ErrorCode::REGISTRY_ERROR,
       "registry \"sys/version/agent\" failed to parse: Error in $: x"},
      {AppNotInstalledE{""}, ErrorCode::APP_NOT_INSTALLED, " is not installed"},
      {AppNotConfiguredE{"x"}, ErrorCode::APP_NOT_CONFIGURED,
       "x cannot be started becuase it is not configured"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toError(c.error), (Error{c.code, c.message})) << show(c.error);
  }
}

TEST(QbError, RefusalTableGivesMessageAndStatus) {
  struct Case {
    S status;
    A action;
    std::string message;
    unsigned http;
  };
  // Three outcomes show here. An action whose goal is already met gives 304, and a restarting app
  // counts as running for a start. An app being removed gives 403. Everything else gives 500, both
  // for a dead app and for combinations that ought to have been allowed.
  const Case cases[] = {
      {S::Running, A::Start, "x is already running", 304},
      {S::Running, A::Stop, "Running apps should be stoppable, this is a bug, contact support",
       500},
      {S::Stopped, A::Start, "Stopped apps should be startable, this is a bug, contact support",
       500},
      {S::Stopped, A::Stop, "x is already stopped", 304},
      {S::Restarting, A::Start, "x is already running", 304},
      {S::Restarting, A::Stop,
       "Restarting apps should be stoppable, this is a bug, contact support", 500},
      {S::Removing, A::Start, "x cannot be started because it is being removed", 403},
      {S::Removing, A::Stop, "x cannot be stopped because it is being removed", 403},
      {S::Dead, A::Start, "x cannot be started because it is dead...contact support?", 500},
      {S::Dead, A::Stop, "x cannot be stopped because it is dead...contact support?", 500},
  };
  for (const auto& c : cases) {
    const QbError e = AppStateActionIncompatibleE{"x", c.status, c.action};
    // The code is the same for every combination, so a client can tell them apart only by message
    // and status.
    EXPECT_EQ(toError(e), (Error{ErrorCode::APP_ACTION_FORBIDDEN, c.message})) << show(e);
    EXPECT_EQ(errorStatus(e).code, c.http) << show(e);
  }
}

TEST(QbError, StatusesAndResponses) {
  struct Case {
    QbError error;
    HttpStatus status;
  };
  // The same error kind appears twice at the end: stopping a stopped app is 304, starting it is
  // 500.
  const Case cases[] = {
      {PersistentE{"m"}, {500, "Internal Server Error"}},
      {WifiConnectionE{}, {500, "Internal Server Error"}},
      {AppMgrParseE{"c", "m"}, {500, "Internal Server Error"}},
      {AppMgrE{"c", 2}, {500, "Internal Server Error"}},
      {RegistryParseE{"p", "m"}, {500, "Internal Server Error"}},
      {AppNotInstalledE{"x"}, {404, "Not Found"}},
      {AppNotConfiguredE{"x"}, {403, "Forbidden"}},
      {AppStateActionIncompatibleE{"x", S::Stopped, A::Stop}, {304, "Not Modified"}},
      {AppStateActionIncompatibleE{"x", S::Stopped, A::Start}, {500, "Internal Server Error"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorStatus(c.error), c.status) << show(c.error);
  }

  const ErrorResponse notFound = qbErrorResponse(AppNotInstalledE{"x"});
  EXPECT_EQ(notFound.status.code, 404u);
  EXPECT_EQ(notFound.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(notFound.body, R"({"code":"APP_NOT_INSTALLED","message":"x is not installed"})");
  // The typed content and the full response must carry the same body whenever the status permits
  // one.
  EXPECT_EQ(qbErrorTypedContent(AppNotInstalledE{"x"}).body, notFound.body);

  // HTTP forbids a body on 304: the status stays, the body goes.
  const ErrorResponse done =
      qbErrorResponse(AppStateActionIncompatibleE{"x", S::Running, A::Start});
  EXPECT_EQ(done.status.code, 304u);
  EXPECT_EQ(done.body, "");

  // The same kind of error with status 500 keeps its body, so the emptying depends on the status
  // and not on the error kind.
  const ErrorResponse bug = qbErrorResponse(AppStateActionIncompatibleE{"x", S::Stopped, A::Start});
  EXPECT_EQ(bug.status.code, 500u);
  EXPECT_EQ(
      bug.body,
      R"({"code":"APP_ACTION_FORBIDDEN","message":"Stopped apps should be startable, this is a bug, contact support"})");
}

TEST(QbError, DisplayForm) {
  struct Case {
    QbError error;
    std::string at0;
  };
  // The two bytes c3 a9 are one character, code point 233, displayed as \233. The \& keeps the
  // digit 1 after it from being read as part of the number. The C++ literal is split for a similar
  // reason: a hex escape would swallow the 1. A negative exit code gets its own parentheses, as it
  // stands as an argument.
  const Case cases[] = {
      {PersistentE{"a\"\n"}, R"(PersistentE "a\"\n")"},
      {AppMgrParseE{"list",
                    "\xc3\xa9"
                    "1"},
       R"(AppMgrParseE "list" "\233\&1")"},
      {AppMgrE{"stop", -1}, R"(AppMgrE "stop" (-1))"},
      {AppMgrE{"stop", 1}, R"(AppMgrE "stop" 1)"},
      {RegistryParseE{"apps", ""}, R"(RegistryParseE "apps" "")"},
      {AppNotInstalledE{"x"}, R"(AppNotInstalledE "x")"},
      {AppNotConfiguredE{"x"}, R"(AppNotConfiguredE "x")"},
      {AppStateActionIncompatibleE{"x", S::Stopped, A::Stop},
       R"(AppStateActionIncompatibleE "x" Stopped Stop)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showQbError(0, c.error, "|"), c.at0 + "|");
    EXPECT_EQ(showQbError(10, c.error, ""), c.at0);
    // Only above 10 is the whole error wrapped, and the appended text follows the closing
    // parenthesis.
    EXPECT_EQ(showQbError(11, c.error, "|"), "(" + c.at0 + ")|");
  }
  // An error without arguments needs no parentheses even at 11.
  EXPECT_EQ(showQbError(11, WifiConnectionE{}, "|"), "WifiConnectionE|");
  EXPECT_EQ(showList(std::vector<QbError>{WifiConnectionE{}, AppNotInstalledE{"x"}}),
            R"([WifiConnectionE,AppNotInstalledE "x"])");
}

TEST(QbError, EqualityAndExceptions) {
  EXPECT_NE(QbError(AppMgrE{"stop", 1}), QbError(AppMgrE{"stop", 2}));
  // Equal texts do not make errors of different kinds equal.
  EXPECT_NE(QbError(PersistentE{"x"}), QbError(AppNotInstalledE{"x"}));
  EXPECT_TRUE(eqQbError(AppNotInstalledE{"x"}, AppNotInstalledE{"x"}));

  const QbError e = AppMgrE{"stop", -1};
  // The round trip must keep the arguments, not only the kind.
  EXPECT_EQ(qbErrorFromException(qbErrorToException(e)), e);
  // A foreign exception and a null pointer both give no value instead of throwing.
  EXPECT_EQ(qbErrorFromException(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
  EXPECT_EQ(qbErrorFromException(nullptr), std::nullopt);
  try {
    throwQbError(e);
  } catch (const std::exception& ex) {
    // what() carries the display form, not the message meant for clients.
    EXPECT_STREQ(ex.what(), R"(AppMgrE "stop" (-1))");
  }

  EXPECT_EQ(orThrowQbError(Result<int, QbError>(5)), 5);
  try {
    orThrowQbError(Result<int, QbError>(failure(QbError(WifiConnectionE{}))));
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const QbException& ex) {
    EXPECT_EQ(ex.error(), QbError(WifiConnectionE{}));
  }
  // A result without a value has the same contract: a failure throws, success just returns.
  EXPECT_THROW(orThrowQbError(Result<void, QbError>(failure(QbError(PersistentE{"m"})))),
               QbException);
  EXPECT_NO_THROW(orThrowQbError(Result<void, QbError>()));
}

}  // namespace
}  // namespace agent::domain
