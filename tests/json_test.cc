/*
 * GoogleTest tables that pin how JSON text becomes Envelope, Release and Index records through
 * vorn::decode, and how vorn::quote writes a string back as a literal. Most tests walk a table
 * whose rows pair an input with the exact record or error text, and SCOPED_TRACE names the row in
 * a failure message. Releases are compared as one rendered line, so a stray or missing field shows
 * up as a text difference. The later tests cover what happens to the output record on failure, the
 * nesting limit, inputs cut short, and the round trip from quote back through decode.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

// show renders a Release compactly, so a table row can give the whole expected record.
std::string show(const vorn::Release& r) {
  // An unset field still leaves its separators, so an entry with Size 2 and no hash prints as "
  // a:2:" and an empty Release prints as "V=". The expected texts in the tables depend on this
  // exact form and on the order in which Files is iterated.
  std::string s = "V=" + r.Version;
  for (const auto& [key, p] : r.Files)
    s += " " + key + ":" + std::to_string(p.Size) + ":" + p.SHA256;
  return s;
}

// The "error: " prefix keeps a failure from being mistaken for a rendered record, which begins
// with "V=". The Release is fresh for each call, so nothing carries over between rows.
std::string decoded(const std::string& text) {
  vorn::Release r;
  vorn::Error e = vorn::decode(text, &r);
  return e ? "error: " + *e : show(r);
}

// The Payload value is a JSON document stored inside a JSON string, hence the doubled escaping:
// C++ removes one layer and the first decode removes the next. The Signature holds an escaped CR
// LF, which must come out as two real bytes. The text ends with a newline after the closing brace,
// which the Prefixes test has to cut off.
constexpr char kManifest[] =
    "{\n  \"Payload\": \"{\\\"Version\\\":\\\"1.2.3\\\",\\\"Files\\\":{\\\"darwin-x64\\\":"
    "{\\\"Size\\\":123,\\\"SHA256\\\":\\\"ab\\\"}}}\",\n"
    "  \"Signature\": \"QUJD\\r\\nREVG\"\n}\n";

}  // namespace

// Member names match without regard to case, and after escapes are resolved; U+017F counts as an
// s, but U+0130 is not taken for an i. A later duplicate overwrites an earlier one, while null
// leaves the field as it was. Bad UTF-8 inside a string is not an error: each offending byte turns
// into one U+FFFD, so the three bytes e0 80 af give three of them.
TEST(Json, Envelope) {
  const struct {
    const char* Why;
    std::string In;
    std::string Payload;
    std::string Signature;
  } cases[] = {
      {"plain", R"({"Payload":"p","Signature":"s"})", "p", "s"},
      {"lower case", R"({"payload":"p","signature":"s"})", "p", "s"},
      {"upper case", R"({"PAYLOAD":"p","SIGNATURE":"s"})", "p", "s"},
      {"escaped name", R"({"\u0050ayload":"p","Si\u0067nature":"s"})", "p", "s"},
      {"long s escaped", R"({"\u017Fignature":"s"})", "", "s"},
      {"long s raw", "{\"\xc5\xbfIGNATURE\":\"s\"}", "", "s"},
      {"dotted capital I is no i", R"({"S\u0130gnature":"s"})", "", ""},
      {"Kelvin sign selects nothing here", R"({"\u212Aayload":"p"})", "", ""},
      {"later wins", R"({"Payload":"a","Payload":"b"})", "b", ""},
      {"later wins across case", R"({"Payload":"a","payload":"b"})", "b", ""},
      {"null keeps", R"({"Payload":"a","Payload":null,"Signature":null})", "a", ""},
      {"unknown members of every type",
       R"({"x":{"Payload":"no"},"y":[1,[2,{"a":"]"}]],"z":-1.5e+3,"t":true,"f":false,"n":null,
          "s":"}","Payload":"p"})",
       "p", ""},
      {"whitespace", " \t\r\n{ \"Payload\" :\t\"p\" , \"Signature\":\"s\"\n}\r\n", "p", "s"},
      {"only null", "null", "", ""},
      {"null among whitespace", " null\n", "", ""},
      {"empty object", "{}", "", ""},
      {"short escapes", R"({"Payload":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", ""},
      {"\\u escapes", R"({"Payload":"\u0041\u00e9\u20AC\u0000"})", "A\xc3\xa9\xe2\x82\xac\0"s, ""},
      {"surrogate pair", R"({"Payload":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", ""},
      {"lone high surrogate", R"({"Payload":"a\ud800b"})",
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"lone low surrogate", R"({"Payload":"\udc00"})", "\xef\xbf\xbd", ""},
      {"high then no low", R"({"Payload":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A",
       ""},
      {"high then pair", R"({"Payload":"\ud800\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80", ""},
      {"two highs", R"({"Payload":"\udbff\udbff"})", "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"escaped U+FFFD", R"({"Payload":"\uFFFD"})", "\xef\xbf\xbd", ""},
      {"valid raw UTF-8",
       "{\"Payload\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\"}",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f", ""},
      {"stray byte",
       "{\"Payload\":\"a\xff"
       "b\"}",
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"lone continuation", "{\"Payload\":\"\x80\"}", "\xef\xbf\xbd", ""},
      {"overlong slash", "{\"Payload\":\"\xc0\xaf\"}", "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"overlong three bytes", "{\"Payload\":\"\xe0\x80\xaf\"}",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"encoded surrogate", "{\"Payload\":\"\xed\xa0\x80\"}",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"above U+10FFFF", "{\"Payload\":\"\xf4\x90\x80\x80\"}",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"truncated before ASCII",
       "{\"Payload\":\"\xe2\x82"
       "a\"}",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "a",
       ""},
      {"truncated at the quote", "{\"Payload\":\"\xf0\x9f\x98\"}",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"invalid UTF-8 in a name never matches", "{\"Payload\xff\":\"p\"}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // A new Envelope per row makes an expected "" mean that the decoder set nothing in that field.
    vorn::Envelope e;
    vorn::Error err = vorn::decode(c.In, &e);
    ASSERT_EQ(vorn::none, err);
    EXPECT_EQ(c.Payload, e.Payload);
    EXPECT_EQ(c.Signature, e.Signature);
  }
}

// Unlike member names, the keys inside Files are compared exactly, so "Darwin-X64" and
// "darwin-x64" are two entries. A second Files object merges by key, yet an entry it repeats is
// replaced whole: b had Size 2 and hash x, and ends as b:0:y. Null means different things by
// place: it keeps a Version, Size or SHA256, resets an entry to an empty Package, and clears
// Files.
TEST(Json, Release) {
  const struct {
    const char* Why;
    const char* In;
    const char* Want;
  } cases[] = {
      {"manifest payload",
       R"({"Version":"1.2.3","Files":{"darwin-x64":{"Size":123,"SHA256":"ab"}}})",
       "V=1.2.3 darwin-x64:123:ab"},
      {"package.json shape",
       R"({"name":"fenly","version":"2.0.0","main":"main.js","private":true,
           "scripts":{"start":"electron ."},"dependencies":{"a":"^1.0"},"keywords":["x"]})",
       "V=2.0.0"},
      {"no version", R"({"name":"fenly"})", "V="},
      {"folded names", R"({"VERSION":"v","files":{"k":{"size":1,"sha256":"x"}}})", "V=v k:1:x"},
      {"long s in names", "{\"ver\\u017Fion\":\"v\",\"file\xc5\xbf\":{\"k\":{\"\xc5\xbfize\":7}}}",
       "V=v k:7:"},
      {"key matched exactly", R"({"Files":{"Darwin-X64":{},"darwin-x64":{"Size":2}}})",
       "V= Darwin-X64:0: darwin-x64:2:"},
      {"second Files merges", R"({"Files":{"a":{"Size":1},"b":{"Size":2,"SHA256":"x"}},
           "files":{"b":{"SHA256":"y"},"c":{"Size":3}}})",
       "V= a:1: b:0:y c:3:"},
      {"repeated key keeps its last Package",
       R"({"Files":{"a":{"Size":1,"SHA256":"x"},"a":{"Size":2}}})", "V= a:2:"},
      {"null entry exists empty", R"({"Files":{"darwin-x64":null}})", "V= darwin-x64:0:"},
      {"null entry replaces", R"({"Files":{"a":{"Size":1}},"Files":{"a":null}})", "V= a:0:"},
      {"null Files clears", R"({"Files":{"a":{}},"Files":null})", "V="},
      {"Files after null refills", R"({"Files":{"a":{}},"Files":null,"Files":{"b":{}}})",
       "V= b:0:"},
      {"null fields keep", R"({"Version":"v","Version":null,"Files":{"a":{"Size":5,"Size":null,
           "SHA256":"x","SHA256":null}}})",
       "V=v a:5:x"},
      {"later Size wins", R"({"Files":{"a":{"Size":5,"size":6}}})", "V= a:6:"},
      {"unknown members inside a Package", R"({"Files":{"a":{"Url":"u","Size":1,"x":[{}]}}})",
       "V= a:1:"},
      {"INT64_MAX", R"({"Files":{"a":{"Size":9223372036854775807}}})", "V= a:9223372036854775807:"},
      {"INT64_MIN", R"({"Files":{"a":{"Size":-9223372036854775808}}})",
       "V= a:-9223372036854775808:"},
      {"minus zero", R"({"Files":{"a":{"Size":-0}}})", "V= a:0:"},
      {"only null", "null", "V="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(c.Want, decoded(c.In));
  }
}

// Syntax errors give the zero-based byte offset of the first byte that cannot continue the text.
// In {"a":01} the 0 at offset 5 is already a whole number, so the 1 at offset 6 is reported.
// Printable bytes appear as themselves and the others as \x with two lower-case hex digits. Input
// that merely stops early gets the "unexpected end of input" message, without an offset.
TEST(Json, Malformed) {
  const struct {
    const char* Why;
    // Needs a length of its own: the "NUL after the value" row would shrink to a valid {} as a C
    // string and no longer fail.
    std::string In;
    const char* Want;
  } cases[] = {
      {"empty", "", "json: unexpected end of input"},
      {"only whitespace", " \n", "json: unexpected end of input"},
      {"byte-order mark", "\xef\xbb\xbf{}", "json: invalid character '\\xef' at offset 0"},
      {"form feed is no whitespace", "\f{}", "json: invalid character '\\x0c' at offset 0"},
      {"no-break space", "{}\xc2\xa0", "json: invalid character '\\xc2' at offset 2"},
      {"trailing garbage", "{} x", "json: invalid character 'x' at offset 3"},
      {"second value", "{}{}", "json: invalid character '{' at offset 2"},
      {"NUL after the value", "{}\0"s, "json: invalid character '\\x00' at offset 2"},
      {"unclosed object", R"({"Version":"v")", "json: unexpected end of input"},
      {"unclosed string", R"({"Version":"v)", "json: unexpected end of input"},
      {"trailing comma in object", R"({"a":1,})", "json: invalid character '}' at offset 7"},
      {"trailing comma in array", R"({"a":[1,]})", "json: invalid character ']' at offset 8"},
      {"missing colon", R"({"a" 1})", "json: invalid character '1' at offset 5"},
      {"missing comma", R"({"a":1 "b":2})", "json: invalid character '\"' at offset 7"},
      {"name not a string", R"({a:1})", "json: invalid character 'a' at offset 1"},
      {"single quotes", R"({'a':1})", "json: invalid character ''' at offset 1"},
      {"mismatched bracket", R"({"a":[1}})", "json: invalid character '}' at offset 7"},
      {"control byte in string", "{\"a\":\"x\x01\"}",
       "json: invalid character '\\x01' at offset 7"},
      {"raw newline in string", "{\"a\":\"\n\"}", "json: invalid character '\\x0a' at offset 6"},
      {"unknown escape", R"({"a":"\x"})", "json: invalid character 'x' at offset 7"},
      {"short \\u escape", R"({"a":"\u12G4"})", "json: invalid character 'G' at offset 10"},
      {"leading zero", R"({"a":01})", "json: invalid character '1' at offset 6"},
      {"leading plus", R"({"a":+1})", "json: invalid character '+' at offset 5"},
      {"bare minus", R"({"a":-})", "json: invalid character '}' at offset 6"},
      {"dot without digits", R"({"a":1.})", "json: invalid character '}' at offset 7"},
      {"leading dot", R"({"a":.5})", "json: invalid character '.' at offset 5"},
      {"empty exponent", R"({"a":1e+})", "json: invalid character '}' at offset 8"},
      {"hexadecimal", R"({"a":0x1})", "json: invalid character 'x' at offset 6"},
      {"NaN", R"({"a":NaN})", "json: invalid character 'N' at offset 5"},
      {"capital literal", R"({"a":True})", "json: invalid character 'T' at offset 5"},
      {"cut literal", R"({"a":nul})", "json: invalid character '}' at offset 8"},
      {"long literal", R"({"a":nulll})", "json: invalid character 'l' at offset 9"},
      {"syntax error after a type error", R"({"Version":1,"x":[})",
       "json: invalid character '}' at offset 18"},
  };
  // Both record types are run on each input, because a syntax error must read the same whatever is
  // being filled. The last row shows its precedence: the number for Version at offset 11 is a type
  // error for a Release, but the stray brace at offset 18 is what gets reported. A type error can
  // therefore be returned only once the remaining text has proved well formed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    vorn::Envelope e;
    // value_or turns an unexpected success into "none", so the row fails with a readable
    // difference instead of dereferencing an empty Error.
    EXPECT_EQ(c.Want, vorn::decode(c.In, &e).value_or("none"));
    vorn::Release r;
    EXPECT_EQ(c.Want, vorn::decode(c.In, &r).value_or("none"));
  }
}

// For well-formed text of the wrong shape, the message names the target by its own spelling
// ("version" in the input is reported as Version) and gives the offset where the offending value
// starts. Size accepts only plain integer notation within the signed 64-bit range, so 1.0 and 1e2
// are refused although their values are whole. The first such error is kept: a good Size later in
// the same object does not cancel it.
TEST(Json, WrongType) {
  const struct {
    const char* Why;
    const char* In;
    const char* Want;
  } releases[] = {
      {"top-level array", "[]", "json: cannot decode array into Release at offset 0"},
      {"top-level string", " \"v\"", "json: cannot decode string into Release at offset 1"},
      {"top-level number", "1", "json: cannot decode number into Release at offset 0"},
      {"Version number", R"({"Version":1})",
       "json: cannot decode number into Version at offset 11"},
      {"Version boolean", R"({"version":false})",
       "json: cannot decode boolean into Version at offset 11"},
      {"Version object", R"({"Version":{}})",
       "json: cannot decode object into Version at offset 11"},
      {"Files array of strings", R"({"version":"1.0","files":["main.js","lib/"]})",
       "json: cannot decode array into Files at offset 25"},
      {"Files string", R"({"Files":"x"})", "json: cannot decode string into Files at offset 9"},
      {"Files boolean", R"({"Files":true})", "json: cannot decode boolean into Files at offset 9"},
      {"Package string", R"({"Files":{"a":"x"}})",
       "json: cannot decode string into Package at offset 14"},
      {"Package array", R"({"Files":{"a":[]}})",
       "json: cannot decode array into Package at offset 14"},
      {"SHA256 number", R"({"Files":{"a":{"SHA256":1}}})",
       "json: cannot decode number into SHA256 at offset 24"},
      {"Size string of digits", R"({"Files":{"a":{"Size":"12"}}})",
       "json: cannot decode string into Size at offset 22"},
      {"Size boolean", R"({"Files":{"a":{"Size":true}}})",
       "json: cannot decode boolean into Size at offset 22"},
      {"Size object", R"({"Files":{"a":{"Size":{}}}})",
       "json: cannot decode object into Size at offset 22"},
      {"Size array", R"({"Files":{"a":{"Size":[1]}}})",
       "json: cannot decode array into Size at offset 22"},
      {"Size fraction", R"({"Files":{"a":{"Size":1.5}}})",
       "json: number 1.5 is not a 64-bit integer for Size at offset 22"},
      {"Size integral fraction", R"({"Files":{"a":{"Size":1.0}}})",
       "json: number 1.0 is not a 64-bit integer for Size at offset 22"},
      {"Size exponent", R"({"Files":{"a":{"Size":1e2}}})",
       "json: number 1e2 is not a 64-bit integer for Size at offset 22"},
      {"Size above INT64_MAX", R"({"Files":{"a":{"Size":9223372036854775808}}})",
       "json: number 9223372036854775808 is not a 64-bit integer for Size at offset 22"},
      {"Size below INT64_MIN", R"({"Files":{"a":{"Size":-9223372036854775809}}})",
       "json: number -9223372036854775809 is not a 64-bit integer for Size at offset 22"},
      {"Size far too large", R"({"Files":{"a":{"Size":100000000000000000000}}})",
       "json: number 100000000000000000000 is not a 64-bit integer for Size at offset 22"},
      {"first error wins, the rest still read",
       R"({"Version":1,"x":[[{"y":"]"}]],"Files":{"a":{"Size":"12"}},"Files":[]})",
       "json: cannot decode number into Version at offset 11"},
      {"wrong type then a good value", R"({"Files":{"a":{"Size":"1","Size":1}}})",
       "json: cannot decode string into Size at offset 22"},
  };
  for (const auto& c : releases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(std::string("error: ") + c.Want, decoded(c.In));
  }
  // The same rules for an Envelope; a wrong value at the top level is reported against the record
  // type, as there is no member to name.
  const struct {
    const char* Why;
    const char* In;
    const char* Want;
  } envelopes[] = {
      {"top-level array", "[\"p\"]", "json: cannot decode array into Envelope at offset 0"},
      {"top-level true", "true", "json: cannot decode boolean into Envelope at offset 0"},
      {"Payload object", R"({"Payload":{"Version":"1"}})",
       "json: cannot decode object into Payload at offset 11"},
      {"Signature array", R"({"Payload":"p","signature":["QUJD"]})",
       "json: cannot decode array into Signature at offset 27"},
  };
  for (const auto& c : envelopes) {
    SCOPED_TRACE(c.Why);
    vorn::Envelope e;
    EXPECT_EQ(c.Want, vorn::decode(c.In, &e).value_or("none"));
  }
}

// The top-level member holding the first wrong value is named as spelt, so that a
// package.json can be mended.
TEST(Json, WrongMember) {
  const struct {
    const char* In;
    const char* Member;
  } cases[] = {
      {R"({"version":"1.0","files":["main.js"]})", "files"},
      {R"({"FILES":{"a":{"Size":"1"}},"Version":2})", "FILES"},
      {R"({"x":[1],"Ver\u0073ion":1,"files":[]})", "Version"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    vorn::Release r;
    // Starts with a marker so that the last row, a top-level array with no member to blame, proves
    // that decode itself sets the string to empty.
    std::string member = "unset";
    EXPECT_NE(vorn::none, vorn::decode(c.In, &r, &member));
    EXPECT_EQ(c.Member, member);
  }
}

// A failed decode leaves the record as it was; a successful one replaces it whole.
TEST(Json, Output) {
  vorn::Release r;
  r.Version = "old";
  r.Files["a"].Size = 1;
  // Two ways to fail after a new Version has already been read: a wrong type further on, and text
  // that stops early. Neither may let that partial result reach r.
  EXPECT_TRUE(vorn::decode(R"({"Version":"new","Files":{"b":"x"}})", &r));
  EXPECT_TRUE(vorn::decode(R"({"Version":"new",)", &r));
  EXPECT_EQ("V=old a:1:", show(r));
  // Success starts from an empty record: the old Version and entry a vanish though the text
  // mentions neither. Merging of Files therefore happens only between members of one text, not
  // across calls.
  EXPECT_EQ(vorn::none, vorn::decode(R"({"Files":{"b":{}}})", &r));
  EXPECT_EQ("V= b:0:", show(r));
}

// At most 10000 containers may be open at once. The nesting sits under "x", a member Release does
// not know, so values that are skipped count towards the limit too.
TEST(Json, Depth) {
  const std::string head = R"({"Version":"v","x":)";
  // nested gives a text whose deepest container is at depth levels, the outer object
  // counting as the first.
  auto nested = [&](std::size_t levels, const std::string& open, const std::string& close) {
    std::string t = head;
    // Counting from 1 leaves room for the outer object: levels of 10000 adds 9999 openers.
    for (std::size_t i = 1; i < levels; i++) t += open;
    t += "1";
    for (std::size_t i = 1; i < levels; i++) t += close;
    return t + "}";
  };
  EXPECT_EQ("V=v", decoded(nested(10000, "[", "]")));
  EXPECT_EQ("V=v", decoded(nested(10000, "{\"a\":", "}")));
  const std::string deeper = "error: json: nesting deeper than 10000 at offset ";
  // With 10001 levels there are 10000 inner openers, and the last one is the first past the limit.
  // It lies 9999 openers after head, so its offset is head.size() + 9999 for "[" and head.size() +
  // 5 * 9999 for the five-character {"a": opener.
  EXPECT_EQ(deeper + std::to_string(head.size() + 9999), decoded(nested(10001, "[", "]")));
  EXPECT_EQ(deeper + std::to_string(head.size() + 5 * 9999),
            decoded(nested(10001, "{\"a\":", "}")));
  // With no outer object, the bracket at offset 10000 is the 10001st and is refused. Exactly 10000
  // brackets stay within the limit, so the next line gets the end-of-input error instead; the
  // wrong top-level type is not what is reported in either case.
  EXPECT_EQ(deeper + "10000", decoded(std::string(1000000, '[')));
  EXPECT_EQ("error: json: unexpected end of input", decoded(std::string(10000, '[')));
}

// Every proper prefix of a valid manifest fails with a decoder error, never a crash.
TEST(Json, Prefixes) {
  const std::string text = kManifest;
  vorn::Envelope whole;
  ASSERT_EQ(vorn::none, vorn::decode(text, &whole));
  EXPECT_EQ("QUJD\r\nREVG", whole.Signature);
  vorn::Release payload;
  // Second stage of reading a manifest: the decoded Payload is itself JSON text and goes through
  // decode again as a Release.
  ASSERT_EQ(vorn::none, vorn::decode(whole.Payload, &payload));
  EXPECT_EQ("V=1.2.3 darwin-x64:123:ab", show(payload));
  // Drops the newline after the last brace. Without this, the prefix lacking just that newline
  // would be a complete document, decode would succeed, and the loop's assertion would fail.
  const std::string trimmed = text.substr(0, text.find_last_of('}') + 1);
  for (std::size_t n = 0; n < trimmed.size(); n++) {
    SCOPED_TRACE(n);
    vorn::Envelope e;
    vorn::Error err = vorn::decode(trimmed.substr(0, n), &e);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("json: ")) << *err;
  }
  // No trimming is needed here, because the payload ends with its closing brace and every shorter
  // piece is incomplete. Starting at 0 includes the empty text.
  for (std::size_t n = 0; n < whole.Payload.size(); n++) {
    SCOPED_TRACE(n);
    vorn::Release r;
    // The view ends in the middle of the payload with no NUL after it, so a decoder that ignored
    // the length would read on into the rest of the JSON.
    vorn::Error err = vorn::decode(std::string_view(whole.Payload).substr(0, n), &r);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("json: ")) << *err;
  }
}

TEST(Json, Quote) {
  const struct {
    std::string In;
    const char* Want;
  } literals[] = {
      {"", R"("")"},
      {"1.2.3", R"("1.2.3")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f\x7f"s, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  for (const auto& c : literals) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(c.Want, vorn::quote(c.In));
  }
  std::string every;
  // Collects all 128 ASCII bytes, NUL first, so the round trip below covers each control character
  // as well as the quote and the backslash.
  for (int b = 0; b < 0x80; b++) every += static_cast<char>(b);
  // These texts are all valid UTF-8, which the round trip requires: quote would pass a stray ff
  // through, but decode would return it as U+FFFD.
  const std::string texts[] = {"", every, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", kManifest};
  for (const auto& s : texts) {
    SCOPED_TRACE(s);
    vorn::Envelope e;
    ASSERT_EQ(vorn::none, vorn::decode("{\"Payload\":" + vorn::quote(s) + "}", &e));
    EXPECT_EQ(s, e.Payload);
  }
}

// An Index follows the same decoding rules, with one difference in its defaults: a missing Rollout
// reads as 100, both at the top level and inside an Older entry. Thus "1.5.0":{} is rendered as
// 1.5.0:100: with an empty system version. A Payload beside the other members is left unopened,
// and Version still comes from the outer object.
TEST(Json, Index) {
  auto shown = [](const std::string& text) {
    vorn::Index x;
    if (vorn::Error e = vorn::decode(text, &x)) return "error: " + *e;
    // Only the presence of a Signature is rendered, not its content, so signed=yes says nothing
    // about whether it is valid.
    std::string s = x.Version + " " + std::to_string(x.Rollout) + " min=" + x.MinimumSystemVersion +
                    " serial=" + std::to_string(x.Serial) +
                    " signed=" + (x.Signature.empty() ? "no" : "yes");
    // The entries are expected in key order rather than input order: the table gives 2.0.0 before
    // 1.5.0 and wants them the other way round.
    for (const auto& [v, o] : x.Older)
      s += " " + v + ":" + std::to_string(o.Rollout) + ":" + o.MinimumSystemVersion;
    return s;
  };
  const struct {
    const char* Why;
    const char* In;
    const char* Want;
  } cases[] = {
      {"the two members", R"({"Version":"2.0.0","Rollout":40})",
       "2.0.0 40 min= serial=0 signed=no"},
      {"releases for older systems",
       R"({"Version":"3.0.0","MinimumSystemVersion":"14.0","Older":{"2.0.0":{"Rollout":40,
           "MinimumSystemVersion":"12.0"},"1.5.0":{}}})",
       "3.0.0 100 min=14.0 serial=0 signed=no 1.5.0:100: 2.0.0:40:12.0"},
      {"a signed payload's serial", R"({"Version":"1.0.0","Serial":1767225600,"Expires":"x"})",
       "1.0.0 100 min= serial=1767225600 signed=no"},
      {"the envelope beside", R"({"Version":"1.0.0","Payload":"{}","Signature":"QUJD"})",
       "1.0.0 100 min= serial=0 signed=yes"},
      {"null Older clears", R"({"Version":"1.0.0","Older":{"0.9.0":{}},"Older":null})",
       "1.0.0 100 min= serial=0 signed=no"},
      {"Older a list", R"({"Older":[]})",
       "error: json: cannot decode array into Older at offset 9"},
      {"an Offer a string", R"({"Older":{"1.0.0":"x"}})",
       "error: json: cannot decode string into Offer at offset 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(c.Want, shown(c.In));
  }
}
