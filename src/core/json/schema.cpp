/*
 * Checks JSON values against a JSON Schema in two stages. Schema::compile stores the schema in an
 * Impl and runs Compiler over it, which indexes every subschema, validates the keywords, compiles
 * the patterns, resolves each "$ref" and refuses reference loops. Schema::check then makes a
 * Checker that walks schema and value together and returns the first refusal, or nothing when the
 * value fits. The two stages meet in Impl, whose tables are keyed by the addresses of nodes inside
 * its stored document, so the document must stay put once compiled. Checker leans on what Compiler
 * has verified and reads keyword values without testing their types again. Steps, depth and time
 * are budgeted, and running out is reported as a refusal of its own.
 */
#include "core/json/schema.hpp"

// Must come before pcre2.h: it makes the plain names such as pcre2_compile stand for the 8-bit
// library, which fits the UTF-8 text handled here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json/write.hpp"

namespace tolvane_core::json_schema {

namespace {

// Bounds of the work one check may do, and of a pattern.
constexpr std::size_t MAX_STEPS = 5'000'000;     // schema-and-value visits of one check
// Each nested visit is a recursive call of Checker::fits, so this also bounds the call stack.
constexpr std::size_t MAX_DEPTH = 1'000;         // nested visits (the value's and the references')
constexpr std::size_t MAX_SCHEMA_DEPTH = 200;    // nested subschemas (the JSON reader allows fewer)
constexpr std::uint32_t MATCH_LIMIT = 200'000;   // PCRE2 backtracking steps of one match
constexpr std::uint32_t MATCH_DEPTH = 2'000;     // PCRE2 backtracking depth of one match
constexpr std::size_t MAX_PATTERN = 16 * 1024;   // bytes of a pattern
// Wall-clock time from the making of a Checker. It is looked at about every 1024 steps and after
// each pattern match, so a check can run somewhat past it.
constexpr auto MAX_TIME = std::chrono::seconds(2);

// Keep in step with fits_type, which takes a name it does not test for as "null": a name added
// here alone would accept only null.
const char* const TYPE_NAMES[] = {"array", "boolean", "integer", "null", "number", "object", "string"};

// Goes through the JSON writer, so quotes and control characters in a key or pattern come out
// escaped in messages.
std::string quoted(std::string_view s) { return json::to_string(json::Value(s)); }

// ---- Patterns ----

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextFree {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

using Code = std::unique_ptr<pcre2_code, CodeFree>;

// ECMA-262's long names of the general categories in \p{...}, as PCRE2 names them.
const std::pair<std::string_view, std::string_view> CATEGORY_NAMES[] = {
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
    {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
    {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Unassigned", "Cn"}, {"Private_Use", "Co"},
    {"Surrogate", "Cs"},
};

// The pattern with each \p{Long_Name} (or \p{General_Category=...}, \p{gc=...}) of a general
// category in its short name; every other escape as it stands.
std::string short_category_names(std::string_view pattern) {
  // Example: in "\p{Letter}" the loop copies "\p", finds "Letter" in the table, writes "{L}" and
  // jumps to the closing brace. "\p{gc=Lu}" loses its prefix and becomes "\p{Lu}", although "Lu"
  // is no long name.
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] != '\\' || i + 1 == pattern.size()) continue;
    // The character after a backslash is consumed together with it. Otherwise the second backslash
    // of "\\p{Letter}", an escaped backslash followed by plain text, would be taken for the start
    // of a property escape.
    const char kind = pattern[++i];
    out += kind;
    if ((kind != 'p' && kind != 'P') || i + 1 >= pattern.size() || pattern[i + 1] != '{') continue;
    const std::size_t close = pattern.find('}', i + 2);
    // Without a closing brace nothing is rewritten, and the text reaches PCRE2 as it was given.
    if (close == std::string_view::npos) continue;
    std::string_view name = pattern.substr(i + 2, close - i - 2);
    bool named_category = false;
    for (std::string_view prefix : {"General_Category=", "gc="})
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        named_category = true;
      }
    for (const auto& [long_name, short_name] : CATEGORY_NAMES)
      if (name == long_name) {
        name = short_name;
        named_category = true;
        break;
      }
    // For another property, such as a script, `i` still stands at the "p", so the main loop copies
    // the braces and the name unchanged.
    if (named_category) {
      out += "{" + std::string(name) + "}";
      i = close;
    }
  }
  return out;
}

// A pattern as ECMA-262 writes it, read by PCRE2 in UTF mode: "$" only at the end (as without
// the "m" flag), "\uHHHH" and "\u{H...}" escapes, "[^]" for any character, "\d" and "\w" of
// ASCII.
std::expected<Code, std::string> compile_pattern(std::string_view pattern) {
  if (pattern.size() > MAX_PATTERN)
    return std::unexpected("the pattern is longer than " + std::to_string(MAX_PATTERN) + " bytes");
  std::unique_ptr<pcre2_compile_context, ContextFree> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) return std::unexpected("out of memory");
  pcre2_set_compile_extra_options(ctx.get(), PCRE2_EXTRA_ALT_BSUX);
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_ANYCRLF);  // "." takes neither "\n" nor "\r"
  // Patterns with parentheses nested deeper than 100 fail to compile, which bounds the recursion
  // inside PCRE2's compiler.
  pcre2_set_parens_nest_limit(ctx.get(), 100);
  const std::string text = short_category_names(pattern);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_ALLOW_EMPTY_CLASS lets "]" close a class at once, so "[]" matches nothing and "[^]" any
  // character. PCRE2_NEVER_BACKSLASH_C refuses "\C", which could split a UTF-8 character.
  // PCRE2_UCP is left out, which keeps "\d" and "\w" to ASCII.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                                       PCRE2_NEVER_BACKSLASH_C,
                                   &err, &offset, ctx.get());
  // The offset counts bytes of the rewritten `text`, in which long category names are already
  // shortened.
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return std::unexpected("is no valid regular expression: " + std::string(reinterpret_cast<char*>(buf)) +
                           " at offset " + std::to_string(offset));
  }
  return Code(code);
}

// TooCostly is kept apart from No so that a match that was given up is not reported as a value
// that fails its pattern.
enum class Match { Yes, No, TooCostly };

// Searches from the start of the subject without anchoring: as JSON Schema has it, a pattern may
// match anywhere in the string unless it carries its own "^" or "$".
Match search(const pcre2_code* code, std::string_view subject) {
  struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
  };
  struct MatchContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
  };
  // Room for one offset pair is enough, since only the fact of a match is wanted and no group is
  // read.
  std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(1, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> ctx(pcre2_match_context_create(nullptr));
  if (!data || !ctx) return Match::TooCostly;
  pcre2_set_match_limit(ctx.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(ctx.get(), MATCH_DEPTH);
  // Together with the match and depth limits this caps one match at 20 MiB of heap for
  // backtracking.
  pcre2_set_heap_limit(ctx.get(), 20 * 1024);  // KiB
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), ctx.get());
  // Zero is a match too: PCRE2 returns it when the pattern has more groups than the match data has
  // room for, as happens here with any group that takes part.
  if (rc >= 0) return Match::Yes;
  if (rc == PCRE2_ERROR_NOMATCH) return Match::No;
  // Every other negative code ends up here, the exceeded limits among them, and makes the caller
  // stop the whole check.
  return Match::TooCostly;
}

// ---- Values ----

int rank(const json::Value& v) {
  // Ranks the kinds for order(). Integers and floating-point numbers share rank 2, so 1 and 1.0 go
  // on to compare_numbers and can come out equal, while 1 and "1" differ already by rank.
  if (v.is_null()) return 0;
  if (v.is_bool()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  if (v.is_array()) return 4;
  return 5;
}

// Picks the accessor by how the number is stored. The caller must pass a number: whatever is
// neither int nor uint is read as a float.
long double wide(const json::Value& v) {
  if (v.is_int()) return static_cast<long double>(v.as_int());
  if (v.is_uint()) return static_cast<long double>(v.as_uint());
  return static_cast<long double>(v.as_float());
}

// -1, 0 or 1 for two numbers; long double holds every 64-bit integer and every double exactly.
int compare_numbers(const json::Value& a, const json::Value& b) {
  // Two signed integers are compared directly; any other mix is widened first, so an integer 2 and
  // a float 2.0 give 0.
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  const long double x = wide(a), y = wide(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// A total order whose equal values are those JSON Schema counts equal.
int order(const json::Value& a, const json::Value& b) {
  // Different kinds are settled by rank alone, so the switch below only ever compares two values
  // of the same kind.
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return a.as_bool() == b.as_bool() ? 0 : a.as_bool() ? 1 : -1;
    case 2: return compare_numbers(a, b);
    case 3: {
      const int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 4: {
      // Arrays go item by item and then by length: [1,2] against [1,2,0] is equal over the shared
      // part and gives -1 because it is shorter.
      const auto &x = a.as_array(), &y = b.as_array();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = order(x[i], y[i])) return c;
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    default: {
      // Walks both objects in parallel, which finds equal objects equal only because both hand out
      // their members in the same key order. A container that kept insertion order would make
      // {"a":1,"b":2} differ from {"b":2,"a":1}.
      const auto &x = a.as_object(), &y = b.as_object();
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = i->first.compare(j->first)) return c < 0 ? -1 : 1;
        if (int c = order(i->second, j->second)) return c;
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
  }
}

// JSON Schema counts 3.0 as an integer, so a stored float passes when it has no fraction. The
// finite test is needed because the floor of infinity is infinity.
bool is_integral(const json::Value& v) {
  if (v.is_integer()) return true;
  const double* d = v.if_float();
  return d && std::isfinite(*d) && std::floor(*d) == *d;
}

// Takes only names from TYPE_NAMES, which check_values has enforced; the last line therefore
// stands for "null". A value may fit two names: 3 and 3.0 are both "integer" and "number".
bool fits_type(std::string_view t, const json::Value& v) {
  if (t == "string") return v.is_string();
  if (t == "number") return v.is_number();
  if (t == "integer") return is_integral(v);
  if (t == "boolean") return v.is_bool();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  return v.is_null();
}

// For the wording of refusals only. It names the stored form, so 3.0 is called "number" here even
// though fits_type lets it pass as "integer".
std::string_view type_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Subtracting in unsigned arithmetic also covers the lowest int64: -9223372036854775808 gives
// 9223372036854775808, where negating the signed value would overflow. The argument must be an
// integer.
std::uint64_t magnitude(const json::Value& v) {
  if (v.is_uint()) return v.as_uint();
  const std::int64_t i = v.as_int();
  return i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
}

// `m` is above 0, as check_values demands, so neither the remainder nor the division meets a zero
// divisor.
bool multiple_of(const json::Value& x, const json::Value& m) {
  // Two stored integers stay in 64-bit arithmetic, which is exact where a double would round. The
  // sign plays no part in divisibility: -6 against 3 is 6 % 3 == 0.
  if (x.is_integer() && m.is_integer()) return magnitude(x) % magnitude(m) == 0;
  double xd = 0, md = 0;
  x.get_f64(xd);
  m.get_f64(md);
  // A whole divisor with a floating-point value: fmod is exact, so 7.5 against 2 leaves 1.5 and is
  // refused, however large the quotient.
  if (m.is_integer()) return std::fmod(xd, md) == 0;
  // For a fractional divisor the quotient must be whole: 4.5 / 1.5 is 3 and passes. A quotient
  // that overflows to infinity would equal its own floor, hence the finite test.
  const double q = xd / md;
  return std::isfinite(q) && std::floor(q) == q;
}

constexpr std::size_t LONGEST = 300;  // bytes of a value quoted in a refusal

// A JSON text cut to LONGEST bytes (at a character's start), marked so.
std::string shortened(std::string text) {
  if (text.size() <= LONGEST) return text;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. A three-byte
  // character at bytes 299 to 301 moves the cut from 300 to 299 and is left out whole.
  std::size_t cut = LONGEST;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// The allowed values of an enum as JSON text; a long list is cut after a value, with the count.
std::string listing(const json::Value& values) {
  std::string text = json::to_string(values);
  if (text.size() <= LONGEST) return text;
  // Looks backwards for the last comma within the first LONGEST bytes. If there is none, because
  // the first value alone is longer, only the opening bracket is kept and the text reads "[...] (4
  // values)" for an enum of four.
  const std::size_t comma = text.rfind(',', LONGEST);
  return text.substr(0, comma == std::string::npos ? 1 : comma + 1) + "...] (" + std::to_string(values.size()) +
         " values)";
}

// JSON Schema measures strings in characters, so the bytes that continue a UTF-8 character
// (10xxxxxx) are not counted: "é" is two bytes and counts 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Accepts the whole floats too, so "minItems": 2.0 is as good as 2. The float accessor is reached
// only when is_integral has found a number that is stored neither as int nor as uint.
bool is_count(const json::Value& v) {
  if (v.is_uint()) return true;
  if (v.is_int()) return v.as_int() >= 0;
  return is_integral(v) && v.as_float() >= 0;
}

// Expects a value that is_count accepted.
std::uint64_t count_of(const json::Value& v) {
  if (v.is_uint()) return v.as_uint();
  if (v.is_int()) return static_cast<std::uint64_t>(v.as_int());
  const double d = v.as_float();
  // The literal rounds to 2^64 as a double. Anything from there on, such as 1e30, becomes the
  // largest count, since converting a double outside the target's range is undefined.
  return d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
}

// ---- References ----

std::string strip_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// True when a colon follows a run of scheme characters that starts with a letter: "urn:x" has a
// scheme, "a/b:c" has none because the slash comes first.
bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A reference resolved against a base URI (RFC 3986 without the removal of dot segments).
std::string resolve(std::string_view base, std::string_view ref) {
  if (has_scheme(ref)) return std::string(ref);
  // From here on `doc` is the base without its fragment; a fragment in the reference itself is
  // carried along in `r`.
  const std::string doc = strip_fragment(base);
  const std::string r(ref);
  // An empty or fragment-only reference stays in the base document: base "a/b" with "#/x" gives
  // "a/b#/x".
  if (r.empty() || r[0] == '#') return doc + r;
  const std::size_t scheme_end = has_scheme(doc) ? doc.find(':') + 1 : 0;
  if (r.starts_with("//")) return doc.substr(0, scheme_end) + r;
  // Only a base with "//" after its scheme has an authority; its path then starts at the next
  // slash, or at the end of the text if there is none.
  const bool authority = doc.compare(scheme_end, 2, "//") == 0;
  std::size_t path_start = scheme_end;
  if (authority) path_start = std::min(doc.find('/', scheme_end + 2), doc.size());
  if (r[0] == '/') return doc.substr(0, path_start) + r;
  // The base ends with its authority, so a slash has to be put in or the reference would run into
  // the host name.
  if (authority && path_start == doc.size()) return doc + "/" + r;
  const std::size_t slash = doc.rfind('/');
  // With no slash in the base's path, the reference replaces that path entirely: base "a" with "b"
  // gives "b".
  if (slash == std::string::npos || slash < path_start) return doc.substr(0, path_start) + r;
  // Otherwise only the last segment is replaced: base "a/b" with "c" gives "a/c".
  return doc.substr(0, slash + 1) + r;
}

// Turns "%20" into a space. A percent sign without two hex digits after it stays as plain text
// instead of being an error.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value a JSON pointer ("/a/0/b~1c") names within `root`, or nullptr.
const json::Value* follow_pointer(const json::Value& root, std::string_view pointer) {
  // The empty pointer names the root itself, as the loop does not run. "/a/0/b~1c" goes to member
  // "a", then item 0, then member "b/c".
  const json::Value* at = &root;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    // A token runs to the next slash or the end of the text. The pointer "/" therefore has one
    // empty token and names the member whose key is "".
    const std::size_t end = std::min(pointer.find('/', i + 1), pointer.size());
    std::string token;
    for (std::size_t k = i + 1; k < end; ++k) {
      // Both escapes are decoded in a single pass, so "~01" becomes "~1". Replacing one escape
      // after the other could turn it into "/".
      if (pointer[k] == '~' && k + 1 < end && (pointer[k + 1] == '0' || pointer[k + 1] == '1')) {
        token += pointer[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        token += pointer[k];
      }
    }
    if (const json::Object* o = at->if_object()) {
      auto it = o->find(token);
      if (it == o->end()) return nullptr;
      at = &it->second;
    } else if (const json::Array* a = at->if_array()) {
      // An index is plain decimal without leading zeros: "0" and "12" pass, "01" and "-" do not.
      // At most nine digits keeps std::stoul below from going out of range and throwing.
      if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (token.size() > 1 && token[0] == '0'))
        return nullptr;
      const std::size_t n = std::stoul(token);
      if (n >= a->size()) return nullptr;
      at = &(*a)[n];
    } else {
      return nullptr;
    }
    // Lands on the slash that opens the next token, or on the end, which finishes the loop.
    i = end;
  }
  return at;
}

// The reverse of the decoding in follow_pointer: the key "a/b" is written "a~1b", so the places in
// error texts are valid pointers.
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

}  // namespace

// ---- The compiled schema ----

struct Schema::Impl {
  // Must be filled before Compiler runs and left alone afterwards: both maps below point into it,
  // and replacing or changing a node would leave them dangling.
  json::Value doc;
  std::unordered_map<const json::Value*, const json::Value*> refs;      // a "$ref"'s schema → its target
  // Keyed by the string's address and not by its text, so the same pattern written in two places
  // has two entries, and a lookup needs the very string inside doc.
  std::unordered_map<const std::string*, Code> patterns;                 // a pattern text in doc → its code
};

namespace {

// Where the applicator keywords keep their subschemas.
const char* const ONE_SCHEMA[] = {"additionalProperties", "contains", "else", "if", "items", "not", "propertyNames",
                                  "then", "unevaluatedItems", "unevaluatedProperties"};
// index() insists that each of these is a non-empty array, which lets later code call as_array()
// on them without a test.
const char* const SCHEMA_LISTS[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
// Every entry here is indexed and checked, including a "$defs" entry that no reference names, so a
// mistake in an unused definition still fails the compile.
const char* const SCHEMA_MAPS[] = {"$defs", "dependentSchemas", "patternProperties", "properties"};
// Checked with is_count, the condition under which Checker may pass them to count_of.
const char* const COUNTS[] = {"maxContains", "maxItems", "maxLength", "maxProperties",
                              "minContains", "minItems", "minLength", "minProperties"};
const char* const NUMBERS[] = {"exclusiveMaximum", "exclusiveMinimum", "maximum", "minimum"};
// Such a keyword fails the compile. "$dynamicAnchor" is accepted, but serves only as an ordinary
// anchor.
const char* const NOT_SUPPORTED[] = {"$dynamicRef", "$recursiveRef"};

// The casts matter: isalpha and isalnum are undefined for negative values, which bytes above 0x7F
// can be in a plain char.
bool valid_anchor(std::string_view a) {
  if (a.empty() || !(std::isalpha(static_cast<unsigned char>(a[0])) || a[0] == '_')) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// False for an item that is no string as well as for a repeated one; an empty array passes. The
// views point into `a` and are gone before it is.
bool unique_strings(const json::Array& a) {
  std::unordered_set<std::string_view> seen;
  for (const auto& v : a)
    if (!v.is_string() || !seen.insert(v.as_string()).second) return false;
  return true;
}

// Fills impl's refs and patterns from its doc. It works from a list of places: index() finds
// schemas and appends them to pending_, run() checks them in turn, and resolving a reference may
// append more. Its other tables serve only the compile and vanish with the object.
class Compiler {
 public:
  explicit Compiler(Schema::Impl& impl) : impl_(impl) {}

  std::expected<void, SchemaError> run() {
    // The whole document is indexed before any reference is resolved, so a "$ref" may name an
    // "$id" or an anchor that stands further down.
    if (auto r = index(impl_.doc, "", "#", 0); !r) return r;
    // Every schema found, and then the targets of references as they are resolved (a pointer
    // may name a place outside the known keywords, such as "definitions").
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      // A copy, because check_schema can reach index() through a reference and push onto pending_;
      // the vector may then move its elements and leave a reference into it dangling.
      const Place p = pending_[i];  // checking may add places
      if (auto r = check_schema(*p.node, p.base, p.at); !r) return r;
    }
    // Comes last because it follows impl_.refs, which is complete only once every place has been
    // checked.
    return find_in_place_cycles();
  }

 private:
  // A schema with what checking it needs: the base URI its "$ref" is resolved against and its
  // location for error texts, such as "#/properties/a".
  struct Place {
    const json::Value* node;
    std::string base;
    std::string at;
  };

  SchemaError error(const std::string& at, std::string_view keyword, std::string what) {
    return SchemaError{at, std::string(keyword), std::move(what)};
  }

  // The first pass: each schema's base URI, the documents its "$id"s name and its anchors.
  std::expected<void, SchemaError> index(const json::Value& s, std::string base, const std::string& at,
                                         std::size_t depth) {
    if (depth > MAX_SCHEMA_DEPTH) return std::unexpected(error(at, "", "nests too deep"));
    if (!s.is_object() && !s.is_bool())
      return std::unexpected(error(at, "", "is no schema (a JSON object or boolean)"));
    // Each node is indexed once, which also stops a reference target reached by two ways from
    // being checked twice. The base URI of the first visit is the one that counts.
    if (!known_.insert(&s).second) return {};
    if (const json::Object* o = s.if_object()) {
      if (auto it = o->find("$id"); it != o->end()) {
        if (!it->second.is_string()) return std::unexpected(error(at, "$id", "must be a string"));
        const std::string& id = it->second.as_string();
        // A bare "#" at the end is allowed, since strip_fragment drops it below; "a#b" is refused.
        if (id.find('#') != std::string::npos && id.back() != '#')
          return std::unexpected(error(at, "$id", "must not have a fragment"));
        // `base` is this call's own copy, so the new URI holds for this schema and everything
        // nested in it, but not for its siblings.
        base = strip_fragment(resolve(base, id));
        // emplace keeps the first entry when two schemas resolve to the same URI.
        documents_.emplace(base, &s);
      }
      for (const char* k : {"$anchor", "$dynamicAnchor"}) {
        if (auto it = o->find(k); it != o->end()) {
          if (!it->second.is_string() || !valid_anchor(it->second.as_string()))
            return std::unexpected(error(at, k, "must be a name of letters, digits, '-', '_' and '.'"));
          // The base URI is part of the key, so the same anchor name may occur in two embedded
          // documents without clashing.
          anchors_.emplace(strip_fragment(base) + "#" + it->second.as_string(), &s);
        }
      }
    }
    // Queued before the recursion below, so a schema is checked ahead of those nested in it.
    // Boolean schemas are queued as well, although check_schema passes them at once.
    pending_.push_back({&s, base, at});
    const json::Object* o = s.if_object();
    if (!o) return {};
    for (const char* k : ONE_SCHEMA)
      if (auto it = o->find(k); it != o->end())
        if (auto r = index(it->second, base, at + "/" + k, depth + 1); !r) return r;
    for (const char* k : SCHEMA_LISTS) {
      auto it = o->find(k);
      if (it == o->end()) continue;
      const json::Array* list = it->second.if_array();
      if (!list || list->empty()) return std::unexpected(error(at, k, "must be a non-empty array of schemas"));
      for (std::size_t i = 0; i < list->size(); ++i)
        if (auto r = index((*list)[i], base, at + "/" + k + "/" + std::to_string(i), depth + 1); !r) return r;
    }
    // The keys are names or patterns and only the members' values are schemas, so a property that
    // happens to be called "items" is not mistaken for the keyword.
    for (const char* k : SCHEMA_MAPS) {
      auto it = o->find(k);
      if (it == o->end()) continue;
      const json::Object* map = it->second.if_object();
      if (!map) return std::unexpected(error(at, k, "must be an object of schemas"));
      for (const auto& [key, sub] : *map)
        if (auto r = index(sub, base, at + "/" + k + "/" + pointer_token(key), depth + 1); !r) return r;
    }
    return {};
  }

  std::expected<void, SchemaError> check_schema(const json::Value& s, const std::string& base, const std::string& at) {
    const json::Object* o = s.if_object();
    if (!o) return {};
    for (const char* k : NOT_SUPPORTED)
      if (o->contains(k)) return std::unexpected(error(at, k, "is not supported"));
    // Has to run before resolve_ref, which reads "$ref" as a string on the strength of the test
    // made here.
    if (auto r = check_values(*o, at); !r) return r;
    if (auto r = check_patterns(*o, at); !r) return r;
    if (auto it = o->find("$ref"); it != o->end()) return resolve_ref(s, it->second, base, at);
    return {};
  }

  // The keywords whose values are no schemas.
  std::expected<void, SchemaError> check_values(const json::Object& o, const std::string& at) {
    // Checker reads these keywords through unchecked accessors, so a new keyword used there needs
    // its test here as well. "const" has none because any JSON value is allowed.
    auto bad = [&](std::string_view k, std::string what) { return std::unexpected(error(at, k, std::move(what))); };
    if (auto it = o.find("type"); it != o.end()) {
      auto known = [](const json::Value& n) {
        return n.is_string() && std::find(std::begin(TYPE_NAMES), std::end(TYPE_NAMES), n.as_string()) != std::end(TYPE_NAMES);
      };
      if (const json::Array* list = it->second.if_array()) {
        if (list->empty()) return bad("type", "must name at least one type");
        for (const auto& n : *list)
          if (!known(n)) return bad("type", json::to_string(n) + " is no type name");
        // By now every item is a known name, hence a string, so a failure can only mean a repeated
        // one.
        if (!unique_strings(*list)) return bad("type", "names a type twice");
      } else if (!known(it->second)) {
        return bad("type", json::to_string(it->second) + " is no type name");
      }
    }
    if (auto it = o.find("enum"); it != o.end() && !it->second.is_array()) return bad("enum", "must be an array");
    if (auto it = o.find("multipleOf"); it != o.end()) {
      const json::Value& m = it->second;
      // Zero has to be refused here because multiple_of divides by this value.
      if (!m.is_number() || compare_numbers(m, json::Value(0)) <= 0) return bad("multipleOf", "must be a number above 0");
    }
    for (const char* k : NUMBERS)
      if (auto it = o.find(k); it != o.end() && !it->second.is_number()) return bad(k, "must be a number");
    for (const char* k : COUNTS)
      if (auto it = o.find(k); it != o.end() && !is_count(it->second)) return bad(k, "must be a non-negative integer");
    if (auto it = o.find("uniqueItems"); it != o.end() && !it->second.is_bool()) return bad("uniqueItems", "must be true or false");
    if (auto it = o.find("required"); it != o.end())
      if (!it->second.is_array() || !unique_strings(it->second.as_array()))
        return bad("required", "must be an array of distinct strings");
    if (auto it = o.find("dependentRequired"); it != o.end()) {
      const json::Object* deps = it->second.if_object();
      if (!deps) return bad("dependentRequired", "must be an object of arrays of strings");
      for (const auto& [key, list] : *deps)
        if (!list.is_array() || !unique_strings(list.as_array()))
          return bad("dependentRequired", "the entry " + quoted(key) + " must be an array of distinct strings");
    }
    // "format" needs only to be a string: Checker does not read it, so it puts no demand on the
    // value.
    for (const char* k : {"$schema", "$comment", "format", "$ref"})
      if (auto it = o.find(k); it != o.end() && !it->second.is_string()) return bad(k, "must be a string");
    return {};
  }

  std::expected<void, SchemaError> check_patterns(const json::Object& o, const std::string& at) {
    if (auto it = o.find("pattern"); it != o.end()) {
      if (!it->second.is_string()) return std::unexpected(error(at, "pattern", "must be a string"));
      auto code = compile_pattern(it->second.as_string());
      if (!code) return std::unexpected(error(at, "pattern", quoted(it->second.as_string()) + " " + code.error()));
      // The key is the address of the string held in the document, the same one Checker::matches
      // is handed later.
      impl_.patterns.emplace(&it->second.as_string(), std::move(*code));
    }
    if (auto it = o.find("patternProperties"); it != o.end()) {
      // as_object() needs no test: index() has been over this schema already and refused a
      // "patternProperties" that is no object.
      for (const auto& [key, sub] : it->second.as_object()) {
        auto code = compile_pattern(key);
        if (!code) return std::unexpected(error(at, "patternProperties", quoted(key) + " " + code.error()));
        // `key` is a reference to the key stored in the document. Binding a copy in the loop would
        // store an address that no later lookup could find.
        impl_.patterns.emplace(&key, std::move(*code));
      }
    }
    return {};
  }

  std::expected<void, SchemaError> resolve_ref(const json::Value& s, const json::Value& ref, const std::string& base,
                                               const std::string& at) {
    // Example: with an empty base, "#/$defs/a%20b" gives an empty `doc` and the fragment "/$defs/a
    // b".
    const std::string uri = resolve(base, ref.as_string());
    const std::size_t hash = uri.find('#');
    const std::string doc = uri.substr(0, hash);
    // A reference without "#" has an empty fragment and so names the root of its document.
    const std::string fragment = hash == std::string::npos ? "" : percent_decode(uri.substr(hash + 1));
    auto refused = [&](std::string why) {
      return std::unexpected(error(at, "$ref", quoted(ref.as_string()) + " " + std::move(why)));
    };
    auto d = documents_.find(doc);
    // A root schema without "$id" is not in documents_, so an empty document URI stands for the
    // whole stored schema.
    const json::Value* root = d != documents_.end() ? d->second : doc.empty() ? &impl_.doc : nullptr;
    if (!root) return refused("is not within the schema (remote references are not followed)");
    const json::Value* target = nullptr;
    // A fragment that starts with a slash is a JSON pointer, followed from the document's root;
    // any other is looked up as an anchor of that document.
    if (fragment.empty() || fragment[0] == '/') {
      target = follow_pointer(*root, fragment);
      if (!target) return refused("names nothing within the schema");
    } else {
      auto a = anchors_.find(doc + "#" + fragment);
      if (a == anchors_.end()) return refused("names no anchor of the schema");
      target = a->second;
    }
    if (!target->is_object() && !target->is_bool()) return refused("names no schema");
    impl_.refs.emplace(&s, target);
    // The target lies outside the keywords index() goes through, as under "definitions". Indexing
    // it now queues it, and run() goes on to check it along with everything nested in it.
    if (!known_.contains(target)) {
      std::string target_base = d != documents_.end() ? d->first : base;
      if (auto r = index(*target, target_base, "#" + fragment, 0); !r) return r;
    }
    return {};
  }

  // A schema that applies to the value where it stands: through "$ref", allOf/anyOf/oneOf, not,
  // if/then/else and dependentSchemas. A cycle among those would check forever.
  void in_place(const json::Value& s, std::vector<const json::Value*>& out) const {
    // Must list every keyword by which Checker applies a schema to the same value; one left out
    // could hide an endless loop. "properties", "items" and their like are missing on purpose:
    // they step into a smaller part of the value, so recursion through them ends.
    const json::Object* o = s.if_object();
    if (!o) return;
    if (auto r = impl_.refs.find(&s); r != impl_.refs.end()) out.push_back(r->second);
    for (const char* k : {"allOf", "anyOf", "oneOf"})
      if (auto it = o->find(k); it != o->end())
        for (const auto& sub : it->second.as_array()) out.push_back(&sub);
    for (const char* k : {"not", "if", "then", "else"})
      if (auto it = o->find(k); it != o->end()) out.push_back(&it->second);
    if (auto it = o->find("dependentSchemas"); it != o->end())
      for (const auto& [key, sub] : it->second.as_object()) out.push_back(&sub);
  }

  std::expected<void, SchemaError> find_in_place_cycles() {
    // Depth-first search: Open marks a schema on the current path, Done one whose successors are
    // all explored. If A refers to B and B has A in its "allOf", A is still Open when reached from
    // B, and that is the loop. Meeting a Done schema is no fault, as two branches may share a
    // definition.
    enum class Mark { Open, Done };
    std::unordered_map<const json::Value*, Mark> marks;
    std::unordered_map<const json::Value*, std::string> where;
    for (const auto& p : pending_) where.emplace(p.node, p.at);
    struct Frame {
      const json::Value* node;
      std::vector<const json::Value*> next;
      std::size_t i = 0;
    };
    for (const auto& p : pending_) {
      // Marks are kept from one starting place to the next, so each schema is expanded only once
      // over the whole search.
      if (marks.contains(p.node)) continue;
      // The search keeps its own stack, so a long chain of references does not use up the call
      // stack.
      std::vector<Frame> stack;
      auto open = [&](const json::Value* n) {
        marks[n] = Mark::Open;
        Frame f{n, {}, 0};
        in_place(*n, f.next);
        stack.push_back(std::move(f));
      };
      open(p.node);
      while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i == f.next.size()) {
          marks[f.node] = Mark::Done;
          stack.pop_back();
          continue;
        }
        // The successor is taken and the counter advanced before open() is called, because open()
        // pushes onto the stack and may leave `f` dangling.
        const json::Value* n = f.next[f.i++];
        auto m = marks.find(n);
        if (m == marks.end()) {
          open(n);
        } else if (m->second == Mark::Open) {
          // Names the schema whose step closes the loop. "$ref" is given as the keyword only if
          // that schema holds a reference.
          return std::unexpected(error(where[f.node], impl_.refs.contains(f.node) ? "$ref" : "",
                                       "leads back to itself without going into the value"));
        }
      }
    }
    return {};
  }

  Schema::Impl& impl_;
  // Grows while run() goes through it, so it is walked by index and not by iterator.
  std::vector<Place> pending_;
  std::unordered_set<const json::Value*> known_;
  // Base URI without a fragment, to the schema whose "$id" gave it.
  std::unordered_map<std::string, const json::Value*> documents_;
  // Document URI, "#" and the anchor's name, to the schema that carries it.
  std::unordered_map<std::string, const json::Value*> anchors_;
};

// ---- Checking ----

// A place in the value: a member's key or an item's index below the place above it.
struct Path {
  // The links lead up through objects in the calling frames, so descending allocates nothing, but
  // a Path must not outlive the one above it. The top has a null `up` and stands for the root; a
  // null `key` means that `index` counts.
  const Path* up = nullptr;
  const std::string* key = nullptr;
  std::size_t index = 0;
};

// `.key` for a key of letters, digits and underscores that does not start with a digit, else
// `["key"]` with the key as a JSON text.
void append_member(std::string& out, const std::string& key) {
  // The empty key is not plain and is written [""], since a bare dot would name nothing.
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (plain) out += "." + key;
  else out += "[" + quoted(key) + "]";
}

// What the keywords of the schemas that fit a value where it stands have looked at: the members
// and items that "unevaluatedProperties" and "unevaluatedItems" leave to the others.
struct Seen {
  // Compared by address, which works because every keyword applied to one value goes over the same
  // object and so meets the same stored keys.
  std::unordered_set<const std::string*> members;  // keys of the value's members
  // Grown on demand; an index past its end has not been looked at.
  std::vector<bool> items;
  // Stands for every index at once, so "items" need not set a bit for each.
  bool all_items = false;

  void item(std::size_t i) {
    if (items.size() <= i) items.resize(i + 1);
    items[i] = true;
  }
  bool has_item(std::size_t i) const { return all_items || (i < items.size() && items[i]); }
  void merge(const Seen& o) {
    members.insert(o.members.begin(), o.members.end());
    all_items = all_items || o.all_items;
    for (std::size_t i = 0; i < o.items.size(); ++i)
      if (o.items[i]) item(i);
  }
};

// Serves a single check. Steps, depth and deadline are shared by the whole recursion. Once
// too_costly_ is set, every false on the way out means "stopped" and not "does not fit", so code
// that turns a misfit into something else must look at it first.
class Checker {
 public:
  Checker(const Schema::Impl& impl, std::string_view root)
      : impl_(impl), root_(root), deadline_(std::chrono::steady_clock::now() + MAX_TIME) {}

  std::optional<Refusal> run(const json::Value& value) {
    Refusal r;
    Path top;
    if (fits(impl_.doc, value, top, "", &r)) return std::nullopt;
    // Takes precedence over `r`, because nothing decided after the stop says anything about the
    // value.
    if (too_costly_) return too_costly_;
    return r;
  }

 private:
  // Collects the links from the innermost place upwards and writes them in reverse. With root
  // "answer", member "list" and index 2 the result is "answer.list[2]".
  std::string path_text(const Path& at) const {
    std::vector<const Path*> chain;
    for (const Path* p = &at; p->up; p = p->up) chain.push_back(p);
    std::string out(root_);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if ((*it)->key) append_member(out, *(*it)->key);
      else out += "[" + std::to_string((*it)->index) + "]";
    }
    return out;
  }

  // Returns false so that callers can refuse and return in one statement. The path is written only
  // when someone wants the reason; trial checks pass a null `out`.
  bool refuse(Refusal* out, const Path& at, std::string_view rule, std::string what) {
    if (out) *out = Refusal{path_text(at), std::string(rule), std::move(what)};
    return false;
  }

  // Keeps the first reason, so later failures on the way out do not replace it.
  bool stop(std::string why) {
    if (!too_costly_) too_costly_ = Refusal{std::string(root_), "", std::move(why)};
    return false;
  }

  // Whether `value` fits `schema`; on a misfit, `out` (when given) says why. `via` names the
  // keyword that applies the schema, for a `false` schema's refusal. `seen` (when given) gathers
  // the members and items the schema looked at, for an unevaluated* keyword around it; what a
  // schema that does not fit gathered is dropped by whoever asked.
  bool fits(const json::Value& schema, const json::Value& value, const Path& at, std::string_view via, Refusal* out,
            Seen* seen = nullptr) {
    // After a stop each further visit ends here, which unwinds the recursion quickly.
    if (too_costly_) return false;
    if (++steps_ > MAX_STEPS || depth_ >= MAX_DEPTH) return stop("the answer is too costly to check against the schema");
    // Reading the clock at every visit would cost too much. The test is ">=" because steps_ also
    // grows in jumps, for enums and pattern subjects, and can pass over the exact number.
    if (steps_ >= next_clock_) {
      next_clock_ = steps_ + 1024;
      if (std::chrono::steady_clock::now() > deadline_) return stop("the answer is too costly to check against the schema");
    }
    // `true` accepts anything. For `false` the refusal names the keyword in `via`, as the schema
    // has no keyword of its own to blame.
    if (const bool* b = schema.if_bool()) return *b || refuse(out, at, via, "is not allowed");
    // The destructor lowers the count again on each of the many returns below.
    struct Depth {
      std::size_t& d;
      explicit Depth(std::size_t& x) : d(x) { ++d; }
      ~Depth() { --d; }
    } depth(depth_);
    const json::Object& s = schema.as_object();
    const bool tracks = s.contains("unevaluatedProperties") || s.contains("unevaluatedItems");
    Seen own;
    // A schema with an unevaluated* keyword gathers into its own set, so the keyword judges by
    // this schema alone and not by what its surroundings looked at. Any other schema writes
    // straight into the caller's set, or gathers nothing if that is null.
    Seen* mine = tracks ? &own : seen;
    // The target is checked first and the keywords beside "$ref" still apply afterwards.
    if (auto r = impl_.refs.find(&schema); r != impl_.refs.end())
      if (!fits(*r->second, value, at, "$ref", out, mine)) return false;
    // Stops at the first group that refuses, so a refusal reports one fault. The logic keywords
    // come last, as they may walk the value several times over.
    if (!(fits_values(s, value, at, out) && fits_numbers(s, value, at, out) && fits_string(s, value, at, out) &&
          fits_array(s, value, at, out, mine) && fits_object(s, value, at, out, mine) &&
          fits_logic(s, value, at, out, mine)))
      return false;
    if (!tracks) return true;
    // Has to follow all other keywords, whose findings it needs in `own`.
    if (!fits_unevaluated(s, value, at, out, own)) return false;
    if (seen) seen->merge(own);
    return true;
  }

  // The members and items no other keyword looked at, against "unevaluatedProperties" and
  // "unevaluatedItems"; then every one of them counts as looked at.
  bool fits_unevaluated(const json::Object& s, const json::Value& value, const Path& at, Refusal* out, Seen& seen) {
    // Example: "allOf" holds a schema whose "properties" names "a", and the value is
    // {"a":1,"b":2}. The key "a" is already in `seen`, so only "b" is held against this schema.
    if (auto it = s.find("unevaluatedProperties"); it != s.end())
      if (const json::Object* members = value.if_object()) {
        for (const auto& [key, member] : *members)
          if (!seen.members.contains(&key) &&
              !fits(it->second, member, Path{&at, &key, 0}, "unevaluatedProperties", out))
            return false;
        for (const auto& [key, member] : *members) seen.members.insert(&key);
      }
    if (auto it = s.find("unevaluatedItems"); it != s.end())
      if (const json::Array* items = value.if_array()) {
        for (std::size_t i = 0; i < items->size(); ++i)
          if (!seen.has_item(i) && !fits(it->second, (*items)[i], Path{&at, nullptr, i}, "unevaluatedItems", out))
            return false;
        seen.all_items = true;
      }
    return true;
  }

  bool fits_values(const json::Object& s, const json::Value& value, const Path& at, Refusal* out) {
    if (auto it = s.find("type"); it != s.end()) {
      const json::Value& ty = it->second;
      bool ok = false;
      std::string expected;
      if (const std::string* one = ty.if_string()) {
        ok = fits_type(*one, value);
        expected = *one;
      } else {
        // The loop goes on after a hit so that `expected` lists all the types, as in "expects
        // string or null, got integer".
        for (const auto& n : ty.as_array()) {
          ok = ok || fits_type(n.as_string(), value);
          expected += (expected.empty() ? "" : " or ") + n.as_string();
        }
      }
      if (!ok) return refuse(out, at, "type", "expects " + expected + ", got " + std::string(type_of(value)));
    }
    if (auto it = s.find("enum"); it != s.end()) {
      const auto& allowed = it->second.as_array();
      // Charges one step for 16 allowed values, so an enum of 1600 adds 100. Without it, a long
      // enum applied to many items would hardly touch the budget.
      steps_ += allowed.size() / 16;  // a long enum costs its comparisons
      if (std::none_of(allowed.begin(), allowed.end(), [&](const json::Value& a) { return order(a, value) == 0; }))
        return refuse(out, at, "enum", "must be one of " + listing(it->second));
    }
    if (auto it = s.find("const"); it != s.end() && order(it->second, value) != 0)
      return refuse(out, at, "const", "must be " + shortened(json::to_string(it->second)));
    return true;
  }

  bool fits_numbers(const json::Object& s, const json::Value& value, const Path& at, Refusal* out) {
    // As with the other groups, the keywords for one type say nothing about the rest: a string
    // fits {"minimum": 5} unless "type" forbids it.
    if (!value.is_number()) return true;
    auto bound = [&](const char* k) -> const json::Value* {
      auto it = s.find(k);
      return it == s.end() ? nullptr : &it->second;
    };
    // A function, so that the number is turned into text only for a refusal.
    auto v = [&] { return json::to_string(value); };
    if (const json::Value* m = bound("multipleOf"); m && !multiple_of(value, *m))
      return refuse(out, at, "multipleOf", v() + " is not a multiple of " + json::to_string(*m));
    if (const json::Value* lo = bound("minimum"); lo && compare_numbers(value, *lo) < 0)
      return refuse(out, at, "minimum", v() + " is below the minimum " + json::to_string(*lo));
    if (const json::Value* lo = bound("exclusiveMinimum"); lo && compare_numbers(value, *lo) <= 0)
      return refuse(out, at, "exclusiveMinimum", v() + " is not above " + json::to_string(*lo));
    if (const json::Value* hi = bound("maximum"); hi && compare_numbers(value, *hi) > 0)
      return refuse(out, at, "maximum", v() + " is above the maximum " + json::to_string(*hi));
    if (const json::Value* hi = bound("exclusiveMaximum"); hi && compare_numbers(value, *hi) >= 0)
      return refuse(out, at, "exclusiveMaximum", v() + " is not below " + json::to_string(*hi));
    return true;
  }

  // False means either no match or a stopped check, so the caller must look at too_costly_ before
  // taking it for a mismatch. `pattern` has to be the string inside the compiled document, as its
  // address is the key.
  bool matches(const std::string& pattern, const std::string& subject, Match& m) {
    // Long subjects cost more: 640 bytes count as 11 steps.
    steps_ += 1 + subject.size() / 64;
    m = search(impl_.patterns.at(&pattern).get(), subject);
    // The clock is read after each match because a single one can take far longer than the steps
    // between the readings in fits().
    if (m == Match::TooCostly || std::chrono::steady_clock::now() > deadline_)
      return stop("matching the pattern " + quoted(pattern) + " takes too long");
    return m == Match::Yes;
  }

  bool fits_string(const json::Object& s, const json::Value& value, const Path& at, Refusal* out) {
    const std::string* str = value.if_string();
    if (!str) return true;
    if (auto it = s.find("minLength"); it != s.end() && code_points(*str) < count_of(it->second))
      return refuse(out, at, "minLength", "is shorter than " + json::to_string(it->second) + " characters");
    if (auto it = s.find("maxLength"); it != s.end() && code_points(*str) > count_of(it->second))
      return refuse(out, at, "maxLength", "is longer than " + json::to_string(it->second) + " characters");
    if (auto it = s.find("pattern"); it != s.end()) {
      Match m;
      if (!matches(it->second.as_string(), *str, m)) {
        // A stopped match proves nothing about the string, so no pattern refusal is written.
        if (too_costly_) return false;
        return refuse(out, at, "pattern", "does not match the pattern " + quoted(it->second.as_string()));
      }
    }
    return true;
  }

  bool fits_array(const json::Object& s, const json::Value& value, const Path& at, Refusal* out, Seen* seen) {
    const json::Array* items = value.if_array();
    if (!items) return true;
    const std::size_t n = items->size();
    if (auto it = s.find("minItems"); it != s.end() && n < count_of(it->second))
      return refuse(out, at, "minItems", "has " + std::to_string(n) + " items, fewer than " + json::to_string(it->second));
    if (auto it = s.find("maxItems"); it != s.end() && n > count_of(it->second))
      return refuse(out, at, "maxItems", "has " + std::to_string(n) + " items, more than " + json::to_string(it->second));
    if (auto it = s.find("uniqueItems"); it != s.end() && it->second.as_bool() && !unique(*items, at, out)) return false;
    // The first index left for "items". With two prefix schemas and five items, "prefixItems"
    // takes 0 and 1 and "items" takes 2 to 4. An array shorter than the prefix passes with the
    // schemas it reaches.
    std::size_t from = 0;
    if (auto it = s.find("prefixItems"); it != s.end()) {
      const auto& prefix = it->second.as_array();
      for (; from < prefix.size() && from < n; ++from) {
        if (!fits(prefix[from], (*items)[from], Path{&at, nullptr, from}, "prefixItems", out)) return false;
        if (seen) seen->item(from);
      }
      from = prefix.size();
    }
    if (auto it = s.find("items"); it != s.end()) {
      for (std::size_t i = from; i < n; ++i)
        if (!fits(it->second, (*items)[i], Path{&at, nullptr, i}, "items", out)) return false;
      // Items before `from` were covered by "prefixItems" and the rest just now, so together that
      // is every item.
      if (seen) seen->all_items = true;
    }
    return fits_contains(s, *items, at, out, seen);
  }

  bool unique(const json::Array& items, const Path& at, Refusal* out) {
    // Sorts indices instead of items, which brings equal items side by side without comparing
    // every pair and keeps their positions for the message. For [3,1,3] the order is 1, 0, 2; the
    // neighbours 0 and 2 are equal and are reported.
    std::vector<std::size_t> idx(items.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    steps_ += items.size();
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return order(items[a], items[b]) < 0; });
    for (std::size_t i = 1; i < idx.size(); ++i)
      if (order(items[idx[i - 1]], items[idx[i]]) == 0)
        return refuse(out, at, "uniqueItems",
                      "items " + std::to_string(std::min(idx[i - 1], idx[i])) + " and " +
                          std::to_string(std::max(idx[i - 1], idx[i])) + " are equal");
    return true;
  }

  bool fits_contains(const json::Object& s, const json::Array& items, const Path& at, Refusal* out, Seen* seen) {
    auto it = s.find("contains");
    // "minContains" and "maxContains" have no effect without "contains".
    if (it == s.end()) return true;
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // No refusal is asked for, since an item that does not fit is an ordinary outcome here.
      const bool fit = fits(it->second, items[i], Path{&at, nullptr, i}, "contains", nullptr);
      // Must come before the count: a stop would otherwise look like an item that does not fit.
      if (too_costly_) return false;
      found += fit;
      if (fit && seen) seen->item(i);
    }
    auto min = s.find("minContains");
    auto max = s.find("maxContains");
    // One fitting item is needed by default. "minContains": 0 makes the lower bound vacuous, even
    // for an empty array, while "maxContains" still holds.
    const std::uint64_t least = min == s.end() ? 1 : count_of(min->second);
    if (found < least) {
      if (min == s.end()) return refuse(out, at, "contains", "has no item that fits the schema of \"contains\"");
      return refuse(out, at, "minContains",
                    "has " + std::to_string(found) + " items that fit \"contains\", fewer than " + json::to_string(min->second));
    }
    if (max != s.end() && found > count_of(max->second))
      return refuse(out, at, "maxContains",
                    "has " + std::to_string(found) + " items that fit \"contains\", more than " + json::to_string(max->second));
    return true;
  }

  bool fits_object(const json::Object& s, const json::Value& value, const Path& at, Refusal* out, Seen* seen) {
    const json::Object* members = value.if_object();
    if (!members) return true;
    // The refusal's place is the missing member itself, as in "answer.name is missing"; its key is
    // borrowed from the schema, as the value has none to point to.
    if (auto it = s.find("required"); it != s.end())
      for (const auto& r : it->second.as_array())
        if (!members->contains(r.as_string()))
          return refuse(out, Path{&at, &r.as_string(), 0}, "required", "is missing");
    if (auto it = s.find("dependentRequired"); it != s.end())
      for (const auto& [key, list] : it->second.as_object())
        if (members->contains(key))
          for (const auto& r : list.as_array())
            if (!members->contains(r.as_string()))
              return refuse(out, Path{&at, &r.as_string(), 0}, "dependentRequired", "is missing (required with " + quoted(key) + ")");
    const std::size_t n = members->size();
    if (auto it = s.find("minProperties"); it != s.end() && n < count_of(it->second))
      return refuse(out, at, "minProperties", "has " + std::to_string(n) + " members, fewer than " + json::to_string(it->second));
    if (auto it = s.find("maxProperties"); it != s.end() && n > count_of(it->second))
      return refuse(out, at, "maxProperties", "has " + std::to_string(n) + " members, more than " + json::to_string(it->second));
    return fits_members(s, *members, at, out, seen) && fits_names(s, *members, at, out);
  }

  bool fits_members(const json::Object& s, const json::Object& members, const Path& at, Refusal* out, Seen* seen) {
    auto props = s.find("properties");
    auto patterns = s.find("patternProperties");
    auto extra = s.find("additionalProperties");
    for (const auto& [key, member] : members) {
      const Path here{&at, &key, 0};
      // Set once any keyword claims the member. With "properties" naming "a" and the pattern "^a",
      // the member "a" must fit both schemas, "ab" only the pattern's, and "b" goes to
      // "additionalProperties".
      bool named = false;
      if (props != s.end())
        if (auto p = props->second.as_object().find(key); p != props->second.as_object().end()) {
          named = true;
          if (!fits(p->second, member, here, "properties", out)) return false;
        }
      if (patterns != s.end())
        for (const auto& [pattern, sub] : patterns->second.as_object()) {
          Match m;
          if (!matches(pattern, key, m)) {
            if (too_costly_) return false;
            continue;
          }
          named = true;
          if (!fits(sub, member, here, "patternProperties", out)) return false;
        }
      if (!named && extra != s.end()) {
        if (!fits(extra->second, member, here, "additionalProperties", out)) return false;
        named = true;
      }
      // An unclaimed member stays out of the set, which leaves it to an "unevaluatedProperties" of
      // this schema or one around it.
      if (named && seen) seen->members.insert(&key);
    }
    return true;
  }

  bool fits_names(const json::Object& s, const json::Object& members, const Path& at, Refusal* out) {
    auto it = s.find("propertyNames");
    if (it == s.end()) return true;
    for (const auto& [key, member] : members) {
      // The name is checked as a JSON string of its own. Its refusal is folded into one placed at
      // the object, as in: the name "a" does not fit "minLength": is shorter than 2 characters.
      Refusal why;
      if (!fits(it->second, json::Value(key), at, "propertyNames", &why)) {
        if (too_costly_) return false;
        return refuse(out, at, "propertyNames",
                      "the name " + quoted(key) + " does not fit" + (why.rule.empty() ? "" : " \"" + why.rule + "\"") +
                          ": " + why.what);
      }
    }
    return true;
  }

  bool fits_logic(const json::Object& s, const json::Value& value, const Path& at, Refusal* out, Seen* seen) {
    if (auto it = s.find("allOf"); it != s.end())
      for (const auto& sub : it->second.as_array())
        if (!fits(sub, value, at, "allOf", out, seen)) return false;
    if (auto it = s.find("anyOf"); it != s.end() && !fits_any(it->second.as_array(), value, at, out, seen)) return false;
    if (auto it = s.find("oneOf"); it != s.end() && !fits_one(it->second.as_array(), value, at, out, seen)) return false;
    if (auto it = s.find("not"); it != s.end()) {
      const bool inner = fits(it->second, value, at, "not", nullptr);
      // Needed before the result is used: the false of a stopped check would otherwise pass for a
      // value that "not" accepts.
      if (too_costly_) return false;
      if (inner) return refuse(out, at, "not", "matches the schema of \"not\"");
    }
    if (auto it = s.find("if"); it != s.end()) {
      // Gathered apart, because a condition that does not hold must leave no trace in the caller's
      // set. One that holds counts even without a "then".
      Seen cond_seen;
      const bool cond = fits(it->second, value, at, "if", nullptr, seen ? &cond_seen : nullptr);
      if (too_costly_) return false;
      if (cond && seen) seen->merge(cond_seen);
      // A missing branch accepts the value, and "then" or "else" without "if" is never reached.
      auto branch = s.find(cond ? "then" : "else");
      if (branch != s.end() && !fits(branch->second, value, at, cond ? "then" : "else", out, seen)) return false;
    }
    if (auto it = s.find("dependentSchemas"); it != s.end())
      if (const json::Object* members = value.if_object())
        for (const auto& [key, sub] : it->second.as_object())
          if (members->contains(key) && !fits(sub, value, at, "dependentSchemas", out, seen)) return false;
    return true;
  }

  // Any of the alternatives; when what they look at is gathered, every alternative that fits
  // counts, so all are checked.
  bool fits_any(const json::Array& subs, const json::Value& value, const Path& at, Refusal* out, Seen* seen) {
    bool any = false;
    for (const auto& sub : subs) {
      // A new set for each alternative, as one that fails may have gathered something before it
      // did.
      Seen branch;
      const bool fit = fits(sub, value, at, "anyOf", nullptr, seen ? &branch : nullptr);
      if (too_costly_) return false;
      if (!fit) continue;
      any = true;
      // With nobody gathering, the first fit settles the answer and the rest are skipped.
      if (!seen) break;
      seen->merge(branch);
    }
    return any || refuse(out, at, "anyOf", "matches none of the allowed schemas");
  }

  bool fits_one(const json::Array& subs, const json::Value& value, const Path& at, Refusal* out, Seen* seen) {
    std::vector<std::size_t> matched;
    Seen first;
    // Two matches are enough to refuse, so the loop ends there. The indices in the message count
    // from 0.
    for (std::size_t i = 0; i < subs.size() && matched.size() < 2; ++i) {
      Seen branch;
      if (fits(subs[i], value, at, "oneOf", nullptr, seen ? &branch : nullptr)) {
        // Only the first match's findings are kept; they are used if no second one turns up.
        if (matched.empty()) first = std::move(branch);
        matched.push_back(i);
      }
      if (too_costly_) return false;
    }
    if (matched.empty()) return refuse(out, at, "oneOf", "matches none of the allowed schemas");
    if (matched.size() > 1)
      return refuse(out, at, "oneOf",
                    "matches more than one of the schemas (" + std::to_string(matched[0]) + " and " +
                        std::to_string(matched[1]) + ")");
    if (seen) seen->merge(first);
    return true;
  }

  const Schema::Impl& impl_;
  // A view of the caller's text, which must last as long as the check.
  std::string_view root_;
  std::chrono::steady_clock::time_point deadline_;
  // Counts over the whole check and is never reset, so repeated work in alternatives adds up.
  std::size_t steps_ = 0;
  std::size_t next_clock_ = 1024;  // the step count at which the clock is read next
  std::size_t depth_ = 0;
  std::optional<Refusal> too_costly_;
};

}  // namespace

// Gives, for example: at #/properties/a, "minimum": must be a number. The keyword is left out when
// the schema as a whole is at fault.
std::string SchemaError::to_string() const {
  std::string out = "at " + at;
  if (!keyword.empty()) out += ", \"" + keyword + "\"";
  return out + ": " + what;
}

std::expected<Schema, SchemaError> Schema::compile(const json::Value& schema) {
  auto impl = std::make_shared<Impl>();
  // Comes before the Compiler, which stores addresses inside this copy. The Impl lives on the
  // heap, so handing its pointer to the Schema does not move the nodes.
  impl->doc = schema;
  Compiler c(*impl);
  if (auto r = c.run(); !r) return std::unexpected(std::move(r.error()));
  return Schema(std::move(impl));
}

// Each call has its own Checker, so the budgets and the deadline start anew and the compiled
// schema is only read.
std::optional<Refusal> Schema::check(const json::Value& value, std::string_view root) const {
  return Checker(*impl_, root).run(value);
}

// The equality used for "enum", "const" and "uniqueItems": 1 equals 1.0, and arrays and objects
// are compared all the way down.
bool equal(const json::Value& a, const json::Value& b) { return order(a, b) == 0; }

}  // namespace tolvane_core::json_schema
