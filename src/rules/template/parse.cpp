// Lexer and parser: template source to a Program.
//
// The lexer splits the source into text and tags. Inside `{{ }}` the first "}}" at bracket depth zero ends
// the expression, so JSON text around a tag (`{"text": {{ line | tojson }}}`) lexes as expected. The parser
// is recursive descent with Jinja's precedence; every node records its height, and both the parser's own
// recursion and the height of any tree are bounded by Limits::max_depth.
#include "rules/template/internal.hpp"

#include "core/unicode.hpp"

#include <charconv>
#include <cstring>

namespace tolvane_rules::tmpl::detail {

// The lexer and the parser both report errors through this one throw, so the first error ends the
// parse and neither of them tries to recover.
void fail(ErrorKind kind, std::string detail, int line) { throw Failure{kind, std::move(detail), line}; }

namespace {

// A tag appears as a Begin token, its inner tokens and a matching End token. One End token closes
// the stream, and the parser relies on it being last.
enum class Tok : uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, Str, Int, Float, Op, End };

struct Token {
  Tok t;
  // Numbers also keep their source spelling here, so `x.0` can be shown as written.
  std::string s;  // Data text, Name, Str value, Op spelling
  // Set for Int tokens only, as f is for Float tokens only; otherwise both stay zero.
  int64_t i = 0;
  double f = 0;
  int line = 1;
};

// These tests compare plain characters, so they do not depend on the locale and accept any char
// value. Bytes above 0x7F are neither spaces nor name characters, which limits names to ASCII.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Makes one pass over the source. pos_ is the read position and line_ the line it stands on, so
// code that moves pos_ past a line feed must also count it, or later errors name the wrong line.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    bool strip_next = false;  // a "-" before the previous tag's end strips the whitespace that follows it
    while (pos_ < src_.size()) {
      size_t idx = find_tag(pos_);
      std::string_view data = src_.substr(pos_, idx - pos_);
      int data_line = line_;
      // The dash belongs to the tag that comes next but acts on the text before it, so it has to
      // be looked up before that text is emitted.
      bool strip_prev = idx < src_.size() && idx + 2 < src_.size() && src_[idx + 2] == '-';
      // Emit before counting: the token needs the line where its text starts, while line_ must end
      // up past the whole text, stripped parts included.
      emit_data(data, data_line, strip_next, strip_prev);
      count_lines(data);
      pos_ = idx;
      strip_next = false;
      if (pos_ >= src_.size()) break;
      // This read stays in range because find_tag only returns a tag start when a second character
      // follows it.
      char kind = src_[pos_ + 1];
      int tag_line = line_;
      pos_ += 2;
      // A "-" has already been handled as strip_prev. A "+" is accepted and skipped without
      // changing any whitespace.
      if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
      if (kind == '#') {
        size_t end = src_.find("#}", pos_);
        if (end == std::string_view::npos) fail(ErrorKind::Syntax, "unexpected end of template, comment is not closed", tag_line);
        // In `{#-#}` the only dash is the opening one and has been skipped, so end equals pos_.
        // The comparison keeps that dash from also counting as the closing one.
        strip_next = end > pos_ && src_[end - 1] == '-';
        count_lines(src_.substr(pos_, end + 2 - pos_));
        pos_ = end + 2;
      } else if (kind == '{') {
        push(Tok::VarBegin, tag_line);
        strip_next = lex_tag(true);
      } else {
        // On success try_raw has consumed everything through the endraw tag and set strip_next. On
        // false it has moved neither pos_ nor line_, so lex_tag can read the same tag from its
        // start.
        if (try_raw(tag_line, strip_next)) continue;
        push(Tok::BlockBegin, tag_line);
        strip_next = lex_tag(false);
      }
    }
    push(Tok::End, line_);
    // The token list is moved out, so a Lexer is good for one run.
    return std::move(toks_);
  }

 private:
  size_t find_tag(size_t from) const {
    // Stopping one short of the end means a lone `{` as the last character stays text.
    for (size_t p = from; p + 1 < src_.size(); ++p) {
      if (src_[p] == '{' && (src_[p + 1] == '{' || src_[p + 1] == '%' || src_[p + 1] == '#')) return p;
    }
    return src_.size();
  }

  void count_lines(std::string_view s) {
    for (char c : s) line_ += c == '\n';
  }

  void emit_data(std::string_view data, int line, bool lstrip, bool rstrip) {
    if (lstrip) {
      while (!data.empty() && is_space(data.front())) {
        line += data.front() == '\n';
        data.remove_prefix(1);
      }
    }
    if (rstrip) {
      while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
    }
    // Text that is empty or fully stripped yields no token, so a Data token has at least one
    // character.
    if (data.empty()) return;
    Token t{Tok::Data, std::string(data)};
    t.line = line;
    toks_.push_back(std::move(t));
  }

  void push(Tok t, int line, std::string s = {}) {
    Token tok{t, std::move(s)};
    tok.line = line;
    toks_.push_back(std::move(tok));
  }

  // `{% raw %}...{% endraw %}`: the content is text, tags inside it included.
  bool try_raw(int tag_line, bool& strip_next) {
    // Works on a local position, so returning false leaves the lexer's state as it was.
    size_t p = pos_;
    while (p < src_.size() && is_space(src_[p])) ++p;
    // The character after "raw" is checked so that a longer name such as `rawdata` is not taken
    // for it. The position never passes the end of the source, which compare would reject by
    // throwing.
    if (src_.compare(p, 3, "raw") != 0 || (p + 3 < src_.size() && is_name_char(src_[p + 3]))) return false;
    p += 3;
    while (p < src_.size() && is_space(src_[p])) ++p;
    bool strip_open = false;
    if (p < src_.size() && src_[p] == '-') {
      strip_open = true;
      ++p;
    }
    // `{% raw x %}` is not treated as raw. It goes through lex_tag instead, and parse_body then
    // rejects `raw` as an unknown statement.
    if (src_.compare(p, 2, "%}") != 0) return false;
    p += 2;
    // From here on the tag is known to be raw, so line_ may move. It now stands on the line where
    // the content starts.
    count_lines(src_.substr(pos_, p - pos_));
    // Find "{%", optional "-"/"+", blanks, "endraw", blanks, optional "-", "%}".
    size_t search = p;
    while (true) {
      size_t open = src_.find("{%", search);
      // Reports the line of the opening tag, since the end of the template says little about which
      // raw block was left open.
      if (open == std::string_view::npos) fail(ErrorKind::Syntax, "unexpected end of template, expected 'endraw'", tag_line);
      size_t q = open + 2;
      bool strip_before = false;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) {
        strip_before = src_[q] == '-';
        ++q;
      }
      while (q < src_.size() && is_space(src_[q])) ++q;
      if (src_.compare(q, 6, "endraw") != 0) {
        // Some other tag inside the raw text: step past its "{%" and keep looking, which leaves
        // the tag in the content.
        search = open + 2;
        continue;
      }
      q += 6;
      while (q < src_.size() && is_space(src_[q])) ++q;
      bool strip_after = false;
      if (q < src_.size() && src_[q] == '-') {
        strip_after = true;
        ++q;
      }
      if (src_.compare(q, 2, "%}") != 0) {
        search = open + 2;
        continue;
      }
      std::string_view content = src_.substr(p, open - p);
      // `{% raw -%} {{ x }} {%- endraw %}` gives the single Data token "{{ x }}". The dashes on
      // the inner sides trim the content; the one after endraw trims the text that follows the
      // block.
      emit_data(content, line_, strip_open, strip_before);
      count_lines(src_.substr(p, q + 2 - p));
      pos_ = q + 2;
      strip_next = strip_after;
      return true;
    }
  }

  // Lexes the inside of `{{ }}` or `{% %}` up to and including its end; returns whether the end strips.
  bool lex_tag(bool var) {
    // Counts open brackets so that in `{{ {"a": {"b": 1}} }}` the first "}}" is read as two
    // closing braces: depth is 2 there, and only the last "}}" is met at depth 0.
    int depth = 0;
    while (true) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        line_ += src_[pos_] == '\n';
        ++pos_;
      }
      // Checked on each round, so rest has at least one character below and rest[0] is valid.
      if (pos_ >= src_.size()) {
        fail(ErrorKind::Syntax, var ? "unexpected end of template, expected '}}'" : "unexpected end of template, expected '%}'", line_);
      }
      std::string_view rest = src_.substr(pos_);
      if (var && depth == 0) {
        if (rest.starts_with("}}")) { push(Tok::VarEnd, line_); pos_ += 2; return false; }
        // Tested before the operators, otherwise the dash would be read as a minus sign.
        if (rest.starts_with("-}}")) { push(Tok::VarEnd, line_); pos_ += 3; return true; }
      }
      if (!var) {
        // A block tag ends at the first "%}" outside a string whatever the bracket depth; a
        // bracket left open is then reported by the parser.
        if (rest.starts_with("%}")) { push(Tok::BlockEnd, line_); pos_ += 2; return false; }
        if (rest.starts_with("-%}")) { push(Tok::BlockEnd, line_); pos_ += 3; return true; }
      }
      char c = rest[0];
      if (is_name_start(c)) {
        size_t n = 1;
        while (n < rest.size() && is_name_char(rest[n])) ++n;
        push(Tok::Name, line_, std::string(rest.substr(0, n)));
        pos_ += n;
      } else if (is_digit(c)) {
        lex_number(rest);
      } else if (c == '\'' || c == '"') {
        lex_string(rest);
      } else {
        // The first match wins, so the two-character operators must stay ahead of their
        // one-character prefixes. With "/" first, "//" would lex as two divisions.
        static constexpr const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~",
                                              "<",  ">",  "|",  ".",  ",",  ":",  "=", "(", ")", "[", "]", "{", "}"};
        std::string_view op;
        for (const char* o : ops) {
          if (rest.starts_with(o)) {
            op = o;
            break;
          }
        }
        if (op.empty()) {
          size_t len = 1;  // name the whole UTF-8 sequence, not its first byte
          while (len < rest.size() && len < 4 && (static_cast<unsigned char>(rest[len]) & 0xC0) == 0x80) ++len;
          fail(ErrorKind::Syntax, "unexpected character '" + std::string(rest.substr(0, len)) + "'", line_);
        }
        if (op == "(" || op == "[" || op == "{") ++depth;
        // A closing bracket with no opener must not take depth below zero, or the end of the
        // expression would no longer be recognised. Whether bracket kinds match is left to the
        // parser.
        if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
        push(Tok::Op, line_, std::string(op));
        pos_ += op.size();
      }
    }
  }

  // Collects the number into digits without underscores. `1_0.5e-3` gives the text "10.5e-3" and a
  // Float token that still spells `1_0.5e-3`.
  void lex_number(std::string_view rest) {
    size_t n = 0;
    std::string digits;
    auto take_digits = [&] {
      // An underscore counts only when a digit follows. `1_000` is 1000, while in `1_` the number
      // stops at 1 and the underscore starts a name.
      while (n < rest.size() && (is_digit(rest[n]) || (rest[n] == '_' && n + 1 < rest.size() && is_digit(rest[n + 1])))) {
        if (rest[n] != '_') digits += rest[n];
        ++n;
      }
    };
    take_digits();
    bool is_float = false;
    // A dot is part of the number only before a digit, so `1.real` lexes as Int, "." and Name.
    if (n + 1 < rest.size() && rest[n] == '.' && is_digit(rest[n + 1])) {
      is_float = true;
      digits += '.';
      ++n;
      take_digits();
    }
    if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
      size_t m = n + 1;
      if (m < rest.size() && (rest[m] == '+' || rest[m] == '-')) ++m;
      // Without a digit after the "e" and its optional sign, n stays where it was. `2em` is the
      // Int 2 followed by the name `em`.
      if (m < rest.size() && is_digit(rest[m])) {
        is_float = true;
        digits += 'e';
        digits.append(rest.substr(n + 1, m - n - 1));
        n = m;
        take_digits();
      }
    }
    Token t{is_float ? Tok::Float : Tok::Int, std::string(rest.substr(0, n))};
    t.line = line_;
    if (is_float) {
      t.f = std::strtod(digits.c_str(), nullptr);
    } else {
      // The largest accepted literal is 9223372036854775807. A sign is never part of the literal,
      // since the lexer emits it as a separate operator.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
      if (ec != std::errc() || p != digits.data() + digits.size()) fail(ErrorKind::Syntax, "integer literal is too large", line_);
    }
    toks_.push_back(std::move(t));
    pos_ += n;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // line_ follows the line feeds inside the literal, while the token and the error for a missing
  // quote use the line of the opening quote.
  void lex_string(std::string_view rest) {
    char quote = rest[0];
    int start_line = line_;
    std::string out;
    size_t n = 1;
    while (true) {
      if (n >= rest.size()) fail(ErrorKind::Syntax, "unexpected end of string", start_line);
      char c = rest[n];
      if (c == quote) {
        ++n;
        break;
      }
      if (c == '\n') ++line_;
      // A backslash that is the last character of the source is kept as is, and the next round
      // then reports the unterminated string.
      if (c != '\\' || n + 1 >= rest.size()) {
        out += c;
        ++n;
        continue;
      }
      char e = rest[n + 1];
      n += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'a': out += '\a'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '\n': ++line_; break;  // a backslash before a line feed continues the line
        case 'x':
        case 'u':
        case 'U': {
          size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          // The length is checked first so that the loop cannot read past the source. A string
          // that ends too early also fails, because its quote is not a hex digit.
          bool ok = n + len <= rest.size();
          for (size_t k = 0; ok && k < len; ++k) {
            int h = hex_value(rest[n + k]);
            if (h < 0) ok = false;
            // Eight hex digits fill 32 bits exactly, so cp cannot overflow before the range check.
            cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
          }
          // Surrogates are refused even in pairs, since each escape is decoded on its own. A
          // character above 0xFFFF has to be written with `\U` and eight digits.
          if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            fail(ErrorKind::Syntax, "invalid escape sequence in string", line_);
          }
          tolvane_core::append_utf8(out, static_cast<char32_t>(cp));
          n += len;
          break;
        }
        default:  // an unknown escape keeps its backslash, as in Python
          out += '\\';
          out += e;
          if (e == '\n') ++line_;
      }
    }
    Token t{Tok::Str, std::move(out)};
    t.line = start_line;
    toks_.push_back(std::move(t));
    pos_ += n;
  }

  // A view only: the source must outlive the Lexer, but not the tokens, which own their text.
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// Maps a filter name to its id; `d` and `count` are aliases of `default` and `length`. A name not
// in the table is not an error here: the node gets Unknown and keeps the name.
FilterId filter_id(std::string_view n) {
  static constexpr std::pair<std::string_view, FilterId> table[] = {
      {"default", FilterId::Default}, {"d", FilterId::Default},       {"tojson", FilterId::ToJson},
      {"dictsort", FilterId::DictSort}, {"upper", FilterId::Upper},   {"lower", FilterId::Lower},
      {"trim", FilterId::Trim},         {"length", FilterId::Length}, {"count", FilterId::Length},
      {"join", FilterId::Join},         {"replace", FilterId::Replace}, {"first", FilterId::First},
      {"last", FilterId::Last},         {"round", FilterId::Round},   {"int", FilterId::Int},
      {"float", FilterId::Float},       {"string", FilterId::String}, {"abs", FilterId::Abs},
  };
  for (auto& [k, v] : table) {
    if (k == n) return v;
  }
  return FilterId::Unknown;
}

// Works like filter_id. Names such as `none` and `true` may stand in the table because
// parse_filters reads the test name as a plain Name token, before parse_primary could turn it into
// a literal.
TestId test_id(std::string_view n) {
  static constexpr std::pair<std::string_view, TestId> table[] = {
      {"defined", TestId::Defined}, {"undefined", TestId::Undefined}, {"none", TestId::None},
      {"string", TestId::String},   {"number", TestId::Number},       {"integer", TestId::Integer},
      {"float", TestId::Float},     {"boolean", TestId::Boolean},     {"mapping", TestId::Mapping},
      {"sequence", TestId::Sequence}, {"true", TestId::True},         {"false", TestId::False},
      {"odd", TestId::Odd},         {"even", TestId::Even},
  };
  for (auto& [k, v] : table) {
    if (k == n) return v;
  }
  return TestId::Unknown;
}

std::string describe(const Token& t) {
  switch (t.t) {
    case Tok::Data: return "text";
    case Tok::VarBegin: return "'{{'";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::Name: return "'" + t.s + "'";
    case Tok::Str: return "string";
    case Tok::Int:
    case Tok::Float: return "number";
    case Tok::Op: return "'" + t.s + "'";
    case Tok::End: return "end of template";
  }
  return "token";
}

// Each parse method starts at the first token of its construct and leaves pos_ just after the last
// one. Nodes are built bottom up and passed through finish once their children are attached.
class Parser {
 public:
  Parser(std::vector<Token> toks, const Limits& limits) : toks_(std::move(toks)), limits_(limits) {}

  std::vector<Stmt> parse_template() {
    std::string found;
    // With no stop tags the body runs to the End token, so found stays empty.
    auto body = parse_body({}, found, 0);
    return body;
  }

 private:
  // ---- helpers ----
  const Token& peek(size_t ahead = 0) const {
    // Looking past the end yields the final End token. This needs a token list that is not empty,
    // which Lexer::run ensures.
    size_t k = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[k];
  }
  // Does not move past the End token. The reference stays valid after the step because toks_ is
  // not changed once the parser exists.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool at_op(std::string_view op) const { return peek().t == Tok::Op && peek().s == op; }
  bool at_name(std::string_view n) const { return peek().t == Tok::Name && peek().s == n; }
  [[noreturn]] void unexpected(std::string_view expected) const {
    const Token& t = peek();
    std::string msg = "unexpected " + describe(t);
    if (!expected.empty()) msg += ", expected " + std::string(expected);
    fail(ErrorKind::Syntax, msg, t.line);
  }
  void expect_op(std::string_view op) {
    if (!at_op(op)) unexpected("'" + std::string(op) + "'");
    next();
  }
  void expect(Tok t, std::string_view what) {
    if (peek().t != t) unexpected(what);
    next();
  }
  std::string expect_name(std::string_view what) {
    if (peek().t != Tok::Name) unexpected(what);
    return next().s;
  }

  // Guards the parser's own recursion.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, int line) : p(parser) {
      // One pair of parentheses costs two guards, in parse_expr and parse_unary, but adds no node,
      // so finish would not notice it. Hence the doubled limit: with max_depth 10, up to 28 guards
      // may be live at once.
      if (++p.depth_ > p.limits_.max_depth * 2 + 8) {
        fail(ErrorKind::LimitExceeded, "the template nests deeper than " + std::to_string(p.limits_.max_depth) + " levels", line);
      }
    }
    ~Depth() { --p.depth_; }
  };

  ExprPtr node(ExprKind k, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line;
    return e;
  }
  // Sets the height to one more than the tallest child, so a leaf has height 1. Call it after the
  // last child is added, or the height is too small and the limit check misses it.
  ExprPtr finish(ExprPtr e) {
    int d = 0;
    for (auto& k : e->kids) d = std::max(d, k->depth);
    e->depth = d + 1;
    // Needed besides the Depth guard because the operator loops deepen the tree without recursing.
    // In `1+1+1` each plus puts the earlier result one level lower, so with max_depth 10 nine
    // pluses pass and a tenth fails.
    if (e->depth > limits_.max_depth) {
      fail(ErrorKind::LimitExceeded, "an expression nests deeper than " + std::to_string(limits_.max_depth) + " levels", e->line);
    }
    return e;
  }
  ExprPtr binary(ExprKind k, ExprPtr a, ExprPtr b, int line) {
    auto e = node(k, line);
    e->kids.push_back(std::move(a));
    e->kids.push_back(std::move(b));
    return finish(std::move(e));
  }

  // ---- statements ----
  static bool is_reserved_tag(std::string_view n) {
    return n == "endfor" || n == "endif" || n == "else" || n == "elif" || n == "endraw";
  }

  // Reads statements until a tag named in stops. That name is consumed and put in found, but the
  // rest of the tag is not: the caller parses what follows, such as an elif condition, and then
  // expects the "%}".
  std::vector<Stmt> parse_body(std::initializer_list<std::string_view> stops, std::string& found, int block_depth) {
    // The top level is depth 0 and each for or if body is one deeper. The branches of one if share
    // a depth, so a long elif chain does not use up the limit.
    if (block_depth > limits_.max_depth) {
      fail(ErrorKind::LimitExceeded, "blocks nest deeper than " + std::to_string(limits_.max_depth) + " levels", peek().line);
    }
    std::vector<Stmt> out;
    while (true) {
      const Token& t = peek();
      if (t.t == Tok::End) {
        // The end of the template is a normal finish only at the top level; inside a block it
        // means the closing tag is absent.
        if (stops.size() == 0) return out;
        std::string exp;
        for (auto s : stops) exp += (exp.empty() ? "'" : " or '") + std::string(s) + "'";
        fail(ErrorKind::Syntax, "unexpected end of template, expected " + exp, t.line);
      }
      if (t.t == Tok::Data) {
        Stmt s;
        s.kind = StmtKind::Text;
        s.line = t.line;
        s.text = next().s;
        out.push_back(std::move(s));
        continue;
      }
      if (t.t == Tok::VarBegin) {
        int line = next().line;
        Stmt s;
        s.kind = StmtKind::Print;
        s.line = line;
        s.expr = parse_expr();
        expect(Tok::VarEnd, "'}}'");
        out.push_back(std::move(s));
        continue;
      }
      if (t.t != Tok::BlockBegin) unexpected("");
      next();
      const Token& nt = peek();
      if (nt.t != Tok::Name) unexpected("a statement name");
      std::string name = nt.s;
      int line = nt.line;
      // The stop names are tried before the reserved ones, so `else` ends the body where the
      // enclosing block allows it and is an error elsewhere.
      for (auto s : stops) {
        if (name == s) {
          next();
          found = name;
          return out;
        }
      }
      next();
      if (name == "set") {
        out.push_back(parse_set(line));
      } else if (name == "for") {
        out.push_back(parse_for(line, block_depth));
      } else if (name == "if") {
        out.push_back(parse_if(line, block_depth));
      } else if (is_reserved_tag(name)) {
        fail(ErrorKind::Syntax, "unexpected '" + name + "'", line);
      } else {
        fail(ErrorKind::Syntax, "unknown statement '" + name + "'", line);
      }
    }
  }

  // Takes exactly one plain name before the "=". Forms such as `set a, b = ...` or `set a.b = ...`
  // fail at expect_op.
  Stmt parse_set(int line) {
    Stmt s;
        s.kind = StmtKind::Set;
    s.line = line;
    std::string name = expect_name("a variable name");
    check_assignable(name, line);
    s.targets.push_back(std::move(name));
    expect_op("=");
    s.expr = parse_expr();
    expect(Tok::BlockEnd, "'%}'");
    return s;
  }

  // Refuses names that parse_primary reads as literals or rejects as keywords; a variable with
  // such a name could never be read back.
  static void check_assignable(const std::string& n, int line) {
    static constexpr std::string_view reserved[] = {"true", "false", "none", "True", "False", "None",
                                                    "and",  "or",    "not",  "in",   "is",    "if", "else"};
    for (auto r : reserved) {
      if (n == r) fail(ErrorKind::Syntax, "cannot assign to '" + n + "'", line);
    }
  }

  Stmt parse_for(int line, int block_depth) {
    Stmt s;
        s.kind = StmtKind::For;
    s.line = line;
    // `for (k, v) in ...` and `for k, v in ...` give the same targets. An opening parenthesis must
    // then be closed.
    bool paren = at_op("(");
    if (paren) next();
    while (true) {
      std::string n = expect_name("a loop variable");
      check_assignable(n, line);
      s.targets.push_back(std::move(n));
      if (!at_op(",")) break;
      next();
    }
    if (paren) expect_op(")");
    if (!at_name("in")) unexpected("'in'");
    next();
    // Conditionals are switched off here so that in `for x in xs if x` the `if` starts the loop
    // filter. A conditional as the iterable has to be put in parentheses.
    s.expr = parse_expr(false);
    if (at_name("if")) {
      next();
      s.loop_filter = parse_expr();
    }
    expect(Tok::BlockEnd, "'%}'");
    std::string found;
    // uses_loop compares the counter before and after the body: 2 before and 3 after means one
    // mention. The iterable and the filter are parsed earlier and do not count, while a mention
    // inside a nested loop also marks the outer one.
    int refs_before = loop_refs_;
    s.body = parse_body({"endfor", "else"}, found, block_depth + 1);
    s.uses_loop = loop_refs_ != refs_before;
    expect(Tok::BlockEnd, "'%}'");
    if (found == "else") {
      // Only `endfor` ends this part, so a second `else` is reported as unexpected.
      s.else_body = parse_body({"endfor"}, found, block_depth + 1);
      expect(Tok::BlockEnd, "'%}'");
    }
    return s;
  }

  Stmt parse_if(int line, int block_depth) {
    Stmt s;
        s.kind = StmtKind::If;
    s.line = line;
    ExprPtr cond = parse_expr();
    expect(Tok::BlockEnd, "'%}'");
    while (true) {
      std::string found;
      auto body = parse_body({"elif", "else", "endif"}, found, block_depth + 1);
      // cond is moved into the branch and is empty afterwards; the loop goes round again only
      // after an elif has filled it with a new condition.
      s.branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") {
        cond = parse_expr();
        expect(Tok::BlockEnd, "'%}'");
        continue;
      }
      expect(Tok::BlockEnd, "'%}'");
      if (found == "else") {
        // After `else` only `endif` is accepted, so a later `elif` is an error.
        s.else_body = parse_body({"endif"}, found, block_depth + 1);
        expect(Tok::BlockEnd, "'%}'");
      }
      return s;
    }
  }

  // ---- expressions, loosest first ----
  ExprPtr parse_expr(bool with_cond = true) {
    Depth guard(*this, peek().line);
    ExprPtr e = parse_or();
    if (!with_cond) return e;
    while (at_name("if")) {
      int line = next().line;
      ExprPtr cond = parse_or();
      auto c = node(ExprKind::Cond, line);
      c->kids.push_back(std::move(cond));
      c->kids.push_back(std::move(e));
      if (at_name("else")) {
        next();
        // Recursing here makes chains group to the right: `a if c else b if d else e` means `a if
        // c else (b if d else e)`.
        c->kids.push_back(parse_expr());
      }
      e = finish(std::move(c));
    }
    return e;
  }

  ExprPtr parse_or() {
    ExprPtr e = parse_and();
    while (at_name("or")) {
      int line = next().line;
      e = binary(ExprKind::Or, std::move(e), parse_and(), line);
    }
    return e;
  }

  ExprPtr parse_and() {
    ExprPtr e = parse_not();
    while (at_name("and")) {
      int line = next().line;
      e = binary(ExprKind::And, std::move(e), parse_not(), line);
    }
    return e;
  }

  // Sits above the comparisons, so `not a == b` negates the whole comparison. It calls itself
  // without passing through parse_expr and therefore needs its own Depth guard.
  ExprPtr parse_not() {
    if (at_name("not")) {
      Depth guard(*this, peek().line);
      int line = next().line;
      auto e = node(ExprKind::Not, line);
      e->kids.push_back(parse_not());
      return finish(std::move(e));
    }
    return parse_compare();
  }

  // A chain becomes one node: `1 < x <= 5` has the children 1, x, 5 and the operators Lt, Le.
  // There is one more child than there are operators.
  ExprPtr parse_compare() {
    ExprPtr first = parse_math1();
    std::unique_ptr<Expr> cmp;
    while (true) {
      CmpOp op;
      const Token& t = peek();
      if (t.t == Tok::Op && t.s == "==") op = CmpOp::Eq;
      else if (t.t == Tok::Op && t.s == "!=") op = CmpOp::Ne;
      else if (t.t == Tok::Op && t.s == "<") op = CmpOp::Lt;
      else if (t.t == Tok::Op && t.s == "<=") op = CmpOp::Le;
      else if (t.t == Tok::Op && t.s == ">") op = CmpOp::Gt;
      else if (t.t == Tok::Op && t.s == ">=") op = CmpOp::Ge;
      else if (t.t == Tok::Name && t.s == "in") op = CmpOp::In;
      else if (t.t == Tok::Name && t.s == "not" && peek(1).t == Tok::Name && peek(1).s == "in") op = CmpOp::NotIn;
      else break;
      int line = next().line;
      // `not in` is two Name tokens; the first was consumed for its line, this takes the second.
      if (op == CmpOp::NotIn) next();
      if (!cmp) {
        cmp = node(ExprKind::Compare, line);
        cmp->kids.push_back(std::move(first));
      }
      cmp->cmp_ops.push_back(op);
      cmp->kids.push_back(parse_math1());
    }
    // Without an operator the operand is returned as it is. first has been moved from only if cmp
    // was created.
    return cmp ? finish(std::move(cmp)) : std::move(first);
  }

  // Groups to the left. Its operands come from parse_concat, so "~" binds tighter than "+": `1 ~ 2
  // + 3` is `(1 ~ 2) + 3`.
  ExprPtr parse_math1() {
    ExprPtr e = parse_concat();
    while (at_op("+") || at_op("-")) {
      BinOp op = peek().s == "+" ? BinOp::Add : BinOp::Sub;
      int line = next().line;
      auto b = binary(ExprKind::Binary, std::move(e), parse_concat(), line);
      b->bin = op;
      e = std::move(b);
    }
    return e;
  }

  // `a ~ b ~ c` is one node with all its operands, so long chains do not deepen the tree.
  ExprPtr parse_concat() {
    ExprPtr e = parse_math2();
    if (!at_op("~")) return e;
    auto c = node(ExprKind::Concat, peek().line);
    c->kids.push_back(std::move(e));
    while (at_op("~")) {
      next();
      c->kids.push_back(parse_math2());
    }
    return finish(std::move(c));
  }

  ExprPtr parse_math2() {
    ExprPtr e = parse_pow();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const std::string& s = peek().s;
      BinOp op = s == "*" ? BinOp::Mul : s == "/" ? BinOp::Div : s == "//" ? BinOp::FloorDiv : BinOp::Mod;
      int line = next().line;
      auto b = binary(ExprKind::Binary, std::move(e), parse_pow(), line);
      b->bin = op;
      e = std::move(b);
    }
    return e;
  }

  // Also groups to the left, unlike Python: `2 ** 3 ** 2` is `(2 ** 3) ** 2`, which is 64 and not
  // 512. A sign belongs to its operand, so `-2 ** 2` squares -2.
  ExprPtr parse_pow() {
    ExprPtr e = parse_unary(true);
    while (at_op("**")) {
      int line = next().line;
      auto b = binary(ExprKind::Binary, std::move(e), parse_unary(true), line);
      b->bin = BinOp::Pow;
      e = std::move(b);
    }
    return e;
  }

  // The operand of a sign is parsed without filters, so in `-x|abs` the filter receives the
  // negated value. Filters and tests bind tighter than the binary operators: `a + b|int` converts
  // only b.
  ExprPtr parse_unary(bool with_filter) {
    Depth guard(*this, peek().line);
    ExprPtr e;
    if (at_op("-") || at_op("+")) {
      bool neg = peek().s == "-";
      int line = next().line;
      e = node(neg ? ExprKind::Neg : ExprKind::Pos, line);
      e->kids.push_back(parse_unary(false));
      e = finish(std::move(e));
    } else {
      e = parse_postfix(parse_primary());
    }
    if (with_filter) e = parse_filters(std::move(e));
    return e;
  }

  ExprPtr parse_primary() {
    const Token& t = peek();
    int line = t.line;
    switch (t.t) {
      case Tok::Name: {
        std::string n = next().s;
        // Starts as a literal and is changed to a Name node below if the word is neither a
        // constant nor a keyword.
        auto e = node(ExprKind::Literal, line);
        if (n == "true" || n == "True") e->literal = true;
        else if (n == "false" || n == "False") e->literal = false;
        else if (n == "none" || n == "None") e->literal = None{};
        else {
          static constexpr std::string_view keywords[] = {"and", "or", "not", "in", "is", "if", "else"};
          for (auto k : keywords) {
            if (n == k) fail(ErrorKind::Syntax, "unexpected '" + n + "'", line);
          }
          e->kind = ExprKind::Name;
          // Counts variable uses only; the attribute in `x.loop` is read by parse_postfix and
          // leaves the counter alone.
          if (n == "loop") ++loop_refs_;
          e->display = n;
          e->name = std::move(n);
        }
        return finish(std::move(e));
      }
      case Tok::Str: {
        std::string s = next().s;
        while (peek().t == Tok::Str) s += next().s;  // adjacent literals join, as in Python
        auto e = node(ExprKind::Literal, line);
        e->literal = std::move(s);
        return finish(std::move(e));
      }
      case Tok::Int: {
        auto e = node(ExprKind::Literal, line);
        e->literal = next().i;
        return finish(std::move(e));
      }
      case Tok::Float: {
        auto e = node(ExprKind::Literal, line);
        e->literal = next().f;
        return finish(std::move(e));
      }
      case Tok::Op:
        if (t.s == "(") {
          next();
          if (at_op(")")) {  // the empty tuple
            next();
            return finish(node(ExprKind::ListLit, line));
          }
          ExprPtr first = parse_expr();
          // Plain parentheses add no node. Only a comma makes a list, so `(a)` is a itself and
          // `(a,)` is a list of one.
          if (at_op(")")) {
            next();
            return first;
          }
          auto list = node(ExprKind::ListLit, line);
          list->kids.push_back(std::move(first));
          while (at_op(",")) {
            next();
            if (at_op(")")) break;
            list->kids.push_back(parse_expr());
          }
          expect_op(")");
          return finish(std::move(list));
        }
        if (t.s == "[") {
          next();
          auto list = node(ExprKind::ListLit, line);
          // Testing for the bracket at the top of the loop allows both an empty list and a
          // trailing comma; the dict loop below works the same way.
          while (!at_op("]")) {
            list->kids.push_back(parse_expr());
            if (!at_op(",")) break;
            next();
          }
          expect_op("]");
          return finish(std::move(list));
        }
        if (t.s == "{") {
          next();
          auto dict = node(ExprKind::DictLit, line);
          while (!at_op("}")) {
            // Keys and values alternate in kids, so `{"a": 1, "b": 2}` has four children and the
            // count is even.
            dict->kids.push_back(parse_expr());
            expect_op(":");
            dict->kids.push_back(parse_expr());
            if (!at_op(",")) break;
            next();
          }
          expect_op("}");
          return finish(std::move(dict));
        }
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  // Each access wraps what came before, so `m.items[0]` is an Item over an Attr over a Name. The
  // display text grows alongside, here to "m.items[0]", and starts with "value" when the base has
  // none, such as a literal.
  ExprPtr parse_postfix(ExprPtr e) {
    while (true) {
      if (at_op(".")) {
        int line = next().line;
        const Token& t = peek();
        if (t.t == Tok::Name) {
          auto a = node(ExprKind::Attr, line);
          a->name = next().s;
          a->display = (e->display.empty() ? std::string("value") : e->display) + "." + a->name;
          a->kids.push_back(std::move(e));
          e = finish(std::move(a));
        } else if (t.t == Tok::Int) {
          auto idx = node(ExprKind::Literal, line);
          // `x.0` becomes the same kind of node as `x[0]`, an Item with an integer key; only the
          // display differs.
          idx->literal = t.i;
          auto a = node(ExprKind::Item, line);
          a->display = (e->display.empty() ? std::string("value") : e->display) + "." + t.s;
          next();
          a->kids.push_back(std::move(e));
          a->kids.push_back(finish(std::move(idx)));
          e = finish(std::move(a));
        } else {
          unexpected("a name after '.'");
        }
      } else if (at_op("[")) {
        int line = next().line;
        ExprPtr key = parse_expr();
        expect_op("]");
        auto a = node(ExprKind::Item, line);
        // Stands for a key without a short spelling: `a[i + 1]` displays as "a[...]", but `a[i]`
        // as "a[i]".
        std::string key_text = "...";
        if (key->kind == ExprKind::Literal && key->literal.is_str()) key_text = "'" + key->literal.s() + "'";
        else if (key->kind == ExprKind::Literal && key->literal.is_int()) key_text = std::to_string(key->literal.i());
        else if (!key->display.empty()) key_text = key->display;
        a->display = (e->display.empty() ? std::string("value") : e->display) + "[" + key_text + "]";
        a->kids.push_back(std::move(e));
        a->kids.push_back(std::move(key));
        e = finish(std::move(a));
      } else if (at_op("(")) {
        // Also catches method calls such as `x.items()`. Arguments of filters and tests do not
        // come here, because parse_filters reads those names itself.
        fail(ErrorKind::Syntax, "function calls are not supported", peek().line);
      } else {
        return e;
      }
    }
  }

  // `| filter(args)` and `is [not] test(args)`, applied left to right.
  ExprPtr parse_filters(ExprPtr e) {
    while (true) {
      if (at_op("|")) {
        int line = next().line;
        auto f = node(ExprKind::Filter, line);
        f->name = expect_name("a filter name");
        f->filter = filter_id(f->name);
        // The filtered value is child 0 and has to be added before parse_args appends the
        // arguments after it.
        f->kids.push_back(std::move(e));
        if (at_op("(")) parse_args(*f);
        e = finish(std::move(f));
      } else if (at_name("is")) {
        int line = next().line;
        auto t = node(ExprKind::Test, line);
        if (at_name("not")) {
          next();
          t->negated = true;
        }
        t->name = expect_name("a test name");
        t->test = test_id(t->name);
        t->kids.push_back(std::move(e));
        if (at_op("(")) parse_args(*t);
        e = finish(std::move(t));
      } else {
        return e;
      }
    }
  }

  // Appends one child and one name per argument, with an empty name for a positional one.
  // `x|replace("a", b="c")` gives the children x, "a", "c" and the names "", "b", so name k
  // belongs to child k + 1.
  void parse_args(Expr& call) {
    expect_op("(");
    bool keywords = false;
    while (!at_op(")")) {
      std::string name;
      // Two tokens decide this. `f(a == b)` stays positional because the lexer reads "==" as one
      // operator, not as "=".
      if (peek().t == Tok::Name && peek(1).t == Tok::Op && peek(1).s == "=") {
        name = next().s;
        next();
        keywords = true;
      } else if (keywords) {
        fail(ErrorKind::Syntax, "a positional argument follows a keyword argument", peek().line);
      }
      call.kids.push_back(parse_expr());
      call.arg_names.push_back(std::move(name));
      if (!at_op(",")) break;
      next();
    }
    expect_op(")");
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  int loop_refs_ = 0;  // mentions of the name `loop` so far
  // A reference, so the limits must outlive the parser.
  const Limits& limits_;
};

}  // namespace

std::shared_ptr<const Program> parse(std::string_view source, const Limits& limits) {
  // Jinja drops one trailing newline of the source.
  if (source.ends_with("\r\n")) source.remove_suffix(2);
  else if (source.ends_with('\n') || source.ends_with('\r')) source.remove_suffix(1);
  // The limits are copied into the program first and the parser refers to that copy. If lexing or
  // parsing throws, the half-built program is released and the caller gets nothing.
  auto program = std::make_shared<Program>();
  program->limits = limits;
  Parser parser(Lexer(source).run(), program->limits);
  program->body = parser.parse_template();
  return program;
}

}  // namespace tolvane_rules::tmpl::detail
