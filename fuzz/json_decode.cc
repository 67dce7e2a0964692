// json_decode: the installer's JSON decoder as a filter, for fuzz/differential.js to hold
// the host library's decoder to it. Reads file names, one a line, from stdin; for each
// prints one line: the Envelope and the Release that the file's text decodes to, or
// "error", with every string as the hex of its bytes so that no text is re-encoded on the
// way:
//   E <payload hex> <signature hex>|error <TAB> R <version hex> [<platform hex>:<size>:<sha256 hex>,...]|error
// Files are listed as the decoder keeps them: one per platform, in byte order.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "json.h"

namespace {

std::string hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main() {
  std::string name;
  while (std::getline(std::cin, name)) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "json_decode: cannot read %s\n", name.c_str());
      return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    vorn::Envelope e;
    if (vorn::decode(text, &e)) line += "E error";
    else line += "E " + hex(e.Payload) + " " + hex(e.Signature);
    vorn::Release r;
    if (vorn::decode(text, &r)) {
      line += "\tR error";
    } else {
      line += "\tR " + hex(r.Version) + " [";
      bool first = true;
      for (const auto& [platform, p] : r.Files) {
        if (!first) line += ',';
        first = false;
        line += hex(platform) + ":" + std::to_string(p.Size) + ":" + hex(p.SHA256);
      }
      line += "]";
    }
    std::cout << line << '\n';
  }
  return 0;
}
