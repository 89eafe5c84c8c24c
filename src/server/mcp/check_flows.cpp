// The flow check runner behind the check_flows tool. The package's check command imports user
// code, so it runs as a child process that the server holds on a short leash: one check at a
// time, in its own process group, with a time limit after which the whole group is killed,
// standard input from the null device, no inherited descriptors beyond the three standard ones,
// and output retained only up to a bound. Two reader threads drain the pipes; they stop at end of
// stream or when told to, so a process that escaped the group and still holds a pipe open cannot
// keep the call waiting.
#include "server/mcp/check_flows.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/state.hpp"

namespace tolvane_server::mcp {

namespace check {

namespace {

constexpr const char* kBusy = "a check is already running; try again when it has finished";
constexpr auto kPoll = std::chrono::milliseconds(50);

// One check at a time: each holds a blocking-pool thread, a child process and two threads.
std::mutex g_running;

ToolResult fail(std::string text) { return std::unexpected(ToolError::message(std::move(text))); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return p;
}

// What the readers hand back, and how many of them have finished.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::string out, err;
};

// Reads `fd` until end of stream, a read error or a byte on `stop_fd`, keeping the first `max`
// bytes and discarding the rest.
void drain(int fd, int stop_fd, std::size_t max, std::string& kept) {
  std::array<char, 8192> buf;
  std::array<pollfd, 2> pf{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
  for (;;) {
    pf[0].revents = pf[1].revents = 0;
    if (::poll(pf.data(), pf.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pf[1].revents) return;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (kept.size() < max) kept.append(buf.data(), std::min(got, max - kept.size()));
  }
}

std::thread reader(const char* name, int fd, int stop_fd, std::size_t max, std::string& kept, Streams& s) {
  return std::thread([=, &kept, &s] {
    pthread_setname_np(pthread_self(), name);
    std::string local;
    drain(fd, stop_fd, max, local);
    std::lock_guard lk(s.mu);
    kept = std::move(local);
    ++s.finished;
    s.cv.notify_all();
  });
}

std::expected<ChildProcess, int> spawn(const Command& c, int out_fd, int err_fd) {
  return spawn_child(c.python, {"-m", "tolvane", "check", "--json", c.dir},
                     environment_with({{"TOLVANE_HOME", c.home}}), out_fd, err_fd);
}

std::string lossy_trimmed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(bytes, pos));
  return std::string(tolvane_core::trim_white_space(out));
}

}  // namespace

ToolResult run(const Command& command, const Limits& limits) {
  std::unique_lock running(g_running, std::try_to_lock);
  if (!running.owns_lock()) return fail(kBusy);

  auto cannot_start = [&](int err) { return fail("could not start " + command.python + ": " + std::strerror(err)); };
  auto out = make_pipe();
  if (!out) return cannot_start(out.error());
  auto err = make_pipe();
  if (!err) return cannot_start(err.error());
  auto stop = make_pipe();
  if (!stop) return cannot_start(stop.error());

  auto child = spawn(command, out->write.get(), err->write.get());
  // The child holds its own copies; ours must go so that its exit ends the streams.
  out->write.reset();
  err->write.reset();
  if (!child) return cannot_start(child.error());

  Streams streams;
  std::vector<std::thread> readers;
  try {
    readers.push_back(reader("tolvane-chk-out", out->read.get(), stop->read.get(), limits.stdout_bytes, streams.out,
                             streams));
    readers.push_back(reader("tolvane-chk-err", err->read.get(), stop->read.get(), limits.stderr_bytes, streams.err,
                             streams));
  } catch (const std::system_error&) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    (void)::write(stop->write.get(), "x", 1);
    for (auto& t : readers) t.join();
    return fail("could not start a reader thread for tolvane check");
  }

  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  while (!child->exited()) {
    if (std::chrono::steady_clock::now() - start > limits.time || (limits.stop && limits.stop->load())) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The whole group goes: the child when it still runs (also when it moved to a group of its
  // own), and anything it left behind.
  (void)child->signal(SIGKILL);
  const int code = child->wait();

  {
    std::unique_lock lk(streams.mu);
    streams.cv.wait_for(lk, limits.drain, [&] { return streams.finished == static_cast<int>(readers.size()); });
  }
  (void)::write(stop->write.get(), "x", 1);
  for (auto& t : readers) t.join();

  if (timed_out)
    return fail("tolvane check did not finish within " + std::to_string(limits.time.count()) + " s");
  if (auto report = json::parse(streams.out)) return std::move(*report);
  return fail("tolvane check exited with " + std::to_string(code) +
              " and produced no report: " + lossy_trimmed(streams.err));
}

}  // namespace check

ToolResult tool_check_flows(const ToolCall& call) {
  const ServeConfig& config = call.state->config;
  if (!config.served_dir)
    return std::unexpected(ToolError::message(
        "this server was started from a script without a served directory, so there is no directory to check"));
  // An absolute path never reads as an option of the check command.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(*config.served_dir, ec);
  if (ec) dir = *config.served_dir;
  check::Limits limits;
  limits.stop = &call.state->stopping;
  return check::run(check::Command{config.python, dir.string(), config.home}, limits);
}

}  // namespace tolvane_server::mcp
