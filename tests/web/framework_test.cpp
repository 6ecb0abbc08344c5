// The web framework's own behaviour: the q weights of Accept-style items, error bodies negotiated
// on Accept, the session key file and
// cookie, and the JSON body reader.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "domain/json_parse.hpp"
#include "support/temp_dir.hpp"
#include "web/comma_list.hpp"
#include "web/cookie_session.hpp"
#include "web/error_response.hpp"
#include "web/json_body.hpp"

namespace agent::web {
namespace {

namespace fs = std::filesystem;

using agent::testing::TempDir;

// With nullopt the header stays absent, which is a different case from a header with an empty
// value. The target has a query so that the HTML cases can look for the requested path in the
// page.
http::Request withAccept(std::optional<std::string> accept) {
  http::Request r;
  r.target = "/nowhere?x=1";
  if (accept) {
    r.headers.set("Accept", *accept);
  }
  return r;
}

// The rows give the reading rules: blanks around the value are dropped, the parameter name q
// matches in either case, other parameters are ignored, and the last q wins, so "gzip;q=0;q=1"
// weighs 1. A q with no number, empty or a word, counts as 0 and not as the default 1.
TEST(AcceptItems, ValueAndWeight) {
  struct Case {
    std::string_view item, value;
    double q;
  };
  for (const Case& c : std::vector<Case>{{"gzip", "gzip", 1},
                                         {" gzip ;q=0", "gzip", 0},
                                         {"gzip; Q=0.5", "gzip", 0.5},
                                         {"text/html; level=1; q=0.8", "text/html", 0.8},
                                         {"gzip;q=0;q=1", "gzip", 1},
                                         {"gzip;q=", "gzip", 0},
                                         {"gzip;q=high", "gzip", 0},
                                         {"gzip;qq=0", "gzip", 1}}) {
    SCOPED_TRACE(c.item);
    WeightedItem w = weightedItem(c.item);
    EXPECT_EQ(w.value, c.value);
    EXPECT_DOUBLE_EQ(w.q, c.q);
  }
}

TEST(ErrorResponses, NegotiateJsonOrHtmlOnAccept) {
  struct Case {
    std::optional<std::string> accept;
    bool json;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"application/json", true},
                                         {"text/html", false},
                                         {"*/*", false},
                                         {"text/html;q=0.5, application/json", true},
                                         {"application/json;q=0.1, */*", false},
                                         {"application/*", true}}) {
    SCOPED_TRACE(c.accept.value_or("<none>"));
    auto r = errorResponse({ErrorKind::NotFound, {}, {}, {}}, withAccept(c.accept));
    EXPECT_EQ(r.status, 404u);
    if (c.json) {
      EXPECT_EQ(r.headers.get("Content-Type"), std::string(http::kJsonContentType));
      EXPECT_EQ(r.body, R"({"message":"Not Found"})");
    } else {
      EXPECT_EQ(r.headers.get("Content-Type"), std::string(kHtmlContentType));
      // rfind with position 0 can match only at the start, so a result of 0 means the body begins
      // with this text. The same idiom checks prefixes throughout these tests.
      EXPECT_EQ(r.body.rfind("<!DOCTYPE html>\n<html><head><title>Not Found</title>", 0), 0u);
      EXPECT_NE(r.body.find("/nowhere"), std::string::npos);
    }
  }
}

TEST(ErrorResponses, JsonBodiesOfEachCondition) {
  auto json = withAccept("application/json");
  struct Case {
    // The rows fill the condition in order: kind, request method, list of argument errors, free
    // text. Which of them reaches the body depends on the kind: InternalError puts the text in its
    // own "error" member, PermissionDenied appends it to the message.
    ErrorCondition condition;
    unsigned status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {{ErrorKind::BadMethod, "POST", {}, {}},
            405,
            R"({"message":"Bad method","method":"POST"})"},
           {{ErrorKind::InvalidArgs, {}, {"one", "t\"wo"}, {}},
            400,
            R"({"message":"Invalid Arguments","errors":["one","t\"wo"]})"},
           {{ErrorKind::InternalError, {}, {}, "it broke"},
            500,
            R"({"message":"Internal Server Error","error":"it broke"})"},
           {{ErrorKind::PermissionDenied, {}, {}, "no"},
            403,
            R"({"message":"Permission Denied. no"})"},
           {{ErrorKind::NotAuthenticated, {}, {}, {}}, 401, R"({"message":"Not logged in"})"},
       }) {
    auto r = errorResponse(c.condition, json);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The empty braces make an empty optional, so no Accept header is sent and the HTML page is
  // built. There the exception text would become markup if it were copied in as it is.
  auto html = errorResponse({ErrorKind::InternalError, {}, {}, "<script>"}, withAccept({}));
  EXPECT_EQ(html.body.find("<script>"), std::string::npos) << "exception text is escaped";
  EXPECT_TRUE(errorResponse({ErrorKind::NotAuthenticated, {}, {}, {}}, json)
                  .headers.has("WWW-Authenticate"));
}

TEST(SessionKeyFile, CreatedWith96PrivateBytesReusedAndReplacedWhenInvalid) {
  TempDir dir;
  // The key file's folder has to exist first: the last check of this test shows that loading
  // throws when it is missing.
  fs::create_directory(dir.path() / "config");
  fs::path file = dir.path() / kDefaultSessionKeyFile;

  std::string first = loadOrCreateSessionKey(file);
  EXPECT_EQ(first.size(), 96u);
  EXPECT_EQ(fs::file_size(file), 96u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field. What is left must be
  // read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(loadOrCreateSessionKey(file), first);

  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next load reads the file. It leaves 9 bytes where a key has 96.
  std::ofstream(file, std::ios::trunc) << "not a key";
  std::string replaced = loadOrCreateSessionKey(file);
  EXPECT_EQ(replaced.size(), 96u);
  EXPECT_NE(replaced, first);
  // The replacement must have been written to disk too; a key kept only in memory would differ on
  // the next load and end the sessions sealed with it.
  EXPECT_EQ(loadOrCreateSessionKey(file), replaced);

  // No folder to write it in: the failure is raised.
  EXPECT_THROW(loadOrCreateSessionKey(dir.path() / "missing" / "key.aes"), std::exception);
}

TEST(SessionCookie, SealedSessionsOpenOnlyWithTheKeyAndBeforeExpiry) {
  SessionBackend backend(std::string(96, 'k'));
  SessionBackend other(std::string(96, 'o'));
  // The entry with an empty name checks that the stored form keeps such a key through seal and
  // load.
  SessionMap s{{"user", "x"}, {"", "empty key"}};
  std::string sealed = backend.seal(s, 1000);
  EXPECT_EQ(backend.load(sealed, 999), s);
  // The second given to seal is the last one in which the cookie opens: 1000 still loads, 1001
  // gives an empty map. A failed load is reported only by that empty map, for expiry, a wrong key
  // and damaged text alike.
  EXPECT_EQ(backend.load(sealed, 1000), s);
  EXPECT_TRUE(backend.load(sealed, 1001).empty()) << "expired";
  EXPECT_TRUE(other.load(sealed, 999).empty()) << "another key";
  // Sealing alternately with two keys on one thread: each cookie is sealed with its own key.
  std::string byOther = other.seal(s, 1000);
  std::string again = backend.seal(s, 1000);
  EXPECT_EQ(other.load(byOther, 999), s);
  EXPECT_TRUE(backend.load(byOther, 999).empty());
  EXPECT_EQ(backend.load(again, 999), s);
  EXPECT_NE(again, sealed) << "a fresh nonce for every cookie";
  std::string tampered = sealed;
  // The choice between two letters makes sure the character really changes; writing 'A' without
  // looking would leave the cookie intact whenever an 'A' stood there already.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(backend.load(tampered, 999).empty());
  EXPECT_TRUE(backend.load("garbage!", 999).empty());
  EXPECT_TRUE(backend.load(std::nullopt, 999).empty());

  // At time 0 the Expires value is the session timeout itself, which is why the text below reads
  // two hours after the start of 1970.
  std::string cookie = backend.setCookie({}, 0);
  EXPECT_EQ(cookie.rfind("_SESSION=", 0), 0u);
  EXPECT_NE(cookie.find("; Path=/; Expires=Thu, 01 Jan 1970 02:00:00 GMT; HttpOnly; Secure"),
            std::string::npos)
      << cookie;
  EXPECT_EQ(cookieValue("a=1; _SESSION=xyz; b=2", "_SESSION"), "xyz");
  EXPECT_EQ(cookieValue("a=1", "_SESSION"), std::nullopt);
}

TEST(SessionCookie, TheSameSessionAndSecondGetTheSameCookieOnAThread) {
  SessionBackend backend(std::string(96, 'k'));
  SessionBackend other(std::string(96, 'o'));
  SessionMap user{{"user", "x"}};
  // Cuts the attributes off at the first ';' and then takes the value by name, so "_SESSION=abc;
  // Path=/" gives "abc", the form in which a browser sends it back.
  auto value = [](const std::string& setCookie) {
    return cookieValue(setCookie.substr(0, setCookie.find(';')), kSessionCookieName);
  };
  std::string first = backend.setCookie(user, 100);
  // Sealing draws a fresh nonce each time, so equal text here means the first cookie was handed
  // out again and not sealed anew.
  EXPECT_EQ(backend.setCookie(user, 100), first);
  EXPECT_EQ(backend.load(value(first), 100 + kSessionTimeout.count()), user);
  EXPECT_TRUE(backend.load(value(first), 101 + kSessionTimeout.count()).empty()) << "expired";
  // Another second, session or key each seal anew, and every cookie opens to its own session.
  std::string later = backend.setCookie(user, 101);
  EXPECT_NE(later, first);
  EXPECT_EQ(backend.load(value(later), 101 + kSessionTimeout.count()), user);
  SessionMap admin{{"user", "y"}};
  EXPECT_EQ(backend.load(value(backend.setCookie(admin, 101)), 101), admin);
  std::string byOther = other.setCookie(user, 101);
  EXPECT_NE(value(byOther), value(later));
  EXPECT_EQ(other.load(value(byOther), 101), user);
  EXPECT_TRUE(backend.load(value(byOther), 101).empty());
  // The two calls are compared with each other and not with the earlier cookie for this user and
  // second: another session and another key were sealed in between, and the test does not require
  // that cookie to survive them.
  EXPECT_EQ(backend.setCookie(user, 101), backend.setCookie(user, 101));
}

// As with withAccept, nullopt leaves the header out, which the reader reports as "Nothing" and not
// as an empty type.
http::Request jsonRequest(std::optional<std::string> contentType, std::string body) {
  http::Request r;
  if (contentType) {
    r.headers.set("Content-Type", *contentType);
  }
  r.body = std::move(body);
  return r;
}

TEST(JsonBody, ChecksContentTypeThenSyntax) {
  EXPECT_TRUE(parseJsonBody(jsonRequest("application/json", R"({"a":1})")));
  EXPECT_TRUE(parseJsonBody(jsonRequest("application/json; charset=utf-8", "[]")));
  // Exactly kMaxJsonDepth nested arrays are still accepted; the last row of the table below goes
  // past the limit.
  EXPECT_TRUE(
      parseJsonBody(jsonRequest("application/json", std::string(domain::kMaxJsonDepth, '[') +
                                                        std::string(domain::kMaxJsonDepth, ']'))));
  struct Case {
    std::optional<std::string> contentType;
    std::string body;
    std::string messageStart;
  };
  // The type is compared as written: capitals or a leading blank are refused, although parameters
  // after ';' were accepted above. An empty body and text after a complete value are both syntax
  // errors.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "{}", "Non-JSON content type: Nothing"},
           {"text/plain", "{}", "Non-JSON content type: Just \"text/plain\""},
           {"Application/JSON", "{}", "Non-JSON content type: Just \"Application/JSON\""},
           {" application/json", "{}", "Non-JSON content type: "},
           {"application/json", "", "parse error"},
           {"application/json", "{} x", "parse error"},
           // nested past the limit: refused like malformed text, before anything is built on it
           {"application/json", std::string(15000, '[') + std::string(15000, ']'),
            domain::tooDeepJsonMessage()},
       }) {
    auto r = parseJsonBody(jsonRequest(c.contentType, c.body));
    // The assert ends the test here if parsing succeeded, because the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().rfind(c.messageStart, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace agent::web
