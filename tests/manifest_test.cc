#include "manifest.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "config.h"
#include "crypto.h"
#include "json.h"
#include "testing.h"

namespace {

const std::string kArchive = "PK\x05\x06 not really an archive, only hashed here";

struct ManifestTest : testing::Test {
  vorn::TempDir Dir;
  std::string Path = Dir.Path + "/bundle.zip";
  void SetUp() override { vorn::spit(Path, kArchive); }

  // verifyof runs verify on the fixture archive and returns the version or the panic.
  std::string verifyof(const std::string& manifest, const std::string& key = vorn::testpub()) {
    vorn::File f;
    EXPECT_EQ(vorn::none, vorn::open(Path, &f));
    std::string version;
    std::string panic =
        vorn::panicof([&] { version = vorn::verify(f, manifest, vorn::kPlatform, key); });
    return panic.empty() ? "version " + version : panic;
  }

  std::string good() {
    return vorn::releasetext("2.0.0", kArchive.size(), vorn::sha256hex(kArchive));
  }
};

std::string signature(std::string_view payload) {
  vorn::Key key;
  std::string sig;
  EXPECT_EQ(vorn::none, vorn::parsepem(vorn::testkey(), &key));
  EXPECT_EQ(vorn::none, vorn::sign(key, payload, &sig));
  return sig;
}

}  // namespace

TEST_F(ManifestTest, Accepts) {
  const std::string payload = good();
  const std::string sig = vorn::base64(signature(payload));
  std::string wrapped = sig.substr(0, 40) + "\n" + sig.substr(40) + "\r\n";
  // The same payload, one character written as an escape and the envelope re-indented.
  std::string escaped = vorn::quote(payload);
  escaped.replace(escaped.find("Version"), 1, "\\u0056");
  const struct {
    const char* Name;
    std::string Manifest;
  } cases[] = {
      {"plain", vorn::signedmanifest(payload)},
      {"lower-case members",
       "{\"payload\":" + vorn::quote(payload) + ",\"signature\":\"" + sig + "\"}"},
      {"wrapped signature",
       "{\"Payload\":" + vorn::quote(payload) + ",\"Signature\":" + vorn::quote(wrapped) + "}"},
      {"escaped and re-indented",
       "{\n  \"Signature\": \"" + sig + "\",\n  \"Payload\": " + escaped + "\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ("version 2.0.0", verifyof(c.Manifest));
  }
}

TEST_F(ManifestTest, Rejects) {
  const std::string payload = good();
  const std::string sig = signature(payload);
  const std::string digest = vorn::sha256hex(kArchive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = payload;
  changed[changed.find("2.0.0")] = '3';
  const struct {
    const char* Defect;
    std::string Manifest;
    std::string Want;  // the whole message, or a prefix ending in ":"
  } cases[] = {
      {"another platform",
       vorn::signedmanifest("{\"Version\":\"2\",\"Files\":{\"windows-x64\":{}}}"),
       "invalid package"},
      {"null package",
       vorn::signedmanifest("{\"Version\":\"2\",\"Files\":{" + vorn::quote(vorn::kPlatform) +
                            ":null}}"),
       "invalid package"},
      {"63-byte signature", vorn::envelope(payload, sig.substr(0, 63)), "invalid package"},
      {"65-byte signature", vorn::envelope(payload, sig + "x"), "invalid package"},
      {"payload byte changed", vorn::envelope(changed, sig), "invalid package"},
      {"size off by one",
       vorn::signedmanifest(vorn::releasetext("2.0.0", kArchive.size() + 1, digest)),
       "invalid package"},
      {"upper-case digest",
       vorn::signedmanifest(vorn::releasetext("2.0.0", kArchive.size(), upper)), "invalid package"},
      {"size as a string",
       vorn::signedmanifest("{\"Version\":\"2\",\"Files\":{" + vorn::quote(vorn::kPlatform) +
                            ":{\"Size\":\"46\"}}}"),
       "json:"},
      {"byte-order mark", "\xEF\xBB\xBF" + vorn::signedmanifest(payload), "json:"},
      {"signature not base64", "{\"Payload\":\"{}\",\"Signature\":\"AA*A\"}", "base64:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    std::string got = verifyof(c.Manifest);
    if (std::string_view(c.Want).back() == ':')
      EXPECT_EQ(0u, got.find(c.Want)) << got;
    else
      EXPECT_EQ(c.Want, got);
  }
}

TEST_F(ManifestTest, Key) {
  const std::string manifest = vorn::signedmanifest(good());
  // A build without a key fails at the key parse, before any signature is looked at.
  EXPECT_EQ(0u, verifyof(manifest, "").find("parse public key: ")) << verifyof(manifest, "");
  std::string der;
  ASSERT_EQ(vorn::none, vorn::unbase64(vorn::testpub(), &der));
  der[8] = 0x6e;  // the X25519 identifier
  EXPECT_EQ("key type mismatch: want ED25519, have X25519", verifyof(manifest, vorn::base64(der)));
}

// An installer built with a key of small order would take "01" and 63 zero bytes as the
// signature of any payload with the identity point as its key: every weak key is refused
// before a signature is looked at.
TEST_F(ManifestTest, WeakKeys) {
  const std::string forged = vorn::envelope(good(), std::string("\x01", 1) + std::string(63, '\0'));
  for (const auto& w : vorn::weakkeys()) {
    SCOPED_TRACE(w.What);
    const std::string got = verifyof(forged, w.Key);
    EXPECT_TRUE(got.starts_with("a weak public key") || got.starts_with("parse public key")) << got;
  }
}

// The release tool's view of the same checks: every refusal says what is wrong and why,
// and the opaque ones are exactly those the installer reports as "invalid package".
TEST_F(ManifestTest, Reasons) {
  const std::string digest = vorn::sha256hex(kArchive);
  const std::string size = std::to_string(kArchive.size());
  using In = vorn::Input;
  const struct {
    const char* Defect;
    std::string Manifest;
    std::string Key;
    In Where;
    bool Opaque;
    std::string Reason;
  } cases[] = {
      {"a manifest that is not JSON", "{\"Payload\":", vorn::testpub(), In::Manifest, false,
       "json: unexpected end of input"},
      {"a key that is not base64", vorn::signedmanifest(good()), "MCowBQ!", In::PublicKey, false,
       "base64: illegal data at offset 6"},
      {"a signature that is not base64", "{\"Payload\":\"{}\",\"Signature\":\"*\"}",
       vorn::testpub(), In::Signature, false, "base64: illegal data at offset 0"},
      {"another key", vorn::signedmanifest(good()),
       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=", In::Signature, true,
       "the signature does not verify with this public key: the manifest was signed with "
       "another key, or changed after it was signed"},
      {"no archive for the platform",
       vorn::signedmanifest("{\"Version\":\"2.0.0\",\"Files\":{\"linux-x64\":{}}}"),
       vorn::testpub(), In::Manifest, true,
       "no archive for platform \"" + std::string(vorn::kPlatform) +
           "\" (the manifest has linux-x64)"},
      {"a payload of the wrong shape", vorn::signedmanifest("{\"Version\":2}"), vorn::testpub(),
       In::Payload, false, "json: cannot decode number into Version at offset 11"},
      {"another size",
       vorn::signedmanifest(vorn::releasetext("2.0.0", kArchive.size() + 1, digest)),
       vorn::testpub(), In::Archive, true,
       "size mismatch: the archive has " + size + " bytes, the manifest says " +
           std::to_string(kArchive.size() + 1)},
      {"another digest",
       vorn::signedmanifest(vorn::releasetext("2.0.0", kArchive.size(), std::string(64, 'a'))),
       vorn::testpub(), In::Archive, true,
       "digest mismatch: the archive's SHA-256 is " + digest + ", the manifest says \"" +
           std::string(64, 'a') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    vorn::File f;
    ASSERT_EQ(vorn::none, vorn::open(Path, &f));
    std::string version = "unset";
    std::optional<vorn::Refusal> r = vorn::verify(f, c.Manifest, vorn::kPlatform, c.Key, &version);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(c.Where, r->In);
    EXPECT_EQ(c.Opaque, r->Opaque);
    EXPECT_EQ(c.Reason, r->Reason);
    EXPECT_EQ("unset", version);
    // The installer's step says the same, or only "invalid package".
    EXPECT_EQ(c.Opaque ? std::string(vorn::kInvalidPackage) : c.Reason,
              verifyof(c.Manifest, c.Key));
  }
}
