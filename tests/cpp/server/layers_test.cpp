// The request layers over real HTTP: host and origin guard, token and sign-in check, base path,
// custom routes and the Unix-socket listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture.hpp"

using testhttp::request;
using namespace std::chrono_literals;
namespace http = tolvane_server::http;
using tolvane_server::ServeConfig;

namespace {

// Starts live servers with small configuration changes, sends them requests and compares status,
// headers and often the whole body, so a changed word or JSON key order fails a test. A start that
// is refused leaves the server pointer empty and puts its reason in the error text, which is why
// tests assert the pointer before sending anything. Status 501 is used as a marker: the request
// got through the guard and token check and reached a route. Two fakes take the place of the
// sign-in and custom-route parts, and since server threads call them, their records are guarded by
// a mutex.
const std::string kHint =
    "add it to allowed_hosts (--allowed-host, TOLVANE_ALLOWED_HOSTS, or [server] allowed_hosts)";

// The name goes in twice because it appears in two forms: quoted sits inside the error sentence
// and must already carry JSON-escaped quotes, plain is the bare value of the host field. For
// localhost. the callers pass \"localhost.\" with its backslashes and then localhost. without
// them.
std::string host_refusal(const std::string& quoted, const std::string& plain) {
  return "{\"error\":\"this server does not answer to host " + quoted +
         ": if you reach it under that name, " + kHint + "\",\"host\":\"" + plain + "\"}";
}

// Takes the same two forms of the value as host_refusal, but the sentence differs and the second
// key is origin, so a body also shows which of the two checks refused.
std::string origin_refusal(const std::string& quoted, const std::string& plain) {
  return "{\"error\":\"requests from pages at " + quoted +
         " are refused: if you trust pages on that host, " + kHint + "\",\"origin\":\"" + plain + "\"}";
}

}  // namespace

TEST(Guard, HostAndOriginOverHttp) {
  // The entry has outer spaces and capitals on purpose. The rows send trusted.test and expect 200,
  // so the list has to be trimmed and compared without regard to case.
  auto s = testsrv::start([](ServeConfig& c) { c.allowed_hosts = {" Trusted.Test "}; });
  ASSERT_TRUE(s->server) << s->error;
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string ok = "{\"ok\":true}";
  // Loopback names pass with any port, but a trailing dot, a subdomain of localhost, a bad port or
  // text after the bracket is refused. A host with non-ASCII bytes is reported as an empty name. A
  // loopback origin has to agree with Host: with localhost:4200, port 3000 is refused, while with
  // a bare localhost it passes. The listed host passes as an origin over http and https on any
  // port tried, but not over ftp.
  const std::vector<Case> cases = {
      {{"Host: 127.0.0.1:4200"}, 200, ok},
      {{"Host: [::1]:4200"}, 200, ok},
      {{"Host: ::1"}, 200, ok},
      {{"Host: LOCALHOST"}, 200, ok},
      {{"Host: localhost:1"}, 200, ok},
      {{"Host: trusted.test"}, 200, ok},
      {{"Host: localhost."}, 403, host_refusal("\\\"localhost.\\\"", "localhost.")},
      {{"Host: foo.localhost"}, 403, host_refusal("\\\"foo.localhost\\\"", "foo.localhost")},
      {{"Host: example.test:99999"}, 403, host_refusal("\\\"example.test:99999\\\"", "example.test:99999")},
      {{"Host: example.test:"}, 403, host_refusal("\\\"example.test:\\\"", "example.test:")},
      {{"Host: [::1]x"}, 403, host_refusal("\\\"[::1]x\\\"", "[::1]x")},
      {{"Host: caf\xc3\xa9.test"}, 403, host_refusal("\\\"\\\"", "")},
      {{"Host:"}, 403, host_refusal("\\\"\\\"", "")},
      {{}, 200, ok},
      {{"Origin: http://trusted.test:9"}, 200, ok},
      {{"Origin: http://localhost:4200"}, 403,
       origin_refusal("\\\"http://localhost:4200\\\"", "http://localhost:4200")},
      {{"Host: localhost:4200", "Origin: http://localhost:4200"}, 200, ok},
      {{"Host: localhost:4200", "Origin: HTTP://LOCALHOST:4200"}, 200, ok},
      {{"Host: localhost:4200", "Origin: http://localhost:3000"}, 403,
       origin_refusal("\\\"http://localhost:3000\\\"", "http://localhost:3000")},
      {{"Host: localhost:4200", "Origin: https://localhost"}, 403,
       origin_refusal("\\\"https://localhost\\\"", "https://localhost")},
      {{"Host: localhost", "Origin: http://localhost:3000"}, 200, ok},
      {{"Host: localhost", "Origin: null"}, 403, origin_refusal("\\\"null\\\"", "null")},
      {{"Host: localhost", "Origin: http://localhost/"}, 403,
       origin_refusal("\\\"http://localhost/\\\"", "http://localhost/")},
      {{"Host: localhost", "Origin: http://u@localhost"}, 403,
       origin_refusal("\\\"http://u@localhost\\\"", "http://u@localhost")},
      {{"Host: localhost", "Origin: ftp://trusted.test"}, 403,
       origin_refusal("\\\"ftp://trusted.test\\\"", "ftp://trusted.test")},
      {{"Host: localhost", "Origin: https://trusted.test:1"}, 200, ok},
  };
  for (const auto& k : cases) {
    // A new connection for each case keeps an earlier refusal from affecting the next answer.
    auto c = s->conn();
    auto r = c.exchange(request("GET", "/api/health", k.headers));
    // The last header is the one that varies: in rows with two headers it is the Origin, so it
    // identifies the failing row best.
    std::string label = k.headers.empty() ? "(no headers)" : k.headers.back();
    ASSERT_TRUE(r.ok) << label;
    EXPECT_EQ(r.status, k.status) << label;
    EXPECT_EQ(r.body, k.body) << label;
    if (k.status == 403) {
      EXPECT_EQ(r.header("content-type"), "application/json") << label;
    }
  }
}

// The scope is left at its default here. It covers paths below /api/ and the exact path /mcp,
// while /, /api and /mcp/x get a plain 404 without being asked for a token.
TEST(Token, ScopeApiAndAll) {
  // Two bodies separate the cases: this one when no usable credential was sent, the next when one
  // was sent but did not match.
  const std::string missing =
      "{\"auth\":\"token\",\"error\":\"this server requires an API token: send Authorization: Bearer "
      "<token> (TOLVANE_TOKEN or --token)\",\"login_url\":null}";
  const std::string rejected =
      "{\"auth\":\"token\",\"error\":\"the API token was rejected\",\"login_url\":null}";
  auto s = testsrv::start([](ServeConfig& c) {
    c.token = "s3cret";
    // Opens /api/metrics alone; /api/metrics/history still answers 401 in the table.
    c.metrics_public = true;
  });
  ASSERT_TRUE(s->server) << s->error;
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    int status;
    std::string body;  // checked when not empty
  };
  // The word bearer matches in any case and spaces around the token are dropped. A Basic header
  // does not count as a credential, so the cookie beside it is used. A space before the equals
  // sign makes a different cookie name, hence missing, while an empty cookie value is a credential
  // and is rejected. A token in the query string is ignored. Only the exact path /api/health is
  // open, so the form with a trailing slash needs the token.
  const std::vector<Case> cases = {
      {"/api/runs", {}, 401, missing},
      {"/api/runs", {"Authorization: Bearer nope"}, 401, rejected},
      {"/api/runs", {"Authorization: bearer    s3cret  "}, 501, ""},
      {"/api/runs", {"Authorization: BEARER s3cret"}, 501, ""},
      {"/api/runs", {"Authorization: Basic s3cret", "Cookie: a=1; tolvane_token=s3cret"}, 501, ""},
      {"/api/runs", {"Cookie: tolvane_token = s3cret"}, 401, missing},
      {"/api/runs", {"Cookie: tolvane_token="}, 401, rejected},
      {"/api/runs?token=s3cret", {}, 401, missing},
      {"/", {}, 404, "not found"},
      {"/index.html", {}, 404, "not found"},
      {"/api", {}, 404, "not found"},
      {"/mcp", {}, 401, missing},
      {"/mcp/x", {}, 404, "not found"},
      {"/api/health", {}, 200, "{\"ok\":true}"},
      {"/api/health/", {}, 401, missing},
      {"/api/metrics", {}, 501, ""},
      {"/api/metrics/history", {}, 401, missing},
      {"/api/nothing", {}, 401, missing},
  };
  for (const auto& k : cases) {
    // A host that the guard accepts comes first, so that a refusal in this table can only come
    // from the token check.
    std::vector<std::string> headers = {"Host: 127.0.0.1"};
    headers.insert(headers.end(), k.extra.begin(), k.extra.end());
    auto r = s->get(k.target, headers);
    ASSERT_TRUE(r.ok) << k.target;
    EXPECT_EQ(r.status, k.status) << k.target << " " << (k.extra.empty() ? "" : k.extra[0]);
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.target;
    }
  }
  // A bearer word and one space with nothing after it is a presented (empty) credential. HTTP
  // parsers drop trailing white space of header values, so this is checked on the request itself.
  tolvane_server::auth::Settings settings;
  settings.token = "s3cret";
  http::Request bare;
  bare.path = "/api/runs";
  bare.headers.add("Authorization", "Bearer ");
  // Calls the check directly on a hand-built request, which keeps the trailing space that a parser
  // would remove.
  auto d = tolvane_server::auth::require_token(settings, bare);
  EXPECT_EQ(d.kind, tolvane_server::auth::Decision::Kind::Reject);
  EXPECT_EQ(d.response.body, rejected);
  // 405 answers and unmatched methods pass the token check first.
  auto c = s->conn();
  auto r = c.exchange(request("DELETE", "/api/runs/bulk"));
  EXPECT_EQ(r.status, 401);
}

namespace {

// The credential text selects the outcome: a user name, an empty name, an exception or no user.
// The tests expect all but the first to end as a rejected sign-in.
struct FakeAuth : tolvane_server::Authenticator {
  std::mutex mu;
  std::condition_variable cv;
  // Counts calls entered and is not lowered on return, so after the clients are joined it equals
  // the total number of calls.
  int inside = 0;
  int need_together = 0;  // when set, each call waits until this many run at once
  std::vector<std::string> seen;
  std::optional<std::string> authenticate(const std::string& credential) override {
    // A unique_lock is needed because the wait below releases the mutex while it sleeps; otherwise
    // the first caller would keep the others from entering and being counted.
    std::unique_lock lock(mu);
    seen.push_back(credential);
    ++inside;
    cv.notify_all();
    // The predicate is checked again at each wake-up, so with a target of 6 the sixth caller's
    // notify releases all of them. The 3 s limit keeps the test from hanging if the others never
    // arrive.
    if (need_together) cv.wait_for(lock, 3s, [&] { return inside >= need_together; });
    if (credential == "throw") throw std::runtime_error("boom");
    if (credential == "alice-cred") return "alice";
    if (credential == "empty") return "";
    return std::nullopt;
  }
};

}  // namespace

TEST(Token, SignInThroughAuthenticator) {
  auto authn = std::make_shared<FakeAuth>();
  tolvane_server::StartHooks hooks;
  // Replaces the queue route with one that answers with the creator name derived from the
  // signed-in user, so the body shows whom the server recognised.
  hooks.routes = [](tolvane_server::api::Handlers& h) {
    h.set("GET", "/api/queue", http::immediate([](http::Request& r) {
            return http::Response::text(200, tolvane_server::auth::run_creator(r.user, "api"));
          }));
  };
  auto s = testsrv::start(
      [](ServeConfig& c) {
        c.auth_scope = "all";
        c.auth_cookie = "sid";
        // The ampersand and quotes test both escapings of the same address: JSON bodies need \"
        // for the quotes, and the HTML page needs &amp; and &quot;.
        c.login_url = "https://idp.test/?a=1&b=\"2\"";
      },
      std::move(hooks), nullptr, authn);
  ASSERT_TRUE(s->server) << s->error;
  // No token was configured, so this value was made by the server and is read back from its
  // effective configuration.
  const std::string token = *s->server->config().token;
  EXPECT_EQ(token.size(), 64u);  // generated in memory

  auto r = s->get("/api/queue", {"Host: 127.0.0.1", "Authorization: Bearer alice-cred"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "user:alice");
  r = s->get("/api/queue", {"Host: 127.0.0.1", "Cookie: sid=alice-cred"});
  EXPECT_EQ(r.body, "user:alice");
  // The API token uses the same header as a sign-in credential but names no user, so run_creator
  // falls back to its second argument, api.
  r = s->get("/api/queue", {"Host: 127.0.0.1", "Authorization: Bearer " + token});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "api");  // the token passes without a user

  // The shared end of both JSON refusals, including the closing brace.
  const std::string login = "\"login_url\":\"https://idp.test/?a=1&b=\\\"2\\\"\"}";
  r = s->get("/api/queue");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"auth\":\"hook\",\"error\":\"not signed in: send a credential in the Authorization "
                    "header or the sign-in cookie\"," + login);
  // An unknown user, an exception and an empty user name must look the same to the client. The
  // last entry holds a credential that would be accepted, but in the token cookie instead of sid,
  // so it counts as not signed in.
  for (std::string bad : {"Authorization: Bearer bob", "Authorization: Bearer throw",
                          "Authorization: Bearer empty", "Cookie: tolvane_token=alice-cred"}) {
    r = s->get("/api/queue", {"Host: 127.0.0.1", bad});
    EXPECT_EQ(r.status, 401) << bad;
    if (bad.starts_with("Cookie")) {
      // The token cookie is never handed to the authenticator.
      EXPECT_NE(r.body.find("not signed in"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, "{\"auth\":\"hook\",\"error\":\"the credential was rejected\"," + login) << bad;
    }
  }
  // Scope "all": the console is covered, and browsers get the sign-in page.
  r = s->get("/", {"Host: 127.0.0.1", "Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Not signed in</title></head><body>"
            "<h1>Not signed in</h1><p>Sign in with your identity provider, then reload this page.</p>"
            "<p><a href=\"https://idp.test/?a=1&amp;b=&quot;2&quot;\">Sign in</a></p></body></html>");
  // The same path without text/html in Accept gets the JSON refusal, so the header and not the
  // path selects the page.
  r = s->get("/", {"Host: 127.0.0.1", "Accept: application/json"});
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The health route stays open even under scope all.
  r = s->get("/api/health");
  EXPECT_EQ(r.status, 200);
}

TEST(Token, AuthenticatorNeverBlocksTheIoThreads) {
  // Six sign-ins that each wait until all six run at once: on the four I/O threads this could
  // never happen; on the blocking pool it does.
  auto authn = std::make_shared<FakeAuth>();
  // Six is more than the four I/O threads, so the calls could not all be waiting together if they
  // ran there.
  authn->need_together = 6;
  auto s = testsrv::start({}, {}, nullptr, authn);
  ASSERT_TRUE(s->server) << s->error;
  std::vector<std::thread> clients;
  std::atomic<int> rejected{0};
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      // The fake knows no user for this credential, so each released call ends in 401 and is
      // counted.
      auto r = s->get("/api/runs", {"Host: 127.0.0.1", "Authorization: Bearer who"});
      if (r.status == 401) ++rejected;
    });
  // Meanwhile the I/O threads still answer.
  auto h = s->get("/api/health");
  EXPECT_EQ(h.status, 200);
  // Joining first means that all six answers are in before the counters are read.
  for (auto& t : clients) t.join();
  EXPECT_EQ(rejected.load(), 6);
  std::lock_guard lock(authn->mu);
  EXPECT_EQ(authn->inside, 6);
}

TEST(BasePath, StripRedirectRefuse) {
  auto s = testsrv::start([](ServeConfig& c) {
    c.base_path = "/pipes";
    // Built from the home directory inside the callback, so the test later reads the path back
    // from the server's configuration.
    c.socket = c.home + "/run/sock";
  });
  ASSERT_TRUE(s->server) << s->error;
  struct Case {
    std::string target;
    int status;
    std::string body;
    // An empty optional means that the header must be absent, not merely blank.
    std::optional<std::string> location;
  };
  // The root and the bare prefix redirect to /pipes/, and the query is dropped: /pipes?x=1 goes to
  // /pipes/. The prefix must match a whole segment in the same case, so /pipesx and /PIPES/ get
  // 404. A target in absolute form is reduced to its path before matching.
  const std::vector<Case> cases = {
      {"/", 307, "", "/pipes/"},
      {"/pipes", 307, "", "/pipes/"},
      {"/pipes?x=1", 307, "", "/pipes/"},
      {"/pipes/api/health", 200, "{\"ok\":true}", {}},
      {"/pipes/api/health?x=1", 200, "{\"ok\":true}", {}},
      {"/pipes/", 404, "not found", {}},
      {"/api/health", 404, "not found", {}},
      {"/pipesx", 404, "not found", {}},
      {"/pip", 404, "not found", {}},
      {"/PIPES/", 404, "not found", {}},
      {"http://127.0.0.1/pipes/api/health", 200, "{\"ok\":true}", {}},
  };
  for (const auto& k : cases) {
    auto r = s->get(k.target);
    ASSERT_TRUE(r.ok) << k.target;
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
    EXPECT_EQ(r.header("location"), k.location) << k.target;
  }
  // Outside the prefix the 404 comes first, whatever the host.
  auto r = s->get("/elsewhere", {"Host: evil.test"});
  EXPECT_EQ(r.status, 404);
  // Inside the prefix the host guard does apply, so the same host now gets 403 instead of 404.
  r = s->get("/pipes/api/health", {"Host: evil.test"});
  EXPECT_EQ(r.status, 403);
  // The socket has no base path.
  auto u = testhttp::Conn::unix_socket(*s->server->config().socket);
  ASSERT_TRUE(u.connected());
  r = u.exchange(request("GET", "/api/health"));
  EXPECT_EQ(r.status, 200);
}

// Access to the socket is governed by its file mode, so requests through it skip the host, origin
// and token checks that TCP clients must pass.
TEST(UnixSocket, TrustedOwnerOnlyAndRemovedAtStop) {
  testsrv::TempDir dir;
  // The test does not create a or b, so the server has to make the missing directories.
  std::string path = (dir.path / "a" / "b" / "tolvane.sock").string();
  auto s = testsrv::start([&](ServeConfig& c) {
    // Needed for the contrast below: the same route gives 401 over TCP and 501 over the socket,
    // both without a token.
    c.token = "t";
    c.socket = path;
  });
  ASSERT_TRUE(s->server) << s->error;
  struct stat st {};
  // lstat does not follow links, so this proves that the path itself is the socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so 0600 means owner
  // read and write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto u = testhttp::Conn::unix_socket(path);
  auto r = u.exchange(request("GET", "/api/runs", {"Host: evil.test", "Origin: null"}));
  EXPECT_EQ(r.status, 501);  // reached the route: neither the guard nor the token check refused
  r = s->get("/api/runs");
  EXPECT_EQ(r.status, 401);

  // A second server on the same socket is refused; the first keeps serving.
  auto second = testsrv::start([&](ServeConfig& c) { c.socket = path; });
  EXPECT_FALSE(second->server);
  EXPECT_EQ(second->error, "bind " + path + ": another server accepts connections on this socket");
  auto u2 = testhttp::Conn::unix_socket(path);
  EXPECT_EQ(u2.exchange(request("GET", "/api/health")).status, 200);

  // Stop with an idle keep-alive connection on the socket: the stop closes it rather than
  // waiting for it, and the file is gone.
  auto idle = testhttp::Conn::unix_socket(path);
  // One full exchange first makes sure that the server has accepted this connection, so it is
  // truly idle, and not still pending, when the stop begins.
  ASSERT_EQ(idle.exchange(request("GET", "/api/health")).status, 200);
  EXPECT_TRUE(testsrv::stop_returns(*s->server));
  EXPECT_TRUE(idle.closed_by_peer(5000)) << "waited 5 s for the idle connection to be closed";
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(s->server->wait(-1));
}

TEST(UnixSocket, StaleSocketReplacedOtherFilesRefused) {
  testsrv::TempDir dir;
  std::string stale = (dir.path / "stale.sock").string();
  {
    // Leaves behind what a crashed server would: bind creates the file and close does not remove
    // it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and at most size minus one bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listening: nobody accepts
  }
  auto s = testsrv::start([&](ServeConfig& c) { c.socket = stale; });
  ASSERT_TRUE(s->server) << s->error;
  struct stat st {};
  ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
  // The replacement gets the owner-only mode, whatever mode the leftover file had.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  s->server->stop();

  std::string regular = (dir.path / "notes.txt").string();
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the server looks at the path.
  std::ofstream(regular) << "keep me";
  auto r = testsrv::start([&](ServeConfig& c) { c.socket = regular; });
  EXPECT_FALSE(r->server);
  EXPECT_EQ(r->error, "bind " + regular + ": the path exists and is not a socket; it is left alone");
  // Reads the file back to show that the refused start neither removed nor emptied it.
  std::ifstream in(regular);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  std::string link = (dir.path / "link.sock").string();
  // The link names the path that worked as a socket above, yet the start must still be refused.
  // Only the refusal is checked, not its text.
  ASSERT_EQ(::symlink(stale.c_str(), link.c_str()), 0);
  auto l = testsrv::start([&](ServeConfig& c) { c.socket = link; });
  EXPECT_FALSE(l->server);
}

namespace {

// Records the requests it gets and lets the query string choose the answer, so one route can
// produce good, invalid and failing results.
struct RecordingDispatcher : tolvane_server::RouteDispatcher {
  std::mutex mu;
  std::vector<tolvane_server::DispatchRequest> seen;
  tolvane_server::DispatchResponse dispatch(tolvane_server::DispatchRequest req) override {
    std::lock_guard lock(mu);
    // Recorded before the throw, so failing calls appear in seen too.
    seen.push_back(req);
    if (req.query == "boom") throw std::runtime_error("exploded");
    tolvane_server::DispatchResponse out;
    // Values outside the range of HTTP statuses; the server must turn them into 500.
    if (req.query == "status0") out.status = 0;
    else if (req.query == "status1000") out.status = 1000;
    else out.status = 201;
    // Two spellings of one name, an invalid name and a control character in a value. The client
    // must see only b for x-one and no x-ctl. The literal is split because "\x01b" would be read
    // as one longer hex escape.
    out.headers = {{"X-One", "a"}, {"x-one", "b"}, {"bad name", "v"}, {"X-Ctl", "a\x01" "b"}};
    out.body = "echo:" + req.body;
    return out;
  }
};

}  // namespace

TEST(CustomRoutes, DispatchAndAnswers) {
  auto d = std::make_shared<RecordingDispatcher>();
  auto s = testsrv::start(
      [](ServeConfig& c) {
        // The lower-case get must still match GET. Id 7 is used twice with different paths, which
        // matters for the PUT request below.
        c.custom_routes = {{7, "get", "/hooks/{name}", {}},
                           {8, "POST", "/hooks/{name}", {}},
                           {9, "OPTIONS", "/only-options", {}},
                           {7, "PUT", "/other", {}}};
      },
      {}, d);
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  auto r = c.exchange(request("GET", "/hooks/a%20b?x=1&y", {"Host: 127.0.0.1", "X-Multi: 1", "x-multi: 2"}));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "echo:");
  EXPECT_EQ(r.header("x-one"), "b");
  // The header with the control character is dropped while the rest of the answer still goes out.
  EXPECT_FALSE(r.header("x-ctl"));
  EXPECT_FALSE(r.header("content-type"));
  {
    // The dispatcher may write from a server thread, so seen is read under its mutex. The block
    // ends before the next request, since dispatch needs the same lock.
    std::lock_guard lock(d->mu);
    ASSERT_EQ(d->seen.size(), 1u);
    const auto& q = d->seen[0];
    EXPECT_EQ(q.route, 7u);
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path, "/hooks/{name}");
    ASSERT_EQ(q.params.size(), 1u);
    // The path parameter arrives decoded, a%20b as a b, while the query is passed on as sent.
    EXPECT_EQ(q.params[0], (std::pair<std::string, std::string>{"name", "a b"}));
    EXPECT_EQ(q.query, "x=1&y");
    // Both spellings must arrive as separate lower-case entries in the order sent, not joined or
    // overwritten.
    std::vector<std::pair<std::string, std::string>> multi;
    for (const auto& h : q.headers)
      if (h.first == "x-multi") multi.push_back(h);
    EXPECT_EQ(multi, (std::vector<std::pair<std::string, std::string>>{{"x-multi", "1"}, {"x-multi", "2"}}));
  }
  r = c.exchange(request("POST", "/hooks/z", {"Host: 127.0.0.1"}, "payload"));
  EXPECT_EQ(r.body, "echo:payload");
  // No HEAD route is configured: the GET route answers it, but the dispatcher is told the real
  // method.
  r = c.exchange(request("HEAD", "/hooks/z"), true);
  EXPECT_EQ(r.status, 201);
  r = c.exchange(request("PUT", "/other", {"Host: 127.0.0.1"}, ""));
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->seen.back().method, "PUT");
    EXPECT_EQ(d->seen.back().path, "/hooks/{name}");  // the first spec with that id
    // Index 2 is the third dispatched call, after the GET and the POST.
    EXPECT_EQ(d->seen[2].method, "HEAD");
  }
  for (std::string q : {"status0", "status1000"}) {
    r = c.exchange(request("GET", "/hooks/z?" + q));
    EXPECT_EQ(r.status, 500) << q;
  }
  r = c.exchange(request("GET", "/hooks/z?boom"));
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed text; the exception's own message, exploded, is not passed on.
  EXPECT_EQ(r.body, "{\"error\":\"handler failed\"}");
  // The path exists only for OPTIONS, so another method gives 405 rather than 404.
  r = c.exchange(request("GET", "/only-options"));
  EXPECT_EQ(r.status, 405);
  // %FF decodes to a byte that can never occur in UTF-8, so the request is refused with the
  // parameter's name.
  r = c.exchange(request("GET", "/hooks/%FF"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid UTF-8 in `name`");
  // 2,097,153 bytes is 2 × 1024 × 1024 + 1, one byte more than 2 MiB.
  r = c.exchange(request("POST", "/hooks/z", {"Host: 127.0.0.1"}, std::string(2'097'153, 'x')));
  EXPECT_EQ(r.status, 413);
}

// Custom routes without a dispatcher do not prevent the start; only those routes answer 501, and
// health still works.
TEST(CustomRoutes, NoDispatcherAnswers501) {
  auto s = testsrv::start([](ServeConfig& c) { c.custom_routes = {{1, "GET", "/hooks", {}}}; });
  ASSERT_TRUE(s->server) << s->error;
  auto r = s->get("/hooks");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "no route dispatcher");
  EXPECT_EQ(s->get("/api/health").status, 200);
}

TEST(Startup, RefusalsStopBeforeBinding) {
  auto bad = testsrv::start([](ServeConfig& c) {
    c.base_path = "/a/";
    c.port = 1;  // never bound: the check comes first
  });
  EXPECT_EQ(bad->error, "invalid base path \"/a/\": expected \"\" or /segment[/segment...]");
  auto scope = testsrv::start([](ServeConfig& c) { c.auth_scope = "all"; });
  EXPECT_EQ(scope->error, "auth_scope = \"all\" requires enable_auth and a registered authenticator");
  // Takes a free port and holds it while the next start asks for the same one.
  auto busy = testsrv::start();
  ASSERT_TRUE(busy->server);
  int port = busy->port();
  auto clash = testsrv::start([port](ServeConfig& c) { c.port = static_cast<std::uint16_t>(port); });
  EXPECT_EQ(clash->error, "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  // The .invalid domain is reserved and never resolves. The 0 in the message is the port asked
  // for, since none was assigned yet.
  auto unresolved = testsrv::start([](ServeConfig& c) { c.host = "no-such-host.invalid"; });
  EXPECT_EQ(unresolved->error, "bind no-such-host.invalid:0: could not resolve to any address");
}

TEST(Startup, TokenFileBeyondLoopback) {
  testsrv::TempDir home;
  std::string first_token;
  // Both rounds share one home: the first has to generate the token, the second has to find it
  // again and say so in its message.
  for (int round = 0; round < 2; ++round) {
    // The notice is written during the start, so capturing must begin before it. It ends before
    // the asserts, so that an early return does not leave stderr captured.
    testing::internal::CaptureStderr();
    auto s = testsrv::start([&](ServeConfig& c) {
      c.home = home.path.string();
      c.host = "0.0.0.0";
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s->server) << s->error;
    const auto& cfg = s->server->config();
    ASSERT_TRUE(cfg.token);
    EXPECT_EQ(cfg.token_file, (home.path / "token").string());
    EXPECT_EQ(cfg.sources.at("server.token").source, "generated");
    std::string expected = "tolvane: listening on 0.0.0.0:" + std::to_string(s->port()) + " beyond loopback with " +
                           (round == 0 ? "a newly generated" : "the generated") + " API token in " +
                           (home.path / "token").string() +
                           "; processes on this machine read it, other clients set TOLVANE_TOKEN (or start "
                           "with --allow-unauthenticated)\n";
    EXPECT_EQ(err, expected);
    // An equal token in round two shows that a restart keeps existing clients working.
    if (round == 0) first_token = *cfg.token;
    else EXPECT_EQ(*cfg.token, first_token);
    auto r = s->get("/api/runs", {"Host: 127.0.0.1", "Authorization: Bearer " + *cfg.token});
    EXPECT_EQ(r.status, 501);
  }
  testing::internal::CaptureStderr();
  auto note = testsrv::start([&](ServeConfig& c) {
    c.host = "0.0.0.0";
    // With an explicit token, allow_unauthenticated does not open the server: the token stays
    // required and a note says so.
    c.token = "x";
    c.allow_unauthenticated = true;
  });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(note->server);
  EXPECT_EQ(err, "note: allow_unauthenticated has no effect: a token is required on 0.0.0.0:" +
                     std::to_string(note->port()) + "\n");
  // A default start on loopback without an authenticator has no token at all, unlike the two cases
  // above.
  auto loop = testsrv::start();
  ASSERT_TRUE(loop->server);
  EXPECT_FALSE(loop->server->config().token);
  EXPECT_NE(loop->port(), 0);
}
