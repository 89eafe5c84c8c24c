// The settings room's own functions: the table of settings keys against every list that follows
// it, the saturation finding, the rewrite of tolvane.toml and its error text, and the masking of
// the environment page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "../fixture.hpp"
#include "server/config.hpp"
#include "server/settings/environment.hpp"
#include "server/settings/file.hpp"
#include "server/settings/keys.hpp"
#include "server/settings/model.hpp"

namespace settings_test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane_server::settings;

using testsrv::read_file;
using testsrv::write_file;

// ---- The table of settings keys ----

std::string_view type_name(SettingType t) {
  switch (t) {
    case SettingType::Text: return "text";
    case SettingType::Integer: return "integer";
    case SettingType::Boolean: return "boolean";
    case SettingType::TextList: return "list";
    case SettingType::Number: return "number";
  }
  return "?";
}

// The command line's copy of the table, as python/tolvane/_settings.py holds it.
std::string python_table() {
  // The test compares the whole text, so this header counts too: changing a word here means
  // rewriting the Python file as well.
  std::string out =
      "\"\"\"The keys of tolvane.toml that set the server's configuration: the server's own table of its\n"
      "settings keys (src/server/settings/keys.cpp), from which this file is made. A test of the server\n"
      "holds the two equal (TOLVANE_WRITE_GOLDEN=1 rewrites this file).\"\"\"\n\n"
      "# (table, key, configuration field, type, environment variable or None); the key \"*\" stands for\n"
      "# every key of its table.\n"
      "KEYS = (\n";
  for (const auto& k : setting_keys()) {
    if (!k.toml) continue;
    // A row without a variable gives a bare None, while a present one is quoted. Names are pasted
    // in unescaped, so a quote or backslash in one would break the Python tuple.
    out += "    (\"" + std::string(k.table) + "\", \"" + std::string(k.key) + "\", \"" + std::string(k.field) + "\", \"" +
           std::string(type_name(k.type)) + "\", " +
           (k.variable.empty() ? std::string("None") : "\"" + std::string(k.variable) + "\"") + "),\n";
  }
  return out + ")\n";
}

TEST(SettingsKeys, TheCommandLineReadsTheServersTable) {
  const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/python/tolvane/_settings.py";
  const std::string want = python_table();
  // A variable that is set but empty counts as unset. The stream is a temporary, closed and
  // flushed at the end of this statement, so the comparison below reads the new contents.
  if (const char* w = std::getenv("TOLVANE_WRITE_GOLDEN"); w && *w) std::ofstream(path) << want;
  EXPECT_EQ(read_file(path), want) << path << " differs from the table (TOLVANE_WRITE_GOLDEN=1 rewrites it)";
}

// Every key the configuration reader takes is a row's field or one the host fills itself, and
// every row's field is read with the row's type.
TEST(SettingsKeys, TheConfigurationReaderTakesEveryKeyOfTheTable) {
  // Fields of the e-mail table are collected apart because the reader takes them inside a nested
  // "email" object with its own key list. Sets let several rows share one field.
  std::set<std::string_view> from_table(host_keys().begin(), host_keys().end()), email;
  for (const auto& k : setting_keys()) {
    if (k.field.empty()) continue;
    (k.table == "email" ? email : from_table).insert(k.field);
    // The nested object is itself a top-level key of the reader; inserting it again for each
    // e-mail row changes nothing.
    if (k.table == "email") from_table.insert("email");
  }
  const auto reader = tolvane_server::serve_config_keys();
  // Equality checks both directions: a key read without a row fails, and so does a row whose field
  // the reader doesn't list.
  EXPECT_EQ(std::set<std::string_view>(reader.begin(), reader.end()), from_table);
  const auto email_reader = tolvane_server::email_config_keys();
  EXPECT_EQ(std::set<std::string_view>(email_reader.begin(), email_reader.end()), email);

  auto sample = [](SettingType t) -> std::string {
    switch (t) {
      case SettingType::Text: return "\"x\"";
      case SettingType::Integer: return "7";
      case SettingType::Boolean: return "true";
      case SettingType::TextList: return "[\"x\"]";
      // A Number setting is sampled as an object of named numbers, not as a bare number.
      case SettingType::Number: return "{\"x\":1.5}";
    }
    return "";
  };
  // Each field is probed twice, once with a value of its type and once with one that fits no type.
  // Acceptance alone would not show that the field is read at all.
  for (const auto& k : setting_keys()) {
    if (k.field.empty()) continue;
    auto text = [&](const std::string& v) {
      const std::string entry = "\"" + std::string(k.field) + "\":" + v;
      if (k.table != "email") return "{\"home\":\"/h\"," + entry + "}";
      // For the field "host" this becomes "from":"v", so the probed key is not given twice. For
      // other fields both are filled in, which keeps a missing key from causing the refusal.
      std::string required;  // the e-mail record's own required keys
      for (std::string_view r : {"host", "from"})
        if (k.field != r) required += "\"" + std::string(r) + "\":\"v\",";
      return R"({"home":"/h","email":{)" + required + entry + "}}";
    };
    auto given = tolvane_server::read_serve_config(text(sample(k.type)));
    EXPECT_TRUE(given) << k.table << "." << k.key << ": " << (given ? "" : given.error());
    // An object holding an array suits none of the samples' types, not even Number, whose object
    // must hold numbers. The assertion below stops the test on success, since there would be no
    // error to read.
    auto wrong = tolvane_server::read_serve_config(text("{\"wrong\":[]}"));
    ASSERT_FALSE(wrong) << k.table << "." << k.key << " is not read";
    // The message must speak of the type, so a refusal for another reason doesn't pass as proof
    // that the field is read.
    EXPECT_NE(wrong.error().find("invalid type"), std::string::npos) << wrong.error();
  }
}

// The edit's keys: counts of [defaults] and the two that the edit handles by name, in order.
TEST(SettingsKeys, EditedKeys) {
  std::vector<std::string_view> keys;
  for (const SettingKey* k : edited_keys()) {
    keys.push_back(k->key);
    if (k->count) {
      EXPECT_EQ(k->table, "defaults") << k->key;
      EXPECT_EQ(k->type, SettingType::Integer) << k->key;
    } else {
      EXPECT_TRUE(k->key == kMaxEngines || k->key == kTitle) << k->key << " has no effect in an edit";
    }
  }
  // A vector comparison fixes the order as well as the names, so a new edited key has to be added
  // here at its place in the table.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"retain_days", "retain_runs_days", "retain_failed_runs_days",
                                                 "keep_last_runs_per_flow", "backup_every", "backup_keep",
                                                 "retain_checkpoints_days", "crash_retries", "max_engines", "title"}));
}

TEST(SettingsModel, SaturationSumsSaturateAndMediansTakeTheUpperMiddle) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Adding 5 to the largest value would overflow a signed integer, so the sum stays at the
  // maximum.
  EXPECT_EQ(sum_caps({max, 5}), max);
  EXPECT_EQ(sum_caps({2, 3}), 5);
  // Caps whose sum would wrap around still report the finding.
  auto f = saturation_of({{"a", max}, {"b", max}}, {"slow"}, 4);
  ASSERT_TRUE(f.reason.has_value());
  EXPECT_EQ(*f.reason, "declared max_concurrent caps total " + std::to_string(max) + " with max_engines 4");
  EXPECT_EQ(f.flows, (std::vector<std::string>{"a", "b"}));
  // Exactly max_engines is a finding; one less leaves the interval test to decide.
  EXPECT_TRUE(saturation_of({{"a", 2}, {"b", 2}}, {}, 4).reason.has_value());
  // Caps total 3, below 4, so the slow schedules decide. Their list comes back as given,
  // duplicates included, whereas the cap finding above names the capped flows and leaves "slow"
  // out.
  auto below = saturation_of({{"a", 1}, {"b", 2}}, {"s", "s"}, 4);
  EXPECT_EQ(below.reason.value_or(""), "schedule interval shorter than the median run duration");
  EXPECT_EQ(below.flows, (std::vector<std::string>{"s", "s"}));
  EXPECT_FALSE(saturation_of({}, {}, 1).reason.has_value());
  // With two values the middle index is 2 / 2 = 1, giving 30 and not the average 20. The next case
  // shows that the input needn't be sorted.
  EXPECT_EQ(median_of({10, 30}).value(), 30);
  EXPECT_EQ(median_of({90, 10, 20}).value(), 20);
  EXPECT_FALSE(median_of({}).has_value());
}

TEST(TomlRewrite, RefusesWhatItCannotReadAndLeavesTheFile) {
  testsrv::TempDir dir;
  const fs::path file = dir.path / "tolvane.toml";
  Edit edit;
  edit.integers["retain_days"] = 4;
  // The byte 0xFF cannot occur in UTF-8, so the file is refused before any question of TOML
  // syntax.
  const std::string not_utf8 = "name = \"\xff\"\n";
  write_file(file, not_utf8);
  EXPECT_EQ(rewrite_toml(file, edit).error(), file.string() + " is not UTF-8 text");
  EXPECT_EQ(read_file(file), not_utf8);
  const std::string broken = "a = 1\r\n[b\n";
  write_file(file, broken);
  auto r = rewrite_toml(file, edit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TOML parse error at line 2, column ")) << r.error();
  EXPECT_NE(r.error().find("\n2 | [b\n"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(file), broken);
  // The caret stands under the column; a line's CR is not shown; the gutter is as wide as the number.
  EXPECT_EQ(toml_error_text("a = 1\r\nb = = 2\r\n", 2, 5, "expected a value"),
            "TOML parse error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\nexpected a value\n");
  EXPECT_EQ(toml_error_text(std::string(9, '\n') + "x", 10, 1, "w"), "TOML parse error at line 10, column 1\n   |\n10 | x\n   | ^\nw\n");
}

TEST(EnvironmentMask, TomlSecretsInEveryForm) {
  // Eight bullets in double quotes, whatever the secret's length or quoting: 'p' and "abc" both
  // turn into this.
  const std::string b8 = "\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\"";
  struct Case {
    std::string in, out;
  };
  // The secret is found by its full path, whether that comes from a header, a dotted key or an
  // inline table, and even in a commented-out line. A comma or brace inside the string doesn't end
  // the value, and a multi-line string shrinks to one line. The same key under another table, or a
  // longer key such as tokens, is left alone.
  const std::vector<Case> cases = {
      {"[server]\n  token = \"abc\"\n", "[server]\n  token = " + b8 + "\n"},
      {"[server]\n# token = \"abc\"\n", "[server]\n# token = " + b8 + "\n"},
      {"server.token = 'abc'", "server.token = " + b8},
      {"server . token = \"abc\"", "server . token = " + b8},
      {"\"server\".\"token\" = \"abc\"", "\"server\".\"token\" = " + b8},
      {"[ \"server\" ]\n'token' = \"abc\"", "[ \"server\" ]\n'token' = " + b8},
      {"server = { host = \"h\", token = \"a,b}\" }", "server = { host = \"h\", token = " + b8 + " }"},
      {"email = { password = 'p' }", "email = { password = " + b8 + " }"},
      {"[email]\npassword = \"\"\"\nline one\nline two\"\"\"\nfrom = \"x\"\n", "[email]\npassword = " + b8 + "\nfrom = \"x\"\n"},
      {"[ui]\ntoken = \"keep\"\n", "[ui]\ntoken = \"keep\"\n"},
      {"server.tokens = \"keep\"", "server.tokens = \"keep\""},
      {"ui = { token = \"keep\" }", "ui = { token = \"keep\" }"},
      {"a\r\nb", "a\nb"},
  };
  for (const auto& k : cases) EXPECT_EQ(mask_toml(k.in), k.out) << k.in;
}

TEST(EnvironmentMask, VariablesHiddenSortedAndUrlsMasked) {
  const std::string b6 = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  // The second argument lists known secret values. They hide PLAIN and WRAPPED, and MAILPW_COPY
  // through "hunter2" inside its text, so a match anywhere in a value is enough.
  auto vars = mask_environment(
      {
          {"zeta", "1"}, {"MY_API_KEY", "k"}, {"DB_PASSWORD", "p"}, {"OLDPWD_BACKUP", "x"}, {"SHOP_COOKIE_JAR", "c"},
          {"authority", "a"}, {"PWD", "/w"}, {"OLDPWD", "/o"}, {"TOLVANE_AUTH_COOKIE", "sess"},
          {"TOLVANE_HOME", "/h"}, {"TOLVANE_TOKEN", "t"}, {"PLAIN", "s3cret-token"}, {"WRAPPED", "x s3cret-token y"},
          {"MAILPW_COPY", "pw: hunter2!"}, {"DSN", "pg://u:pw@db:5432/x and http://h:1/ and s://a:b@c@d"},
          {"Zed", "z"},
      },
      {"s3cret-token", "hunter2", ""});
  std::vector<std::string> names;
  for (const auto& v : vars) names.push_back(v.name);
  // Names starting with TOLVANE_ come first, then the rest in byte order, which puts "Zed" before
  // "authority" because capitals sort ahead of small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"TOLVANE_AUTH_COOKIE", "TOLVANE_HOME", "TOLVANE_TOKEN", "DB_PASSWORD",
                                             "DSN", "MAILPW_COPY", "MY_API_KEY", "OLDPWD", "OLDPWD_BACKUP", "PLAIN",
                                             "PWD", "SHOP_COOKIE_JAR", "WRAPPED", "Zed", "authority", "zeta"}));
  std::map<std::string, EnvVar> by;
  for (const auto& v : vars) by[v.name] = v;
  for (const char* hidden : {"TOLVANE_TOKEN", "MY_API_KEY", "DB_PASSWORD", "OLDPWD_BACKUP", "SHOP_COOKIE_JAR",
                             "authority", "PLAIN", "WRAPPED", "MAILPW_COPY"}) {
    EXPECT_TRUE(by[hidden].hidden) << hidden;
    // A hidden variable carries no value at all, not even a masked one.
    EXPECT_FALSE(by[hidden].value.has_value()) << hidden;
  }
  // PWD and OLDPWD are shown although OLDPWD_BACKUP is hidden, and TOLVANE_AUTH_COOKIE although
  // SHOP_COOKIE_JAR is, so these exceptions don't extend to similar names.
  for (const char* shown : {"PWD", "OLDPWD", "TOLVANE_AUTH_COOKIE", "TOLVANE_HOME", "zeta"})
    EXPECT_FALSE(by[shown].hidden) << shown;
  EXPECT_EQ(by["DSN"].value.value_or(""), "pg://u:" + b6 + "@db:5432/x and http://h:1/ and s://a:" + b6 + "@d");
}

}  // namespace
}  // namespace settings_test
