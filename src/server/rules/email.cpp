// The e-mail action: mailboxes parsed and written here, the message built here (header words
// encoded when they are not plain ASCII, the body in 7bit or quoted-printable with CRLF line
// ends), sent over SMTP through libcurl with STARTTLS, implicit TLS or a plain connection.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "server/rules/delivery.hpp"

namespace tolvane_server::rules {

namespace text = tolvane_core::text;

namespace {

// Accepts bytes 32 to 126, so control characters, DEL and all bytes of multi-byte UTF-8 characters
// fail. An empty string passes.
bool ascii_printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 32 && c < 127; });
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes: 45 bytes give 15 groups and 60
  // characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(len < 0 ? 0 : len));
  return out;
}

// Length of the UTF-8 sequence that starts with byte `c` (1 for a stray byte).
std::size_t utf8_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  // Bytes from 0xF8 up fail the test above and end here as stray bytes; continuation bytes (0x80
  // to 0xBF) fall through to the last return.
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Encoded words ("=?utf-8?B?...?=") of at most 75 characters, split between characters and
// joined by folding white space.
std::string encoded_words(std::string_view text) {
  constexpr std::size_t kMaxRaw = 45;  // 45 bytes -> 60 base64 characters + 12 of framing
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size()) {
      // A sequence cut off by the end of the text is clipped to the bytes that are there.
      std::size_t n = std::min(utf8_len(static_cast<unsigned char>(text[j])), text.size() - j);
      // Stops before a character that would pass the limit: with 44 bytes taken, a two-byte
      // character opens the next word. Each encoded word must decode to whole characters by
      // itself.
      if (j + n - i > kMaxRaw && j > i) break;
      j += n;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64(text.substr(i, j - i)) + "?=";
    i = j;
  }
  return out;
}

// A header text without raw line breaks: CR, LF and tabs become single spaces.
std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!space) out += ' ';
      // A run counts once, so "a\r\n\tb" becomes "a b". An ordinary space resets the flag, so "a
      // \nb" keeps two spaces.
      space = true;
      continue;
    }
    space = false;
    out += c;
  }
  return out;
}

// An unstructured header value: as it is when plain ASCII of a sane length, else encoded words.
std::string header_text(std::string_view s) {
  std::string flat = one_line(s);
  // Plain text containing "=?" is encoded too, since a mail reader could take it for an encoded
  // word. The 900 limit leaves room for the field name within the 998 characters that a mail line
  // may have.
  if (ascii_printable(flat) && flat.size() <= 900 && flat.find("=?") == std::string::npos) return flat;
  return encoded_words(flat);
}

// Picks one of three forms: encoded words for a name that is not printable ASCII, the bare name
// when each character may stand unquoted, else a quoted string. A comma needs the quotes: without
// them "Ops, Night" would read as two entries in a recipient list.
std::string display_name(std::string_view name) {
  if (!ascii_printable(name)) return encoded_words(name);
  bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view(" !#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    // Inside a quoted string these two characters need a backslash; parse_mailbox takes it off
    // again.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The address goes in unescaped, which relies on address_ok having passed it; a Mailbox made other
// than by parse_mailbox needs the same check first.
std::string mailbox_text(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  return display_name(m.name) + " <" + m.address + ">";
}

// Checks the form only, with no lookup, and sets `why` only when it answers false. Bytes above 127
// are let through.
bool address_ok(std::string_view a, std::string& why) {
  for (unsigned char c : a) {
    if (c < 32 || c == 127) {
      why = "Invalid character in address";
      return false;
    }
    // These characters would end or split the address once it stands between angle brackets or in
    // a comma-separated header.
    if (c == ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')' || c == '\\') {
      why = "Invalid character in address";
      return false;
    }
  }
  auto at = a.rfind('@');
  // Refuses an address with no @, with nothing before it or with nothing after it. The domain is
  // therefore not empty further down, where front() and back() need at least one character.
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) {
    why = "Missing domain or user";
    return false;
  }
  // The split is at the last @, so any other one lies in the user part: "a@b@c" is refused here.
  if (a.substr(0, at).find('@') != std::string_view::npos) {
    why = "Invalid character in address";
    return false;
  }
  std::string_view domain = a.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    why = "Invalid domain";
    return false;
  }
  return true;
}

// Body text with CRLF line ends.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A CR followed by LF is consumed as one line end, and a lone CR counts as a line end as well:
    // "a\rb\nc\r\n" comes out with three CRLF pairs.
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Tells whether the body may travel unencoded: no NUL, no byte above 127, no CR or LF outside a
// CRLF pair and no line over 998 characters. It expects the output of crlf(), as a bare LF makes
// it answer false.
bool seven_bit(std::string_view body) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 128 || c == 0) return false;
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    if (++line > 998) return false;
  }
  return true;
}

// Quoted-printable of a CRLF text: lines of at most 76 characters with soft breaks.
std::string quoted_printable(std::string_view body) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  auto put = [&](std::string_view piece) {
    // The limit is 75 because the soft break's "=" takes the 76th column. Pieces are placed whole,
    // so an escape is never split: at column 73 a three-character escape moves to the next line.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    // Real line ends pass through unencoded and restart the column count; a CR or LF outside such
    // a pair is escaped further down.
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      out += "\r\n";
      col = 0;
      ++i;
      continue;
    }
    // A space or tab right before a line end or the end of the text is escaped, because mail
    // systems may strip trailing white space: "a \r\n" becomes "a=20\r\n".
    bool at_line_end = i + 1 == body.size() || (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (literal) {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      // The high four bits come first, so byte 0xE9 becomes "=E9" and a literal "=" becomes "=3D".
      char enc[3] = {'=', hex[c >> 4], hex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// A read position over the message. The view owns nothing, so the message text has to outlive the
// transfer.
struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

// libcurl's read callback: copies as much as fits and moves the position on. Once everything is
// handed over it returns 0, which libcurl takes as the end of the data.
std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  std::size_t room = size * n;
  std::size_t take = std::min(room, u->data.size() - u->at);
  std::memcpy(buf, u->data.data() + u->at, take);
  u->at += take;
  return take;
}

// One deleter for both libcurl resources; the pointer type picks the matching release function.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Limits what can enter the URL built in send_email, where a character such as "/" or "@" would
// change which part is read as the host. Colons are allowed so that an IPv6 address may come
// without brackets.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[' && host.back() == ']') return true;  // an IPv6 literal
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == ':')) return false;
  return true;
}

}  // namespace

// check_email_tls decides first which values are accepted, so Plain covers whatever it lets
// through besides "starttls" and "tls". The comparison ignores ASCII case.
std::expected<SmtpMode, std::string> smtp_mode(std::string_view tls) {
  if (auto refusal = check_email_tls(tls)) return std::unexpected(*refusal);
  std::string t = text::ascii_lower(tls);
  if (t == "starttls") return SmtpMode::StartTls;
  if (t == "tls") return SmtpMode::Tls;
  return SmtpMode::Plain;
}

// Judges the text alone, without a name lookup, so another host name that resolves to the loopback
// address does not count. Brackets around an IPv6 literal are dropped first, so "[::1]" is
// accepted.
bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  if (h.starts_with("127.")) {
    int dots = 0;
    for (char c : h) {
      if (c == '.') ++dots;
      else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
  }
  return false;
}

// Reads either a bare address or a name followed by the address in angle brackets. The name comes
// back without quotes and escapes, and the address has passed address_ok.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  std::string_view t = text::trim_ascii_space(text);
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it. A line break inside a mailbox could otherwise start a new header line.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(std::string("Invalid character in address"));
  Mailbox m;
  // The last "<" is the one that opens the address, so a quoted name may contain angle brackets
  // itself.
  auto lt = t.rfind('<');
  if (lt != std::string_view::npos) {
    if (t.back() != '>') return std::unexpected(std::string("Missing closing angle bracket"));
    m.address = std::string(text::trim_ascii_space(t.substr(lt + 1, t.size() - lt - 2)));
    std::string_view name = text::trim_ascii_space(t.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // A backslash is dropped and the character after it kept. The bound stops it from taking
        // the closing quote as the escaped character, so a backslash right before that quote stays
        // in the name.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        unq += name[i];
      }
      m.name = std::move(unq);
    } else {
      m.name = std::string(name);
    }
  } else {
    m.address = std::string(t);
  }
  std::string why;
  if (!address_ok(m.address, why)) return std::unexpected(why);
  return m;
}

// Takes microseconds since the epoch and drops the fraction. The time is broken down as UTC, which
// is why the offset can be fixed text; 0 gives "Thu, 01 Jan 1970 00:00:00 +0000" in the C locale.
std::string rfc5322_date(std::int64_t micros) {
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::expected<std::string, std::string> build_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                      std::string_view subject, std::string_view body,
                                                      std::int64_t now) {
  if (to.empty()) return std::unexpected(std::string("missing destination address, invalid envelope"));
  std::string msg;
  msg += "From: " + mailbox_text(from) + "\r\n";
  msg += "Subject: " + header_text(subject) + "\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n";
  msg += "To: ";
  for (std::size_t i = 0; i < to.size(); ++i) {
    // Each further recipient goes on a folded line of its own, which keeps a long list from making
    // one overlong header line.
    if (i) msg += ",\r\n ";
    msg += mailbox_text(to[i]);
  }
  msg += "\r\n";
  // Line ends are normalised before the encoding is chosen, since both seven_bit and
  // quoted_printable recognise only CRLF as a line end.
  std::string text = crlf(body);
  const bool plain = seven_bit(text);
  msg += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";
  msg += "Date: " + rfc5322_date(now) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "\r\n";
  msg += plain ? text : quoted_printable(text);
  // SMTP ends a message with a dot on a line of its own, so the text must end in a line break. An
  // empty body needs nothing more, as the blank line after the headers already ends in one.
  if (!msg.ends_with("\r\n")) msg += "\r\n";
  return msg;
}

// Checks all input before it opens a connection, then blocks until the exchange ends. One bad
// recipient refuses the whole mail, so none of the others receives it.
std::expected<void, std::string> send_email(const EmailConfig& config, const std::vector<std::string>& to,
                                            std::string_view subject, std::string_view body,
                                            const SmtpTiming& timing) {
  auto from = parse_mailbox(config.from);
  if (!from) return std::unexpected("bad from address: " + from.error());
  std::vector<Mailbox> rcpt;
  for (const auto& t : to) {
    auto m = parse_mailbox(t);
    if (!m) return std::unexpected("bad recipient " + t + ": " + m.error());
    rcpt.push_back(std::move(*m));
  }
  TV_LET(auto msg, build_message(*from, rcpt, subject, body, tolvane_core::now_micros()));

  TV_LET(auto mode, smtp_mode(config.tls));
  if (!valid_dns_name(config.host)) return std::unexpected("invalid SMTP host name " + std::string("\"") + config.host + "\"");
  // Both parts are needed; with only one of them set the mail goes out without a login.
  const bool login = config.username && config.password;
  // A login is never sent in the clear across a network; the loopback interface is exempt.
  if (login && mode == SmtpMode::Plain && !is_loopback_host(config.host))
    return std::unexpected("refusing to send the SMTP login to " + config.host +
                           " over a connection without TLS; use tls \"starttls\" or \"tls\"");

  // Global set-up has to happen once, before the first handle is made, and several threads may
  // arrive here together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return std::unexpected(std::string("cannot set up the SMTP client"));
  CURL* c = h.get();
  std::string host = config.host;
  // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" with port 25
  // becomes "[::1]:25".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = std::string(mode == SmtpMode::Tls ? "smtps://" : "smtp://") + host + ":" +
                    std::to_string(config.port);
  // Starts empty so that the last error return can tell whether libcurl wrote a text of its own.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // CURLUSESSL_ALL makes the transfer fail when the server offers no STARTTLS, where a weaker
  // setting could carry on unencrypted.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(mode == SmtpMode::Plain ? CURLUSESSL_NONE : CURLUSESSL_ALL));
  // The two environment variables replace libcurl's default certificate locations; an empty one
  // counts as unset.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  const long limit = static_cast<long>(timing.step_limit.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
  // No reply or progress for the step limit ends the exchange.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
  if (login) {
    curl_easy_setopt(c, CURLOPT_USERNAME, config.username->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config.password->c_str());
  }
  std::string mail_from = "<" + from->address + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  std::unique_ptr<curl_slist, CurlFree> list;
  for (const auto& m : rcpt) {
    // On failure this returns null and leaves the list built so far intact and still owned. The
    // first call gets a null list and starts a new one.
    curl_slist* next = curl_slist_append(list.get(), ("<" + m.address + ">").c_str());
    if (!next) return std::unexpected(std::string("out of memory"));
    (void)list.release();
    // The old pointer is given up before the reset because curl_slist_append answers the same head
    // once the list has an entry; a plain reset would free the list it is about to keep.
    list.reset(next);
  }
  // libcurl keeps this pointer without copying the list, so `list` has to live until the transfer
  // is over.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list.get());
  Upload up{msg, 0};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  cancel_with(c, timing.cancel);
  CURLcode rc = curl_easy_perform(c);
  // read_upload never asks for an abort, so this code comes from the cancellation installed just
  // above.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("e-mail not sent: the server stopped"));
  // The error buffer usually says more than the general text for the code, which is used only when
  // the buffer stayed empty.
  if (rc != CURLE_OK) return std::unexpected(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
  return {};
}

}  // namespace tolvane_server::rules
