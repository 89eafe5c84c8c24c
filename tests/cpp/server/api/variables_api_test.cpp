// The variable endpoints against a real server: the name rule, the stored form (compact JSON
// within 64 KB, "v1:" for secrets), 409 and overwrite, reads with raw and decrypt and a secret
// turned plain (refused on a server without a token and to a request that did not itself present
// a credential), the secret/plain conversions of PATCH, deletion, and that no answer, list or
// stream message ever carries a secret in the clear.
#include <gtest/gtest.h>

#include <thread>

#include "flows_fixture.hpp"
#include "server/variables/variables.hpp"

namespace flows_test {
namespace {

const std::string kJson = "Content-Type: application/json";
const std::string kToken = "tok-for-variables";

// Drives the endpoints over HTTP and then looks behind the answers: stored_text() reads the row
// from the store and published() reads the stream's backlog, so a test can tell a masked answer
// from a masked row or message. Each test calls serve() itself before its first request, because
// token, socket and authenticator differ between tests and have to be set by then.
class Variables : public ApiTest {
 protected:
  // Builds the headers by hand, so a request carries the token only when with_token asks for it.
  // The content type goes along only with a non-empty body. Tests that need that type missing, or
  // another credential, use call() directly.
  testhttp::Reply send(const std::string& method, const std::string& target, const std::string& body = "",
                       bool with_token = false) {
    std::vector<std::string> h = {"Host: 127.0.0.1"};
    if (!body.empty()) h.push_back(kJson);
    if (with_token) h.push_back("Authorization: Bearer " + kToken);
    return call(method, target, body, h);
  }
  testhttp::Reply post(const std::string& body, bool with_token = false) {
    return send("POST", "/api/variables", body, with_token);
  }
  // Two layers are checked, the read itself and the row inside it. If either is empty the test
  // records a failure and gets an empty string, so nothing empty is dereferenced.
  std::string stored_text(const std::string& name) {
    auto v = store->get_variable(name);
    EXPECT_TRUE(v && *v);
    return v && *v ? (*v)->second : "";
  }
  // Every "variable.updated" message published so far, as compact JSON with its key.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // The backlog holds other kinds of events too, hence the filter. Each entry reads key, space,
    // data, for instance a/b {"deleted":true,"name":"a/b"}, with the oldest message at the front
    // and the newest at the back.
    for (const auto& e : state->stream.backlog())
      if (e->kind == "variable.updated") out.push_back(e->key + " " + e->data);
    return out;
  }
};

TEST_F(Variables, NameRuleAcceptsAndRefusesExactly) {
  serve();
  // Compared with the whole body below, so any change of the wording or the quoting of this
  // message fails the test.
  const std::string rule = R"({"error":"variable names use lowercase letters, digits, '_', '-', '/', and '.'"})";
  // The accepted side covers a single letter, a leading digit, a leading underscore, each allowed
  // punctuation mark inside a name, and 128 characters as the longest length.
  for (const std::string& name : std::vector<std::string>{"a", "0", "_x", "team/db.url", "a-b_c.d", std::string(128, 'n')}) {
    // The name is pasted into the JSON text without escaping. That works because none of the names
    // holds a quote, a backslash or a control character; a new case with one of these would fail
    // as bad JSON and not by the name rule.
    auto r = post(R"({"name":")" + name + R"(","value":1})");
    EXPECT_EQ(r.status, 201) << name << " " << r.body;
  }
  // The refused side: empty, one character too long, upper case, a space, a colon and a two-byte
  // UTF-8 letter. '-', '/' and '.' are allowed inside a name but not as its first character.
  for (const std::string& name : {std::string(""), std::string(129, 'n'), std::string("A"), std::string("Ab"),
                                 std::string("a b"), std::string("-a"), std::string("/a"), std::string(".a"),
                                 std::string("\xc3\xa9"), std::string("a:b")}) {
    auto r = post(R"({"name":")" + name + R"(","value":1})");
    EXPECT_EQ(r.status, 422) << name;
    EXPECT_EQ(r.body, rule) << name;
  }
  // The length limit is also asked of the function directly, on both sides of the boundary.
  EXPECT_TRUE(variables::valid_name(std::string(128, 'n')));
  EXPECT_FALSE(variables::valid_name(std::string(129, 'n')));
}

TEST_F(Variables, CreateStoresCompactSortedValuesAndRefusesAnExistingNameUnlessOverwrite) {
  serve();
  // The body has spare spaces, a line break and keys in the order b, a. The stored text must come
  // out compact with sorted keys, while the array [1, 2] and the tags z, y keep the order they
  // were sent in.
  auto r = post("{\"name\":\"cfg\",\"value\":{ \"b\" : 1,\n \"a\" : [1, 2] },\"tags\":[\"z\",\"y\"]}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto first = parse(r.body);
  EXPECT_EQ(json::to_string(first.as_object().at("value")), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(stored_text("cfg"), R"({"a":[1,2],"b":1})");
  // Pins the order of the fields in the answer. The two timestamps cannot be known beforehand, so
  // they are copied from the answer itself.
  EXPECT_EQ(r.body, R"({"name":"cfg","value":{"a":[1,2],"b":1},"tags":["z","y"],"secret":false,"created_at":)" +
                        std::to_string(first.as_object().at("created_at").as_int()) + R"(,"updated_at":)" +
                        std::to_string(first.as_object().at("updated_at").as_int()) + "}");

  auto again = post(R"({"name":"cfg","value":2})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"variable cfg exists"})");
  EXPECT_EQ(stored_text("cfg"), R"({"a":[1,2],"b":1})");

  // Without a pause both writes could carry the same timestamp, and the strict comparison of
  // updated_at below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Overwriting replaces the row and keeps only created_at: the tags are not sent, so they fall
  // back to an empty list. The null is a real value here and is stored as the text null, whereas
  // PATCH reads a null value as not given.
  auto over = post(R"({"name":"cfg","value":null,"overwrite":true})");
  ASSERT_EQ(over.status, 201) << over.body;
  auto second = parse(over.body).as_object();
  EXPECT_EQ(second.at("created_at"), first.as_object().at("created_at"));
  EXPECT_GT(second.at("updated_at").as_int(), first.as_object().at("updated_at").as_int());
  EXPECT_EQ(json::to_string(second.at("tags")), "[]");
  EXPECT_TRUE(second.at("value").is_null());
  EXPECT_EQ(stored_text("cfg"), "null");

  // Overwriting a secret without "secret" makes it plain.
  ASSERT_EQ(post(R"({"name":"pw","value":"s3cr3t","secret":true})").status, 201);
  auto plain = post(R"({"name":"pw","value":"open","overwrite":true})");
  EXPECT_EQ(parse(plain.body).as_object().at("secret").as_bool(), false);
  // The stored text is JSON, so a string keeps its quotes.
  EXPECT_EQ(stored_text("pw"), "\"open\"");

  // Listing: byte order of names, digits before '_' before letters.
  ASSERT_EQ(post(R"({"name":"_u","value":1})").status, 201);
  ASSERT_EQ(post(R"({"name":"9","value":1})").status, 201);
  auto list = parse(get("/api/variables").body).as_array();
  std::vector<std::string> names;
  for (const auto& v : list) names.push_back(v.as_object().at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"9", "_u", "cfg", "pw"}));
}

TEST_F(Variables, ValueSizeLimitCountsTheCompactText) {
  serve();
  // The two quotes count towards the size: text_of(65'536) is 65,534 letters plus 2 quotes,
  // exactly 64 * 1024 bytes.
  auto text_of = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
  // Both kinds run through the same boundary, since the limit applies to the value's own JSON text
  // and not to the sealed form: 65,536 bytes pass as a secret too, and 65,537 are refused.
  for (bool secret : {false, true}) {
    const std::string s = secret ? "true" : "false";
    auto ok = post(R"({"name":"big)" + s + R"(","value":)" + text_of(65'536) + R"(,"secret":)" + s + "}");
    EXPECT_EQ(ok.status, 201) << secret;
    auto too = post(R"({"name":"over)" + s + R"(","value":)" + text_of(65'537) + R"(,"secret":)" + s + "}");
    EXPECT_EQ(too.status, 422);
    EXPECT_EQ(too.body, R"({"error":"variable value exceeds 64 KB"})");
  }
  // White space in the body does not count.
  std::string spaced = "[";
  // The text sent is 1 + 29,999 * 5 + 2 = 149,998 bytes, well over the limit. Its compact form is
  // 30,000 digits, 29,999 commas and 2 brackets, 60,001 bytes, which fits.
  for (int i = 0; i < 30'000; ++i) spaced += (i ? ",   1" : "1");
  spaced += "]";
  EXPECT_EQ(post(R"({"name":"spaced","value":)" + spaced + "}").status, 201);
  // The two literals join to /api/variables/overfalse, the name refused in the loop's first pass.
  // The 404 shows that the refusal stored nothing.
  EXPECT_EQ(get("/api/variables/over" "false").status, 404);
}

TEST_F(Variables, BodyRefusalsComeFromTheExtractor) {
  serve();
  // Goes through call() because send() would add the content type that this request must lack.
  auto no_type = call("POST", "/api/variables", R"({"name":"a","value":1})");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  struct Case {
    std::string body;
    int status;
    std::string starts;
  };
  // Only the start of each message is compared. Null is refused for tags and secret here, although
  // PATCH takes a null secret as not given. JSON that does not fit the type is 422, while text
  // that breaks off in the middle is 400.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"a"})", 422, "Failed to deserialize the JSON body into the target type: missing field `value`"},
           {R"({"name":"a","value":1,"tags":null})", 422, "Failed to deserialize the JSON body into the target type: tags: invalid type: null"},
           {R"({"name":"a","value":1,"secret":null})", 422, "Failed to deserialize the JSON body into the target type: secret: invalid type: null"},
           {R"({"name":"a","value":1,"name":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
           {R"({"name":)", 400, "Failed to parse the request body as JSON"},
       }) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.substr(0, c.starts.size()), c.starts) << r.body;
  }
  // None of the refused bodies left a row behind.
  EXPECT_EQ(get("/api/variables").body, "[]");
}

TEST_F(Variables, SecretsAreMaskedEverywhereAndDecryptedOnlyForAProvedCredential) {
  const std::string sock = (home.path / "api.sock").string();
  // One server listens with a token and on a Unix socket, so the same variable can be asked for
  // over both ways in.
  serve([&](ServeConfig& c) {
    c.token = kToken;
    c.socket = sock;
  });
  auto r = post(R"({"name":"db","value":{"user":"u","pass":"hunter2"},"secret":true})", true);
  ASSERT_EQ(r.status, 201) << r.body;
  // The mask replaces the whole value with one string, even though the value is an object, so not
  // even its keys show.
  EXPECT_NE(r.body.find(R"("value":"********","tags":[],"secret":true)"), std::string::npos) << r.body;
  // Kept for later: raw=true must return exactly this text, and the refused PATCH below must leave
  // it unchanged.
  const std::string stored = stored_text("db");
  EXPECT_EQ(stored.substr(0, 3), "v1:");
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);

  auto list = send("GET", "/api/variables", "", true);
  EXPECT_EQ(list.body.find("hunter2"), std::string::npos);
  EXPECT_NE(list.body.find(R"("value":"********")"), std::string::npos);
  auto plain_read = send("GET", "/api/variables/db", "", true);
  EXPECT_EQ(plain_read.body.find("raw"), std::string::npos);

  auto raw = parse(send("GET", "/api/variables/db?raw=true", "", true).body).as_object();
  EXPECT_EQ(raw.at("raw").as_string(), stored);
  // Asking for raw gives the sealed text only; the clear value needs decrypt as well.
  EXPECT_FALSE(raw.contains("plain"));

  auto both = send("GET", "/api/variables/db?raw=true&decrypt=true", "", true);
  ASSERT_EQ(both.status, 200) << both.body;
  auto b = parse(both.body).as_object();
  // Even with decrypt the value field stays masked. The clear value arrives in a separate field,
  // plain, as JSON with sorted keys.
  EXPECT_EQ(b.at("value").as_string(), "********");
  EXPECT_EQ(b.at("raw").as_string(), stored);
  EXPECT_EQ(json::to_string(b.at("plain")), R"({"pass":"hunter2","user":"u"})");
  EXPECT_NE(both.body.find(R"(,"raw":"v1:)"), std::string::npos);

  // Over the Unix socket the transport alone lets the request in, but that proves nothing: the
  // clear value needs the token on the request itself.
  auto over_socket = [&](const std::vector<std::string>& headers) {
    auto c = testhttp::Conn::unix_socket(sock);
    return c.exchange(testhttp::request("GET", "/api/variables/db?decrypt=true", headers));
  };
  auto trusted = over_socket({"Host: 127.0.0.1"});
  EXPECT_EQ(trusted.status, 403);
  EXPECT_EQ(trusted.body, R"({"error":"decrypted secrets are served only to a request that presents the API token"})");
  auto trusted_with_token = over_socket({"Host: 127.0.0.1", "Authorization: Bearer " + kToken});
  EXPECT_EQ(trusted_with_token.status, 200);
  EXPECT_NE(trusted_with_token.body.find("hunter2"), std::string::npos);
  // Nor does the transport alone turn the secret plain.
  auto plain_over_socket = testhttp::Conn::unix_socket(sock).exchange(
      testhttp::request("PATCH", "/api/variables/db", {"Host: 127.0.0.1", kJson}, R"({"secret":false})"));
  EXPECT_EQ(plain_over_socket.status, 403);
  EXPECT_EQ(plain_over_socket.body, trusted.body);
  EXPECT_EQ(stored_text("db"), stored);
  // The masked read needs no credential over the socket.
  auto c = testhttp::Conn::unix_socket(sock);
  EXPECT_EQ(c.exchange(testhttp::request("GET", "/api/variables/db", {"Host: 127.0.0.1"})).status, 200);

  // Decrypt or raw asked of a plain variable changes nothing; an unknown name is 404 first.
  ASSERT_EQ(post(R"({"name":"open","value":5})", true).status, 201);
  auto open = send("GET", "/api/variables/open?raw=true&decrypt=true", "", true);
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body.find("raw"), std::string::npos);
  EXPECT_EQ(open.body.find("plain"), std::string::npos);
  // The flag takes only the words true and false; anything else is an error and is not read as
  // false.
  auto bad = send("GET", "/api/variables/db?decrypt=yes", "", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: decrypt: provided string was not `true` or `false`");

  for (const auto& m : published()) EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
  // The loop above would also pass with no messages at all. This line makes sure there are some
  // and that the first belongs to db, the first variable written.
  EXPECT_EQ(published().front().substr(0, 3), "db ");
  EXPECT_NE(published().front().find(R"("value":"********")"), std::string::npos);
}

// Knows a single credential and answers with the name of its user; nullopt means refused. It is
// compared without the word Bearer, which the requests below send in front of it.
struct OneUser : Authenticator {
  std::optional<std::string> authenticate(const std::string& credential) override {
    if (credential == "let-me-in") return std::string("ann");
    return std::nullopt;
  }
};

TEST_F(Variables, ASignedInUserMayReadASecretInTheClear) {
  // Set before serve(). No token is configured in this test, so the right to decrypt can come only
  // from the signed-in user.
  authenticator = std::make_shared<OneUser>();
  serve();
  auto as_ann = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> h = {"Host: 127.0.0.1", "Authorization: Bearer let-me-in"};
    if (!body.empty()) h.push_back(kJson);
    return call(method, target, body, h);
  };
  ASSERT_EQ(as_ann("POST", "/api/variables", R"({"name":"k","value":[7],"secret":true})").status, 201);
  auto r = as_ann("GET", "/api/variables/k?decrypt=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::to_string(parse(r.body).as_object().at("plain")), "[7]");
  // The same read without a credential is turned away with 401 before the question of decrypting
  // comes up.
  EXPECT_EQ(get("/api/variables/k?decrypt=true").status, 401);
}

// Without a token a secret is neither read in the clear nor turned plain (which would answer,
// store and publish its value); replacing it with a new plain value reveals nothing and is let be.
TEST_F(Variables, ASecretIsNotRevealedOnAServerWithoutAToken) {
  serve();
  ASSERT_EQ(post(R"({"name":"k","value":"hunter2","secret":true,"tags":["t"]})").status, 201);
  // The sealed text before the refused requests; it must be the same afterwards, or one of them
  // wrote to the row.
  const std::string sealed = stored_text("k");
  const std::string refusal = R"({"error":"decrypted secrets are served only by a server with a token"})";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The third case sends "value":null, which counts as no new value, so turning the variable plain
  // would still expose the old one. It also sends empty tags, and the check for ["t"] below shows
  // that a refused PATCH applies none of its parts.
  for (const Case& c : {Case{"GET", "/api/variables/k?decrypt=true", ""},
                        Case{"PATCH", "/api/variables/k", R"({"secret":false})"},
                        Case{"PATCH", "/api/variables/k", R"({"secret":false,"tags":[],"value":null})"}}) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.body;
    EXPECT_EQ(r.body, refusal) << c.method << " " << c.body;
  }
  EXPECT_EQ(stored_text("k"), sealed);
  auto row = parse(get("/api/variables/k").body).as_object();
  EXPECT_TRUE(row.at("secret").as_bool());
  EXPECT_EQ(json::to_string(row.at("tags")), R"(["t"])");
  for (const auto& m : published()) EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;

  auto missing = get("/api/variables/nope?decrypt=true");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"variable not found"})");
  // An unknown name is answered with 404 before the rule about secrets is applied, for PATCH as
  // for GET.
  EXPECT_EQ(send("PATCH", "/api/variables/nope", R"({"secret":false})").status, 404);

  // With a new value in the same request the old secret does not have to be opened, so this passes
  // without a token.
  auto replaced = send("PATCH", "/api/variables/k", R"({"secret":false,"value":"new"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(stored_text("k"), R"("new")");
}

TEST_F(Variables, PatchConvertsBetweenSecretAndPlainAndKeepsWhatItIsNotGiven) {
  serve([](ServeConfig& c) { c.token = kToken; });
  ASSERT_EQ(post(R"({"name":"team/db.url","value":{"h":"x"},"tags":["a"]})", true).status, 201);
  // The slash in the name is sent as %2F, so that it stays part of the name and does not split the
  // path.
  const std::string path = "/api/variables/team%2Fdb.url";

  // Only the flag is sent, so the existing value has to be sealed in place and the tags kept.
  auto to_secret = send("PATCH", path, R"({"secret":true})", true);
  ASSERT_EQ(to_secret.status, 200) << to_secret.body;
  EXPECT_NE(to_secret.body.find(R"("value":"********","tags":["a"],"secret":true)"), std::string::npos);
  const std::string sealed = stored_text("team/db.url");
  EXPECT_EQ(sealed.substr(0, 3), "v1:");
  EXPECT_EQ(json::to_string(parse(send("GET", path + "?decrypt=true", "", true).body).as_object().at("plain")),
            R"({"h":"x"})");

  // Tags only: the stored text stays byte for byte; value null leaves the value alone.
  ASSERT_EQ(send("PATCH", path, R"({"tags":[],"value":null,"secret":null})", true).status, 200);
  // Compares the sealed text itself, not just what it decrypts to.
  EXPECT_EQ(stored_text("team/db.url"), sealed);
  auto before = parse(send("GET", path, "", true).body).as_object();
  EXPECT_EQ(json::to_string(before.at("tags")), "[]");

  // Gives updated_at room to move, as the empty PATCH below must show a strictly later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto n = published().size();
  // A PATCH with no fields still counts as a write: it moves updated_at and publishes exactly one
  // message.
  auto empty = send("PATCH", path, "{}", true);
  ASSERT_EQ(empty.status, 200);
  EXPECT_GT(parse(empty.body).as_object().at("updated_at").as_int(), before.at("updated_at").as_int());
  EXPECT_EQ(published().size(), n + 1);

  auto back = send("PATCH", path, R"({"secret":false})", true);
  EXPECT_NE(back.body.find(R"("value":{"h":"x"},"tags":[],"secret":false)"), std::string::npos) << back.body;
  EXPECT_EQ(stored_text("team/db.url"), R"({"h":"x"})");

  // 70,000 letters and 2 quotes make 70,002 bytes, over the 65,536 that a value may have, so PATCH
  // keeps the same limit as POST.
  auto big = send("PATCH", path, R"({"value":")" + std::string(70'000, 'x') + "\"}", true);
  EXPECT_EQ(big.status, 422);
  auto missing = send("PATCH", "/api/variables/none", "{}", true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"variable not found"})");
}

TEST_F(Variables, DeleteAnswers204ThenNotFoundAndPublishesTheDeletion) {
  serve();
  ASSERT_EQ(post(R"({"name":"a/b","value":1})").status, 201);
  auto d = send("DELETE", "/api/variables/a%2Fb");
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.body, "");
  // The message names the deleted variable and carries no value.
  EXPECT_EQ(published().back(), R"(a/b {"deleted":true,"name":"a/b"})");
  auto again = send("DELETE", "/api/variables/a%2Fb");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"variable not found"})");
  EXPECT_EQ(get("/api/variables/a%2Fb").status, 404);
}

}  // namespace
}  // namespace flows_test
