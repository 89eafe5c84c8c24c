// The result store against a real server: whole and chunked uploads, resuming at an offset, the
// size bound, the key and upload-name rules, and that nothing ever leaves <home>/storage or shows
// a half-written result under a key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "flows_fixture.hpp"
#include "server/api/results.hpp"

namespace flows_test {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own running server. Tests drive it through put and the
// inherited get and call, and where a reply alone can't prove the point they look into the storage
// folder on disk with storage and slurp.
class Results : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve();
  }
  // The key goes into the target as it is, without percent-encoding, and the question mark is
  // added only for a non-empty query, so callers must pass text that is already fit for a URL.
  testhttp::Reply put(const std::string& key, const std::string& query, const std::string& body) {
    return call("PUT", "/api/results/" + key + (query.empty() ? "" : "?" + query), body);
  }
  fs::path storage() const { return home.path / "storage"; }
  // Reads the file directly rather than through the server, in binary mode so that no byte is
  // translated. A file that can't be opened gives an empty string, not an error.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Results, WholeAndChunkedUploadsBecomeVisibleOnTheLastChunk) {
  auto missing = get("/api/results/never");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such result"})");

  auto one = put("k1", "last=true", "hello");
  EXPECT_EQ(one.status, 204);
  EXPECT_EQ(one.body, "");
  auto got = get("/api/results/k1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/octet-stream");
  EXPECT_EQ(got.body, "hello");

  // Any non-zero part appends; until the last chunk the previous result stays visible.
  std::string previous = "hello";
  // Round one ends as "aabbcc2" and round two as "aabbcc7". The second round sends part 7 twice
  // and both chunks are kept, so part numbers neither order chunks nor mark duplicates; what
  // matters is whether the part is zero.
  for (const auto& parts : std::vector<std::vector<std::string>>{{"0", "1", "2"}, {"0", "7", "7"}}) {
    EXPECT_EQ(put("k1", "part=" + parts[0], "aa").status, 204);
    EXPECT_EQ(put("k1", "part=" + parts[1], "bb").status, 204);
    EXPECT_EQ(get("/api/results/k1").body, previous);
    EXPECT_EQ(put("k1", "part=" + parts[2] + "&last=true", "cc" + parts[2]).status, 204);
    previous = "aabbcc" + parts[2];
    EXPECT_EQ(get("/api/results/k1").body, previous);
  }
  // With no earlier result to fall back on, an unfinished upload has to look like a key that was
  // never written.
  EXPECT_EQ(put("fresh", "part=0", "x").status, 204);
  EXPECT_EQ(get("/api/results/fresh").status, 404);

  // Binary bytes and an empty result.
  const std::string bin("\0\xff\r\n", 4);
  // The string was built with an explicit length of 4 because it opens with a NUL byte; a plain
  // literal would have ended there and tested an empty body.
  EXPECT_EQ(put("bin", "last=true", bin).status, 204);
  EXPECT_EQ(get("/api/results/bin").body, bin);
  EXPECT_EQ(put("empty", "last=true", "").status, 204);
  auto empty = get("/api/results/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // Named uploads of one key keep apart; a key ending in ".upload" is just a key.
  EXPECT_EQ(put("shared", "upload=a", "AAA").status, 204);
  EXPECT_EQ(put("shared", "upload=b", "B").status, 204);
  EXPECT_EQ(put("shared.upload", "last=true", "other").status, 204);
  // Upload a holds "AAA" and gets one more "A", while b still holds its own "B". When b finishes
  // later, "Bb" replaces "AAAA" whole, so the upload that finishes last decides what the key
  // shows.
  EXPECT_EQ(put("shared", "upload=a&part=1&last=true", "A").status, 204);
  EXPECT_EQ(get("/api/results/shared").body, "AAAA");
  EXPECT_EQ(put("shared", "upload=b&part=1&last=true", "b").status, 204);
  EXPECT_EQ(get("/api/results/shared").body, "Bb");
  EXPECT_EQ(get("/api/results/shared.upload").body, "other");

  // Nothing but finished results under the keys themselves.
  for (const auto& e : fs::directory_iterator(storage())) {
    const auto name = e.path().filename().string();
    // A tilde marks the files in which uploads collect their chunks, such as the one the
    // unfinished "fresh" upload leaves behind. Each remaining name must pass the same key check
    // the API uses.
    if (name.find('~') == std::string::npos) {
      EXPECT_TRUE(api::checked_key(name)) << name;
    }
  }
}

TEST_F(Results, ResumesAtAnOffset) {
  EXPECT_EQ(put("r", "offset=0", "abcdef").status, 204);
  EXPECT_EQ(put("r", "offset=6", "gh").status, 204);  // at the end: appends
  EXPECT_EQ(put("r", "offset=4", "EFGH").status, 204);  // a retried chunk lands at the same place

  // The refusal reports how many bytes are held, so a client knows where to go on. It also leaves
  // the upload as it was: the chunk at offset 8 right after it is accepted and finishes the
  // result.
  auto ahead = put("r", "offset=99", "zz");
  EXPECT_EQ(ahead.status, 409);
  EXPECT_EQ(ahead.body, R"({"error":"chunk starts at 99 but 8 bytes arrived","received":8})");
  EXPECT_EQ(put("r", "offset=8&last=true", "!").status, 204);
  EXPECT_EQ(get("/api/results/r").body, "abcdEFGH!");

  // An upload that doesn't exist yet counts as 0 bytes long, so offset 0 is the one place it can
  // start.
  auto fresh = put("new", "offset=5", "x");
  EXPECT_EQ(fresh.status, 409);
  EXPECT_EQ(fresh.body, R"({"error":"chunk starts at 5 but 0 bytes arrived","received":0})");
  EXPECT_EQ(put("new", "offset=0&part=3&last=true", "x").status, 204);  // offset wins over part
  EXPECT_EQ(get("/api/results/new").body, "x");
}

TEST_F(Results, AChunkPastTheSizeBoundDiscardsTheUpload) {
  ASSERT_EQ(put("big", "part=0", "seed").status, 204);
  // Grow the upload to just under the bound without sending 256 MiB.
  fs::path tmp;
  // Finds the upload's file by its "big~" prefix. The assertion below stops the test if none was
  // found, since the truncate call needs a real path.
  for (const auto& e : fs::directory_iterator(storage()))
    if (e.path().filename().string().rfind("big~", 0) == 0) tmp = e.path();
  ASSERT_FALSE(tmp.empty());
  // Truncating to a larger size extends the file with zero bytes, which leaves room for exactly
  // two more. The "xx" chunk fills them, and the single "y" after it is one byte too many.
  ASSERT_EQ(::truncate(tmp.c_str(), static_cast<off_t>(api::kResultSizeBound - 2)), 0);

  EXPECT_EQ(put("big", "part=1", "xx").status, 204);  // ends exactly at the bound
  auto over = put("big", "part=2", "y");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "");
  EXPECT_FALSE(fs::exists(tmp));
  // This offset is 256 * 1024 * 1024, the length the upload had before it was refused. Had the
  // file survived, the chunk would have started right at its end and been accepted.
  EXPECT_EQ(put("big", "offset=268435456", "").status, 409);  // the upload is gone
  EXPECT_EQ(put("big", "part=1&last=true", "z").status, 204);  // starts from an empty file
  EXPECT_EQ(get("/api/results/big").body, "z");
}

TEST_F(Results, RefusesBadKeysUploadNamesAndQueries) {
  // One request and its expected reply. The keys are percent-decoded before they are checked,
  // which is why the expected errors quote "../../db.sqlite" and "a b" rather than the escaped
  // text.
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact, or the start of a plain-text refusal
  };
  const std::string k200(200, 'k'), k201(201, 'k');
  const std::vector<Case> cases = {
      {"PUT", "/api/results/a?last=true", 204, ""},
      {"PUT", "/api/results/A.b-c_9?last=true", 204, ""},
      {"PUT", "/api/results/" + k200 + "?last=true", 204, ""},
      {"PUT", "/api/results/" + k201, 400, R"({"error":"invalid result key \")" + k201 + R"(\""})"},
      {"PUT", "/api/results/.hidden", 400, R"({"error":"invalid result key \".hidden\""})"},
      {"PUT", "/api/results/", 400, R"({"error":"invalid result key \"\""})"},
      {"GET", "/api/results/", 400, R"({"error":"invalid result key \"\""})"},
      {"PUT", "/api/results/?last=true", 400, R"({"error":"invalid result key \"\""})"},
      {"GET", "/api/results/..", 400, R"({"error":"invalid result key \"..\""})"},
      {"GET", "/api/results/..%2F..%2Fdb.sqlite", 400, R"({"error":"invalid result key \"../../db.sqlite\""})"},
      {"PUT", "/api/results/a%2Fb", 400, R"({"error":"invalid result key \"a/b\""})"},
      {"PUT", "/api/results/a%20b", 400, R"({"error":"invalid result key \"a b\""})"},
      {"PUT", "/api/results/%C3%A9", 400, R"({"error":"invalid result key \"é\""})"},
      {"PUT", "/api/results/k?upload=" + std::string(65, 'u'), 400,
       R"({"error":"invalid upload id \")" + std::string(65, 'u') + R"(\""})"},
      {"PUT", "/api/results/k?upload=a-b", 400, R"({"error":"invalid upload id \"a-b\""})"},
      {"PUT", "/api/results/k?upload=", 400, R"({"error":"invalid upload id \"\""})"},
      {"PUT", "/api/results/k?part=x", 400, "Failed to deserialize query string: "},
      {"PUT", "/api/results/k?part=-1", 400, "Failed to deserialize query string: "},
      {"PUT", "/api/results/k?last=yes", 400, "Failed to deserialize query string: "},
      {"PUT", "/api/results/k?offset=1.5", 400, "Failed to deserialize query string: "},
      {"PUT", "/api/results/k?part=1&part=2", 400, "Failed to deserialize query string: duplicate field `part`"},
      {"PUT", "/api/results/.bad?part=x", 400, "Failed to deserialize query string: "},  // query first
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Refusals of the query are compared by their beginning, because the rest is parser detail
    // that most rows leave out. The other bodies must match in full.
    if (c.body.rfind("Failed", 0) == 0) {
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.target << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // All requests for key "k" in the table are refused, so none of them may have left a file for
  // collecting chunks.
  EXPECT_FALSE(fs::exists(storage() / "k~.upload"));
}

TEST_F(Results, NeverFollowsALinkOutOfStorage) {
  testsrv::TempDir outside;
  const fs::path secret = outside.path / "secret";
  { std::ofstream(secret) << "outside"; }
  // A first upload makes sure the storage folder is there before links are planted in it.
  ASSERT_EQ(put("seed", "last=true", "s").status, 204);

  // A link under a key is neither read nor written through.
  fs::create_symlink(secret, storage() / "link");
  auto r = get("/api/results/link");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("outside"), std::string::npos);
  // Finishing an upload puts a new file in the link's place instead of writing to its target, so
  // the secret keeps its text and the key then reads back normally.
  EXPECT_EQ(put("link", "last=true", "mine").status, 204);
  EXPECT_EQ(slurp(secret), "outside");
  EXPECT_FALSE(fs::is_symlink(storage() / "link"));
  EXPECT_EQ(get("/api/results/link").body, "mine");

  // A link where an upload collects its chunks.
  fs::create_symlink(secret, storage() / "t~.upload");
  // Both ways of opening the collecting file are tried, starting over with part 0 and appending
  // with part 1, since each could reach the link's target by itself.
  EXPECT_EQ(put("t", "part=0", "overwrite").status, 500);
  EXPECT_EQ(put("t", "part=1&last=true", "append").status, 500);
  EXPECT_EQ(slurp(secret), "outside");

  // The folder itself replaced by a link.
  fs::remove_all(storage());
  fs::create_directory_symlink(outside.path, storage());
  // The key "secret" is chosen because a file of that name exists in the linked folder, so
  // following the link would really overwrite or return it.
  EXPECT_EQ(put("secret", "last=true", "overwrite").status, 500);
  EXPECT_EQ(get("/api/results/secret").status, 500);
  EXPECT_EQ(slurp(secret), "outside");
  // One entry, the secret itself, means that the refused upload left no stray file in the outside
  // folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace flows_test
