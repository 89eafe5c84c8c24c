// The embedded console: the file table, the fallback to the index page, the base element and the
// escaped title, and the headers of each kind of file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "console_fixture.hpp"
#include "server/state.hpp"
#include "server/ui/assets.hpp"
#include "server/ui/serve.hpp"

namespace {

using tolvane_server::ServeConfig;
using tolvane_server::ui::Assets;

// 31536000 seconds are 365 days. The cases below expect this for the script and the font, whose
// names carry a content hash; files with fixed names get "no-cache".
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// The paths of tools/console_files.txt, the list the build embeds the console from.
std::vector<std::string> console_files() {
  std::vector<std::string> out;
  // Found through the source directory, so the test does not depend on the directory it is run
  // from. A list that cannot be opened records a failure and gives an empty result.
  std::ifstream list(std::string(TOLVANE_SOURCE_DIR) + "/tools/console_files.txt");
  EXPECT_TRUE(list) << "tools/console_files.txt";
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// The listed path that starts with `prefix` (the rest of the name is the build's content hash).
std::string listed(std::string_view prefix) {
  // The first match in list order wins, so a prefix has to be long enough to fit one file.
  for (auto& p : console_files())
    if (p.starts_with(prefix)) return p;
  // The failure is recorded here and the bare prefix returned, so the caller still gets a string.
  ADD_FAILURE() << "no console file " << prefix << "...";
  return std::string(prefix);
}

TEST(ConsoleAssets, TableHoldsTheEighteenFilesSortedByPath) {
  // The listed files, in byte order.
  std::vector<std::string> expected = console_files();
  // Strings compare as unsigned bytes, which gives the byte order. The table is read below in its
  // own order and not sorted, so the comparison checks its order as well as its contents.
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> paths;
  for (const auto& a : Assets::all()) {
    paths.emplace_back(a.path);
    EXPECT_FALSE(a.bytes.empty()) << a.path;
  }
  EXPECT_EQ(paths, expected);
  // A backslash separator finds the same file.
  const std::string script = listed("assets/index-");
  std::string backslashed = script;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  ASSERT_NE(Assets::get(backslashed), nullptr);
  // Comparing pointers shows that both spellings reach the same table entry, not just equal bytes.
  EXPECT_EQ(Assets::get(backslashed), Assets::get(script));
  // Look-up is case-sensitive and takes paths without a leading slash.
  EXPECT_EQ(Assets::get("INDEX.HTML"), nullptr);
  EXPECT_EQ(Assets::get("/index.html"), nullptr);
}

// Sums the embedded sizes of scripts and styles; pages, fonts and images do not count. The limit
// is 400 * 1024 = 409600 bytes.
TEST(ConsoleAssets, ScriptsAndStylesStayUnderTheirBudget) {
  std::size_t total = 0;
  for (const auto& a : Assets::all())
    if (a.path.ends_with(".js") || a.path.ends_with(".css")) total += a.bytes.size();
  EXPECT_LT(total, 400u * 1024u);
}

TEST(ConsoleIndex, BaseElementAndEscapedTitle) {
  // The second `<head>` shows that the base element is put after every such tag, not only the
  // first.
  const std::string page = "<html><head><title>x</title></head><body><head></body></html>";
  // An empty base path gives the href "/", and "/ui" below gives "/ui/". Double quotes, ampersands
  // and angle brackets are escaped in the title; the apostrophe stays.
  EXPECT_EQ(tolvane_server::ui::rewrite_index(page, "", "A \"q\" & <b> it's"),
            "<html><head>\n    <base href=\"/\" /><title>A &quot;q&quot; &amp; &lt;b&gt; it's</title></head><body>"
            "<head>\n    <base href=\"/\" /></body></html>");
  EXPECT_EQ(tolvane_server::ui::rewrite_index("<head><title>t</title>", "/ui", "T"),
            "<head>\n    <base href=\"/ui/\" /><title>T</title>");
  // A missing tag, or the closing tag first, leaves the title alone.
  EXPECT_EQ(tolvane_server::ui::rewrite_index("</title><title>", "", "T"), "</title><title>");
  EXPECT_EQ(tolvane_server::ui::rewrite_index("<title>only", "", "T"), "<title>only");
  // Invalid UTF-8 becomes the replacement character.
  EXPECT_EQ(tolvane_server::ui::rewrite_index("a\xff", "", "T"), "a\xEF\xBF\xBD");
}

TEST(ConsoleTitle, Normalize) {
  using tolvane_server::normalize_title;
  // No title and a title of blanks alone both give the default.
  EXPECT_EQ(normalize_title(std::nullopt).value(), "tolvane");
  EXPECT_EQ(normalize_title(std::string("   ")).value(), "tolvane");
  // A newline is a control character, yet it passes here because the ends are trimmed before that
  // check; the no-break space is trimmed too.
  EXPECT_EQ(normalize_title(std::string(" \n Pipes \u00a0")).value(), "Pipes");
  // These are 160 bytes and still accepted, so the limit counts characters, not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";  // 80 two-byte characters
  EXPECT_EQ(normalize_title(eighty).value(), eighty);
  EXPECT_EQ(normalize_title(std::string(81, 'a')).error(), "title must be at most 80 characters");
  // This title breaks both rules, 81 characters and a control character; the length is the one
  // reported.
  EXPECT_EQ(normalize_title(std::string(80, 'a') + "\x01").error(), "title must be at most 80 characters");
  EXPECT_EQ(normalize_title(std::string("a\tb")).error(), "title must not contain control characters");
  // The bytes C2 85 are U+0085, a control character outside ASCII. The literal is split because
  // the "b" would otherwise be read as a further hex digit.
  EXPECT_EQ(normalize_title(std::string("a\xC2\x85" "b")).error(), "title must not contain control characters");
}

TEST(ConsoleServe, FilesFallbackAndHeaders) {
  auto s = testsrv::start_full([](ServeConfig& c) { c.title = "Ops & <Pipes>"; });
  ASSERT_TRUE(s->server) << s->error;
  const std::string script = listed("assets/index-"), font = listed("assets/geist-latin-wght-normal-");
  const std::string js(Assets::get(script)->bytes);
  const std::string worker(Assets::get("worker.html")->bytes);
  struct Case {
    std::string method, target;
    int status;
    std::string type, cache;
    std::string body;  // "<index>": the rewritten index page
  };
  // "/api" itself gets the index page, while unknown paths below "/api/" get a plain 404. Other
  // unknown paths get the page with status 200, for POST too. An extra leading slash or a query
  // still finds the file.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "/runs/42", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "/assets/missing.js", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "/INDEX.HTML", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "/api", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"POST", "/flows/3", 200, "text/html; charset=utf-8", "no-cache", "<index>"},
      {"GET", "//" + script, 200, "text/javascript", kImmutable, js},
      {"GET", "/" + script + "?v=1", 200, "text/javascript", kImmutable, js},
      {"GET", "/worker.html", 200, "text/html", "no-cache", worker},
      {"GET", "/favicon.svg", 200, "image/svg+xml", "no-cache", std::string(Assets::get("favicon.svg")->bytes)},
      {"GET", "/" + font, 200, "font/woff2", kImmutable, std::string(Assets::get(font)->bytes)},
      {"GET", "/api/nothing", 404, "text/plain; charset=utf-8", "", "not found"},
      {"DELETE", "/api/nothing/else", 404, "text/plain; charset=utf-8", "", "not found"},
  };
  for (const auto& k : cases) {
    // A connection of its own for each case, so no reply depends on an earlier exchange.
    auto c = s->conn();
    auto r = c.exchange(testhttp::request(k.method, k.target));
    ASSERT_TRUE(r.ok) << k.target;
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.header("content-type").value_or(""), k.type) << k.target;
    // An absent header reads as the empty string, which is what the 404 cases expect.
    EXPECT_EQ(r.header("cache-control").value_or(""), k.cache) << k.target;
    EXPECT_FALSE(r.header("etag").has_value()) << k.target;
    EXPECT_FALSE(r.header("last-modified").has_value()) << k.target;
    // The marker stands for the index page, which is checked by its rewritten parts and not as a
    // whole.
    if (k.body == "<index>") {
      EXPECT_NE(r.body.find("<head>\n    <base href=\"/\" />"), std::string::npos) << k.target;
      EXPECT_NE(r.body.find("<title>Ops &amp; &lt;Pipes&gt;</title>"), std::string::npos) << k.target;
      // The script's address is relative and resolved against the base element; without that,
      // "/runs/42" would look for it under "/runs/".
      EXPECT_NE(r.body.find("./" + script), std::string::npos) << k.target;
    } else {
      EXPECT_EQ(r.body, k.body) << k.target;
    }
  }
  // The worker page is sent as it is: its own title, no base element.
  EXPECT_EQ(worker.find("<base"), std::string::npos);
}

TEST(ConsoleServe, BasePathAndLiveTitle) {
  auto s = testsrv::start_full([](ServeConfig& c) { c.base_path = "/ui"; });
  ASSERT_TRUE(s->server) << s->error;
  auto r = s->get("/ui/runs/42");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<base href=\"/ui/\" />"), std::string::npos);
  EXPECT_NE(r.body.find("<title>tolvane</title>"), std::string::npos);
  // A title set at run time shows on the next load.
  s->server->state()->set_title("Night \"shift\"");
  // The new title is escaped just like a configured one.
  r = s->get("/ui/");
  EXPECT_NE(r.body.find("<title>Night &quot;shift&quot;</title>"), std::string::npos);
  // The status alone would prove little, since an unknown path also gets 200 with the index page.
  // The content type shows that the script was found below the base path.
  r = s->get("/ui/assets/worker-Dyy7n_lq.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/javascript");
}

}  // namespace
