#include "crypto.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "testing.h"

namespace {

std::string testder() {
  std::string der;
  EXPECT_FALSE(vorn::unbase64(vorn::testpub(), &der));
  return der;
}

// ed25519der builds an RFC 8410 SubjectPublicKeyInfo around raw key bytes.
std::string spki(std::string_view oid_last, std::string_view params, std::string_view key) {
  std::string alg =
      std::string("\x06\x03\x2b\x65", 4) + std::string(oid_last) + std::string(params);
  std::string bits = std::string("\x03", 1) + char(key.size() + 1) + '\0' + std::string(key);
  std::string body = std::string("\x30", 1) + char(alg.size()) + alg + bits;
  return std::string("\x30", 1) + char(body.size()) + body;
}

}  // namespace

TEST(Crypto, ParseKey) {
  const std::string der = testder();
  ASSERT_EQ(44u, der.size());
  EXPECT_EQ(der, spki("\x70", "", der.substr(12)));
  vorn::Key key;
  EXPECT_EQ(vorn::none, vorn::parsekey(der, &key));
  EXPECT_EQ(vorn::none, vorn::ed25519(key));

  const struct {
    const char* Defect;
    std::string Der;
  } bad[] = {
      {"empty", ""},
      {"trailing byte", der + '\0'},
      {"NULL parameters", spki("\x70", std::string("\x05\x00", 2), der.substr(12))},
      {"31-byte key", spki("\x70", "", der.substr(12, 31))},
      {"33-byte key", spki("\x70", "", der.substr(12) + 'x')},
      {"cut short", der.substr(0, 43)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Defect);
    vorn::Key k;
    vorn::Error e = vorn::parsekey(c.Der, &k);
    ASSERT_TRUE(e);
    EXPECT_EQ(0u, e->find("parse public key: ")) << *e;
  }

  // An X25519 key parses, but is the wrong type for signatures.
  vorn::Key x;
  ASSERT_EQ(vorn::none, vorn::parsekey(spki("\x6e", "", der.substr(12)), &x));
  EXPECT_EQ("key type mismatch: want ED25519, have X25519", vorn::ed25519(x).value_or(""));
}

// With a key of small order, or one encoded non-canonically, a signature made without any
// private key verifies: no such key is ever taken.
TEST(Crypto, WeakKeysRefused) {
  const auto weak = vorn::weakkeys();
  ASSERT_GE(weak.size(), 10u);
  for (const auto& w : weak) {
    SCOPED_TRACE(w.What);
    std::string der;
    ASSERT_EQ(vorn::none, vorn::unbase64(w.Key, &der));
    EXPECT_TRUE(vorn::smallorder(der.substr(12)));
    vorn::Key k;
    vorn::Error e = vorn::parsekey(der, &k);
    if (!e) e = vorn::ed25519(k);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("a weak public key") || e->starts_with("parse public key")) << *e;
  }
  // Keys next to them are fine: the fixture key, and y = 2, p - 2 and 2^255 - 20.
  std::string y2(32, '\0'), below(32, '\xff'), pm2(32, '\xff');
  y2[0] = 2;
  below[0] = '\xec';
  below[31] = '\x7f';
  pm2[0] = '\xeb';
  pm2[31] = '\x7f';
  EXPECT_FALSE(vorn::smallorder(testder().substr(12)));
  for (const std::string& raw : {y2, pm2}) EXPECT_FALSE(vorn::smallorder(raw));
  EXPECT_TRUE(vorn::smallorder(below));  // p - 1: the point of order 2
}

TEST(Crypto, Verify) {
  vorn::Key priv, pub;
  ASSERT_EQ(vorn::none, vorn::parsepem(vorn::testkey(), &priv));
  ASSERT_EQ(vorn::none, vorn::parsekey(testder(), &pub));
  const std::string msg = "{\"Version\":\"2.0.0\"}";
  std::string sig;
  ASSERT_EQ(vorn::none, vorn::sign(priv, msg, &sig));
  ASSERT_EQ(64u, sig.size());
  EXPECT_TRUE(vorn::verified(pub, msg, sig));

  // s + L: the same signature in a second, non-canonical form.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string malleable = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    unsigned v = static_cast<unsigned char>(malleable[32 + i]) + order[i] + carry;
    malleable[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  std::string topbit = sig, badpoint = sig;
  topbit[63] = static_cast<char>(topbit[63] | 0x20);
  badpoint[0] = static_cast<char>(badpoint[0] ^ 1);

  const struct {
    const char* Defect;
    std::string Msg, Sig;
  } bad[] = {
      {"63 bytes", msg, sig.substr(0, 63)},
      {"65 bytes", msg, sig + '\0'},
      {"empty", msg, ""},
      {"scalar plus the order", msg, malleable},
      {"top bit of the last byte", msg, topbit},
      {"point encoding", msg, badpoint},
      {"message changed", msg + " ", sig},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Defect);
    EXPECT_FALSE(vorn::verified(pub, c.Msg, c.Sig));
  }
}

TEST(Crypto, KeyRoundTrip) {
  vorn::Key key, again;
  ASSERT_EQ(vorn::none, vorn::keygen(&key));
  std::string pem, der;
  ASSERT_EQ(vorn::none, vorn::privatepem(key, &pem));
  EXPECT_EQ(0u, pem.find("-----BEGIN PRIVATE KEY-----"));
  ASSERT_EQ(vorn::none, vorn::parsepem(pem, &again));
  ASSERT_EQ(vorn::none, vorn::publicder(again, &der));
  EXPECT_EQ(60u, vorn::base64(der).size());
}
