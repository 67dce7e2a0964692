// The asar reader: the one file the installer takes out of an app packed by Electron's
// tools, held against the packer's own output and against archives that lie.
#include "asar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing.h"

namespace {

using vorn::asarbytes;

// fileof reads name out of the archive bytes, or gives the reason it cannot.
std::string fileof(const std::string& bytes, std::string_view name = "package.json") {
  std::string out;
  // Stands in for reading a file: it hands out pieces of bytes and refuses a request that does not
  // fit whole, so a reader that goes too far gets an error rather than a short piece.
  const vorn::AsarRead read = [&](std::uint64_t off, std::size_t n,
                                  std::string* got) -> vorn::Error {
    // The order matters: once off is known to be within bytes, the subtraction cannot wrap, and
    // off + n, which could overflow, is never computed.
    if (off > bytes.size() || n > bytes.size() - off) return "read past the end";
    *got = bytes.substr(off, n);
    return vorn::none;
  };
  // A verdict means refusal. The prefix keeps its message apart from file contents, so one string
  // comparison covers both outcomes.
  if (vorn::Verdict v = vorn::asarfile(read, bytes.size(), name, &out)) return "refused: " + *v;
  return out;
}

// These 34 bytes are the size that the headers below declare; a change in length has to be carried
// into them.
const std::string kPackage = R"({"name":"fenly","version":"2.0.0"})";
// Offsets count from the end of the header: main.js takes the first 3 bytes of the data, so
// package.json starts at 3. The executable and integrity members must be accepted, whereas an
// unknown one such as mode is refused below.
const std::string kGood = asarbytes(
    R"({"files":{"main.js":{"size":3,"offset":"0","executable":true},)"
    R"("package.json":{"size":34,"offset":"3","integrity":{"algorithm":"SHA256","hash":"x"}}}})",
    "1;\n" + kPackage);

TEST(Asar, ReadsWhatThePackerWrote) {
  const std::string packed = vorn::slurp(VORN_TESTDATA "/app.asar");
  EXPECT_EQ("{\"name\":\"fenly\",\"version\":\"2.0.0\",\"main\":\"main.js\"}\n", fileof(packed));
  EXPECT_EQ("console.log(1)\n", fileof(packed, "main.js"));
  EXPECT_EQ(kPackage, fileof(kGood));
  // Every cut of a real archive is refused, never read past.
  for (std::size_t n = 0; n < packed.size(); n++) {
    SCOPED_TRACE(n);
    // The prefix asks for a message of the asar reader's own; the callback's bare "read past the
    // end" would not match.
    EXPECT_TRUE(fileof(packed.substr(0, n)).starts_with("refused: asar"));
  }
}

TEST(Asar, Refuses) {
  const std::string entry = R"("size":34,"offset":"0")";
  // with builds an archive whose only entry is package.json with the members e. Offsets in the
  // expected header messages count from the start of the JSON, where e begins at 26. A refused
  // member is reported just after its colon and a malformed value just past its end: in "size":-1
  // the value starts at 33, so the message says 35.
  auto with = [](const std::string& e) {
    return asarbytes(R"({"files":{"package.json":{)" + e + "}}}", kPackage);
  };
  std::string first = kGood;
  first[0] = 5;
  std::string sizes = kGood;
  // Raises the low byte of the second field from 160 to 161. The JSON is 149 bytes, padded to 152;
  // the third field adds 4 to that (156) and the second 4 more (160), so only this field is now
  // wrong.
  sizes[4]++;
  // The start of a 65 MiB header whose sizes agree, and 64 bytes of it.
  std::string huge = asarbytes(std::string(64, ' '), "");
  for (std::uint32_t at : {4u, 8u, 12u}) {
    // The three sizes keep the relation they have in a sound header, 8 and 4 above the JSON length
    // of 68157440, which needs no padding. Otherwise the archive would be refused for sizes that
    // disagree before the cap came into play.
    const std::uint32_t v = (65u << 20) + (at == 4 ? 8 : at == 8 ? 4 : 0);
    for (int i = 0; i < 4; i++) huge[at + i] = static_cast<char>(v >> (8 * i));
  }
  // The bounds cases sit right at the edge of the 34 data bytes: offset 35, or size 35 from offset
  // 0. In the wrapping case 2^64 - 1 plus 34 comes to 33 in 64 bits, which a check on the plain
  // sum would accept.
  const struct {
    const char* Defect;
    std::string Bytes;
    std::string Want;
  } cases[] = {
      {"not an asar archive", first, "asar: not an asar archive (its first field is not 4)"},
      {"header sizes disagree", sizes, "asar: the header's sizes disagree (161, 156, 149)"},
      {"header over the cap", huge,
       "asar: a header of 68157440 bytes is over the limit of 67108864"},
      {"header past the end", kGood.substr(0, 40),
       "asar: the header ends at 168, past the end (40 bytes)"},
      {"offset past the end", with(R"("size":1,"offset":"35")"),
       "asar: \"package.json\" lies past the end of the archive"},
      {"size past the end", with(R"("size":35,"offset":"0")"),
       "asar: \"package.json\" lies past the end of the archive"},
      {"offset that wraps", with(R"("size":34,"offset":"18446744073709551615")"),
       "asar: \"package.json\" lies past the end of the archive"},
      {"no package.json", asarbytes(R"({"files":{"main.js":{"size":0,"offset":"0"}}})", ""),
       "asar header: no \"package.json\" at the root"},
      {"only in a folder",
       asarbytes(R"({"files":{"app":{"files":{"package.json":{)" + entry + "}}}}}", kPackage),
       "asar header: no \"package.json\" at the root"},
      {"a folder", asarbytes(R"({"files":{"package.json":{"files":{}}}})", ""),
       "asar header: \"package.json\" is a folder at offset 34"},
      {"a link", with(R"("link":"other.json")"),
       "asar header: \"package.json\" is a link at offset 33"},
      {"unpacked", with(entry + R"(,"unpacked":true)"),
       "asar header: \"package.json\" is kept outside the archive (unpacked) at offset 60"},
      {"listed twice",
       asarbytes(R"({"files":{"package.json":{)" + entry + R"(},"package.json":{)" + entry + "}}}",
                 kPackage),
       "asar header: \"package.json\" is listed twice at offset 65"},
      {"unknown member", with(entry + R"(,"mode":420)"),
       "asar header: \"package.json\" has an unexpected member \"mode\" at offset 56"},
      {"offset with a leading zero", with(R"("size":34,"offset":"00")"),
       "asar header: \"package.json\" has an offset that is not a number at offset 49"},
      {"offset as a number", with(R"("size":34,"offset":0)"),
       "asar header: \"package.json\" has an unexpected member \"offset\" at offset 45"},
      {"negative size", with(R"("size":-1,"offset":"0")"),
       "asar header: \"package.json\" has a size that is not a count of bytes at offset 35"},
      {"fractional size", with(R"("size":3.4e1,"offset":"0")"),
       "asar header: \"package.json\" has a size that is not a count of bytes at offset 38"},
      {"no size", with(R"("offset":"0")"),
       "asar header: \"package.json\" lacks its offset or size at offset 39"},
      {"header not an object", asarbytes("[]", ""),
       "asar header: the header is not an object at offset 0"},
      {"another root member", asarbytes(R"({"files":{},"version":1})", ""),
       "asar header: unexpected member \"version\" at offset 22"},
      {"malformed header", asarbytes(R"({"files":{)", ""),
       "asar header: json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    EXPECT_EQ("refused: " + c.Want, fileof(c.Bytes));
  }
}

}  // namespace
