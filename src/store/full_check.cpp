#include "store/full_check.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "store/open.hpp"

namespace tolvane_store {

namespace {

std::mutex hook_mutex;
std::function<void()> test_hook;

// quick_check's first finding as one line (its texts may hold line breaks).
std::string one_line(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

void report_damage(const std::filesystem::path& db, const std::string& finding) {
  std::fprintf(stderr,
               "warning: tolvane database %s failed its integrity check after start-up (%s); it stays in "
               "use: stop tolvane, then restore a backup or move the database aside to start empty\n",
               db.c_str(), finding.c_str());
}

}  // namespace

std::expected<std::unique_ptr<FullCheck>, StoreError> FullCheck::start(const std::filesystem::path& db) {
  std::unique_ptr<FullCheck> self(new FullCheck(db));
  try {
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError(error::IoError::from_errno(e.code().value())));
  }
  return self;
}

FullCheck::~FullCheck() { stop(); }

void FullCheck::stop() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    if (conn_) sqlite3_interrupt(conn_->handle());
  }
  if (thread_.joinable()) thread_.join();
}

FullCheckState FullCheck::state() const {
  std::lock_guard lk(m_);
  return state_;
}

void FullCheck::set_test_hook(std::function<void()> hook) {
  std::lock_guard lk(hook_mutex);
  test_hook = std::move(hook);
}

void FullCheck::run() {
  pthread_setname_np(pthread_self(), "tolvane-check");
  {
    std::function<void()> hook;
    {
      std::lock_guard lk(hook_mutex);
      hook = test_hook;
    }
    if (hook) hook();
  }
  finish(check());
}

void FullCheck::finish(FullCheckState s) {
  std::lock_guard lk(m_);
  state_ = s;
}

// The same verdict as the opening's check: damaged exactly when SQLite says so.
FullCheckState FullCheck::check() {
  auto conn = open::open_reader(db_);
  if (!conn) {
    std::fprintf(stderr, "warning: tolvane database integrity check after start-up could not run: %s\n",
                 conn.error().message().c_str());
    return FullCheckState::Unfinished;
  }
  {
    std::lock_guard lk(m_);
    if (stopping_) return FullCheckState::Unfinished;
    conn_ = conn->get();
  }
  FullCheckState verdict = FullCheckState::Unfinished;
  std::string finding, failure;
  bool interrupted = false;
  auto read = [&]() -> std::expected<void, error::SqliteError> {
    TV_LET(auto st, (*conn)->prepare("PRAGMA quick_check"));
    TV_LET(auto row, st.step());
    if (!row) {
      finding = "it gave no answer";
      verdict = FullCheckState::Damaged;
    } else if (st.column_text(0) == "ok") {
      verdict = FullCheckState::Sound;
    } else {
      finding = one_line(st.column_text(0));
      verdict = FullCheckState::Damaged;
    }
    return {};
  };
  if (auto r = read(); !r) {
    if (open::means_damage(r.error().code)) {
      verdict = FullCheckState::Damaged;
      finding = r.error().message;
    } else if ((r.error().code & 0xff) == SQLITE_INTERRUPT) {
      interrupted = true;
    } else {
      failure = r.error().message;
    }
  }
  {
    std::lock_guard lk(m_);
    conn_ = nullptr;
  }
  conn->reset();
  if (verdict == FullCheckState::Damaged) report_damage(db_, finding);
  if (verdict == FullCheckState::Unfinished && !interrupted) {
    std::fprintf(stderr, "warning: tolvane database integrity check after start-up could not finish: %s\n",
                 failure.c_str());
  }
  return verdict;
}

}  // namespace tolvane_store
