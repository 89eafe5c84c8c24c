// Webhook delivery: one blocking libcurl client per action, up to three attempts with waits of
// 400 ms and 800 ms, signature headers computed once per action. An attempt ends with the
// response head; the body is never read.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "core/events.hpp"
#include "core/id.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "server/rules/delivery.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len < 0 ? 0 : len));
  return out;
}

// A header name is an HTTP token.
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool has_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Watches the response head line by line. The status line sets the status; the blank line that
// ends a final (not 1xx) head marks the attempt answered and stops the transfer there, so the
// time limit never waits for a body that the delivery does not read.
struct HeadWatch {
  long status = 0;
  bool answered = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* watch = static_cast<HeadWatch*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
    watch->status = code;
    return len;
  }
  if ((line == "\r\n" || line == "\n") && watch->status >= 200) {
    watch->answered = true;
    return 0;  // ends the transfer with a write error, recognised by `answered`
  }
  return len;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

int until_cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

bool cancelled(const std::atomic<bool>* flag) { return flag && flag->load(); }

}  // namespace

void cancel_with(void* curl, const std::atomic<bool>* cancel) {
  if (!cancel) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &until_cancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

std::string signature_of(std::string_view secret, std::string_view id, std::string_view timestamp,
                         std::string_view body) {
  std::string text;
  text.reserve(id.size() + timestamp.size() + body.size() + 2);
  text.append(id).append(".").append(timestamp).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return "v1," + base64(mac, len);
}

Signature sign_body(std::string_view secret, std::string_view body) {
  Signature s;
  s.id = tolvane_core::new_id().to_string();
  s.timestamp = std::to_string(tolvane_core::now_micros() / 1'000'000);
  s.signature = signature_of(secret, s.id, s.timestamp, body);
  return s;
}

std::expected<json::Value, std::string> deliver_webhook(const tolvane_core::RuleAction& action,
                                                        const WebhookTiming& timing) {
  curl_init_once();
  std::string target;
  if (action.url && !text::trim_ascii_space(*action.url).empty()) target = *action.url;
  else if (action.preset && *action.preset == "pagerduty") target = INCIDENT_ENDPOINT;
  else return std::unexpected(std::string("request cannot be built: the webhook has no url"));

  const std::string body = action.body.value_or("");
  std::optional<Signature> sig;
  if (action.secret && !action.secret->empty()) sig = sign_body(*action.secret, body);

  std::string method = text::ascii_upper(action.method.value_or("POST"));
  if (method != "GET" && method != "DELETE" && method != "PUT" && method != "PATCH") method = "POST";

  // The header lines, in ascending name order (the headers object keeps its keys sorted). A name
  // or value that could split the request is refused before anything is sent.
  std::vector<std::string> lines;
  bool has_content_type = false;
  for (const auto& [name, value] : action.headers) {
    std::string text = value.is_string() ? value.as_string() : json::to_string(value);
    if (!token(name))
      return std::unexpected("request cannot be built: header name " + tolvane_core::quoted_form(name) +
                             " is not a valid HTTP token");
    if (has_break(text))
      return std::unexpected("request cannot be built: header " + tolvane_core::quoted_form(name) +
                             " holds a line break or NUL");
    if (text::iequals(name, "content-type")) has_content_type = true;
    lines.push_back(name + ": " + text);
  }
  if (!has_content_type) lines.push_back("content-type: application/json");
  if (sig) {
    lines.push_back("webhook-id: " + sig->id);
    lines.push_back("webhook-timestamp: " + sig->timestamp);
    lines.push_back("webhook-signature: " + sig->signature);
  }
  // A plain "Expect: 100-continue" would hold the body back for a second on slow servers.
  lines.push_back("Expect:");

  std::unique_ptr<curl_slist, CurlFree> list;
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list.get(), l.c_str());
    if (!next) return std::unexpected(std::string("request cannot be built: out of memory"));
    (void)list.release();
    list.reset(next);
  }

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return std::unexpected(std::string("request cannot be built: no HTTP client"));

  std::string last;
  std::chrono::milliseconds wait = timing.first_backoff;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      const auto until = std::chrono::steady_clock::now() + wait;
      while (!cancelled(timing.cancel) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
      wait *= 2;
    }
    if (cancelled(timing.cancel)) break;
    char err[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // Only web URLs: the client library speaks many other protocols (files, mail, ...).
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.attempt_limit.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    HeadWatch watch;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
    // A proxy tunnel's own answer is not the response.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tolvane-webhook");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    cancel_with(c, timing.cancel);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !watch.answered) {
      last = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
      continue;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = watch.status;
    if (status < 300)
      return json::Value::object({{"attempts", json::Value(attempt)}, {"status", json::Value(static_cast<std::int64_t>(status))}});
    last = "status " + std::to_string(status);
  }
  if (cancelled(timing.cancel)) return std::unexpected("webhook not delivered: the server stopped");
  return std::unexpected("webhook failed after 3 attempts: " + last);
}

}  // namespace tolvane_server::rules
