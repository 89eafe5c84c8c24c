// The environment report: the settings in effect with their sources, the masked tolvane.toml and
// the masked process environment.
#include "server/settings/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "server/settings/file.hpp"
#include "server/settings/keys.hpp"
#include "server/state.hpp"

// Builds the environment page's report from the running state: `environment` reads the file,
// copies the process environment, gathers the configured secrets and passes each part through its
// own masking function. The masking works on plain text and touches nothing shared. The TOML part
// goes line by line instead of through a parser, so comments and layout survive and a file with
// syntax errors can still be shown. It reduces each key to one dotted form first, so that quoted,
// spaced and inline spellings meet the same test.
extern char** environ;

namespace tolvane_server::settings {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;
namespace fs = std::filesystem;

namespace {

// The number of bullets is fixed, so a mask does not show how long the hidden value was.
constexpr std::string_view kBullets8 = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr std::string_view kBullets6 = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Used twice: these names are shown even when they contain a hiding word (TOLVANE_AUTH_COOKIE
// holds two), and those that are not set make up `tolvane_unset`. TOLVANE_TOKEN is here for the
// second use; `mask_environment` hides it before it looks at this list.
constexpr std::string_view kKnown[] = {"TOLVANE_HOME", "TOLVANE_TOKEN", "TOLVANE_HOST", "TOLVANE_PORT",
                                       "TOLVANE_SOCKET", "TOLVANE_BASE_PATH", "TOLVANE_ENABLE_AUTH",
                                       "TOLVANE_AUTH_COOKIE", "TOLVANE_AUTH_SCOPE", "TOLVANE_LOGIN_URL",
                                       "TOLVANE_NO_BROWSER"};
// Searched for anywhere in the upper-cased name, so entries must be upper case, and a name such as
// "monkey_dir" is hidden too because it contains KEY.
constexpr std::string_view kHidingWords[] = {"KEY", "SECRET", "TOKEN", "PASS", "PWD", "CREDENTIAL",
                                             "PRIVATE", "AUTH", "COOKIE", "SESSION"};

bool is_ws(char c) { return c == ' ' || c == '\t'; }

// What a line of the file is trimmed of: TOML's blanks and a carriage return.
constexpr std::string_view kLineBlanks = " \t\r";


// A dotted TOML key as written ("server . token", "\"server\".'token'") in its plain form
// ("server.token"): segments split at dots outside quotes, each trimmed and unquoted.
std::string plain_key(std::string_view written) {
  std::string out;
  std::string seg;
  char quote = 0;
  // Ends one segment. The quotes are still in `seg` at this point, so trimming takes only the
  // blanks outside them and blanks inside a quoted segment are kept.
  auto flush = [&]() {
    std::string_view t = text::trim_chars(seg, kLineBlanks);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
    if (!out.empty()) out += '.';
    out += t;
    seg.clear();
  };
  for (char c : written) {
    if (quote) {
      seg += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      seg += c;
    } else if (c == '.') {
      flush();
    } else {
      seg += c;
    }
  }
  // No dot follows the last segment, so it is added here; a key without dots goes through this
  // call alone.
  flush();
  return out;
}

// The position, from `from` on, of the first of `stops` outside quotes, or npos.
std::size_t find_outside_quotes(std::string_view s, std::string_view stops, std::size_t from = 0) {
  // The quote state starts empty, so `from` must not lie inside a quoted string. A quote that is
  // never closed hides the rest of the text and gives npos.
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (stops.find(c) != std::string_view::npos) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Expects the full path in plain form, table included: "server.token" matches, a bare "token" does
// not.
bool secret_key(std::string_view full) { return full == "server.token" || full == "email.password"; }

// An inline table `{ a = 1, token = "x" }` under `prefix` with the secret values replaced.
std::string mask_inline(std::string_view value, const std::string& prefix) {
  // Copies the table piece by piece, key then value, and swaps only the secret values, so spacing
  // and order stay as written. Text without a "{" comes back unchanged.
  std::string out;
  std::size_t i = 0;
  // copy up to and including "{"
  while (i < value.size() && value[i] != '{') out += value[i++];
  if (i >= value.size()) return std::string(value);
  out += value[i++];
  while (i < value.size()) {
    // key up to "=" at this level
    std::size_t start = i;
    // npos is brought down to the size so that the lengths below stay in range. A stop other than
    // "=" means there is no key here, as at the closing brace, and the piece is copied with its
    // stop character.
    i = std::min(find_outside_quotes(value, "=},", i), value.size());
    if (i >= value.size() || value[i] != '=') {
      out.append(value.substr(start, i - start));
      if (i < value.size()) out += value[i++];
      continue;
    }
    std::string_view key = value.substr(start, i - start);
    const std::string full = prefix + "." + plain_key(key);
    out.append(key);
    out += value[i++];  // "="
    // value up to "," or "}" at this level
    std::size_t vstart = i;
    // Counts the brackets opened inside the value, so the comma in `[1, 2]` does not end it. A "}"
    // at depth 0 closes the table itself and is left for the copy at the end of the loop.
    int depth = 0;
    char quote = 0;
    while (i < value.size()) {
      char c = value[i];
      if (quote) {
        // In a double-quoted string a backslash also takes the next character, so `"a\"b"` does
        // not end at its inner quote. Single-quoted TOML strings have no escapes.
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    std::string_view v = value.substr(vstart, i - vstart);
    // The replaced range includes the blanks around the value, which is why the mask brings its
    // own: `{ token = "x" }` keeps its spacing.
    if (secret_key(full)) {
      out += " \"";
      out += kBullets8;
      out += "\" ";
    } else if (auto t = text::trim_chars(v, kLineBlanks); !t.empty() && t.front() == '{') {
      out += mask_inline(v, full);
    } else {
      out.append(v);
    }
    if (i < value.size()) out += value[i++];
  }
  return out;
}

}  // namespace

std::string mask_toml(std::string_view text) {
  std::vector<std::string_view> lines;
  // The split below makes no empty last line for text that ends in a line break, so "a\nb\n" gives
  // two lines and the final break is put back from this flag.
  bool trailing_nl = !text.empty() && text.back() == '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string table;
  std::string pending;
  std::string out;
  bool first = true;
  auto emit = [&](std::string_view l) {
    if (!first) out += '\n';
    out += l;
    first = false;
  };
  for (std::string_view line : lines) {
    if (!pending.empty()) {
      // Lines of a masked multi-line string are dropped, the one with the closing delimiter
      // included, since the bullets already stand for the whole value.
      if (line.find(pending) != std::string_view::npos) pending.clear();
      continue;
    }
    std::size_t lead = 0;
    while (lead < line.size() && is_ws(line[lead])) ++lead;
    std::string_view indent = line.substr(0, lead);
    std::string_view trimmed = line.substr(lead);
    if (!trimmed.empty() && trimmed.front() == '[') {
      std::string_view h = trimmed;
      while (!h.empty() && h.front() == '[') h.remove_prefix(1);
      // the header ends at the first "]" outside quotes (or with the line)
      table = plain_key(h.substr(0, find_outside_quotes(h, "]")));
      emit(line);
      continue;
    }
    // A commented-out assignment can still hold a real secret, so it is tested like a live one.
    // Under [server], `## token = "x"` comes out with a single "#" and bullets.
    bool comment = !trimmed.empty() && trimmed.front() == '#';
    std::string_view body = trimmed;
    if (comment) {
      while (!body.empty() && body.front() == '#') body.remove_prefix(1);
      while (!body.empty() && is_ws(body.front())) body.remove_prefix(1);
    }
    std::size_t eq = find_outside_quotes(body, "=");
    if (eq == std::string_view::npos) {
      emit(line);
      continue;
    }
    std::string_view written = text::trim_chars(body.substr(0, eq), kLineBlanks);
    const std::string bare = plain_key(written);
    const std::string full = table.empty() ? bare : table + "." + bare;
    std::string_view value = body.substr(eq + 1);
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    if (secret_key(full)) {
      // The line is built anew, not edited, so whatever followed the value, such as a trailing
      // comment, goes with it.
      std::string masked(indent);
      if (comment) masked += "# ";
      masked += written;
      masked += " = \"";
      masked += kBullets8;
      masked += "\"";
      emit(masked);
      if (!comment) {
        for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
          // An opening delimiter without a second one on the same line means the string continues
          // below: `"""abc` sets `pending`, `"""abc"""` does not.
          if (value.starts_with(delim) && value.substr(3).find(delim) == std::string_view::npos) pending = delim;
        }
      }
      continue;
    }
    // A table written inline (`server = { token = "..." }`), at any level that reaches a secret.
    if (!value.empty() && value.front() == '{' &&
        (std::string_view("server.token").starts_with(full + ".") || std::string_view("email.password").starts_with(full + "."))) {
      // `value` is a view into `line`, so the pointer difference is the length of the text before
      // the value, which is copied as written.
      std::string masked(line.substr(0, static_cast<std::size_t>(value.data() - line.data())));
      masked += mask_inline(value, full);
      emit(masked);
      continue;
    }
    emit(line);
  }
  if (trailing_nl) out += '\n';
  return out;
}

std::string mask_urls(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = value.find("://", pos);
    if (at == std::string_view::npos) {
      out.append(value.substr(pos));
      break;
    }
    out.append(value.substr(pos, at + 3 - pos));
    std::size_t start = at + 3;
    std::size_t end = start;
    while (end < value.size()) {
      char c = value[end];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
        break;
      ++end;
    }
    std::string_view auth = value.substr(start, end - start);
    auto last_at = auth.rfind('@');
    auto colon = auth.find(':');
    if (last_at != std::string_view::npos && colon != std::string_view::npos && colon < last_at) {
      out.append(auth.substr(0, colon + 1));
      out += kBullets6;
      out.append(auth.substr(last_at));
    } else {
      out.append(auth);
    }
    pos = end;
  }
  return out;
}

std::vector<EnvVar> mask_environment(std::vector<std::pair<std::string, std::string>> vars,
                                     const std::vector<std::string>& secrets) {
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    const bool ta = a.first.starts_with("TOLVANE_"), tb = b.first.starts_with("TOLVANE_");
    if (ta != tb) return ta;
    return a.first < b.first;
  });
  std::vector<EnvVar> out;
  for (auto& [name, value] : vars) {
    // The first rule that applies sets `decided` and wins: the token's own name, then a value
    // containing a secret, then the names always listed openly, then the hiding words.
    bool hidden = false;
    bool decided = false;
    if (name == "TOLVANE_TOKEN") {
      hidden = decided = true;
    }
    // A value that carries a secret anywhere in it is withheld, whatever the variable's name.
    for (const auto& s : secrets)
      if (!decided && !s.empty() && value.find(s) != std::string::npos) hidden = decided = true;
    if (!decided) {
      // PWD and OLDPWD hold directories but would match the hiding word PWD.
      bool shown = name == "PWD" || name == "OLDPWD";
      for (auto k : kKnown) shown = shown || name == k;
      if (shown) decided = true;
    }
    if (!decided) {
      const std::string upper = text::ascii_upper(name);
      for (auto w : kHidingWords)
        if (upper.find(w) != std::string::npos) hidden = true;
    }
    EnvVar v;
    v.name = name;
    v.hidden = hidden;
    if (!hidden) v.value = mask_urls(value);
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// One entry per setting the page lists, in the table's order (a key "*" gives one per key of its
// table), with its source; a secret's value withheld.
std::vector<ConfigEntry> configuration(AppState& st) {
  const auto sources = st.setting_sources();
  std::vector<ConfigEntry> out;
  auto add = [&](const SettingKey& k, std::string key, json::Value value) {
    ConfigEntry c;
    c.table = std::string(k.table);
    c.key = std::move(key);
    auto it = sources.find(c.table + "." + c.key);
    c.source = it != sources.end() ? it->second.source : "default";
    c.source_name = it != sources.end() ? it->second.name : std::nullopt;
    // An unset secret gives false here. The value itself is not copied into the entry for a secret
    // key, set or not.
    c.secret = k.secret && !value.is_null();
    if (!k.secret) c.value = std::move(value);
    out.push_back(std::move(c));
  };
  for (const auto& k : setting_keys()) {
    if (!k.shown) continue;
    auto value = k.shown(st);
    if (!value) continue;
    if (k.key != "*") {
      add(k, std::string(k.key), std::move(*value));
    } else if (const auto* each = value->if_object()) {
      for (const auto& [name, v] : *each) add(k, name, v);
    }
  }
  // A token that nothing set: the server made one when it started.
  for (auto& c : out) {
    if (c.table != "server" || c.key != "token") continue;
    if (c.secret && c.source == "default") c.source_name = "generated for this start";
    break;
  }
  return out;
}

}  // namespace

Environment environment(AppState& st) {
  const ServeConfig& cfg = st.config;
  std::optional<std::string> config_file, toml_text;
  if (cfg.served_dir) {
    fs::path p = fs::path(*cfg.served_dir) / "tolvane.toml";
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && !ec) {
      config_file = utf8_text(p.string());
      std::ifstream in(p, std::ios::binary);
      if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!in.bad()) {
          std::string text = ss.str();
          // `utf8_text` decodes and encodes again, so bytes that are not UTF-8 come back changed;
          // such a file is named in the report but its text is left out.
          if (utf8_text(text) == text) toml_text = mask_toml(text);
        }
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(utf8_text(kv.substr(0, eq)), utf8_text(kv.substr(eq + 1)));
  }
  // Must run before `env` is moved into `mask_environment` below. A variable that is set but empty
  // counts as set.
  std::vector<std::string> unset;
  for (auto k : kKnown) {
    bool set = std::any_of(env.begin(), env.end(), [&](const auto& p) { return p.first == k; });
    if (!set) unset.emplace_back(k);
  }
  std::vector<std::string> secrets;
  if (cfg.token && !cfg.token->empty()) secrets.push_back(*cfg.token);
  if (cfg.email && cfg.email->password && !cfg.email->password->empty()) secrets.push_back(*cfg.email->password);


  Environment out;
  out.python = cfg.python;
  out.python_version = cfg.python_version;
  out.platform = cfg.platform;
  out.config_file = std::move(config_file);
  out.configuration = configuration(st);
  out.tolvane_toml = std::move(toml_text);
  out.variables = mask_environment(std::move(env), secrets);
  out.tolvane_unset = std::move(unset);
  return out;
}

}  // namespace tolvane_server::settings
