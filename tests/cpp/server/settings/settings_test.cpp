// The settings room's own functions: the saturation finding, the rewrite of tolvane.toml and its
// error text, and the masking of the environment page.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "../fixture.hpp"
#include "server/settings/environment.hpp"
#include "server/settings/file.hpp"
#include "server/settings/model.hpp"

namespace settings_test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane_server::settings;

using testsrv::read_file;
using testsrv::write_file;

TEST(SettingsModel, SaturationSumsSaturateAndMediansTakeTheUpperMiddle) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(sum_caps({max, 5}), max);
  EXPECT_EQ(sum_caps({2, 3}), 5);
  // Caps whose sum would wrap around still report the finding.
  auto f = saturation_of({{"a", max}, {"b", max}}, {"slow"}, 4);
  ASSERT_TRUE(f.reason.has_value());
  EXPECT_EQ(*f.reason, "declared max_concurrent caps total " + std::to_string(max) + " with max_engines 4");
  EXPECT_EQ(f.flows, (std::vector<std::string>{"a", "b"}));
  // Exactly max_engines is a finding; one less leaves the interval test to decide.
  EXPECT_TRUE(saturation_of({{"a", 2}, {"b", 2}}, {}, 4).reason.has_value());
  auto below = saturation_of({{"a", 1}, {"b", 2}}, {"s", "s"}, 4);
  EXPECT_EQ(below.reason.value_or(""), "schedule interval shorter than the median run duration");
  EXPECT_EQ(below.flows, (std::vector<std::string>{"s", "s"}));
  EXPECT_FALSE(saturation_of({}, {}, 1).reason.has_value());
  EXPECT_EQ(median_of({10, 30}).value(), 30);
  EXPECT_EQ(median_of({90, 10, 20}).value(), 20);
  EXPECT_FALSE(median_of({}).has_value());
}

TEST(TomlRewrite, RefusesWhatItCannotReadAndLeavesTheFile) {
  testsrv::TempDir dir;
  const fs::path file = dir.path / "tolvane.toml";
  Edit edit;
  edit.retain_days = 4;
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
  const std::string b8 = "\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\"";
  struct Case {
    std::string in, out;
  };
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
  EXPECT_EQ(names, (std::vector<std::string>{"TOLVANE_AUTH_COOKIE", "TOLVANE_HOME", "TOLVANE_TOKEN", "DB_PASSWORD",
                                             "DSN", "MAILPW_COPY", "MY_API_KEY", "OLDPWD", "OLDPWD_BACKUP", "PLAIN",
                                             "PWD", "SHOP_COOKIE_JAR", "WRAPPED", "Zed", "authority", "zeta"}));
  std::map<std::string, EnvVar> by;
  for (const auto& v : vars) by[v.name] = v;
  for (const char* hidden : {"TOLVANE_TOKEN", "MY_API_KEY", "DB_PASSWORD", "OLDPWD_BACKUP", "SHOP_COOKIE_JAR",
                             "authority", "PLAIN", "WRAPPED", "MAILPW_COPY"}) {
    EXPECT_TRUE(by[hidden].hidden) << hidden;
    EXPECT_FALSE(by[hidden].value.has_value()) << hidden;
  }
  for (const char* shown : {"PWD", "OLDPWD", "TOLVANE_AUTH_COOKIE", "TOLVANE_HOME", "zeta"})
    EXPECT_FALSE(by[shown].hidden) << shown;
  EXPECT_EQ(by["DSN"].value.value_or(""), "pg://u:" + b6 + "@db:5432/x and http://h:1/ and s://a:" + b6 + "@d");
}

}  // namespace
}  // namespace settings_test
