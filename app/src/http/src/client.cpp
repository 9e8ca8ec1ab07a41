/*
 * Runs blocking HTTP exchanges on libcurl easy handles that are pooled between requests. Both
 * public calls describe where the body goes in a Target and hand it to perform, which borrows a
 * handle, sets the request's options on it, runs the transfer and returns the handle before
 * reporting. While curl runs, it calls receive for body data and, when a stall limit is set,
 * watch_stall on progress ticks. The mutex guards just the idle list, so requests from several
 * threads run side by side, each on its own handle.
 */
#include "http/client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <curl/curl.h>

namespace http {
namespace {

using namespace std::chrono_literals;

// Easy handles keep their own connection caches; pooling them (rather than a share object with
// lock callbacks) lets idle connections be reused by the next request.
class CurlClient final : public Client {
 public:
  // Frees idle handles only; one that is out on a request belongs to perform, so no request may be
  // running when the client is destroyed.
  ~CurlClient() override {
    for (CURL* h : m_idle) curl_easy_cleanup(h);
  }

  // Only a transport failure becomes an error, and it discards any status and partial body. A 404
  // or 500 is a normal Response. An on_body that returns false also ends up as an error, because
  // curl reports the refused write.
  std::expected<Response, std::string> send(const Request& request) override {
    Response response;
    Target target{&response.body, request.on_body ? &request.on_body : nullptr, nullptr, false};
    auto done = perform(request, target);
    response.status = done.status;
    response.redirect_url = std::move(done.redirect_url);
    if (!done.error.empty()) return std::unexpected(done.error);
    return response;
  }

  // Unlike send, this keeps the status next to the error, so a transfer that broke off after a 200
  // shows both. A sink that stops sets sink_stopped and leaves curl's write error in the error
  // text.
  StreamOutcome stream(const Request& request, const BodySink& sink) override {
    StreamOutcome outcome;
    Target target{&outcome.body, &sink, nullptr, false};
    auto done = perform(request, target);
    outcome.status = done.status;
    outcome.error = done.error;
    outcome.sink_stopped = target.sink_stopped;
    return outcome;
  }

 private:
  // Where a body goes: collected whole, or (for a 2xx answer) handed to a sink.
  struct Target {
    std::string* collected;
    const BodySink* sink;
    // Filled in by perform; receive needs it to ask for the status while the transfer is still
    // running.
    CURL* handle;
    bool sink_stopped;
  };
  // The stall bound: the time the last byte arrived, checked on every progress tick. (curl's own
  // low-speed check averages over several seconds, so a burst hides a stall that follows it.)
  struct Stall {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last_progress;
    // No real count equals -1, so the first tick always registers as progress and starts the
    // clock.
    curl_off_t last_bytes = -1;
    bool stalled = false;
  };
  struct Done {
    long status = 0;
    std::string error;
    std::string redirect_url;
  };

  // The options point into the request, the target and this stack frame without copying. That
  // holds because curl_easy_perform returns only once the transfer is over.
  Done perform(const Request& request, Target& target) {
    CURL* h = take();
    if (!h) return {0, "cannot create a curl handle"};
    target.handle = h;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    if (!request.content_type.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    for (const auto& header : request.headers)
      headers = curl_slist_append(headers, (header.name + ": " + header.value).c_str());
    // A header with no value removes curl's own: without this line, a larger upload could pause
    // waiting for a "100 Continue" answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (is_loopback_url(request.url)) keep_on_this_machine(h);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
      // The custom method only changes the word in the request line. The empty body makes curl
      // treat this as a real POST and announce a length of 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    Stall stall{request.stall_limit, std::chrono::steady_clock::now()};
    if (request.stall_limit.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.stall_limit.count()));
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClient::watch_stall);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall);
      // Progress callbacks are off by default; without this, watch_stall would never run.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClient::receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    // Only ever switches redirects off, so a request that allows them cannot undo the loopback
    // rule set above.
    if (!request.follow_redirects) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    CURLcode rc = curl_easy_perform(h);
    Done done;
    // Everything read from the handle is copied out before give_back, since another thread may
    // take and reset it right afterwards.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &done.status);
    if (char* location = nullptr;
        !request.follow_redirects && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      done.redirect_url = location;
    curl_slist_free_all(headers);
    // The list is freed and the error buffer is a local, so the pooled handle must not keep
    // pointers to either.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    give_back(h);
    // Checked first because the abort from watch_stall would otherwise surface as curl's generic
    // callback error, hiding the real reason.
    if (stall.stalled) {
      done.error = "no data for " + std::to_string(request.stall_limit.count()) + " s";
    } else if (rc != CURLE_OK) {
      done.error = curl_easy_strerror(rc);
      if (error[0]) done.error += std::string(": ") + error;
    }
    return done;
  }

  static int watch_stall(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& stall = *static_cast<Stall*>(data);
    auto now = std::chrono::steady_clock::now();
    if (received != stall.last_bytes) {
      stall.last_bytes = received;
      stall.last_progress = now;
      return 0;
    }
    // With a limit of 30 s and the last byte seen at 12 s, the first tick at or after 42 s gives
    // up. Only received bytes count. Returning nonzero makes curl abort.
    if (now - stall.last_progress < stall.limit) return 0;
    stall.stalled = true;
    return 1;
  }

  static size_t receive(char* data, size_t size, size_t count, void* out) {
    auto& target = *static_cast<Target*>(out);
    std::string_view chunk(data, size * count);
    long status = 0;
    curl_easy_getinfo(target.handle, CURLINFO_RESPONSE_CODE, &status);
    // The status is checked for each chunk: a 200 body goes to the sink, while a 404 body is
    // collected so the caller can read the explanation.
    if (target.sink && status >= 200 && status <= 299) {
      if ((*target.sink)(chunk)) return chunk.size();
      target.sink_stopped = true;
      // Reporting fewer bytes than were delivered tells curl to fail the transfer.
      return 0;
    }
    target.collected->append(chunk);
    return chunk.size();
  }
  CURL* take() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_idle.empty()) {
        // The most recently returned handle goes out first, as its connections are the likeliest
        // to be still open.
        CURL* h = m_idle.back();
        m_idle.pop_back();
        curl_easy_reset(h);  // keeps the connection cache
        configure(h);
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h) configure(h);
    return h;
  }

  void give_back(CURL* h) {
    std::lock_guard lock(m_mutex);
    // Caps idle handles, not concurrent ones: with six requests in flight, four handles are kept
    // and the last two returned are destroyed.
    if (m_idle.size() < 4) m_idle.push_back(h);
    else curl_easy_cleanup(h);
  }

  // No proxy (an empty proxy also overrides the proxy variables) and no redirect.
  static void keep_on_this_machine(CURL* h) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  // Needed for new and reused handles alike, because a reset puts every option back to curl's
  // default.
  static void configure(CURL* h) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 120L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 4L);
    // Keeps curl from using signals for time-outs, which is unsafe with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  }

  std::mutex m_mutex;
  std::vector<CURL*> m_idle;
};

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

}  // namespace

std::expected<std::shared_ptr<Client>, std::string> client() {
  // Held through creation, so simultaneous first callers cannot build two clients.
  std::lock_guard lock(g_mutex);
  if (g_client) return g_client;
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    return std::unexpected("HTTP client could not be built: " + std::string(curl_easy_strerror(init)));
  g_client = std::make_shared<CurlClient>();
  return g_client;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {304, "Not Modified"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {402, "Payment Required"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {410, "Gone"},
                                                         {413, "Payload Too Large"},
                                                         {415, "Unsupported Media Type"},
                                                         {422, "Unprocessable Entity"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  // A code outside the table, such as 418, comes back as just "418".
  for (auto [code, text] : reasons)
    if (code == status) return std::to_string(status) + " " + text;
  return std::to_string(status);
}

bool is_loopback_url(std::string_view url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  std::string text(url);
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    while (name.ends_with('.')) name.pop_back();
    // Requiring digits and dots keeps a name like "127.example.com" from passing the prefix test
    // below.
    bool ipv4 = !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
    loopback = name == "localhost" || name.ends_with(".localhost") || (ipv4 && name.starts_with("127.")) ||
               name == "[::1]" || name == "0.0.0.0";
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

Header bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

}  // namespace http
