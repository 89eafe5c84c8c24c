/*
 * Builds text keys from templates and run parameters. Double-brace templates are rewritten to the
 * single-brace form and then pass through the same renderer, so both treat missing and non-string
 * parameters alike. The key with a time bucket is assembled separately, from an id, a key the
 * caller supplies and the current time in microseconds.
 */
#include "core/unique.hpp"

#include "core/json/write.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace tolvane_core {

namespace {

void append_compact(std::string& out, const json::Object& parameters) {
  json::Writer w(out);
  w.value(parameters);
}

}  // namespace

std::string render_key(const std::optional<std::string>& tmpl, const json::Object& parameters) {
  std::string out;
  const std::string_view t = tmpl ? trim_white_space(*tmpl) : std::string_view{};
  if (t.empty()) {
    append_compact(out, parameters);
    return out;
  }
  // Replacement text goes straight to out and is not scanned again, so braces inside a parameter's
  // value are copied literally.
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t open = t.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      break;
    }
    out.append(t.substr(pos, open - pos));
    const size_t close = t.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(t.substr(open));
      break;
    }
    const std::string_view name = trim_white_space(t.substr(open + 1, close - open - 1));
    // The lookup uses the trimmed name, so "{ id }" and "{id}" find the same parameter.
    if (auto it = parameters.find(name); it != parameters.end()) {
      if (const std::string* s = it->second.if_string())
        out += *s;
      else
        json::append_json(out, it->second);
    }
    pos = close + 1;
  }
  return out;
}

std::string render_template(std::string_view tmpl, const json::Object& parameters) {
  if (tmpl.find('{') == std::string_view::npos) return std::string(tmpl);
  std::string rewritten;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      rewritten.append(tmpl.substr(pos));
      break;
    }
    rewritten.append(tmpl.substr(pos, open - pos));
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      rewritten.append(tmpl.substr(open));
      break;
    }
    rewritten += '{';
    rewritten.append(trim_white_space(tmpl.substr(open + 2, close - open - 2)));
    rewritten += '}';
    pos = close + 2;
  }
  return render_key(rewritten, parameters);
}

std::string unique_key(int64_t flow_id, std::string_view key, std::optional<double> period, int64_t now) {
  std::string out = "flow:";
  out += std::to_string(flow_id);
  out += '|';
  out += key;
  out += '|';
  if (period && *period > 0) {  // false for NaN
    // Saturates at the largest window; a period shorter than a microsecond would truncate to a
    // zero-length window, so it is held at one microsecond.
    int64_t window = secs_to_micros(*period);
    if (window < 1) window = 1;
    // With a period of 60 seconds the window is 60000000, so every now from 60000000 to 119999999
    // gives bucket 1 and the same key.
    out += std::to_string(now / window);
  }
  return out;
}

}  // namespace tolvane_core
