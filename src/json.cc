#include "json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "paths.h"

namespace vorn {
namespace {

// The deepest nesting of arrays and objects we accept; the check keeps its own stack,
// so deeper text is an error and never a crash.
constexpr std::size_t kMaxDepth = 10000;

// Cursor reads the untrusted text. Only peek and next touch Text, and both check Pos.
struct Cursor {
  std::string_view Text;
  std::size_t Pos = 0;
};

// peek returns the byte at the cursor, or -1 at the end.
int peek(const Cursor& c) {
  return c.Pos < c.Text.size() ? static_cast<unsigned char>(c.Text[c.Pos]) : -1;
}

void next(Cursor* c) {
  if (c->Pos < c->Text.size()) c->Pos++;
}

void ws(Cursor* c) {
  for (int ch = peek(*c); ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; ch = peek(*c)) {
    next(c);
  }
}

bool digit(int ch) { return ch >= '0' && ch <= '9'; }

int hexval(int ch) {
  if (digit(ch)) return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string at(std::size_t pos) { return " at offset " + std::to_string(pos); }

// bad reports the byte at the cursor as the syntax error.
std::string bad(const Cursor& c) {
  int ch = peek(c);
  if (ch < 0) return "json: unexpected end of input";
  std::string shown(1, static_cast<char>(ch));
  if (ch < 0x20 || ch > 0x7e) {
    static const char kHex[] = "0123456789abcdef";
    shown = std::string("\\x") + kHex[ch >> 4] + kHex[ch & 15];
  }
  return "json: invalid character '" + shown + "'" + at(c.Pos);
}

// expect moves past byte want, or reports what stands there instead.
Error expect(Cursor* c, int want) {
  if (peek(*c) != want) return bad(*c);
  next(c);
  return none;
}

// scan moves past the string literal at the cursor, checking its escapes.
Error scan(Cursor* c) {
  next(c);  // the opening quote
  for (;;) {
    int ch = peek(*c);
    if (ch == '"') {
      next(c);
      return none;
    }
    if (ch < 0x20) return bad(*c);  // also the end of the text
    next(c);
    if (ch != '\\') continue;
    ch = peek(*c);
    if (ch == 'u') {
      next(c);
      for (int i = 0; i < 4; i++) {
        if (hexval(peek(*c)) < 0) return bad(*c);
        next(c);
      }
    } else if (ch > 0 && std::string_view("\"\\/bfnrt").find(static_cast<char>(ch)) !=
                             std::string_view::npos) {
      next(c);
    } else {
      return bad(*c);
    }
  }
}

// digits moves past one or more decimal digits.
Error digits(Cursor* c) {
  if (!digit(peek(*c))) return bad(*c);
  while (digit(peek(*c))) next(c);
  return none;
}

// number moves past -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; a digit after a
// leading 0 is left for the caller to reject as trailing.
Error number(Cursor* c) {
  if (peek(*c) == '-') next(c);
  if (peek(*c) == '0') {
    next(c);
  } else if (Error e = digits(c)) {
    return e;
  }
  if (peek(*c) == '.') {
    next(c);
    if (Error e = digits(c)) return e;
  }
  if (peek(*c) == 'e' || peek(*c) == 'E') {
    next(c);
    if (peek(*c) == '+' || peek(*c) == '-') next(c);
    if (Error e = digits(c)) return e;
  }
  return none;
}

Error literal(Cursor* c, std::string_view word) {
  for (char w : word) {
    if (Error e = expect(c, static_cast<unsigned char>(w))) return e;
  }
  return none;
}

// scalar moves past a string, number or literal, or reports the byte that starts none.
Error scalar(Cursor* c) {
  switch (peek(*c)) {
    case '"':
      return scan(c);
    case 't':
      return literal(c, "true");
    case 'f':
      return literal(c, "false");
    case 'n':
      return literal(c, "null");
    default:
      if (peek(*c) == '-' || digit(peek(*c))) return number(c);
      return bad(*c);
  }
}

// check accepts exactly one RFC 8259 value surrounded by whitespace. It keeps the open
// brackets on its own stack, so hostile nesting costs memory bounded by kMaxDepth.
Error check(std::string_view text) {
  enum class Want { Value, Key, After };
  Cursor c{text};
  std::string open;  // '{' or '[' for each enclosing container, innermost last
  Want want = Want::Value;
  for (;;) {
    ws(&c);
    int ch = peek(c);
    if (want == Want::Value && (ch == '{' || ch == '[')) {
      if (open.size() == kMaxDepth) {
        return "json: nesting deeper than " + std::to_string(kMaxDepth) + at(c.Pos);
      }
      open.push_back(static_cast<char>(ch));
      next(&c);
      ws(&c);
      if (peek(c) == (ch == '{' ? '}' : ']')) {
        open.pop_back();
        next(&c);
        want = Want::After;
      } else {
        want = ch == '{' ? Want::Key : Want::Value;
      }
    } else if (want == Want::Value) {
      if (Error e = scalar(&c)) return e;
      want = Want::After;
    } else if (want == Want::Key) {
      if (ch != '"') return bad(c);
      if (Error e = scan(&c)) return e;
      ws(&c);
      if (Error e = expect(&c, ':')) return e;
      want = Want::Value;
    } else if (open.empty()) {
      if (ch < 0) return none;
      return bad(c);  // something after the top-level value
    } else if (ch == ',') {
      next(&c);
      want = open.back() == '{' ? Want::Key : Want::Value;
    } else if (ch == (open.back() == '{' ? '}' : ']')) {
      open.pop_back();
      next(&c);
    } else {
      return bad(c);
    }
  }
}

// The decoding pass below runs only on text that check accepted, so it does not report
// syntax; it still reads through peek and next, which keep it inside the text.

void put(std::string* s, std::uint32_t r) {
  if (r < 0x80) {
    s->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s->push_back(static_cast<char>(0xc0 | r >> 6));
    s->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    s->push_back(static_cast<char>(0xe0 | r >> 12));
    s->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3f)));
    s->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    s->push_back(static_cast<char>(0xf0 | r >> 18));
    s->push_back(static_cast<char>(0x80 | (r >> 12 & 0x3f)));
    s->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3f)));
    s->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

constexpr std::uint32_t kReplacement = 0xfffd;

// utf8len returns the length of the well-formed UTF-8 sequence at the start of s (Unicode
// table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8len(std::string_view s) {
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  int b = byte(0);
  if (b >= 0 && b < 0x80) return 1;
  int lo = 0x80, hi = 0xbf;
  std::size_t n;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; i++) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

// u4 reads the four hex digits of a \u escape.
std::uint32_t u4(Cursor* c) {
  std::uint32_t r = 0;
  for (int i = 0; i < 4; i++) {
    r = r << 4 | static_cast<std::uint32_t>(hexval(peek(*c)) & 15);
    next(c);
  }
  return r;
}

// unescape decodes the escape after a backslash into s.
void unescape(Cursor* c, std::string* s) {
  int ch = peek(*c);
  next(c);
  switch (ch) {
    case 'b':
      s->push_back('\b');
      return;
    case 'f':
      s->push_back('\f');
      return;
    case 'n':
      s->push_back('\n');
      return;
    case 'r':
      s->push_back('\r');
      return;
    case 't':
      s->push_back('\t');
      return;
    case 'u':
      break;
    default:  // '"', '\\' and '/' stand for themselves
      s->push_back(static_cast<char>(ch));
      return;
  }
  std::uint32_t r = u4(c);
  if (r >= 0xd800 && r < 0xdc00) {
    // A high surrogate counts only with a low one escaped right after it; otherwise the
    // escape that follows is decoded on its own.
    Cursor look = *c;
    if (peek(look) == '\\') {
      next(&look);
      if (peek(look) == 'u') {
        next(&look);
        std::uint32_t low = u4(&look);
        if (low >= 0xdc00 && low < 0xe000) {
          *c = look;
          put(s, 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00));
          return;
        }
      }
    }
    r = kReplacement;
  } else if (r >= 0xdc00 && r < 0xe000) {
    r = kReplacement;
  }
  put(s, r);
}

// str decodes the string literal at the cursor. Payload's bytes are what the signature
// covers, so every byte that does not start well-formed UTF-8 becomes one U+FFFD.
std::string str(Cursor* c) {
  std::string s;
  next(c);  // the opening quote
  for (;;) {
    int ch = peek(*c);
    if (ch < 0) return s;
    if (ch == '"') {
      next(c);
      return s;
    }
    if (ch == '\\') {
      next(c);
      unescape(c, &s);
      continue;
    }
    std::size_t n = utf8len(c->Text.substr(c->Pos));
    if (n == 0) {
      put(&s, kReplacement);
      next(c);
      continue;
    }
    s.append(c->Text.substr(c->Pos, n));
    c->Pos += n;
  }
}

bool numberbyte(int ch) {
  return digit(ch) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
}

// skip moves past one value without decoding it. The text is well formed, so counting
// brackets outside strings finds the end of a container without recursing into it.
void skip(Cursor* c) {
  int ch = peek(*c);
  if (ch == '"') {
    (void)scan(c);
    return;
  }
  if (ch != '{' && ch != '[') {
    while (numberbyte(ch) || (ch >= 'a' && ch <= 'z')) {
      next(c);
      ch = peek(*c);
    }
    return;
  }
  std::size_t depth = 0;
  do {
    ch = peek(*c);
    if (ch < 0) return;
    if (ch == '"') {
      (void)scan(c);
      continue;
    }
    next(c);
    if (ch == '{' || ch == '[') depth++;
    if (ch == '}' || ch == ']') depth--;
  } while (depth > 0);
}

// selects tells whether member name key selects field: the same name, or the same
// apart from letter case. Fields have distinct folded names, so preferring the exact
// match never changes which field is chosen.
bool selects(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t i = 0;
  for (char f : field) {
    if (i == key.size()) return false;
    std::size_t n;
    char k = foldletter(key.substr(i), &n);
    bool letter = (f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z');
    if (letter ? k != (f | 0x20) : key[i] != f) return false;
    i += n;
  }
  return i == key.size();
}

// Decoder walks well-formed text into records and keeps the first type error.
struct Decoder {
  Cursor C;
  Error First;
  std::string Member;  // the top-level member being decoded
  std::string Wrong;   // the top-level member that held the first type error
};

void mistyped(Decoder* d, std::size_t pos, const std::string& what) {
  if (d->First) return;
  d->First = "json: " + what + at(pos);
  d->Wrong = d->Member;
}

const char* kind(int ch) {
  switch (ch) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    default:
      return "number";
  }
}

// mismatch records a value of the wrong JSON type for name and skips it.
void mismatch(Decoder* d, const char* name) {
  mistyped(d, d->C.Pos, std::string("cannot decode ") + kind(peek(d->C)) + " into " + name);
  skip(&d->C);
}

// members calls each(key) with the cursor on each member's value, in order; each must
// move past the value.
template <typename F>
void members(Decoder* d, F each) {
  Cursor* c = &d->C;
  next(c);  // '{'
  ws(c);
  while (peek(*c) == '"') {
    std::string key = str(c);
    ws(c);
    next(c);  // ':'
    ws(c);
    each(key);
    ws(c);
    if (peek(*c) != ',') break;
    next(c);
    ws(c);
  }
  next(c);  // '}'
}

void value(Decoder* d, std::string* out, const char* name) {
  int ch = peek(d->C);
  if (ch == 'n') return skip(&d->C);
  if (ch != '"') return mismatch(d, name);
  *out = str(&d->C);
}

// integer parses -?[0-9]+ into a signed 64-bit value; false for anything else or out of
// range. "-0" is 0.
bool integer(std::string_view s, std::int64_t* out) {
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t m = 0;
  for (char ch : s) {
    if (!digit(ch)) return false;
    std::uint64_t v = static_cast<std::uint64_t>(ch - '0');
    if (m > (limit - v) / 10) return false;
    m = m * 10 + v;
  }
  *out = static_cast<std::int64_t>(neg ? 0 - m : m);  // modular, so 2^63 gives INT64_MIN
  return true;
}

void value(Decoder* d, std::int64_t* out, const char* name) {
  int ch = peek(d->C);
  if (ch == 'n') return skip(&d->C);
  if (ch != '-' && !digit(ch)) return mismatch(d, name);
  std::size_t start = d->C.Pos;
  skip(&d->C);
  std::string_view text = d->C.Text.substr(start, d->C.Pos - start);
  if (!integer(text, out)) {
    mistyped(d, start, "number " + std::string(text) + " is not a 64-bit integer for " + name);
  }
}

void value(Decoder* d, bool* out, const char* name) {
  int ch = peek(d->C);
  if (ch == 'n') return skip(&d->C);
  if (ch != 't' && ch != 'f') return mismatch(d, name);
  *out = ch == 't';
  skip(&d->C);
}

void value(Decoder* d, Package* out, const char* name);

// A map of records: each entry is decoded afresh, so a repeated key or a later object
// replaces the earlier record whole, and a null entry is an empty record.
template <typename T>
void records(Decoder* d, std::map<std::string, T>* out, const char* name, const char* each) {
  int ch = peek(d->C);
  if (ch == 'n') {
    out->clear();
    return skip(&d->C);
  }
  if (ch != '{') return mismatch(d, name);
  members(d, [&](const std::string& key) {
    T r;
    value(d, &r, each);
    (*out)[key] = std::move(r);
  });
}

void value(Decoder* d, std::map<std::string, Package>* out, const char* name) {
  records(d, out, name, "Package");
}

// member decodes the value of member key into the field of r it selects, or skips it.
void member(Decoder* d, std::string_view key, Envelope* r) {
  if (selects(key, "Payload")) return value(d, &r->Payload, "Payload");
  if (selects(key, "Signature")) return value(d, &r->Signature, "Signature");
  skip(&d->C);
}

void member(Decoder* d, std::string_view key, Release* r) {
  if (selects(key, "Version")) return value(d, &r->Version, "Version");
  if (selects(key, "Files")) return value(d, &r->Files, "Files");
  skip(&d->C);
}

void member(Decoder* d, std::string_view key, Offer* r) {
  if (selects(key, "Rollout")) return value(d, &r->Rollout, "Rollout");
  if (selects(key, "MinimumSystemVersion"))
    return value(d, &r->MinimumSystemVersion, "MinimumSystemVersion");
  skip(&d->C);
}

void value(Decoder* d, Offer* out, const char* name);

void value(Decoder* d, std::map<std::string, Offer>* out, const char* name) {
  records(d, out, name, "Offer");
}

void member(Decoder* d, std::string_view key, Index* r) {
  if (selects(key, "Version")) return value(d, &r->Version, "Version");
  if (selects(key, "Rollout")) return value(d, &r->Rollout, "Rollout");
  if (selects(key, "MinimumSystemVersion"))
    return value(d, &r->MinimumSystemVersion, "MinimumSystemVersion");
  if (selects(key, "Older")) return value(d, &r->Older, "Older");
  if (selects(key, "Serial")) return value(d, &r->Serial, "Serial");
  if (selects(key, "Payload")) return value(d, &r->Payload, "Payload");
  if (selects(key, "Signature")) return value(d, &r->Signature, "Signature");
  skip(&d->C);
}

void member(Decoder* d, std::string_view key, Details* r) {
  if (selects(key, "Notes")) return value(d, &r->Notes, "Notes");
  if (selects(key, "MinimumSystemVersion"))
    return value(d, &r->MinimumSystemVersion, "MinimumSystemVersion");
  if (selects(key, "Critical")) return value(d, &r->Critical, "Critical");
  if (selects(key, "Channel")) return value(d, &r->Channel, "Channel");
  if (selects(key, "Released")) return value(d, &r->Released, "Released");
  skip(&d->C);
}

void member(Decoder* d, std::string_view key, Package* r) {
  if (selects(key, "Size")) return value(d, &r->Size, "Size");
  if (selects(key, "SHA256")) return value(d, &r->SHA256, "SHA256");
  skip(&d->C);
}

// record decodes an object into out; null leaves out as it is.
template <typename R>
void record(Decoder* d, R* out, const char* name) {
  int ch = peek(d->C);
  if (ch == 'n') return skip(&d->C);
  if (ch != '{') return mismatch(d, name);
  members(d, [&](const std::string& key) { member(d, key, out); });
}

void value(Decoder* d, Package* out, const char* name) { record(d, out, name); }
void value(Decoder* d, Offer* out, const char* name) { record(d, out, name); }

template <typename R>
Error top(std::string_view text, R* out, const char* name, std::string* wrong) {
  if (Error e = check(text)) return e;
  Decoder d{Cursor{text}, none, "", ""};
  R r;
  ws(&d.C);
  if (peek(d.C) == '{') {
    members(&d, [&](const std::string& key) {
      d.Member = key;
      member(&d, key, &r);
    });
  } else {
    record(&d, &r, name);
  }
  if (d.First) {
    if (wrong) *wrong = d.Wrong;
    return d.First;
  }
  *out = std::move(r);
  return none;
}

// Walker goes through an asar header, well formed and exact: Node's JSON.parse wrote
// it and reads it back, so names match byte for byte and the last duplicate would win,
// which this walker refuses instead of choosing.
struct Walker {
  Cursor C;
  Error First;
};

// each calls fn(key) with the cursor on each member's value of the object at the
// cursor; fn moves past the value. It stops at the first error.
template <typename F>
void each(Walker* w, F fn) {
  Cursor* c = &w->C;
  next(c);  // '{'
  ws(c);
  while (!w->First && peek(*c) == '"') {
    std::string key = str(c);
    ws(c);
    next(c);  // ':'
    ws(c);
    fn(key);
    ws(c);
    if (peek(*c) != ',') break;
    next(c);
    ws(c);
  }
  if (!w->First) next(c);  // '}'
}

void refuse(Walker* w, const std::string& why) {
  if (!w->First) w->First = "asar header: " + why + at(w->C.Pos);
}

// object moves into the object at the cursor, or refuses what stands there.
bool object(Walker* w, std::string_view what) {
  if (peek(w->C) == '{') return true;
  refuse(w, std::string(what) + " is not an object");
  return false;
}

// offset reads the decimal text of an offset: digits without a leading zero, in 64 bits.
bool offset(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (!digit(ch)) return false;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void entry(Walker* w, std::string_view name, AsarMember* out) {
  bool has_offset = false, has_size = false;
  const std::string what = quote(name);
  each(w, [&](const std::string& key) {
    int ch = peek(w->C);
    if (key == "offset" && ch == '"' && !has_offset) {
      if (!offset(str(&w->C), &out->Offset))
        refuse(w, what + " has an offset that is not a number");
      has_offset = true;
    } else if (key == "size" && ch != '"' && !has_size) {
      const std::size_t start = w->C.Pos;
      skip(&w->C);
      std::int64_t n = -1;
      if (!integer(w->C.Text.substr(start, w->C.Pos - start), &n) || n < 0)
        refuse(w, what + " has a size that is not a count of bytes");
      out->Size = static_cast<std::uint64_t>(n);
      has_size = true;
    } else if (key == "unpacked" && (ch == 't' || ch == 'f')) {
      if (ch == 't') refuse(w, what + " is kept outside the archive (unpacked)");
      skip(&w->C);
    } else if ((key == "executable" && (ch == 't' || ch == 'f')) ||
               (key == "integrity" && ch == '{')) {
      skip(&w->C);  // the archive as a whole is signed; its own digests add nothing
    } else if (key == "files") {
      refuse(w, what + " is a folder");
    } else if (key == "link") {
      refuse(w, what + " is a link");
    } else {
      refuse(w, what + " has an unexpected member " + quote(key));
    }
  });
  if (!has_offset || !has_size) refuse(w, what + " lacks its offset or size");
}

}  // namespace

Error locate(std::string_view header, std::string_view name, AsarMember* out) {
  if (Error e = check(header)) return "asar header: " + *e;
  Walker w{Cursor{header}, none};
  ws(&w.C);
  bool has_files = false, found = false;
  AsarMember m;
  if (!object(&w, "the header")) return w.First;
  each(&w, [&](const std::string& key) {
    if (key != "files" || has_files) return refuse(&w, "unexpected member " + quote(key));
    has_files = true;
    if (!object(&w, "files")) return;
    each(&w, [&](const std::string& file) {
      if (file != name) return skip(&w.C);
      if (found) return refuse(&w, quote(name) + " is listed twice");
      found = true;
      if (object(&w, quote(name))) entry(&w, name, &m);
    });
  });
  if (w.First) return w.First;
  if (!found) return "asar header: no " + quote(name) + " at the root";
  *out = m;
  return none;
}

Error decode(std::string_view text, Envelope* out) { return top(text, out, "Envelope", nullptr); }

Error decode(std::string_view text, Index* out) { return top(text, out, "Index", nullptr); }

Error decode(std::string_view text, Details* out) { return top(text, out, "Details", nullptr); }

Error decode(std::string_view text, Release* out, std::string* member) {
  return top(text, out, "Release", member);
}

Error spellings(std::string_view text, std::string_view field, std::vector<std::string>* out) {
  if (Error e = check(text)) return e;
  Decoder d{Cursor{text}, none, "", ""};
  std::vector<std::string> found;
  ws(&d.C);
  if (peek(d.C) == '{') {
    members(&d, [&](const std::string& key) {
      if (selects(key, field) && std::find(found.begin(), found.end(), key) == found.end())
        found.push_back(key);
      skip(&d.C);
    });
  }
  *out = std::move(found);
  return none;
}

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (b < 0x20) {
          q += "\\u00";
          q += kHex[b >> 4];
          q += kHex[b & 15];
        } else {
          q += ch;
        }
    }
  }
  return q + "\"";
}

}  // namespace vorn
