// The engine client's transport, buffering and reporter thread (see engine_client.hpp).
#include "client/engine_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"

namespace tolvane_client {

namespace {

using tolvane_core::Id;

// ---------------------------------------------------------------- TLS trust

// Certificate files larger than this are not trust stores; they are skipped rather than read whole.
constexpr off_t kMaxCertFile = 64 * 1024 * 1024;

// Reads a regular file whole. Opened without blocking and checked to be a regular file before reading, so
// FIFOs, sockets and devices are skipped instead of waited on.
std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the return paths below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The size is checked here to refuse a large file before reading it, and again in the loop,
  // because a file can grow while it is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCertFile) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(kMaxCertFile)) return std::nullopt;
  }
  return out;
}

// A file that cannot be read, or holds no certificate, adds nothing and is not an error.
void add_file(const std::string& path, std::vector<std::string>& certs) {
  if (auto text = read_regular_file(path)) {
    for (std::string& c : pem_certificates(*text)) certs.push_back(std::move(c));
  }
}

void add_directory(const std::string& dir, std::vector<std::string>& certs) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are collected first and the directory is closed before a file is opened.
  // Subdirectories need no test here, because read_regular_file turns down whatever is not a
  // regular file.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) add_file(dir + "/" + name, certs);
}

// ---------------------------------------------------------------- small helpers

std::once_flag curl_once;

// Body callback of libcurl, called once per piece of the answer. Returning a number other than the
// size handed in would make libcurl fail the transfer.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Progress callback of libcurl: a nonzero return ends the running transfer, which is how closing
// the client cuts off a request that waits for its answer.
int abort_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// An empty or malformed body becomes a default value instead of an error, so the callers can still
// act on the status, for instance when a proxy answers with an HTML page.
json::Value parse_lenient(const std::string& body) {
  if (body.empty()) return json::Value();
  auto v = json::parse(body);
  return v ? std::move(*v) : json::Value();
}

// Takes integers only; a missing field or one of another type gives nullopt rather than a
// converted number.
std::optional<std::int64_t> read_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const std::int64_t* i = v->if_int()) return *i;
  return std::nullopt;
}

bool is_true(const json::Value* v) {
  return v && v->is_bool() && v->as_bool();
}

// The signed decimal after "/api/runs/" up to the next "/" or the end, with an optional sign.
std::optional<std::int64_t> run_id_of_path(std::string_view path) {
  // "/api/runs/42/transition" gives 42 and "/api/runs/+7" gives 7, while "/api/runs/12x" gives
  // nothing because the whole segment must be digits. The plus is stripped by hand since
  // from_chars does not accept one.
  constexpr std::string_view prefix = "/api/runs/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return out;
}

// Elapsed time since `start`, counting a clock that went backwards as none.
SteadyClock::duration since(SteadyClock::time_point start) {
  auto now = SteadyClock::now();
  return now > start ? now - start : SteadyClock::duration::zero();
}

json::Value log_json(const LogLine& l) {
  json::Object o;
  o.emplace("run_id", l.run_id);
  o.emplace("task_run_id", json::Value());
  o.emplace("task_run_external_id",
            l.task_run_external_id ? json::Value(l.task_run_external_id->to_string()) : json::Value());
  o.emplace("level", l.level);
  o.emplace("logger", l.logger);
  o.emplace("timestamp", l.timestamp);
  o.emplace("message", l.message);
  return json::Value(std::move(o));
}

// The failure of every request while the client is held.
constexpr std::string_view kServerAway = "the server is away";

// One line to standard error in one write (engines of one server share that stream, and a line
// written in pieces runs into the lines of the others). A stream that is gone (a pipe whose
// reader ended with the server) is not an error here.
void write_line(const std::string& line) {
  std::size_t off = 0;
  while (off < line.size()) {
    // A write may take only part of the line, so the loop goes on from where it stopped; an
    // interrupted write is repeated.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// The TLS trust of an agent for `base_url`. Every request of a client goes to that URL's scheme,
// so a plain "http" client never uses a certificate: it skips reading and parsing the trust
// files (with a system bundle and a certificate directory in the environment that costs a
// starting engine a quarter of a second of CPU).
std::optional<std::string> trust_for(std::string_view base_url) {
  // The colon is part of the prefix so that "https:" does not match: its fifth character is "s",
  // not ":".
  constexpr std::string_view plain = "http:";
  const bool is_plain = tolvane_core::text::iequals(base_url.substr(0, plain.size()), plain);
  return is_plain ? std::nullopt : tls_config();
}

// ---------------------------------------------------------------- live clients

std::mutex registry_mu;
// Holds weak references, so being listed does not keep a client alive. The callers hold
// registry_mu while they use the list.
std::vector<std::weak_ptr<Inner>>& registry() {
  static auto* live = new std::vector<std::weak_ptr<Inner>>();  // never destroyed: used at process end
  return *live;
}

}  // namespace

// ---------------------------------------------------------------- TLS trust

std::vector<std::string> pem_certificates(std::string_view text) {
  // Walks the text block by block and returns each certificate re-encoded by OpenSSL, in file
  // order. Text between blocks and blocks with other labels, such as private keys, are left out,
  // and a certificate that OpenSSL cannot parse is skipped without stopping the walk.
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view dashes = "-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string_view::npos) {
    std::size_t label_at = pos + begin.size();
    std::size_t label_end = text.find(dashes, label_at);
    if (label_end == std::string_view::npos) break;
    std::string_view label = text.substr(label_at, label_end - label_at);
    if (label.find('\n') != std::string_view::npos) {
      // A label that runs over a line end is not a real header. The search resumes right behind
      // this marker, not behind the dashes found, so a broken header cannot swallow the valid
      // block after it.
      pos = label_at;
      continue;
    }
    std::string end_marker = "-----END " + std::string(label) + "-----";
    std::size_t end_at = text.find(end_marker, label_end);
    // A block without its end marker ends the walk; the certificates found before it are still
    // returned.
    if (end_at == std::string_view::npos) break;
    std::size_t section_end = end_at + end_marker.size();
    if (label == "CERTIFICATE") {
      std::string section(text.substr(pos, section_end - pos));
      section.push_back('\n');
      // The BIO reads from section without copying it, so section has to stay unchanged until
      // BIO_free(in).
      BIO* in = BIO_new_mem_buf(section.data(), static_cast<int>(section.size()));
      X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
      if (cert) {
        BIO* mem = BIO_new(BIO_s_mem());
        // Writing the parsed certificate out again leaves just the plain PEM block, so the results
        // can be joined one after another into a single bundle.
        if (mem && PEM_write_bio_X509(mem, cert) == 1) {
          char* data = nullptr;
          long n = BIO_get_mem_data(mem, &data);
          if (n > 0) out.emplace_back(data, static_cast<std::size_t>(n));
        }
        BIO_free(mem);
        X509_free(cert);
      }
      BIO_free(in);
    }
    pos = section_end;
  }
  return out;
}

// Joins the certificates of both environment variables into one PEM text. Nullopt means that
// neither gave a certificate; Agent::send then sets no trust of its own and libcurl keeps its
// default.
std::optional<std::string> tls_config() {
  std::vector<std::string> certs;
  if (const char* file = std::getenv("SSL_CERT_FILE")) add_file(file, certs);
  if (const char* dirs = std::getenv("SSL_CERT_DIR")) {
    std::string_view rest = dirs;
    for (;;) {
      std::size_t colon = rest.find(':');
      // The list is split at colons and empty pieces are skipped: "/a::/b" reads /a and /b. For
      // the last piece colon is npos, and substr then takes the whole rest.
      std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) add_directory(std::string(piece), certs);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (certs.empty()) return std::nullopt;
  std::string pem;
  for (const std::string& c : certs) pem += c;
  return pem;
}

// ---------------------------------------------------------------- HTTP agent

namespace {

// Whether libcurl would send plain http requests through a proxy (its variables for http, and
// for every scheme). Such requests stay with libcurl, which knows how.
bool proxy_configured() {
  // The uppercase HTTP_PROXY is not in the list because libcurl ignores it for plain http. A
  // variable that is set but empty counts as not set.
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

// The mutex guards the idle list alone. The other settings are written in the constructor and only
// read afterwards, so concurrent sends can use them without the lock.
struct Agent::Impl {
  long limit_ms = 0;
  std::optional<std::string> ca_pem;
  bool proxied = false;
  plain_http::Pool plain;
  std::mutex mu;
  std::vector<CURL*> idle;
};

Agent::Agent(milliseconds limit, std::optional<std::string> ca_pem) : impl_(std::make_unique<Impl>()) {
  // At least 1 ms, because libcurl takes a timeout of 0 as no timeout at all.
  impl_->limit_ms = static_cast<long>(std::max<std::int64_t>(1, limit.count()));
  impl_->ca_pem = std::move(ca_pem);
  impl_->proxied = proxy_configured();
}

Agent::~Agent() {
  // Frees the pooled handles. A handle in use is not in the list, so no send may still be running
  // when the agent is destroyed.
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

std::expected<RawAnswer, std::string> Agent::send(const std::string& url, const std::vector<std::string>& headers,
                                                  const std::string* body,
                                                  const std::atomic<bool>* abort) const {
  // Plain http goes over the client's own connections; libcurl is loaded only for the rest.
  if (!impl_->proxied) {
    // A URL that parse_url does not take falls through to libcurl below.
    if (std::optional<plain_http::Target> target = plain_http::parse_url(url))
      return impl_->plain.send(*target, headers, body, impl_->limit_ms, abort);
  }
  // The global setup of libcurl must run once before the first handle, and several agents can get
  // here at the same time from different threads.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->idle.empty()) {
      // The handle leaves the list while it is in use, so no two threads share one. Taking the
      // most recently returned handle gives the best chance of a connection that is still open.
      h = impl_->idle.back();
      impl_->idle.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  if (!h) return std::unexpected(std::string("cannot create an HTTP handle"));
  // Resetting keeps the handle's connection cache, so connections are reused across requests.
  curl_easy_reset(h);

  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const std::string& hd : headers) list = curl_slist_append(list, hd.c_str());
  // No "Expect: 100-continue" round trip for large bodies.
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests run on several threads, and without this libcurl may use signals for its timeouts,
  // which is not reliable there.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->limit_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (impl_->ca_pem) {
    // The blob is not copied, so libcurl reads ca_pem in place; it belongs to the agent and
    // outlives the request.
    curl_blob blob{impl_->ca_pem->data(), impl_->ca_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Only the given certificates: no compiled-in bundle or hashed directory beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body has to live until the transfer ends. The
    // explicit size makes it send the bytes as they are instead of stopping at a NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (abort) {
    // Progress reporting is off by default, and the abort callback would not be called without
    // this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle goes back to the pool, so it must let go of the header list before the list is
  // freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  std::string error;
  // The error buffer has the more precise text but can stay empty; the general text for the code
  // is used then.
  if (rc != CURLE_OK) error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  {
    std::lock_guard lock(impl_->mu);
    // Up to 8 idle handles are kept. Setting h to null marks it as handed over, and a surplus
    // handle is freed below, outside the lock.
    if (impl_->idle.size() < 8) {
      impl_->idle.push_back(h);
      h = nullptr;
    }
  }
  if (h) curl_easy_cleanup(h);
  // Only a failed transfer is an error here. An HTTP status such as 404 or 500 comes back as a
  // normal answer, and the callers decide what it means.
  if (rc != CURLE_OK) return std::unexpected(std::move(error));
  return RawAnswer{static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), std::move(answer)};
}

// ---------------------------------------------------------------- run buffers

std::size_t QueuedEvent::weight() const {
  // A log event weighs as much as it has lines, so a chunk is limited by its real size: one with
  // 300 lines weighs 300, another kind of event 1. An empty log event still counts as 1.
  if (const json::Value* kind = event.find("kind"); kind && kind->is_string() && kind->as_string() == "logs") {
    const json::Value* logs = event.find("logs");
    return std::max<std::size_t>(1, logs ? logs->size() : 0);
  }
  return 1;
}

// Turns the waiting log lines into events of at most kLogsPerEvent lines, each with its own
// sequence number. One line more than twice that limit gives three events, the last with a single
// line.
void RunBuffer::seal_logs() {
  std::size_t at = 0;
  while (at < logs.size()) {
    std::size_t n = std::min(kLogsPerEvent, logs.size() - at);
    json::Array lines;
    lines.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) lines.push_back(log_json(logs[i]));
    at += n;
    json::Object fields;
    fields.emplace("logs", json::Value(std::move(lines)));
    ++seq;
    fields.emplace("seq", seq);
    fields.emplace("kind", "logs");
    events.push_back(QueuedEvent{seq, json::Value(std::move(fields))});
  }
  logs.clear();
}

std::int64_t RunBuffer::push(std::string_view kind, json::Object fields) {
  // Lines logged before this event are sealed first and so get the lower numbers. With seq at 4
  // and a few waiting lines that fit one event, the logs become 5 and this event 6.
  seal_logs();
  ++seq;
  // Overwrites "seq" and "kind" if the caller has set them, so the JSON agrees with the number
  // kept beside it.
  fields.insert_or_assign("seq", seq);
  fields.insert_or_assign("kind", std::string(kind));
  events.push_back(QueuedEvent{seq, json::Value(std::move(fields))});
  return seq;
}

// ---------------------------------------------------------------- Inner: transport

Inner::Inner(std::string url, std::string id, std::optional<std::string> tok, Timing timing_, WarnSink warn)
    : engine_id(std::move(id)),
      timing(timing_),
      agent_(timing.agent_limit, trust_for(url)),
      poll_agent_(timing.poll_limit, trust_for(url)),
      warn_(std::move(warn)),
      base_url_(std::move(url)),
      token_(std::move(tok)) {}

// Returns a copy, because retarget can replace the address from another thread as soon as the lock
// is released.
std::string Inner::base_url() const {
  std::lock_guard lock(target_mu_);
  return base_url_;
}

std::optional<std::string> Inner::token() const {
  std::lock_guard lock(target_mu_);
  return token_;
}

std::string Inner::url(std::string_view path) const {
  std::string out = base_url();
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

// From here on requests fail at once without being sent, until retarget clears the flag. A request
// already on its way is not stopped.
void Inner::hold() { held_.store(true); }

// Moves the client to a new server address and token and ends a hold. Address and token change
// under one lock, the hold is lifted after that, and the sleepers are woken last, so a retry they
// start goes to the new address.
std::expected<void, std::string> Inner::retarget(std::string url, std::optional<std::string> token) {
  auto scheme = [](std::string_view u) {
    const auto colon = u.find(':');
    std::string s(u.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The length is given so that the NUL is part of the set; a plain literal would end before it. A
  // line break in the token would split the authorization header.
  if (token && token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::unexpected(std::string("token must not contain line breaks or NUL characters"));
  {
    std::lock_guard lock(target_mu_);
    // The scheme has to stay the same because the agents read their TLS trust once, for the scheme
    // they were built with. An address without a colon has an empty scheme and is refused too.
    if (scheme(url).empty() || scheme(url) != scheme(base_url_))
      return std::unexpected("cannot move from " + scheme(base_url_) + " to the address " + url);
    base_url_ = std::move(url);
    token_ = std::move(token);
  }
  held_.store(false);
  std::lock_guard lock(wake_mu_);
  // Counting up, rather than setting a flag, lets each sleeper see that a wake came after it went
  // to sleep, with nothing to reset.
  ++wakes_;
  wake_cv_.notify_all();
  return {};
}

// The run comes from the body's "run_id" if there is one, as in reports and heartbeats, or else
// from the path, as in a transition. Nullopt when the request names no run or no lease is known
// for it.
std::optional<std::int64_t> Inner::lease_for(std::string_view path, const json::Value& body) const {
  std::optional<std::int64_t> run = read_i64(body.find("run_id"));
  if (!run) run = run_id_of_path(path);
  if (!run) return std::nullopt;
  std::lock_guard lock(leases_mu_);
  auto it = leases_.find(*run);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Inner::headers(std::optional<std::int64_t> lease, bool json_body) const {
  std::vector<std::string> h;
  if (auto t = token()) h.push_back("authorization: Bearer " + *t);
  if (lease) h.push_back("x-tolvane-lease: " + std::to_string(*lease));
  if (json_body) h.push_back("content-type: application/json; charset=utf-8");
  return h;
}

std::expected<RawAnswer, std::string> Inner::post_raw(const Agent& agent, std::string_view path,
                                                     const json::Value& body, const std::atomic<bool>* abort) const {
  // Checked before anything is built, so a held client fails quickly and the retry loops treat it
  // like an unreachable server.
  if (held_.load()) return std::unexpected(std::string(kServerAway));
  std::vector<std::string> hd = headers(lease_for(path, body), true);
  std::string text = json::to_pretty_string(body);
  return agent.send(url(path), hd, &text, abort);
}

// An error means that no answer came. Every status that did arrive is passed on, with a body that
// may be a default value if it was not valid JSON.
Outcome Inner::post_json(const Agent& agent, std::string_view path, const json::Value& body,
                         const std::atomic<bool>* abort) const {
  TV_LET(auto raw, post_raw(agent, path, body, abort));
  return Answer{raw.status, parse_lenient(raw.body)};
}

Outcome Inner::get(std::string_view path) const {
  if (held_.load()) return std::unexpected(std::string(kServerAway));
  TV_LET(auto raw, agent_.send(url(path), headers(std::nullopt, false), nullptr));
  return Answer{raw.status, parse_lenient(raw.body)};
}

void Inner::sleep_for(milliseconds d, bool wake_on_close) {
  std::unique_lock lock(wake_mu_);
  // The count is remembered before waiting, and a different value later means that retarget was
  // called. Without wake_on_close the condition stays false, so the full time passes even if the
  // variable is notified.
  const std::uint64_t wakes = wakes_;
  if (wake_on_close)
    wake_cv_.wait_for(lock, d, [&] { return closed_.load() || wakes_ != wakes; });
  else
    wake_cv_.wait_for(lock, d, [] { return false; });
}

Outcome Inner::post_retry(std::string_view path, const json::Value& body, std::uint64_t limit_secs) {
  TV_LET(auto raw, post_retry_raw(path, body, limit_secs));
  return Answer{raw.status, parse_lenient(raw.body)};
}

// Repeats the request as long as no answer comes, and returns the first answer whatever its
// status. The limit is checked after a failed try, so there is at least one attempt, also on a
// closed client.
std::expected<RawAnswer, std::string> Inner::post_retry_raw(std::string_view path, const json::Value& body,
                                                            std::uint64_t limit_secs) {
  const auto start = SteadyClock::now();
  milliseconds delay = timing.first_delay;
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 1ull << 40));
  for (;;) {
    auto out = post_raw(agent_, path, body);
    if (out) return out;
    if (closed_.load() || since(start) > limit) return out;
    log_failure(out.error());
    sleep_for(delay, true);
    // The wait doubles up to max_delay: a first delay of 100 ms would go on with 200 and 400.
    // Closing or retargeting the client ends a wait early.
    delay = std::min(delay * 2, timing.max_delay);
  }
}

void Inner::log_failure(std::string_view message) {
  // Held, the engine has said itself that its server is gone; nothing was sent.
  if (held_.load()) return;
  std::lock_guard lock(warn_mu_);
  auto now = SteadyClock::now();
  if (last_warning_) {
    // At most one warning per warn_every for the whole client, so retries do not flood the stream.
    // A clock that seems to run backwards also keeps it quiet.
    if (now < *last_warning_ || now - *last_warning_ <= timing.warn_every) return;
  }
  last_warning_ = now;
  std::string line = "tolvane engine: server unreachable (" + std::string(message) + "); retrying";
  // The sink gets the line without a line break. It runs while warn_mu_ is held, so it must not
  // lead back into log_failure.
  if (warn_) {
    warn_(line);
  } else {
    line.push_back('\n');
    write_line(line);
  }
}

// Returns true if the run should stop, and also notes that in the run's buffer, where
// cancel_requested finds it.
std::expected<bool, std::string> Inner::heartbeat(std::int64_t run_id, const std::atomic<bool>* abort) {
  json::Value body = json::Value::object({{"engine_id", engine_id}, {"run_id", run_id}});
  Outcome out = post_json(agent_, "/api/engine/heartbeat", body, abort);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->status < 300) {
    bool cancel = is_true(out->body.find("cancel"));
    std::lock_guard lock(buffers_mu_);
    // Looked up anew with find, because the run may have ended during the request; the index
    // operator would bring its buffer back.
    if (auto it = buffers_.find(run_id); it != buffers_.end()) {
      it->second.last_heartbeat = SteadyClock::now();
      if (cancel) it->second.cancel = true;
    }
    return cancel;
  }
  // A stale lease means the server no longer takes this engine as the holder of the run, so it is
  // handled as a cancel and not as a failure.
  if (out->status == 409 && is_true(out->body.find("stale_lease"))) {
    std::lock_guard lock(buffers_mu_);
    if (auto it = buffers_.find(run_id); it != buffers_.end()) it->second.cancel = true;
    return true;
  }
  return std::unexpected("heartbeat status " + std::to_string(out->status));
}

// ---------------------------------------------------------------- Inner: report flushing

std::expected<FlushResult, std::string> Inner::flush_chunk(std::int64_t run_id, bool wait,
                                                           const std::atomic<bool>* abort) {
  // Sends the oldest events of a run as one chunk. They are copied and stay in the buffer until an
  // answer confirms them, so a lost answer leads to a repeat and not to a gap. The lock is
  // released during the request, so other threads can add events meanwhile.
  json::Array chunk;
  std::int64_t chunk_last = 0;
  {
    std::lock_guard lock(buffers_mu_);
    auto it = buffers_.find(run_id);
    if (it == buffers_.end()) return FlushResult{false, false};
    RunBuffer& b = it->second;
    b.seal_logs();
    if (b.events.empty()) return FlushResult{false, b.cancel};
    std::size_t weight = 0;
    for (const QueuedEvent& e : b.events) {
      std::size_t w = e.weight();
      // The first event goes in whatever its weight, or one heavier than the limit would block the
      // queue for good. With a limit of 10 and weights 6, 3 and 4, the first two go out and the
      // third waits.
      if (!chunk.empty() && weight + w > kChunkWeight) break;
      weight += w;
      chunk.push_back(e.event);
      chunk_last = std::max(chunk_last, e.seq);
    }
  }
  json::Object fields;
  fields.emplace("engine_id", engine_id);
  fields.emplace("run_id", run_id);
  fields.emplace("events", json::Value(std::move(chunk)));
  json::Value body(std::move(fields));

  // With wait set, failed sends are repeated for up to flush_retry_secs. The reporter asks for a
  // single try and can cut it off through abort.
  Outcome out = wait ? post_retry("/api/engine/report", body, timing.flush_retry_secs)
                     : post_json(agent_, "/api/engine/report", body, abort);
  if (!out) return std::unexpected(std::move(out.error()));
  const std::uint16_t status = out->status;

  if (status < 300) {
    // An answer without a usable last_seq counts as 0, so it confirms none of the positive numbers
    // and the events stay for another try.
    std::int64_t last_seq = read_i64(out->body.find("last_seq")).value_or(0);
    bool cancel = is_true(out->body.find("cancel"));
    std::lock_guard lock(buffers_mu_);
    auto it = buffers_.find(run_id);
    if (it == buffers_.end()) return FlushResult{false, cancel};
    RunBuffer& b = it->second;
    std::size_t before = b.events.size();
    // Removal goes by sequence number, not by position, because the buffer may have changed during
    // the request. With events 4 to 9 and a last_seq of 7, events 8 and 9 stay.
    std::erase_if(b.events, [&](const QueuedEvent& e) { return e.seq <= last_seq; });
    b.last_heartbeat = SteadyClock::now();
    if (cancel) b.cancel = true;
    FlushResult r{!b.events.empty() || !b.logs.empty(), cancel};
    r.removed = before - b.events.size();
    // Compared with the last number of the chunk sent, so it holds even when another thread has
    // already removed these events and removed is 0.
    r.acknowledged = last_seq >= chunk_last;
    return r;
  }
  // The server does not know the run, so its reports have nowhere to go: the backlog is dropped
  // and the run is marked to stop.
  if (status == 404) {
    std::lock_guard lock(buffers_mu_);
    if (auto it = buffers_.find(run_id); it != buffers_.end()) {
      it->second.events.clear();
      it->second.logs.clear();
      it->second.cancel = true;
    }
    return FlushResult{false, true};
  }
  // With a stale lease the same events would be refused again, so they are dropped and the run is
  // told to stop.
  if (status == 409 && is_true(out->body.find("stale_lease"))) {
    std::lock_guard lock(buffers_mu_);
    if (auto it = buffers_.find(run_id); it != buffers_.end()) {
      it->second.events.clear();
      it->second.cancel = true;
    }
    return FlushResult{false, true};
  }
  if (status == 413) {
    std::lock_guard lock(buffers_mu_);
    if (auto it = buffers_.find(run_id); it != buffers_.end() && !it->second.events.empty()) {
      RunBuffer& b = it->second;
      json::Value& first = b.events.front().event;
      const json::Value* kind = first.find("kind");
      json::Value* logs = first.find("logs");
      if (kind && kind->is_string() && kind->as_string() == "logs" && logs && logs->is_array()) {
        json::Array& lines = logs->as_array();
        // Half of the lines, rounded up, are dropped from the front: 5 lines lose 3, and a single
        // line is dropped as well. The event keeps its sequence number, and the error returned
        // below leaves the next try to a later call.
        std::size_t drop = (lines.size() + 1) / 2;
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
        b.dropped += drop;
      }
    }
    return std::unexpected(std::string("report rejected as too large; dropped oldest log lines"));
  }
  return std::unexpected("report rejected with " + std::to_string(status) + ": " + out->body.dump());
}

// ---------------------------------------------------------------- Inner: work and run calls

std::expected<std::string, std::string> Inner::get_work(std::uint32_t pid, const std::string& source_dir,
                                                        const std::string& module, bool isolated,
                                                        std::uint64_t wait_ms, std::uint8_t nice) {
  TV_LET(auto answer, get_work_value(pid, source_dir, module, isolated, wait_ms, nice));
  return answer.dump();
}

std::expected<json::Value, std::string> Inner::get_work_value(std::uint32_t pid, const std::string& source_dir,
                                                              const std::string& module, bool isolated,
                                                              std::uint64_t wait_ms, std::uint8_t nice) {
  json::Object fields;
  fields.emplace("engine_id", engine_id);
  fields.emplace("pid", pid);
  fields.emplace("source_dir", source_dir);
  fields.emplace("module", module);
  fields.emplace("isolated", isolated);
  fields.emplace("wait_ms", wait_ms);
  fields.emplace("nice", nice);
  json::Value body(std::move(fields));

  // Asks for work until an answer arrives, on the agent with its own time limit for long polls.
  // Only a missing answer is retried; a status of 300 or more is returned as an error at once.
  const auto start = SteadyClock::now();
  const auto limit = std::chrono::seconds(timing.work_retry_secs);
  milliseconds delay = timing.first_delay;
  for (;;) {
    Outcome out = post_json(poll_agent_, "/api/engine/work", body);
    if (!out) {
      // A closed client, or a server away for longer than the limit, gives a made-up "exit"
      // answer, so the engine sees an order to end instead of an error.
      if (closed_.load() || since(start) > limit) return json::Value(json::Object{{"exit", true}});
      log_failure(out.error());
      sleep_for(delay, true);
      delay = std::min(delay * 2, timing.max_delay);
      continue;
    }
    if (out->status >= 300)
      return std::unexpected("work request failed with " + std::to_string(out->status) + ": " +
                             out->body.dump());
    if (const json::Value* run = out->body.find("run"); run && run->is_object()) {
      std::optional<std::int64_t> run_id = read_i64(run->find("run_id"));
      std::optional<std::int64_t> lease = read_i64(run->find("lease"));
      const json::Value* kind = run->find("kind");
      // A missing "kind", or one that is not a string, counts as a normal run.
      bool is_run = !kind || !kind->is_string() || kind->as_string() == "run";
      // Stored before the work is handed out, so the first report for this run already carries its
      // lease.
      if (run_id && lease && is_run) set_lease(*run_id, *lease);
    }
    return std::move(out->body);
  }
}

void Inner::set_lease(std::int64_t run_id, std::int64_t lease) {
  std::lock_guard lock(leases_mu_);
  // A newer lease for the same run replaces the old one, and the requests built after that send
  // the new number.
  leases_.insert_or_assign(run_id, lease);
}

void Inner::begin_run(std::int64_t run_id, std::int64_t start_seq) {
  std::lock_guard lock(buffers_mu_);
  RunBuffer& b = buffers_[run_id];
  // Numbering continues after start_seq but does not move back. If log lines created the buffer
  // earlier and it stands at 12, a start of 10 leaves it at 12, so no number is used twice.
  b.seq = std::max(b.seq, start_seq);
}

// Sends chunk after chunk until the buffer is empty, and reports a cancel seen in any of the
// answers, not just in the last one.
std::expected<bool, std::string> Inner::flush(std::int64_t run_id) {
  bool cancel = false;
  for (;;) {
    TV_LET(auto r, flush_chunk(run_id, true));
    cancel = cancel || r.cancel;
    if (!r.more) return cancel;
    // An answer that did not acknowledge the chunk would have it sent again at once; what is left goes
    // out with the reporter's next cycles instead. The chunk's events may be gone from the buffer all
    // the same (the reporter sent them at the same time, as both do when a held client is retargeted):
    // what counts is the answer's last_seq, or the rest of the backlog would follow the run's end.
    if (!r.acknowledged) return cancel;
  }
}

// Tries to send what is left, then removes the buffer whatever the result, so events that could
// not be delivered by now are gone.
void Inner::end_run(std::int64_t run_id) {
  (void)flush(run_id);
  std::lock_guard lock(buffers_mu_);
  buffers_.erase(run_id);
}

// Flushes first, so the run's logs and events reach the server ahead of its new state. A failed
// flush does not hold the transition back.
std::expected<TransitionAnswer, std::string> Inner::transition_run(std::int64_t run_id,
                                                                   const tolvane_core::State& state,
                                                                   bool force, bool accepted_text) {
  (void)flush(run_id);
  json::Object fields;
  fields.emplace("type", std::string(tolvane_core::as_str(state.type)));
  fields.emplace("name", state.name);
  fields.emplace("message", state.message ? json::Value(*state.message) : json::Value());
  fields.emplace("details", json::Value(state.details));
  fields.emplace("force", force);
  json::Value body(std::move(fields));
  // The raw form is used so that a large accepted answer is not parsed when nobody wants its text.
  auto out = post_retry_raw("/api/runs/" + std::to_string(run_id) + "/transition", body, timing.flush_retry_secs);
  if (!out) return std::unexpected(std::move(out.error()));
  // An accepted answer is the whole run, which the engine does not read.
  if (out->status < 300 && !accepted_text) return TransitionAnswer{true, {}};
  const std::string text = parse_lenient(out->body).dump();
  if (out->status < 300) return TransitionAnswer{true, text};
  // A conflict is the server's refusal of this transition, which the caller gets as an answer with
  // its text, not as an error.
  if (out->status == 409) return TransitionAnswer{false, text};
  return std::unexpected("transition failed with " + std::to_string(out->status) + ": " + text);
}

// Reports a failure that belongs to a module and not to a run, so the request carries no lease. It
// succeeds once an answer arrives, whatever its status.
std::expected<void, std::string> Inner::report_failed(const std::string& source_dir, const std::string& module,
                                                      bool isolated, const std::string& traceback,
                                                      std::uint8_t nice) {
  json::Object fields;
  fields.emplace("engine_id", engine_id);
  fields.emplace("source_dir", source_dir);
  fields.emplace("module", module);
  fields.emplace("isolated", isolated);
  fields.emplace("traceback", traceback);
  fields.emplace("nice", nice);
  Outcome out = post_retry("/api/engine/failed", json::Value(std::move(fields)), timing.failed_retry_secs);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

// Reads the flag that earlier reports and heartbeats have left in the buffer, without sending a
// request. A run without a buffer counts as not cancelled.
bool Inner::cancel_requested(std::int64_t run_id) const {
  std::lock_guard lock(buffers_mu_);
  auto it = buffers_.find(run_id);
  return it != buffers_.end() && it->second.cancel;
}

std::uint64_t Inner::dropped_logs(std::int64_t run_id) const {
  std::lock_guard lock(buffers_mu_);
  auto it = buffers_.find(run_id);
  return it == buffers_.end() ? 0 : it->second.dropped;
}

void Inner::log(LogLine line) {
  // Taken out first, because line may be moved into the buffer before the message below needs the
  // number.
  const std::int64_t run_id = line.run_id;
  bool first_drop = false;
  {
    std::lock_guard lock(buffers_mu_);
    RunBuffer& b = buffers_[run_id];
    // When the buffer is full the new line is the one dropped, so the older ones keep their place.
    // The warning is written after the lock is released, so a slow stream does not hold up the
    // other threads.
    if (b.entries() < kBufferLimit)
      b.logs.push_back(std::move(line));
    else
      first_drop = b.dropped++ == 0;
  }
  // Said once per run: what is dropped is counted (dropped_logs), and the engine names the count.
  if (first_drop) {
    std::string text = "tolvane engine: run " + std::to_string(run_id) + ": " + std::to_string(kBufferLimit) +
                       " report entries wait to be sent; further log lines are dropped and counted";
    if (warn_) {
      warn_(text);
    } else {
      text.push_back('\n');
      write_line(text);
    }
  }
}

// Events are not held to the limit that applies to log lines, so they are queued even when the
// buffer is full. The returned number is the one the server confirms with last_seq.
std::int64_t Inner::queue_event(std::int64_t run_id, std::string_view kind, json::Object fields) {
  std::lock_guard lock(buffers_mu_);
  return buffers_[run_id].push(kind, std::move(fields));
}

std::optional<RunBuffer> Inner::buffer_copy(std::int64_t run_id) const {
  std::lock_guard lock(buffers_mu_);
  auto it = buffers_.find(run_id);
  if (it == buffers_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- reporter

void Inner::reporter_loop() {
  // Its destructor runs on each way out of the loop, exceptions included, so a thread in
  // wait_reporter_done is told at once instead of waiting for its time limit.
  struct Done {
    Inner* self;
    ~Done() {
      std::lock_guard lock(self->wake_mu_);
      self->reporter_done_ = true;
      self->wake_cv_.notify_all();
    }
  } done{this};
  if (closed_.load()) return;
  milliseconds backoff{0};
  for (;;) {
    // A close or a retarget ends this wait early, so after a move to another server the backlog
    // goes out without waiting for the backoff.
    sleep_for(timing.tick + backoff, true);
    if (closed_.load()) return;
    std::vector<std::int64_t> runs;
    {
      // Only the ids are taken under the lock, because it cannot be held during the requests. A
      // run that ends in the meantime is noticed by the second lookup below.
      std::lock_guard lock(buffers_mu_);
      runs.reserve(buffers_.size());
      for (const auto& [id, b] : buffers_) runs.push_back(id);
    }
    bool failed = false;
    for (std::int64_t run : runs) {
      if (closed_.load()) break;
      bool has_events = false, heartbeat_due = false;
      {
        std::lock_guard lock(buffers_mu_);
        auto it = buffers_.find(run);
        if (it == buffers_.end()) continue;
        RunBuffer& b = it->second;
        // Without sealing, waiting log lines would not show up as events and the run would look
        // idle.
        b.seal_logs();
        auto now = SteadyClock::now();
        // A successful report sets last_heartbeat as well, so a run that reports often sends no
        // separate heartbeats. A run without one yet is due at once.
        heartbeat_due = !b.last_heartbeat || (now >= *b.last_heartbeat &&
                                              now - *b.last_heartbeat >= timing.heartbeat_every);
        has_events = !b.events.empty();
      }
      if (has_events) {
        // Drain the backlog chunk after chunk; stop for this cycle when an answer acknowledged nothing, so
        // a server (or proxy) that accepts without acknowledging cannot keep this loop busy.
        while (!closed_.load()) {
          auto r = flush_chunk(run, false, &closed_);
          if (!r) {
            if (!closed_.load()) log_failure(r.error());
            // Ends the work on this run for the cycle; the other runs still get their turn.
            failed = true;
            break;
          }
          if (!r->more || r->removed == 0) break;
        }
      } else if (heartbeat_due) {
        auto r = heartbeat(run, &closed_);
        if (!r) {
          if (!closed_.load()) log_failure(r.error());
          failed = true;
        }
      }
    }
    // After failures in a row the extra wait grows from 200 to 600 to 1400 ms and so on up to
    // max_delay. One cycle without a failure sets it back to zero.
    backoff = failed ? std::min(backoff * 2 + milliseconds(200), timing.max_delay) : milliseconds(0);
    if (closed_.load()) return;
  }
}

bool Inner::close() {
  // The flag is set before the notification, which is sent under the lock. A sleeper either sees
  // the flag when it checks or is already waiting and gets woken. The result is true for the first
  // call only.
  bool was = closed_.exchange(true);
  std::lock_guard lock(wake_mu_);
  wake_cv_.notify_all();
  return !was;
}

// Returns false if the reporter is still running when the limit runs out; it does not stop the
// reporter itself, so close comes first.
bool Inner::wait_reporter_done(milliseconds limit) {
  std::unique_lock lock(wake_mu_);
  return wake_cv_.wait_for(lock, limit, [&] { return reporter_done_; });
}

// ---------------------------------------------------------------- ClientHandle

ClientHandle::ClientHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {
  // The thread owns a reference of its own, so Inner stays alive for the loop even after the
  // handle is destroyed.
  std::shared_ptr<Inner> for_thread = inner_;
  reporter_.emplace([for_thread] {
    pthread_setname_np(pthread_self(), "tolvane-report");
    // An exception that left the thread function would end the whole process.
    try {
      for_thread->reporter_loop();
    } catch (...) {
      // The reporter ends; buffered events stay for an explicit flush.
    }
  });
  std::lock_guard lock(registry_mu);
  auto& live = registry();
  // Entries of clients that are gone are cleared here, which keeps the list from growing with each
  // client ever created.
  std::erase_if(live, [](const std::weak_ptr<Inner>& w) { return w.expired(); });
  live.push_back(inner_);
}

ClientHandle::~ClientHandle() {
  std::lock_guard lock(reporter_mu_);
  // Destroying a thread that is still joinable would end the process. The detached loop runs on
  // with its own reference until the client is closed.
  if (reporter_ && reporter_->joinable()) reporter_->detach();
}

void ClientHandle::close() {
  inner_->close();
  std::optional<std::thread> t;
  {
    std::lock_guard lock(reporter_mu_);
    // The thread is moved out under the lock, so of two concurrent calls only one gets it to join
    // or detach, and the lock is not held during the wait.
    t = std::move(reporter_);
    reporter_.reset();
  }
  if (!t || !t->joinable()) return;
  if (inner_->wait_reporter_done(inner_->timing.close_wait))
    t->join();
  else
    t->detach();  // it holds its own reference to Inner and ends at its next look at `closed`
}

void close_all_clients(milliseconds limit) {
  // Strong references are collected under the lock and used after it is released, so a client
  // cannot vanish halfway and new clients are not blocked by the waiting.
  std::vector<std::shared_ptr<Inner>> live;
  {
    std::lock_guard lock(registry_mu);
    for (const auto& w : registry())
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // All clients are told to close before the first wait, so their reporters wind down at the same
  // time.
  for (auto& c : live) c->close();
  const auto deadline = SteadyClock::now() + limit;
  for (auto& c : live) {
    auto now = SteadyClock::now();
    // The limit is shared by all clients: of 500 ms, a first one that takes 300 leaves 200 for the
    // rest. Once it has passed, the remaining ones are checked without waiting.
    auto left = now < deadline ? std::chrono::duration_cast<milliseconds>(deadline - now) : milliseconds(0);
    c->wait_reporter_done(left);
  }
}

}  // namespace tolvane_client
