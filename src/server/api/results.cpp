/*
 * Stores uploaded blobs as files in one folder and reads them back. A PUT has its query, key and
 * upload id checked first, then put_chunk writes the bytes into a temporary file named after key
 * and upload id, and the last chunk renames that file to the key. A GET checks the key and reads
 * the file of that name whole. No state is kept in memory between chunks: the length of the
 * temporary file is the only record of how far an upload has come. System call failures travel as
 * errno values and become internal errors at the edge.
 */
#include "server/api/results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "core/expected.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace {

// Written out by range rather than with isalnum, whose answer depends on the locale and which is
// undefined for negative char values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source gives up its descriptor, so exactly one object closes it. open_storage relies on
  // this to hand the folder out.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and answers close's own failure (errno kept).
  bool reset() {
    // An empty or already closed Fd counts as success, so the destructor can follow an explicit
    // reset without a second close.
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    // Cleared even when close fails: the number may already belong to another open file, and
    // closing it again would hit that one.
    fd_ = -1;
    return r == 0;
  }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::strerror(e); }

ApiError io_error(int e) { return ApiError::internal(errno_text(e)); }

// The storage folder, created with its missing parents (0777 before the process mask) and opened
// without following a symbolic link at its last component. Fails with the errno value.
std::expected<Fd, int> open_storage(const std::string& storage, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::path p(storage);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(ec.value());
    // An existing entry is accepted whatever it is; the open below then decides, since it fails on
    // anything but a real folder.
    if (::mkdir(storage.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  Fd dir(::open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(errno);
  return dir;
}

// For key "a" and upload "7" the name is "a~7.upload"; without an upload id it is "a~.upload",
// which uploads of that key without an id share.
std::string temp_name(const std::string& key, const std::optional<std::string>& upload) {
  return key + "~" + (upload ? *upload : std::string()) + ".upload";
}

// Writes all of `data` from byte `at` on. pwrite may take fewer bytes than asked, so the loop goes
// on from where it stopped, and a call interrupted by a signal is repeated.
std::expected<void, int> write_all(int fd, std::string_view data, std::uint64_t at) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // No progress and no error would otherwise loop for ever, so it is reported as an I/O error.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The whole text must be digits and fit T: "12x" stops before the end and "4294967296" overflows
// 32 bits, so both give none.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unknown keys are skipped, and of a repeated key the last value counts. The upload id is taken as
// it comes; the PUT handler passes it through checked_upload before it becomes part of a file
// name.
std::expected<PartQuery, http::Response> read_part_query(const http::Request& req) {
  TV_LET(auto pairs, http::query_pairs(req));
  PartQuery q;
  for (auto& [k, v] : pairs) {
    if (k == "part") {
      auto n = parse_unsigned<std::uint32_t>(v);
      if (!n) return std::unexpected(http::refuse_query("part: invalid digit found in string"));
      q.part = *n;
    } else if (k == "last") {
      if (v == "true") q.last = true;
      else if (v == "false") q.last = false;
      else return std::unexpected(http::refuse_query("last: provided string was not `true` or `false`"));
    } else if (k == "upload") {
      q.upload = std::move(v);
    } else if (k == "offset") {
      auto n = parse_unsigned<std::uint64_t>(v);
      if (!n) return std::unexpected(http::refuse_query("offset: invalid digit found in string"));
      q.offset = *n;
    }
  }
  return q;
}

std::string storage_of(const AppState& st) {
  return (std::filesystem::path(st.config.home) / "storage").string();
}

}  // namespace

// The result is used directly as a file name. With "/" excluded and a leading "." refused, a key
// names one entry inside the folder, and neither "." nor ".." can be one.
std::expected<std::string, ApiError> checked_key(std::string_view key) {
  bool ok = !key.empty() && key.size() <= 200 && key.front() != '.';
  for (char c : key) ok = ok && (ascii_alnum(c) || c == '.' || c == '-' || c == '_');
  if (!ok) return std::unexpected(ApiError::bad_request("invalid result key " + text::debug_quote(key)));
  return std::string(key);
}

std::expected<std::string, ApiError> checked_upload(std::string_view upload) {
  bool ok = !upload.empty() && upload.size() <= 64;
  for (char c : upload) ok = ok && ascii_alnum(c);
  if (!ok) return std::unexpected(ApiError::bad_request("invalid upload id " + text::debug_quote(upload)));
  return std::string(upload);
}

// Expects a key and upload id that passed their checks. The chunk's place comes from the offset if
// one is given, else from the part number: part 0 starts over, any other part goes to the current
// end.
ApiResult put_chunk(const std::string& storage, const std::string& key, const PartQuery& q, std::string_view body) {
  auto dir = open_storage(storage, true);
  if (!dir) return std::unexpected(io_error(dir.error()));
  const std::string tmp = temp_name(key, q.upload);

  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // Part 0 without an offset restarts the upload, so leftovers of an earlier attempt are dropped.
  // With an offset the file must keep its bytes, even though `part` is then 0 by default.
  if (!q.offset && q.part == 0) flags |= O_TRUNC;
  Fd fd(::openat(dir->get(), tmp.c_str(), flags, 0666));
  if (!fd.ok()) return std::unexpected(io_error(errno));
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(sb.st_mode)) return std::unexpected(ApiError::internal("the upload file is not a regular file"));
  const std::uint64_t length = static_cast<std::uint64_t>(sb.st_size);

  std::uint64_t start = 0;
  if (q.offset) {
    // A chunk may not leave a gap. With 100 bytes stored, offset 150 answers a conflict whose
    // "received" is 100, which tells the client where to go on; offset 60 is accepted.
    if (*q.offset > length) {
      json::Object o;
      o.emplace("error", json::Value("chunk starts at " + std::to_string(*q.offset) + " but " +
                                     std::to_string(length) + " bytes arrived"));
      o.emplace("received", json::Value(length));
      return std::unexpected(ApiError::conflict(json::Value(std::move(o))));
    }
    start = *q.offset;
  } else if (q.part != 0) {
    start = length;
  }

  // The first test keeps the subtraction from wrapping. With start at 268435000, a body of 456
  // bytes just reaches the bound and fits; 457 bytes do not, and the whole temporary file is
  // removed, not just this chunk.
  if (start > kResultSizeBound || body.size() > kResultSizeBound - start) {
    fd.reset();
    (void)::unlinkat(dir->get(), tmp.c_str(), 0);
    return http::Response::empty(413);
  }
  // Cuts off what lay beyond the offset. Resuming at 60 in a file of 100 bytes with a chunk of 10
  // must end at 70, not keep 30 old bytes behind it.
  if (q.offset && ::ftruncate(fd.get(), static_cast<off_t>(start)) != 0) return std::unexpected(io_error(errno));
  if (auto w = write_all(fd.get(), body, start); !w) return std::unexpected(io_error(w.error()));

  if (q.last) {
    // The bytes reach the disk before the name does, so a crash never leaves a partial result
    // under the key.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
    // Closed before the rename, because close can still report a write failure; the key then keeps
    // its previous result.
    if (!fd.reset()) return std::unexpected(io_error(errno));
    if (::renameat(dir->get(), tmp.c_str(), dir->get(), key.c_str()) != 0) return std::unexpected(io_error(errno));
    (void)::fsync(dir->get());
  } else if (!fd.reset()) {
    return std::unexpected(io_error(errno));
  }
  return http::Response::empty(204);
}

ApiResult get_result(const std::string& storage, const std::string& key) {
  auto not_found = [] { return ApiError::not_found("no such result"); };
  auto dir = open_storage(storage, false);
  if (!dir) {
    // The folder is created by the first upload, so a missing one means that nothing is stored
    // yet.
    if (dir.error() == ENOENT) return std::unexpected(not_found());
    return std::unexpected(io_error(dir.error()));
  }
  // Non-blocking open: a FIFO planted under a key must not stall the task.
  Fd fd(::openat(dir->get(), key.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(io_error(errno));
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(sb.st_mode)) return std::unexpected(ApiError::internal("the stored result is not a regular file"));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(sb.st_size));
  std::size_t done = 0;
  for (;;) {
    // The size from fstat is only a first guess; reading goes on until read returns 0. A 10-byte
    // file fills the buffer, which grows to 65546 so that the next read can see the end, and is
    // cut back to 10 afterwards. An empty file takes the same path and answers 200 with an empty
    // body.
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/octet-stream");
  r.body = std::move(bytes);
  return r;
}

// The folder path is worked out once here and captured by value, so these handlers need no access
// to the state later.
void register_results_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  const std::string storage = storage_of(*state);
  handlers.set("PUT", "/api/results/{key}", blocking([storage](http::Request& req) -> ApiResult {
                 // The query is read before the key is checked, so a request with both wrong gets
                 // the query's refusal.
                 auto q = read_part_query(req);
                 if (!q) return std::move(q.error());
                 TV_LET(auto key, checked_key(req.param("key").value_or("")));
                 if (q->upload) {
                   TV_TRY(checked_upload(*q->upload));
                 }
                 return put_chunk(storage, key, *q, req.body);
               }));
  handlers.set("GET", "/api/results/{key}", blocking([storage](http::Request& req) -> ApiResult {
                 TV_LET(auto key, checked_key(req.param("key").value_or("")));
                 return get_result(storage, key);
               }));
}

}  // namespace tolvane_server::api
