#pragma once
// The agent's HTTPS client on libcurl. Certificate validation is always on (the peer must chain to
// a trusted authority and match the host name). One client serves the whole process; it is safe
// for concurrent use and reuses connections across requests.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agent::apps {

struct HttpsClientOptions {
  // A file of trusted certificate authorities; empty means the system trust store.
  std::string caFile;
  // A dead registry must not hold a worker forever: connecting gives up after `connectTimeout`,
  // and a transfer during which no byte moves for `stallTimeout` is aborted.
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds stallTimeout{60};
};

// A request that failed before a complete answer arrived: name resolution, connection, TLS
// (an untrusted certificate included), a stalled or broken-off transfer, a local write failure.
class HttpsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The URL could not be parsed.
class InvalidUrlError : public HttpsError {
 public:
  using HttpsError::HttpsError;
};
// A status outside 200-299 where the caller asked for the status check.
class HttpStatusError : public HttpsError {
 public:
  HttpStatusError(std::string url, long status);
  long status() const { return status_; }

 private:
  long status_;
};
// A body that should have been one JSON value but is not.
class JsonDecodeError : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GET with the given extra header lines ("Name: value"). With `checkStatus` a status outside
  // 200-299 raises HttpStatusError; without it any status is returned with its body.
  HttpResponse get(const std::string& url, const std::vector<std::string>& headers = {},
                   bool checkStatus = false);

  // GET whose body is handed to `sink` chunk by chunk as it arrives, never held whole. With
  // `checkStatus` a status outside 200-299 raises HttpStatusError before any byte reaches the
  // sink. An exception thrown by the sink aborts the transfer and is rethrown. Returns the status.
  long getStreaming(const std::string& url, bool checkStatus,
                    const std::function<void(std::string_view)>& sink);

 private:
  long getWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                      bool checkStatus, const std::function<void(std::string_view)>& sink);

  struct Shared;
  std::unique_ptr<Shared> shared_;
  HttpsClientOptions options_;
};

}  // namespace agent::apps
