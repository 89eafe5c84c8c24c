// The rules runtime under load, in one run:
//  - reaction: rules::on_event alone over 200,000 run events with 1,000 loaded rules of which none
//    fires (500 filed under the events' own first segment, 500 elsewhere); events a second;
//  - recording: AppState::record_event with no rules and with the 1,000 rules, in alternating
//    rounds; both rates and their ratio;
//  - webhook: one rule posting to a local HTTP server for each recorded event; the time from just
//    before recording the event to the server receiving the request, p50 and p95 over 200 events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

namespace json = tolvane_core::json;
namespace rr = tolvane_server::rules;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::int64_t add_rule(tolvane_store::Store& store, const std::string& name, const std::string& spec) {
  tolvane_store::writer::RuleWrite w;
  w.name = name;
  w.spec = spec;
  auto id = tolvane_store::upsert_rule(store, w);
  if (!id) {
    std::fprintf(stderr, "rule: %s\n", id.error().message().c_str());
    std::exit(1);
  }
  return *id;
}

// Accepts connections on 127.0.0.1 and notes when each request's head arrived.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Waits for the n-th request (from 1); its arrival time, or none after 10 s.
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      bool noted = false;
      while (true) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!noted) {
          std::lock_guard lk(mu_);
          times_.push_back(Clock::now());
          noted = true;
          cv_.notify_all();
        }
        auto cl = data.find("content-length: ");
        std::size_t need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
        if (data.size() >= need) break;
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/tolvane-rules-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  {
    auto store = *tolvane_store::Store::open(home);
    tolvane_store::writer::UpsertFlow f;
    f.project = "bench";
    f.name = "etl";
    f.module = "jobs";
    f.source_dir = "/src";
    const std::int64_t flow_id = *tolvane_store::upsert_flow_full(*store, f);
    tolvane_store::writer::CreateRun r;
    r.flow_id = flow_id;
    r.name = "etl-1";
    const std::int64_t run_id = tolvane_store::create_run_full(*store, r)->first;

    tolvane_server::ServeConfig cfg;
    cfg.home = home.string();
    auto state = std::make_shared<tolvane_server::AppState>(cfg, store, tolvane_server::BoundAddr{"127.0.0.1", 0});
    state->set_self(state);
    auto rt = rr::install(*state);

    // Recording with no rules loaded, then with the rules, alternating.
    auto record_round = [&](int n) {
      auto t = Clock::now();
      for (int i = 0; i < n; ++i) (void)state->record_event("run.completed", run_id, flow_id, json::Value::object());
      return n / secs_since(t);
    };
    for (int i = 0; i < 500; ++i)
      add_rule(*store, "r" + std::to_string(i),
               R"({"when":{"events":["run.x)" + std::to_string(i) + R"("]},"do":[{"kind":"call","callable":"x"}]})");
    for (int i = 0; i < 500; ++i)
      add_rule(*store, "f" + std::to_string(i),
               R"({"when":{"events":["flow.x)" + std::to_string(i) + R"("]},"do":[{"kind":"call","callable":"x"}]})");
    (void)record_round(500);  // warm-up
    // Alternating rounds; the figures are the medians, so that a burst of load from elsewhere on the
    // machine spoils one round rather than the comparison.
    constexpr int kRounds = 9, kPerRound = 1000;
    std::vector<double> without_rules, with_rules, ratios;
    auto empty_list = std::make_shared<rr::RuleList>();
    for (int round = 0; round < kRounds; ++round) {
      // Which of the two goes first alternates, so that neither always meets a fuller write-ahead log.
      for (int half = 0; half < 2; ++half) {
        if ((round + half) % 2 == 0) {
          rt->rules().replace(rr::RuleIndex{}, empty_list);
          without_rules.push_back(record_round(kPerRound));
        } else {
          rr::load(state);
          with_rules.push_back(record_round(kPerRound));
        }
      }
      ratios.push_back(with_rules.back() / without_rules.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double none = median(without_rules), loaded = median(with_rules), ratio = median(ratios);

    // The reaction step alone.
    rr::load(state);
    tolvane_core::Event ev;
    ev.id = 1;
    ev.name = "run.completed";
    ev.run_id = run_id;
    ev.flow_id = flow_id;
    constexpr int kEvents = 200'000;
    auto t = Clock::now();
    for (int i = 0; i < kEvents; ++i) rr::on_event(state, ev);
    const double reaction = kEvents / secs_since(t);

    // The same with 10 more rules that name the event but another flow: the run and flow are read
    // for every event, and still nothing fires.
    for (int i = 0; i < 10; ++i)
      add_rule(*store, "n" + std::to_string(i),
               R"({"when":{"events":["run.completed"],"flows":["other"]},"do":[{"kind":"call","callable":"x"}]})");
    rr::load(state);
    constexpr int kNamedEvents = 20'000;
    t = Clock::now();
    for (int i = 0; i < kNamedEvents; ++i) rr::on_event(state, ev);
    const double reaction_named = kNamedEvents / secs_since(t);

    // Webhook latency.
    Receiver receiver;
    add_rule(*store, "hook",
             R"({"when":{"events":["hook.go"]},"max_per_minute":0,"do":[{"kind":"webhook","url":"http://127.0.0.1:)" +
                 std::to_string(receiver.port()) + R"(/h","body":"{}"}]})");
    rr::load(state);
    std::vector<double> lat;
    constexpr std::size_t kHooks = 200;
    for (std::size_t i = 1; i <= kHooks; ++i) {
      auto before = Clock::now();
      (void)state->record_event("hook.go", std::nullopt, flow_id, json::Value::object());
      auto at = receiver.wait(i);
      if (!at) {
        std::fprintf(stderr, "webhook %zu not received within 10 s\n", i);
        return 1;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(*at - before).count());
      rt->wait_idle(std::chrono::seconds(10));
    }
    std::sort(lat.begin(), lat.end());
    rt->wait_idle(std::chrono::seconds(10));

    std::printf("rules loaded: %zu\n", rt->rules().all()->size());
    std::printf("reaction step, nothing fires: %.0f events/s (target >= 200000)\n", reaction);
    std::printf("reaction step, 10 rules name the event but not its flow (run and flow read): %.0f events/s\n",
                reaction_named);
    std::printf("recording (medians of %d rounds): %.0f events/s without rules, %.0f with rules, ratio %.2f "
                "(target >= 0.90)\n",
                kRounds, none, loaded, ratio);
    std::printf("webhook from recording to receipt: p50 %.2f ms, p95 %.2f ms (target p50 < 5 ms)\n",
                lat[lat.size() / 2], lat[lat.size() * 95 / 100]);
    rt->stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
