/*
 * Converts bytes to and from base64 and hexadecimal text. The decoders build their result in a
 * local string and move it to *out only on success, so a failure leaves the caller's string as it
 * was. Errors about a bad character name its offset in the text, line breaks counted.
 */
#include "base64.h"

#include <cstdint>

namespace vorn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

// The inverse of kAlphabet. "=" gives -1 like any other foreign character, so unbase64 must deal
// with padding before it calls this.
int sextet(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

int nibble(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string illegal(std::size_t pos) {
  return "base64: illegal data at offset " + std::to_string(pos);
}

}  // namespace

Error unbase64(std::string_view text, std::string* out) {
  std::string data;
  data.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int n = 0;          // characters of the current group, padding included
  int pad = 0;        // "=" among them
  bool done = false;  // the padded group closed the text
  for (std::size_t i = 0; i < text.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r' || ch == '\n') continue;
    // After a padded group only line breaks may follow; even another "=" is refused.
    if (done) return illegal(i);
    if (ch == '=') {
      if (n < 2) return illegal(i);  // a group carries at least one byte
      n++;
      pad++;
      if (n < 4) continue;
      // Two characters hold one byte and three hold two; the bits left over are ignored,
      // so more than one text decodes to the same bytes.
      data.push_back(static_cast<char>(pad == 2 ? bits >> 4 : bits >> 10));
      // "TWE=" leaves 18 bits, 79236: shifted by 10 they give 77, "M", and by 2, masked, 97, "a".
      // "TQ==" leaves 12 bits, 1232, and shifted by 4 they give "M" alone.
      if (pad == 1) data.push_back(static_cast<char>(bits >> 2 & 0xff));
      done = true;
      continue;
    }
    int v = sextet(ch);
    // The pad test refuses a letter after the first "=", as in "TQ=A".
    if (v < 0 || pad > 0) return illegal(i);
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++n < 4) continue;
    data.push_back(static_cast<char>(bits >> 16 & 0xff));
    data.push_back(static_cast<char>(bits >> 8 & 0xff));
    data.push_back(static_cast<char>(bits & 0xff));
    bits = 0;
    n = 0;
  }
  // Reached with one to three characters pending, as in "TQ" or "TQ=". Empty text has none and
  // decodes to no bytes.
  if (n > 0 && !done) return illegal(text.size());  // the last group lacks its padding
  *out = std::move(data);
  return none;
}

std::string base64(std::string_view data) {
  std::string s;
  s.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a plain char may be signed: a byte from 0x80 up would then
  // be sign-extended and spoil the bits of its neighbours.
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    s += kAlphabet[v >> 18];
    s += kAlphabet[v >> 12 & 63];
    s += kAlphabet[v >> 6 & 63];
    s += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the low four bits of the second being zero: "M",
  // 0x4d, gives 19 and 16, so "TQ==".
  if (data.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    s += kAlphabet[v >> 18];
    s += kAlphabet[v >> 12 & 63];
    s += "==";
  } else if (data.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    s += kAlphabet[v >> 18];
    s += kAlphabet[v >> 12 & 63];
    s += kAlphabet[v >> 6 & 63];
    s += '=';
  }
  return s;
}

// The whole text is checked before anything is decoded, so the second loop can use nibble without
// testing for -1. A bad character is therefore reported ahead of an odd length.
Error unhex(std::string_view text, std::string* out) {
  for (std::size_t i = 0; i < text.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (nibble(ch) >= 0) continue;
    std::string shown(1, static_cast<char>(ch));
    // Bytes outside printable ASCII are shown escaped, a line feed as \x0a, to keep the message on
    // one readable line.
    if (ch < 0x20 || ch > 0x7e) shown = std::string("\\x") + kHex[ch >> 4] + kHex[ch & 15];
    return "hex: invalid character '" + shown + "' at offset " + std::to_string(i);
  }
  if (text.size() % 2 != 0) return "hex: odd length";
  std::string data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    data.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  *out = std::move(data);
  return none;
}

std::string hex(std::string_view data) {
  std::string s;
  s.reserve(data.size() * 2);
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace vorn
