// The settings page, settings edits with the rewrite of tolvane.toml, and the environment page,
// over HTTP against a real server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <toml++/toml.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "console_fixture.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tolvane_core::json;
using tolvane_server::ServeConfig;

// Opens a connection of its own for each call, which lets several threads use it at once. An empty
// `type` sends no content type header.
testhttp::Reply patch(const testsrv::Full& s, const std::string& body,
                      const std::string& type = "Content-Type: application/json") {
  auto c = s.conn();
  std::vector<std::string> headers = {"Host: 127.0.0.1"};
  if (!type.empty()) headers.push_back(type);
  return c.exchange(testhttp::request("PATCH", "/api/settings", headers, body));
}

// Text that is not JSON fails the test and yields a default Value, so the checks that follow still
// run through at().
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A missing key or a value that is no object gives the shared `none`, so lookups can be nested
// without checks in between. The result refers into v: with a temporary, as in at(parsed(text),
// "cpu_cap").as_int(), it must be used up within the same statement.
const json::Value& at(const json::Value& v, const std::string& key) {
  static const json::Value none;
  const auto* o = v.if_object();
  if (!o) return none;
  auto it = o->find(key);
  return it == o->end() ? none : it->second;
}

using testsrv::read_file;
using testsrv::write_file;

// Turns the parser's exception into a test failure that prints the text, and goes on with an empty
// table.
toml::table toml_of(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.description() << "\n" << text;
    return {};
  }
}

// Puts the message in as it is, without escaping, so it must hold no quotes, backslashes or
// control characters.
std::string error_json(const std::string& m) { return "{\"error\":\"" + m + "\"}"; }

TEST(SettingsPage, RecordKeysInOrderAndDefaults) {
  auto s = testsrv::start_full();
  ASSERT_TRUE(s->server) << s->error;
  auto r = s->get("/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  const std::vector<std::string> keys = {
      "host", "port", "pid", "version", "title", "home", "served_dir", "database_path", "database_bytes", "wal_bytes",
      "resources", "max_engines", "max_engines_source", "cpu_cap", "engine_max_runs", "crash_retries_default",
      "catchup_default", "retain_days", "retain_runs_days", "retain_failed_runs_days", "keep_last_runs_per_flow",
      "backup_every", "backup_keep", "retain_checkpoints_days", "last_backup_at", "last_backup_path", "backups",
      "email_configured", "secret_key_present", "secret_key_missing", "custom_routes", "engine_saturation_risk",
      "saturation_flows", "saturation_reason"};
  // Each search starts where the previous key was found, so a key that comes too early in the text
  // is not found and fails the test.
  std::size_t pos = 0;
  for (const auto& k : keys) {
    auto at_key = r.body.find("\"" + k + "\":", pos);
    ASSERT_NE(at_key, std::string::npos) << k;
    pos = at_key;
  }
  auto v = parsed(r.body);
  // The search above finds missing and misplaced keys; the size finds additional ones.
  EXPECT_EQ(v.if_object()->size(), keys.size());
  EXPECT_TRUE(at(v, "served_dir").is_null());
  EXPECT_FALSE(at(v, "email_configured").as_bool());
  EXPECT_EQ(at(v, "max_engines_source").as_string(), "default");
  EXPECT_EQ(at(v, "host").as_string(), "127.0.0.1");
  EXPECT_EQ(at(v, "saturation_reason").is_null(), true);
  EXPECT_EQ(at(v, "engine_saturation_risk").as_bool(), false);
  EXPECT_TRUE(at(v, "last_backup_at").is_null());
}

// Whether the secret key is there is read through a symbolic link, as the store reads the key: a
// link to a key is a key, a link that leads nowhere is none, and with secret variables stored
// the page then says the key is missing.
TEST(SettingsPage, SecretKeyPresenceFollowsASymbolicLink) {
  auto s = testsrv::start_full();
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  auto made = c.exchange(testhttp::request("POST", "/api/variables", {"Host: 127.0.0.1", "Content-Type: application/json"},
                                           R"({"name":"db_password","value":"pw-1","secret":true})"));
  // Storing a secret variable is what leaves secret.key in the home directory, as the check below
  // confirms, and the stored secret is also needed for secret_key_missing later on.
  ASSERT_EQ(made.status, 201) << made.body;
  const fs::path key = s->home.path / "secret.key";
  const fs::path elsewhere = s->home.path / "key-elsewhere";
  ASSERT_TRUE(fs::exists(key));
  // The key keeps its content under another name and the link takes its old place, so the key can
  // be reached through the link alone.
  fs::rename(key, elsewhere);
  fs::create_symlink(elsewhere, key);
  auto linked = parsed(s->get("/api/settings").body);
  EXPECT_TRUE(at(linked, "secret_key_present").as_bool());
  EXPECT_FALSE(at(linked, "secret_key_missing").as_bool());
  // Removing the target leaves the link in place but leading nowhere.
  fs::remove(elsewhere);
  auto dangling = parsed(s->get("/api/settings").body);
  EXPECT_FALSE(at(dangling, "secret_key_present").as_bool());
  EXPECT_TRUE(at(dangling, "secret_key_missing").as_bool());
}

TEST(SettingsEdit, RefusalsByteForByte) {
  auto s = testsrv::start_full();
  ASSERT_TRUE(s->server) << s->error;
  // The limit depends on the machine, so it is read from the page: with 8 CPUs the range ends at 8
  // and the case below sends 9.
  const auto cap = at(parsed(s->get("/api/settings").body), "cpu_cap").as_int();
  const std::string range = "max_engines must be between 1 and " + std::to_string(cap) + ", this machine's CPU count";
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  // Values sit just outside their limits where there is one: 0 and cap + 1 engines, 81 characters
  // for a limit of 80. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer.
  // Well-formed JSON of the wrong shape or range gets 422; the body cut off inside a key is no
  // JSON at all and gets 400. A repeated field is refused even when another key stands between the
  // two.
  const std::vector<Case> cases = {
      {R"({"max_engines":0})", 422, error_json(range)},
      {"{\"max_engines\":" + std::to_string(cap + 1) + "}", 422, error_json(range)},
      {R"({"title":"a\tb"})", 422, error_json("title must not contain control characters")},
      {"{\"title\":\"" + std::string(81, 'x') + "\"}", 422, error_json("title must be at most 80 characters")},
      {R"({"resources":{"gpu":-1}})", 422, error_json("resource totals must be non-negative")},
      {R"({"crash_retries":-1})", 422, error_json("crash_retries must be zero or more")},
      {R"({"retain_days":"ten"})", 422, "Failed to deserialize the JSON body into the target type..."},
      {R"({"retain_days":18446744073709551615})", 422, "Failed to deserialize the JSON body into the target type..."},
      {R"([1])", 422, "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct SettingsPatch..."},
      {R"({"retain_days": 11, "retain_days": 12})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `retain_days`..."},
      {R"({"title":"a","resources":{"gpu":1},"title":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `title`..."},
      {R"({"resources":{"gpu":"x"}})", 422,
       "Failed to deserialize the JSON body into the target type: resources.gpu: invalid type: string \"x\", expected f64..."},
      {R"({"retain)", 400, "Failed to parse the request body as JSON..."},
  };
  for (const auto& k : cases) {
    auto r = patch(*s, k.body);
    EXPECT_EQ(r.status, k.status) << k.body << " -> " << r.body;
    // The three dots are cut off before the comparison; the rest of the answer is left open.
    if (k.answer.ends_with("..."))
      EXPECT_TRUE(r.body.starts_with(k.answer.substr(0, k.answer.size() - 3))) << r.body;
    else
      EXPECT_EQ(r.body, k.answer) << k.body;
  }
  // The body is valid, so the missing content type alone causes the refusal, and the answer is
  // plain text instead of an error object.
  auto r = patch(*s, "{}", "");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  // The refusals changed nothing.
  auto v = parsed(s->get("/api/settings").body);
  // The cases ran against one server, so these values cover them together. The repeated title came
  // with a valid gpu total and the repeated retain_days with 11 first; neither was applied, so a
  // repeated field is found before the edit takes effect.
  EXPECT_EQ(at(v, "resources").if_object()->count("gpu"), 0u);
  EXPECT_EQ(at(v, "title").as_string(), "tolvane");
  EXPECT_EQ(at(v, "retain_days").as_int(), 30);
}

TEST(SettingsEdit, AppliesStoresMarksAndKeepsEarlierSteps) {
  auto s = testsrv::start_full();
  ASSERT_TRUE(s->server) << s->error;
  const auto& st = s->server->state();
  const auto cap = at(parsed(s->get("/api/settings").body), "cpu_cap").as_int();
  // The title is trimmed to "Ops", the unknown key is ignored, and null leaves retain_days at its
  // 30.
  auto r = patch(*s, "{\"max_engines\":" + std::to_string(cap) + ",\"title\":\"  Ops  \",\"unknown\":1,\"retain_days\":null}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsed(r.body);
  EXPECT_EQ(at(v, "max_engines").as_int(), cap);
  EXPECT_EQ(at(v, "max_engines_source").as_string(), "settings");
  EXPECT_EQ(at(v, "title").as_string(), "Ops");
  EXPECT_EQ(st->retain_days.load(), 30);
  // Settings are stored as text under the prefix "settings.", next to the value held in memory.
  EXPECT_EQ(st->store->kv_get("settings.max_engines").value().value_or(""), std::to_string(cap));

  // A refused retention setting keeps the ones before it, and the resources.
  r = patch(*s, R"({"resources":{"gpu":2},"retain_days":10,"retain_runs_days":-1})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, error_json("retain_runs_days must be zero or more"));
  // The 422 undoes nothing: retain_days was already set to 10, in memory and in the store, when
  // retain_runs_days was refused.
  EXPECT_EQ(st->retain_days.load(), 10);
  EXPECT_EQ(st->store->kv_get("settings.retain_days").value().value_or(""), "10");
  EXPECT_EQ(st->supervisor->resource_totals().at("gpu"), 2.0);
  // Sources of resource totals are kept by pool, under "resources." and the pool's name.
  EXPECT_EQ(st->setting_sources().at("resources.gpu").source, "settings");
  // Totals are floating-point numbers, so the 2 that was sent is stored as 2.0.
  EXPECT_EQ(st->store->kv_get("settings.resources").value().value_or(""), "{\"gpu\":2.0}");
}

TEST(SettingsEdit, RewritesTolvaneTomlKeepingEveryTableAndValue) {
  testsrv::TempDir served;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  const fs::path file = served.path / "tolvane.toml";
  // Written after the start, so port 4300 and the other values here do not configure the running
  // server. The file mixes comments, nested tables, a mixed array, a date and an inline table to
  // show what a rewrite carries over.
  write_file(file,
             "# the team's settings\n"
             "name = \"pipes\"\n"
             "[server]\n"
             "port = 4300\n"
             "host = \"0.0.0.0\"   # everywhere\n"
             "[defaults]\n"
             "catchup = \"all\"\n"
             "[resources]\n"
             "db = 3.0\n"
             "[email]\n"
             "host = \"smtp.test\"\n"
             "[custom.deep]\n"
             "list = [1, 2, \"three\"]\n"
             "when = 2026-01-02T03:04:05Z\n"
             "inline = { a = 1, b = true }\n");
  // The four keys go to four tables: max_engines to [server], gpu to [resources], backup_keep to
  // [defaults] and title to [ui], which the file does not have yet.
  auto r = patch(*s, R"({"max_engines":1,"resources":{"gpu":2},"backup_keep":4,"title":"Night ops"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = read_file(file);
  // A rewrite drops comments. Looking for the sign is enough, since no value in this file contains
  // one.
  EXPECT_EQ(text.find("#"), std::string::npos) << text;
  auto t = toml_of(text);
  EXPECT_EQ(t["name"].value<std::string>(), "pipes");
  EXPECT_EQ(t["server"]["port"].value<int64_t>(), 4300);
  EXPECT_EQ(t["server"]["host"].value<std::string>(), "0.0.0.0");
  EXPECT_EQ(t["server"]["max_engines"].value<int64_t>(), 1);
  EXPECT_EQ(t["defaults"]["catchup"].value<std::string>(), "all");
  EXPECT_EQ(t["defaults"]["backup_keep"].value<int64_t>(), 4);
  EXPECT_EQ(t["resources"]["db"].value<double>(), 3.0);
  // value<double>() would also convert an integer, so this is the check that shows the total was
  // written as a float.
  EXPECT_TRUE(t["resources"]["gpu"].is_floating_point());
  EXPECT_EQ(t["resources"]["gpu"].value<double>(), 2.0);
  EXPECT_EQ(t["email"]["host"].value<std::string>(), "smtp.test");
  EXPECT_EQ(t["ui"]["title"].value<std::string>(), "Night ops");
  EXPECT_EQ(t["custom"]["deep"]["list"][2].value<std::string>(), "three");
  // The date must stay a TOML date and not turn into a string.
  EXPECT_TRUE(t["custom"]["deep"]["when"].is_date_time());
  EXPECT_EQ(t["custom"]["deep"]["inline"]["b"].value<bool>(), true);
  // Keys come out in ascending order.
  EXPECT_LT(text.find("host = "), text.find("max_engines"));
  // max_engines was added by the edit, yet it stands ahead of the port that was there before: keys
  // are sorted, not appended.
  EXPECT_LT(text.find("max_engines"), text.find("port = "));

  // A blank title removes the key, and the [ui] table with it.
  r = patch(*s, R"({"title":"   "})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(at(parsed(r.body), "title").as_string(), "tolvane");
  EXPECT_FALSE(toml_of(read_file(file)).contains("ui"));
  // Nothing is left beside the file.
  int entries = 0;
  // Counts other names in the directory, such as a temporary file left over from the write.
  for (const auto& e : fs::directory_iterator(served.path)) entries += e.path().filename() != "tolvane.toml";
  EXPECT_EQ(entries, 0);
}

TEST(SettingsEdit, FileCornerCases) {
  testsrv::TempDir served;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  const fs::path file = served.path / "tolvane.toml";
  // "server" as a plain value stays; max_engines still changes in memory.
  write_file(file, "server = \"main\"\n");
  // There is no [server] table to put the key in, as "server" is a string; the edit still succeeds
  // and leaves that string alone.
  ASSERT_EQ(patch(*s, R"({"max_engines":1})").status, 200);
  EXPECT_EQ(toml_of(read_file(file))["server"].value<std::string>(), "main");
  EXPECT_EQ(s->server->state()->supervisor->max_engines(), 1u);
  // Text that is not TOML: 500 with the reader's position, the file untouched, memory changed.
  const std::string broken = "[server\nport = 1\n";
  write_file(file, broken);
  auto r = patch(*s, R"({"retain_days":12})");
  EXPECT_EQ(r.status, 500);
  auto v = parsed(r.body);
  EXPECT_TRUE(at(v, "error").as_string().starts_with("TOML parse error at line 1, column")) << r.body;
  EXPECT_EQ(read_file(file), broken);
  // The new value reaches memory even though the request ends with 500.
  EXPECT_EQ(s->server->state()->retain_days.load(), 12);
  // A bare carriage return is no TOML line break, so a file of one is not blank: it is refused like
  // any other text that is not TOML, whichever key the edit sets.
  for (const std::string body : {R"({"title":"Ops"})", R"({"title":"  "})", R"({"retain_days":13})"}) {
    // Written anew in each round, so that each edit meets the same text.
    write_file(file, "\r");
    auto refused = patch(*s, body);
    EXPECT_EQ(refused.status, 500) << body;
    EXPECT_TRUE(at(parsed(refused.body), "error").as_string().starts_with("TOML parse error at line 1, column"))
        << body << " " << refused.body;
    EXPECT_EQ(read_file(file), "\r") << body;
  }
  // Line breaks of either kind, spaces and tabs are blank: the file is rewritten from an empty table.
  write_file(file, " \t\r\n\n");
  ASSERT_EQ(patch(*s, R"({"retain_days":14})").status, 200);
  EXPECT_EQ(toml_of(read_file(file))["defaults"]["retain_days"].value<std::int64_t>(), 14);
}

// An edit that changes no value of the file writes nothing: no file where there was none, and an
// existing one keeps its bytes, comments included, and its inode (it is not replaced).
TEST(SettingsEdit, AnEditThatChangesNothingWritesNothing) {
  testsrv::TempDir served;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  const fs::path file = served.path / "tolvane.toml";
  // An unknown key, an empty edit, nulls and an empty resource map name no value to set. The blank
  // title asks for a removal, but there is no title to remove. It must stay last, because the
  // second list leaves out the last entry.
  const std::vector<std::string> nothing = {R"({"nonsense_key":1})", "{}", R"({"retain_days":null,"title":null})",
                                            R"({"resources":{}})", R"({"title":"   "})"};
  for (const auto& body : nothing) {
    auto r = patch(*s, body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_FALSE(fs::exists(file)) << body;
  }
  // The comments reveal a rewrite, since a rewritten file has none.
  const std::string text =
      "# kept as written\n[server]\nmax_engines = 1   # one\n[defaults]\nretain_days = 30\ncrash_retries = 2\n"
      "[resources]\ndb = 3.0\n[ui]\ntitle = \"Ops\"\n";
  write_file(file, text);
  // The inode is noted as well: a new file put in place of the old one has a different inode even
  // when its bytes are equal.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::vector<std::string> same(nothing.begin(), nothing.end() - 1);  // a blank title would remove "Ops"
  // These name the values the file already has, in part written differently: 3 equals the 3.0 of
  // db, and "  Ops " is "Ops" once trimmed.
  for (const char* b : {R"({"retain_days":30})", R"({"max_engines":1,"crash_retries":2})", R"({"resources":{"db":3}})",
                        R"({"title":"  Ops "})", R"({"retain_days":30,"unknown":{"x":1}})"})
    same.emplace_back(b);
  for (const auto& body : same) {
    auto r = patch(*s, body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_EQ(read_file(file), text) << body;
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << body << ": the file was replaced";
  }
  // A value that changes still rewrites the file.
  ASSERT_EQ(patch(*s, R"({"retain_days":31})").status, 200);
  EXPECT_EQ(toml_of(read_file(file))["defaults"]["retain_days"].value<int64_t>(), 31);
}

TEST(SettingsEdit, KeysAndTextsOfAnyCharactersReadBack) {
  testsrv::TempDir served;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  const fs::path file = served.path / "tolvane.toml";
  // A text kept from the file that a multi-line or literal form would change.
  const std::string kept = "\nline\ttab'''q\"\\";
  write_file(file, "[custom]\nnote = \"\\nline\\ttab'''q\\\"\\\\\"\n\"odd key\" = 1\n");
  // Makes sure the escaped text in the file reads as `kept` before the edit, so that a difference
  // afterwards comes from the rewrite.
  ASSERT_EQ(toml_of(read_file(file))["custom"]["note"].value<std::string>(), kept);
  // All but the last need quotes as TOML keys: line breaks, quotes, a backslash, the empty name, a
  // non-ASCII letter, a control character, and signs with a meaning in TOML. "a.b" has to stay one
  // key and not become a table "a" with a key "b".
  const std::vector<std::string> names = {"a\nb", "a\tb", "it's", "q\"x", "b\\s", "", "\xc3\xbc", std::string("\x01", 1),
                                          "a.b", "[x]", "#c", "plain-name_1"};
  std::string body = R"({"title":"Say \"hi\", it's","resources":{)";
  // Each name gets its position plus one, so the twelve pools hold 1 to 12 and two mixed-up names
  // would show. The names are escaped by the JSON writer.
  for (std::size_t i = 0; i < names.size(); ++i)
    body += (i ? "," : "") + json::to_string(json::Value(names[i])) + ":" + std::to_string(i + 1);
  body += "}}";
  auto r = patch(*s, body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = read_file(file);
  auto t = toml_of(text);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(t["resources"][names[i]].value<double>(), i + 1.0) << json::to_string(json::Value(names[i])) << "\n" << text;
  ASSERT_TRUE(t["resources"].is_table()) << text;
  // Catches additional keys, which the lookups by name would not notice.
  EXPECT_EQ(t["resources"].as_table()->size(), names.size()) << text;
  EXPECT_EQ(t["ui"]["title"].value<std::string>(), "Say \"hi\", it's");
  // The untouched table goes through the same rewrite as the edited ones, so its text is compared
  // again.
  EXPECT_EQ(t["custom"]["note"].value<std::string>(), kept) << text;
  EXPECT_EQ(t["custom"]["odd key"].value<int64_t>(), 1);
  // The file stays readable for the next edit.
  r = patch(*s, R"({"retain_days":9})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(toml_of(read_file(file))["defaults"]["retain_days"].value<int64_t>(), 9);
}

TEST(SettingsEdit, WritesThroughASymbolicLink) {
  testsrv::TempDir served, real;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  const fs::path link = served.path / "tolvane.toml";
  const fs::path target = real.path / "shared.toml";
  write_file(target, "[defaults]\nretain_days = 3\n");
  // The link is relative, so its target counts from the directory of the link and not from the
  // working directory of the process.
  fs::create_symlink(fs::relative(target, served.path), link);
  auto r = patch(*s, R"({"retain_days":11})");
  ASSERT_EQ(r.status, 200) << r.body;
  // symlink_status does not follow the link. Had the new file been moved over the link itself, a
  // regular file would stand here and shared.toml would keep its 3.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(toml_of(read_file(target))["defaults"]["retain_days"].value<int64_t>(), 11);
  // Nothing is left beside the link or the file.
  for (const auto& dir : {served.path, real.path}) {
    int entries = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
    // One entry each: the link in the served directory, shared.toml in the other.
    EXPECT_EQ(entries, 1) << dir;
  }
  // A link to a file that does not exist yet creates that file.
  fs::remove(target);
  // The link leads nowhere at this point; the edit must neither fail nor replace it.
  ASSERT_EQ(patch(*s, R"({"max_engines":1})").status, 200);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(toml_of(read_file(target))["server"]["max_engines"].value<int64_t>(), 1);
}

// An edit reads the file, changes it and writes it back. If two edits overlapped in this, the
// later write would drop the pool added by the earlier one, so each thread adds a pool of its own
// and all eight must be there at the end.
TEST(SettingsEdit, ConcurrentEditsLoseNothing) {
  testsrv::TempDir served;
  auto s = testsrv::start_full([&](ServeConfig& c) { c.served_dir = served.path.string(); });
  ASSERT_TRUE(s->server) << s->error;
  std::vector<std::thread> threads;
  // Counted by the threads and compared after the joins, hence atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = patch(*s, "{\"resources\":{\"pool" + std::to_string(i) + "\":" + std::to_string(i + 1) + "}}");
      if (r.status == 200) ++ok;
    });
  // The file is read after the last join, when no edit is still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto doc = toml_of(read_file(served.path / "tolvane.toml"));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(doc["resources"]["pool" + std::to_string(i)].value<double>(), i + 1.0) << i;
}

TEST(EnvironmentPage, SecretsNeverLeaveTheServer) {
  testsrv::TempDir served;
  // Both secrets stand in the file as well as in the server's configuration, and the token also
  // sits inside a longer environment value, so hiding fields by their name alone would not be
  // enough.
  write_file(served.path / "tolvane.toml", "[server]\ntoken = \"tok-123456\"\n[email]\npassword = \"mail-pw-9\"\n");
  ::setenv("TOLVANE_TEST_COPY", "prefix tok-123456", 1);
  ::setenv("TOLVANE_HOME", "/tmp/h", 1);
  // Started while both variables are set; they stay set until the page has been fetched.
  auto s = testsrv::start_full([&](ServeConfig& c) {
    c.served_dir = served.path.string();
    c.token = "tok-123456";
    tolvane_server::EmailConfig e;
    e.host = "smtp.test";
    e.password = "mail-pw-9";
    e.from = "ops@test";
    c.email = e;
    // Gives the page one row for a pool, resources.gpu, just as the e-mail settings give it the
    // email rows.
    c.resources["gpu"] = 2;
  });
  ASSERT_TRUE(s->server) << s->error;
  // The configured token guards this page too, so the request has to carry it.
  auto r = s->get("/api/settings/environment", {"Host: 127.0.0.1", "Authorization: Bearer tok-123456"});
  ::unsetenv("TOLVANE_TEST_COPY");
  ::unsetenv("TOLVANE_HOME");
  // The variables are removed before this check, because a failed ASSERT leaves the test at once
  // and they would stay set for later tests in the process.
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw body is searched instead of single fields, so a copy inside another value is found
  // too.
  EXPECT_EQ(r.body.find("tok-123456"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("mail-pw-9"), std::string::npos) << r.body;
  auto v = parsed(r.body);
  // Without this flag the test would pass even if the page had no row for the token.
  bool saw_token = false;
  for (const auto& e : at(v, "configuration").as_array()) {
    if (at(e, "table").as_string() == "server" && at(e, "key").as_string() == "token") {
      saw_token = true;
      EXPECT_TRUE(at(e, "secret").as_bool());
      // The row is listed and marked as secret, but its value is withheld as null.
      EXPECT_TRUE(at(e, "value").is_null());
      EXPECT_EQ(at(e, "source_name").as_string(), "generated for this start");
    }
    if (at(e, "table").as_string() == "server" && at(e, "key").as_string() == "port") {
      EXPECT_EQ(at(e, "value").as_int(), s->port());
    }
  }
  EXPECT_TRUE(saw_token);
  // Every setting in the page's order, a pool's and the e-mail keys included.
  std::vector<std::string> listed;
  for (const auto& e : at(v, "configuration").as_array())
    listed.push_back(at(e, "table").as_string() + "." + at(e, "key").as_string());
  // Compared as a whole, so a missing, additional or moved row fails. A new setting on the page
  // needs its entry here, in the same place.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "server.host", "server.port", "server.base_path", "server.token", "server.socket",
                        "server.max_engines", "server.engine_max_runs", "server.cancel_grace_secs",
                        "server.open_browser", "server.enable_auth", "server.auth_cookie", "server.auth_scope",
                        "server.login_url", "server.allowed_hosts", "server.allow_unauthenticated",
                        "server.mcp_read_only", "server.metrics_public", "server.public_url", "defaults.catchup",
                        "defaults.crash_retries", "defaults.retain_days", "defaults.retain_runs_days",
                        "defaults.retain_failed_runs_days", "defaults.keep_last_runs_per_flow",
                        "defaults.backup_every", "defaults.backup_keep", "defaults.retain_checkpoints_days",
                        "ui.title", "resources.gpu", "email.host", "email.port", "email.tls", "email.username",
                        "email.password", "email.from"}));
  EXPECT_EQ(at(at(v, "runtime"), "config_file").as_string(), (served.path / "tolvane.toml").string());
  std::vector<std::string> unset;
  for (const auto& u : at(v, "tolvane_unset").as_array()) unset.push_back(u.as_string());
  // TOLVANE_HOME was set while the page was built, so it must not be listed as unset. The check
  // below expects the opposite for TOLVANE_PORT and so needs a test environment that does not set
  // it.
  EXPECT_EQ(std::find(unset.begin(), unset.end(), "TOLVANE_HOME"), unset.end());
  EXPECT_NE(std::find(unset.begin(), unset.end(), "TOLVANE_PORT"), unset.end());
}

}  // namespace
