#include "web/error_response.hpp"

#include "domain/json_write.hpp"
#include "http/header_text.hpp"
#include "http/url.hpp"
#include "web/comma_list.hpp"

namespace agent::web {

namespace {

// The quality the Accept header gives `type` ("text/html"): the q of the most specific range
// that matches it (exact, then "major/*", then "*/*"); 0 when none does.
double quality(std::string_view accept, std::string_view type) {
  std::string_view major = type.substr(0, type.find('/'));
  int bestSpecificity = -1;
  double best = 0;
  for (auto item : commaList(accept)) {
    auto [range, q] = weightedItem(item);
    int specificity = -1;
    if (http::equalsIgnoringCase(range, type)) {
      specificity = 2;
    } else if (http::equalsIgnoringCase(range, std::string(major) + "/*")) {
      specificity = 1;
    } else if (range == "*/*") {
      specificity = 0;
    }
    if (specificity > bestSpecificity) {
      bestSpecificity = specificity;
      best = q;
    }
  }
  return best;
}

std::string jsonBody(const ErrorCondition& c) {
  std::string out;
  domain::JsonWriter w(out);
  w.beginObject();
  switch (c.kind) {
    case ErrorKind::NotFound:
      w.key("message").string("Not Found");
      break;
    case ErrorKind::BadMethod:
      w.key("message").string("Bad method");
      w.key("method").string(c.method);
      break;
    case ErrorKind::InvalidArgs:
      w.key("message").string("Invalid Arguments");
      w.key("errors").beginArray();
      for (const auto& e : c.errors) {
        w.string(e);
      }
      w.endArray();
      break;
    case ErrorKind::InternalError:
      w.key("message").string("Internal Server Error");
      w.key("error").string(c.text);
      break;
    case ErrorKind::PermissionDenied:
      w.key("message").string("Permission Denied. " + c.text);
      break;
    case ErrorKind::NotAuthenticated:
      w.key("message").string("Not logged in");
      break;
  }
  w.endObject();
  return out;
}

std::string htmlBody(const ErrorCondition& c, const http::Request& r) {
  switch (c.kind) {
    case ErrorKind::NotFound:
      return htmlPage(
          "Not Found", "",
          "<h1>Not Found</h1>\n<p>" + htmlEscape(http::splitTarget(r.target).first) + "</p>\n");
    case ErrorKind::BadMethod:
      return htmlPage("Method Not Supported", "",
                      "<h1>Method Not Supported</h1>\n<p>Method <code>" + htmlEscape(c.method) +
                          "</code> not supported</p>\n");
    case ErrorKind::InvalidArgs: {
      std::string items;
      for (const auto& e : c.errors) {
        items += "<li>" + htmlEscape(e) + "</li>";
      }
      return htmlPage("Invalid Arguments", "",
                      "<h1>Invalid Arguments</h1>\n<ul>" + items + "</ul>\n");
    }
    case ErrorKind::InternalError:
      return htmlPage("Internal Server Error", "",
                      "<h1>Internal Server Error</h1>\n<pre>" + htmlEscape(c.text) + "</pre>\n");
    case ErrorKind::PermissionDenied:
      return htmlPage("Permission Denied", "",
                      "<h1>Permission denied</h1>\n<p>" + htmlEscape(c.text) + "</p>\n");
    case ErrorKind::NotAuthenticated:
      return htmlPage("Not logged in", "",
                      "<h1>Not logged in</h1>\n<p>You are not logged in.</p>\n");
  }
  return {};
}

}  // namespace

unsigned errorStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::BadMethod:
      return 405;
    case ErrorKind::InvalidArgs:
      return 400;
    case ErrorKind::InternalError:
      return 500;
    case ErrorKind::PermissionDenied:
      return 403;
    case ErrorKind::NotAuthenticated:
      return 401;
  }
  return 500;
}

bool prefersJson(std::optional<std::string_view> accept) {
  if (!accept || http::trimOws(*accept).empty()) {
    return false;
  }
  return quality(*accept, "application/json") > quality(*accept, "text/html");
}

http::Response errorResponse(const ErrorCondition& condition, const http::Request& request) {
  http::Response r;
  r.status = errorStatus(condition.kind);
  auto accept = request.headers.get("Accept");
  if (prefersJson(accept ? std::optional<std::string_view>(*accept) : std::nullopt)) {
    r.headers.set("Content-Type", http::kJsonContentType);
    r.body = jsonBody(condition);
  } else {
    r.headers.set("Content-Type", kHtmlContentType);
    r.body = htmlBody(condition, request);
  }
  if (condition.kind == ErrorKind::NotAuthenticated) {
    r.headers.set("WWW-Authenticate", "RedirectJS");
  }
  return r;
}

std::string htmlPage(std::string_view title, std::string_view head, std::string_view body) {
  std::string out = "<!DOCTYPE html>\n<html><head><title>";
  out += htmlEscape(title);
  out += "</title>";
  out += head;
  out += "</head><body>";
  out += body;
  out += "</body></html>";
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

http::Response tooLargeAnswer(std::optional<std::uint64_t> declaredLength) {
  http::Response r;
  r.status = 413;
  r.headers.set("Content-Type", http::kTextContentType);
  r.body = "Request body too large: the maximum is " + std::to_string(http::kMaxRequestBodyLength) +
           " bytes";
  if (declaredLength) {
    r.body += ", the request has " + std::to_string(*declaredLength) + " bytes";
  }
  r.body += ".";
  return r;
}

}  // namespace agent::web
