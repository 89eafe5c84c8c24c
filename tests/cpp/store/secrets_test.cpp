/*
 * Exercises encryption of strings under a key file, and the base64 coding that the key is stored
 * in. Each key test works in its own temporary directory, where secret.key is the only state that
 * encrypt and decrypt share: encrypt creates it when it is absent and reads it afterwards, while
 * decrypt only reads it. The error kinds tell apart a missing key, an unusable key and a value
 * that does not open under a good key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "helpers.hpp"
#include "store/secrets.hpp"

namespace {

using namespace store_test;
namespace sec = tolvane_store::secrets;
using Kind = sec::SecretError::Kind;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Secrets, RoundTripLengthsAndFreshNonces) {
  TempDir t;
  fs::path home = t.path() / "home";
  ::umask(022);
  auto a = sec::encrypt(home, "");
  ASSERT_TRUE(a) << a.error().message();
  // The sizes fit base64 over 28 bytes plus the text: 28 bytes take ten groups of four characters,
  // 38 bytes take thirteen, which is 52.
  EXPECT_EQ(a->size(), 3u + 40u);
  EXPECT_EQ(a->substr(0, 3), "v1:");
  auto b = sec::encrypt(home, "0123456789");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 3u + 52u);
  auto c = sec::encrypt(home, "0123456789");
  EXPECT_NE(*b, *c);
  EXPECT_EQ(sec::decrypt(home, *a).value(), "");
  EXPECT_EQ(sec::decrypt(home, *b).value(), "0123456789");
  EXPECT_EQ(sec::decrypt(home, *c).value(), "0123456789");
  EXPECT_EQ(sec::decrypt(home, *sec::encrypt(home, "naïve — ünïcode")).value(), "naïve — ünïcode");

  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // Under the umask of 022 set above, default creation modes would leave the directory 0755 and
  // the file 0644, so encrypt has to narrow both itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string key = read_file(home / "secret.key");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(sec::base64_decode(key)->size(), 32u);
  for (auto& e : fs::directory_iterator(home)) {  // no temporary file is left behind
    EXPECT_EQ(e.path().filename(), "secret.key");
  }
}

TEST(Secrets, TamperedOrForeignValuesFailToDecrypt) {
  TempDir t;
  auto v = sec::encrypt(t.path(), "secret");
  ASSERT_TRUE(v);
  std::string tampered = *v;
  // Index 10 lies past the three-character prefix, and the swap always yields a different but
  // legal base64 letter, so decoding alone cannot catch the change.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // All these forms must give the same kind and message, whether the prefix, the length, the
  // coding or the content is wrong. The 20-character cut is whole base64 groups but holds only 15
  // bytes.
  for (std::string bad : {tampered, "V1:" + v->substr(3), "v2:" + v->substr(3), std::string("v1:"),
                          std::string("v1"), "v1:" + v->substr(3, 20), v->substr(0, v->size() - 1),
                          std::string("v1:AAAA")}) {
    auto r = sec::decrypt(t.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Kind::Decrypt) << bad;
    EXPECT_EQ(r.error().message(), "ciphertext is invalid or was encrypted with a different key");
  }
  // Another key (a replaced key file) cannot read the old value.
  fs::remove(t.path() / "secret.key");
  // Encrypting again puts a new key in place; without it the next decrypt would report Missing
  // instead of Decrypt.
  ASSERT_TRUE(sec::encrypt(t.path(), "new key"));
  EXPECT_EQ(sec::decrypt(t.path(), *v).error().kind(), Kind::Decrypt);
}

TEST(Secrets, KeyFileProblems) {
  TempDir t;
  // The value is malformed as well, so getting Missing shows that the key is looked up before the
  // value is judged.
  auto missing = sec::decrypt(t.path(), "not even v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Missing);
  EXPECT_EQ(missing.error().message(), "secret key " + (t.path() / "secret.key").string() +
                                           " is missing; secrets encrypted with it are "
                                           "unrecoverable without the key");
  EXPECT_FALSE(fs::exists(t.path() / "secret.key"));  // decryption never creates a key

  std::string key32 = sec::base64_encode(std::string(32, 'k'));
  struct Case {
    std::string content;
    bool valid;
  };
  const Case cases[] = {
      {key32, true},
      {key32 + "\n", true},
      {"  " + key32 + " \r\n", true},
      {"", false},
      {sec::base64_encode(std::string(16, 'k')), false},
      {sec::base64_encode(std::string(48, 'k')), false},
      {key32.substr(0, 43), false},                  // no padding
      {key32.substr(0, 42) + "B=", false},           // stray bits in the last symbol
      {key32.substr(0, 10) + "*" + key32.substr(11), false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before encrypt reads it.
    std::ofstream(t.path() / "secret.key", std::ios::trunc) << c.content;
    auto e = sec::encrypt(t.path(), "x");
    // A bare prefix never decrypts, so the kind of failure shows how far decrypt got: Decrypt
    // means the key was accepted, Invalid that it was refused first.
    auto d = sec::decrypt(t.path(), "v1:");
    if (c.valid) {
      EXPECT_TRUE(e) << c.content;
      EXPECT_EQ(d.error().kind(), Kind::Decrypt);
    } else {
      ASSERT_FALSE(e) << c.content;
      EXPECT_EQ(e.error().kind(), Kind::Invalid) << c.content;
      EXPECT_EQ(e.error().message(), "secret key is invalid");
      EXPECT_EQ(d.error().kind(), Kind::Invalid);
    }
  }
}

// Eight threads race to create the key in an empty directory. If any of them encrypted under a key
// that then lost the race, its value would not decrypt afterwards.
TEST(Secrets, ConcurrentFirstEncryptionsAgreeOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir t;
    std::vector<std::string> values(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto v = sec::encrypt(t.path(), "value " + std::to_string(i));
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed; the joins come before the values are read.
        if (v) values[i] = *v;
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) {
      auto d = sec::decrypt(t.path(), values[i]);
      ASSERT_TRUE(d) << "round " << round << " value " << i << ": " << d.error().message();
      EXPECT_EQ(*d, "value " + std::to_string(i));
    }
  }
}

TEST(Secrets, Base64IsStandardAndStrict) {
  struct Case {
    std::string plain, text;
  };
  for (const auto& [plain, text] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="},
                                    Case{"foo", "Zm9v"}, Case{"\xff\xfe", "//4="}}) {
    EXPECT_EQ(sec::base64_encode(plain), text);
    EXPECT_EQ(sec::base64_decode(text).value(), plain);
  }
  // Zh== fails because h is 100001 and its low four bits must be zero before two pads; the minus
  // sign belongs to the URL-safe alphabet.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v=", "Zm 9v", "Zm9-"}) {
    EXPECT_FALSE(sec::base64_decode(bad)) << bad;
  }
}

}  // namespace
