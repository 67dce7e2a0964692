/*
 * Holds the base64 and hex codecs against fixed tables and, for base64, against a round trip over
 * every length from 0 to 69 bytes. wrap and bytes build the longer inputs without randomness, so a
 * failure repeats. The decoders return an error or none and deliver through out. The decoding
 * tables start out as "stale": a success must replace the old content, even with nothing, and a
 * refusal must leave it alone.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

// wrap breaks text into lines of 76 characters ended by eol, as mail-style encoders do.
std::string wrap(const std::string& text, const std::string& eol) {
  std::string s;
  // The last line gets its eol too, however short it is; empty text gives no line at all.
  for (std::size_t i = 0; i < text.size(); i += 76) s += text.substr(i, 76) + eol;
  return s;
}

std::string bytes(std::size_t n) {
  std::string s;
  // The cast keeps the low 8 bits: 11, 48, 85, 122, 159 and so on. As 37 is odd, no value repeats
  // within 256 bytes, so a lost or swapped byte shows.
  for (std::size_t i = 0; i < n; i++) s += static_cast<char>(i * 37 + 11);
  return s;
}

}  // namespace

TEST(Base64, Encode) {
  const struct {
    const char* In;
    const char* Want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"},
               {"\xfb\xef", "++8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, vorn::base64(c.In));
  }
  // The lengths cover all three remainders by 3, and so each form of padding, many times over.
  for (std::size_t n = 0; n < 70; n++) {
    SCOPED_TRACE(n);
    std::string out;
    ASSERT_EQ(vorn::none, vorn::unbase64(vorn::base64(bytes(n)), &out));
    EXPECT_EQ(bytes(n), out);
  }
}

TEST(Base64, Decode) {
  const std::string sig = bytes(64);
  const std::string long_text = bytes(200);
  // Leftover bits are dropped, not refused: in "QR==" the two digits hold 12 bits, 8 for "A" and 4
  // that are not zero. The 64-byte signature encodes to 88 characters, wrapped as 76 and 12, and
  // ends in two pads; the 200 bytes encode to 268 and end in one.
  const struct {
    const char* Why;
    std::string In;
    std::string Want;
  } cases[] = {
      {"empty", "", ""},
      {"only line ends", "\r\n\n", ""},
      {"one byte", "QQ==", "A"},
      {"two bytes", "QUI=", "AB"},
      {"three bytes", "QUJD", "ABC"},
      {"leftover bits of one byte", "QR==", "A"},
      {"leftover bits of two bytes", "QUJ=", "AB"},
      {"line ends inside groups and padding", "Q\r\nU\nJ\rD\nQ\nQ\n=\r\n=\r\n", "ABCA"},
      {"line ends after the padding", "QUI=\n\n\r\n", "AB"},
      {"signature wrapped with LF", wrap(vorn::base64(sig), "\n"), sig},
      {"signature wrapped with CRLF", wrap(vorn::base64(sig), "\r\n"), sig},
      {"long text wrapped with CRLF", wrap(vorn::base64(long_text), "\r\n"), long_text},
      {"whole alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b"
       "\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7"
       "\xe3\x9e\xbb\xf3\xdf\xbf"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    std::string out = "stale";
    ASSERT_EQ(vorn::none, vorn::unbase64(c.In, &out));
    EXPECT_EQ(c.Want, out);
  }
}

TEST(Base64, Illegal) {
  // The offset names the first character that cannot stand where it is, or the input's length when
  // the input ends too early. Line ends count: "QQ=" fails at 3, and the same text with CRLF at 5.
  const struct {
    const char* Why;
    std::string In;
    const char* Want;
  } cases[] = {
      {"one character", "Q", "base64: illegal data at offset 1"},
      {"two without padding", "QUJDQQ", "base64: illegal data at offset 6"},
      {"three without padding", "QUI", "base64: illegal data at offset 3"},
      {"half the padding", "QQ=", "base64: illegal data at offset 3"},
      {"half the padding before a line end", "QQ=\r\n", "base64: illegal data at offset 5"},
      {"padding first in a group", "QUJD=", "base64: illegal data at offset 4"},
      {"padding second in a group", "Q===", "base64: illegal data at offset 1"},
      {"data between the pads", "QQ=Q", "base64: illegal data at offset 3"},
      {"data after the padding", "QQ==QQ==", "base64: illegal data at offset 4"},
      {"a third pad", "QUI==", "base64: illegal data at offset 4"},
      {"space after the padding", "QQ==\n ", "base64: illegal data at offset 5"},
      {"space inside", "QU JD", "base64: illegal data at offset 2"},
      {"tab first", "\tQUJD", "base64: illegal data at offset 0"},
      {"URL alphabet minus", "QUJ-", "base64: illegal data at offset 3"},
      {"URL alphabet underscore", "_UJD", "base64: illegal data at offset 0"},
      {"NUL", "QUJD\0"s, "base64: illegal data at offset 4"},
      {"non-ASCII", "QU\xc3\xa9", "base64: illegal data at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    std::string out = "stale";
    // value_or turns a wrongly accepted input into an ordinary mismatch instead of reading an
    // empty optional.
    EXPECT_EQ(c.Want, vorn::unbase64(c.In, &out).value_or("none"));
    // Holds even where whole groups came before the fault, as in "QUJD=": partial output must not
    // reach the caller.
    EXPECT_EQ("stale", out);
  }
}

TEST(Base64, Hex) {
  EXPECT_EQ("", vorn::hex(""));
  // The s suffix keeps the length of the literal; as a plain C string it would end at its first
  // byte, a NUL.
  EXPECT_EQ("00017f80abff", vorn::hex("\x00\x01\x7f\x80\xab\xff"s));
  const struct {
    const char* In;
    std::string Want;
  } valid[] = {{"", ""},
               {"00ff", "\x00\xff"s},
               {"DeadBEEF", "\xde\xad\xbe\xef"},
               {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"}};
  for (const auto& c : valid) {
    SCOPED_TRACE(c.In);
    std::string out = "stale";
    ASSERT_EQ(vorn::none, vorn::unhex(c.In, &out));
    EXPECT_EQ(c.Want, out);
  }
  // Characters are judged before the length: "abg" has both faults, and the g is reported. The NUL
  // case splits its literal because \0 followed by the digit 0 would be read as one octal escape,
  // leaving the input a character short.
  const struct {
    const char* Why;
    std::string In;
    const char* Want;
  } invalid[] = {
      {"letter g", "0123456789abcdef0123g56789abcdef", "hex: invalid character 'g' at offset 20"},
      {"prefix", "0x12", "hex: invalid character 'x' at offset 1"},
      {"space", " 0", "hex: invalid character ' ' at offset 0"},
      {"odd length", "abc", "hex: odd length"},
      {"bad character before odd length", "abg", "hex: invalid character 'g' at offset 2"},
      {"non-printable", "0\xff", "hex: invalid character '\\xff' at offset 1"},
      {"NUL",
       "00\0"s
       "0",
       "hex: invalid character '\\x00' at offset 2"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.Why);
    std::string out = "stale";
    EXPECT_EQ(c.Want, vorn::unhex(c.In, &out).value_or("none"));
    EXPECT_EQ("stale", out);
  }
}
