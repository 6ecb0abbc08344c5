/*
 * Runs one blocking GET per call on a fresh easy handle, while connections, TLS sessions and
 * resolved names stay in the client's Shared for later calls. get and getStreaming both end in
 * getWithHeaders, which checks the URL, sets the options and starts the transfer; libcurl then
 * hands each chunk to onBody, which passes it to the caller's sink. onBody reports trouble by
 * noting it in the Transfer and aborting, and getWithHeaders turns that note into an exception
 * once libcurl has returned.
 */
#include "apps/https_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <mutex>

#include "sys/process.hpp"

namespace agent::apps {

namespace {

// Concurrent constructors get a single run of the global setup. If it throws, the flag stays unset
// and the next client tries again.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpsError("curl_global_init failed");
    }
  });
}

// With these deleters unique_ptr frees the libcurl objects on the throwing paths too.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Both ends count: 200 and 299 pass, 199 and 300 do not. A redirect is a refused status as well,
// since the client does not switch on following it.
bool okStatus(long status) { return status >= 200 && status <= 299; }

}  // namespace

HttpStatusError::HttpStatusError(std::string url, long status)
    : HttpsError("status " + std::to_string(status) + " from " + url), status_(status) {}

// Connections, TLS sessions and resolved names are shared between the easy handles of all
// threads through one share handle, guarded by one lock per kind of data.
struct HttpsClient::Shared {
  CURLSH* share = nullptr;
  // Indexed by curl_lock_data, whose values lie below CURL_LOCK_DATA_LAST.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    if (share == nullptr) {
      throw HttpsError("curl_share_init failed");
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The callbacks get this pointer back, so the object must keep its address; the client holds
    // it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // No easy handle may still use the share here. getWithHeaders frees its handle before it
  // returns, so the client only has to outlive its running calls.
  ~Shared() { curl_share_cleanup(share); }

  // Shared and exclusive access take the same plain mutex, because the unlock callback is not told
  // which kind was asked for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

namespace {

// The state of one call, on the stack of getWithHeaders and filled in by onBody. The sink is
// borrowed from the caller, who is blocked until the transfer ends.
struct Transfer {
  CURL* easy = nullptr;
  bool checkStatus = false;
  bool statusRefused = false;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::exception_ptr sinkError;
};

// libcurl aborts the transfer when the return value differs from the number of bytes offered, so
// returning 0 for a chunk means stop.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->checkStatus) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!okStatus(status)) {
      t->statusRefused = true;
      return 0;  // aborts the transfer; nothing of a refused answer reaches the sink
    }
  }
  try {
    (*t->sink)(std::string_view(data, n));
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so it is kept and rethrown after
    // curl_easy_perform has returned.
    t->sinkError = std::current_exception();
    return 0;
  }
  return n;
}

// The URL as libcurl will send it, or InvalidUrlError.
std::string checkedUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    throw HttpsError("curl_url failed");
  }
  // Without flags a URL lacking a scheme is refused. An http URL still passes here and fails
  // later, in the transfer, through the https-only protocol option.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw InvalidUrlError("invalid URL " + url + ": " + curl_url_strerror(rc));
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
      *host == '\0') {
    // curl_free accepts null, so this covers a failed lookup as well as an empty host.
    curl_free(host);
    throw InvalidUrlError("invalid URL " + url + ": no host");
  }
  curl_free(host);
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
    throw InvalidUrlError("invalid URL " + url);
  }
  std::string out(full);
  curl_free(full);
  return out;
}

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {
  globalInit();
  sys::ignoreSigpipe();  // a peer that goes away mid-write must not end the process
  // Created in the body, not in the initializer list, because its constructor already calls
  // libcurl and needs globalInit to have run.
  shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared to delete it, and the header only
// declares that type.
HttpsClient::~HttpsClient() = default;

long HttpsClient::getStreaming(const std::string& url, bool checkStatus,
                               const std::function<void(std::string_view)>& sink) {
  return getWithHeaders(url, {}, checkStatus, sink);
}

HttpResponse HttpsClient::get(const std::string& url, const std::vector<std::string>& headers,
                              bool checkStatus) {
  HttpResponse r;
  std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
    r.body.append(chunk);
  };
  // If this throws, the part of the body gathered so far is dropped with r.
  r.status = getWithHeaders(url, headers, checkStatus, sink);
  return r;
}

long HttpsClient::getWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                 bool checkStatus,
                                 const std::function<void(std::string_view)>& sink) {
  std::string target = checkedUrl(url);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    throw HttpsError("curl_easy_init failed");
  }
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto& h : headers) {
    // On failure the append returns null and leaves the old list alone, so headerList keeps
    // ownership until it has succeeded. The release must precede the reset, which would otherwise
    // free the nodes that next still leads to.
    curl_slist* next = curl_slist_append(headerList.get(), h.c_str());
    if (next == nullptr) {
      throw HttpsError("curl_slist_append failed");
    }
    headerList.release();
    headerList.reset(next);
  }
  Transfer t;
  t.easy = easy.get();
  t.checkStatus = checkStatus;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connectTimeout.count()));
  // Together with the next option this ends a transfer that stays below one byte a second for
  // stallTimeout, 60 seconds by default. No limit is set on the total time, so a slow download
  // that keeps moving may finish.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (headerList) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The noted causes are looked at before rc, because both also make rc a write error, and testing
  // that first would hide them behind a general HttpsError.
  if (t.sinkError) {
    std::rethrow_exception(t.sinkError);
  }
  // The second half catches a refused status whose answer has no body, such as an empty 404, for
  // which onBody is never called.
  if (t.statusRefused || (rc == CURLE_OK && checkStatus && !okStatus(status))) {
    throw HttpStatusError(target, status);
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    throw HttpsError("GET " + target + " failed: " + detail);
  }
  return status;
}

}  // namespace agent::apps
