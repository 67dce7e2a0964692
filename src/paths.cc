/*
 * Rewrites paths as text and brings names to a form in which they can be compared. join and parent
 * build a string and leave its normalising to clean, while fold uses utf8proc for names beyond
 * ASCII and a plain letter loop for the rest. The functions share no state.
 */
#include "paths.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>

namespace vorn {

// One pass appends elements to out and cuts them off again at "..". "/a/../../b" grows to "/a", is
// cut to "/", ignores the second ".." and ends as "/b"; "a/../../b" ends as "../b".
std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  if (rooted) out.push_back('/');
  // dotdot is where ".." may no longer cancel: after the root, or after leading ".."s.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      i++;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        std::size_t cut = out.rfind('/');
        // For "/a" the last slash is the root's own, at 0, so the cut is raised to 1 to keep it.
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  // Without this, an empty a would turn "b" into the rooted "/b".
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string parent(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/a" gives "/"; an empty string would be cleaned to ".".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

namespace {

// mapped is s through utf8proc with options, or nothing when s is not UTF-8.
std::optional<std::string> mapped(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | options));
  std::optional<std::string> r;
  // A negative n is utf8proc's error code. The buffer is malloc'd by utf8proc, so it is copied
  // here and then freed.
  if (n >= 0) r.emplace(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

}  // namespace

std::string fold(std::string_view p) {
  std::string s(p);
  if (!ascii(p)) {
    // Decomposed first, so that canonically equivalent spellings enter case folding
    // alike (U+0345 folds to U+03B9, which then sorts among the other marks otherwise),
    // then folded and decomposed again, until another round changes nothing.
    std::optional<std::string> d = mapped(p, UTF8PROC_DECOMPOSE);
    for (int round = 0; d && round < 4; round++) {
      std::optional<std::string> f = mapped(*d, UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
      // A failed round keeps the last good d.
      if (!f || *f == *d) break;
      d = std::move(f);
    }
    if (d) return *d;
  }
  // Reached by ASCII names and by those that mapped rejected.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// s must not be empty, as its first byte is read unchecked. With a result of 0, *n is 1 even for a
// longer code point.
char foldletter(std::string_view s, std::size_t* n) {
  *n = 1;
  unsigned char b = static_cast<unsigned char>(s[0]);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b - 'A' + 'a');
  if (b >= 'a' && b <= 'z') return static_cast<char>(b);
  if (s.starts_with("\xc5\xbf")) {
    *n = 2;
    return 's';
  }
  if (s.starts_with("\xe2\x84\xaa")) {
    *n = 3;
    return 'k';
  }
  return 0;
}

bool utf8(std::string_view p) {
  const auto* b = reinterpret_cast<const utf8proc_uint8_t*>(p.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(p.size()); left > 0;) {
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = utf8proc_iterate(b, left, &c);
    // Stopping at 0 as well as at errors means each further round consumes bytes.
    if (n <= 0) return false;
    b += n;
    left -= n;
  }
  return true;
}

bool ascii(std::string_view p) {
  for (char c : p) {
    // Where char is signed, byte 0xC3 is -61 and would pass as ASCII without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace vorn
