// fuzz_json: the JSON decoder on arbitrary text, into both records. Any outcome is
// allowed, but a failure leaves the record as it was, and whatever was decoded comes
// back unchanged from the text that quote writes for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "json.h"

namespace {

bool same(const vorn::Envelope& a, const vorn::Envelope& b) {
  return a.Payload == b.Payload && a.Signature == b.Signature;
}

bool same(const vorn::Release& a, const vorn::Release& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  for (auto i = a.Files.begin(), j = b.Files.begin(); i != a.Files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Size != j->second.Size ||
        i->second.SHA256 != j->second.SHA256) {
      return false;
    }
  }
  return true;
}

std::string text(const vorn::Envelope& e) {
  return "{\"Payload\":" + vorn::quote(e.Payload) + ",\"Signature\":" + vorn::quote(e.Signature) +
         "}";
}

std::string text(const vorn::Release& r) {
  std::string files;
  for (const auto& [platform, p] : r.Files) {
    if (!files.empty()) files += ',';
    files += vorn::quote(platform) + ":{\"Size\":" + std::to_string(p.Size) +
             ",\"SHA256\":" + vorn::quote(p.SHA256) + "}";
  }
  return "{\"Version\":" + vorn::quote(r.Version) + ",\"Files\":{" + files + "}}";
}

// check decodes input into a record that starts as before. Decoded strings are valid
// UTF-8 (anything else became U+FFFD), which quote promises to carry unchanged.
template <typename Record>
void check(std::string_view input, const Record& before) {
  Record got = before;
  if (vorn::decode(input, &got)) {
    vorn::expect(same(got, before), "a failed decode changed the record");
    return;
  }
  Record again;
  vorn::expect(!vorn::decode(text(got), &again), "the decoded record, written out, fails");
  vorn::expect(same(again, got), "the decoded record, written out, decodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, vorn::Envelope{"earlier payload", "earlier signature"});
  check(input, vorn::Release{"0.9", {{"darwin-x64", {7, "earlier digest"}}}});
  return 0;
}
