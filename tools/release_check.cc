// vorn-release pack and check: an app bundle packed and an archive judged by the installer's rules.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "json.h"
#include "pack.h"
#include "paths.h"

namespace vorn {
namespace {

// The two commands here, pack and check, share one shape: parse the arguments, answer a usage
// mistake with this help, do the work through a helper, then turn what it found into messages and
// an exit status. Findings go to standard error. Standard output carries only the help, the
// version or the JSON object, so that a script can read it.
constexpr char kPackHelp[] =
    "usage: vorn-release pack APP_DIR OUT.zip\n"
    "\n"
    "Writes the tree at APP_DIR (normally " VORN_BUNDLE_NAME
    ") as a ZIP archive with every entry\n"
    "under \"<base name of APP_DIR>/\": directories, regular files with their mode, and\n"
    "symbolic links stored as links. The same tree gives the same bytes. The tree is held\n"
    "to the installer's rules first, and every problem is listed: the top folder must "
    "be\n" VORN_BUNDLE_NAME
    "; links must be relative, stay below their own directory and not lead out\n"
    "of the bundle through other links; names must not hold a backslash, a colon or\n"
    "\"../\", nor differ from another only in letter case; " VORN_EXECUTABLE
    " must\n"
    "be there with execute permission, and " VORN_VERSION_FILE
    " (or the\n"
    "package.json in " VORN_ASAR_FILE
    ") must decode; only directories, files and\n"
    "links are carried.\n";
constexpr char kCheckHelp[] =
    "usage: vorn-release check BUNDLE.zip [--version V] [--strict] [--json]\n"
    "\n"
    "Holds BUNDLE.zip (- reads standard input) to the installer's rules without writing\n"
    "anything: every entry name, size, link and place, every entry's data inflated and\n"
    "checked against its length and CRC-32, the executable and package.json, whose\n"
    "version is compared with V when given. Reports every problem found, warns about\n"
    "packaging mistakes that break the app after an update, prints the version and\n"
    "exits 0 only when the installer would accept it and the app can start.\n"
    "\n"
    "  --strict   count every warning as an error\n"
    "  --json     print the verdicts as one JSON object on standard output instead\n";
}  // namespace

// The help request is answered before the operands are counted, so --help works without APP_DIR
// and OUT.zip.
int packmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, {}, &a, &why)) return usage("pack", why, kPackHelp);
  if (a.Help) return std::fputs(kPackHelp, stdout), 0;
  if (!a.Options.empty()) return usage("pack", "takes no options", kPackHelp);
  if (a.Positional.size() != 2) return usage("pack", "needs APP_DIR and OUT.zip", kPackHelp);
  std::vector<std::string> problems;
  // Two kinds of failure come back. A returned Error ends the command with one message, while
  // problems with the tree gather in the list, are told one by one and give kFailed at the end.
  if (Error e = pack(a.Positional[0], a.Positional[1], &problems)) return failed("pack", *e);
  for (const std::string& p : problems) failed("pack", p);
  return problems.empty() ? 0 : kFailed;
}
int checkmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--version"}, {"--strict", "--json"}, &a, &why))
    return usage("check", why, kCheckHelp);
  if (a.Help) return std::fputs(kCheckHelp, stdout), 0;
  // An optional keeps a version that was not given apart from one given as text; check receives it
  // as it is.
  std::optional<std::string> version;
  if (!one(a, "--version", &version, &why)) return usage("check", why, kCheckHelp);
  if (a.Positional.size() != 1) return usage("check", "needs exactly one BUNDLE.zip", kCheckHelp);
  const std::string& path = a.Positional[0];

  const bool json = a.Flags.count("--json") != 0, strict = a.Flags.count("--strict") != 0;
  Report r;
  File f;
  Error e = openinput(path, &f);
  // The check runs only on an input that opened. What it returns is a failure of the run itself,
  // while broken rules are collected in r.
  if (!e) e = check(f, version, &r);
  if (e && !json) return failed("check", *e);
  // Only a --json run gets here with an error. As an entry in Errors it makes "accepted" false and
  // the exit status kFailed.
  if (e) add(&r.Errors, "", *e);  // a CI job reading the JSON learns of it there too
  // Under --strict the warnings count as errors; the installer itself would not refuse.
  const bool refused = !r.Errors.empty();
  if (strict) {
    // The line above must come first, because after this merge Errors no longer tells a refusal
    // from a warning. With no errors and two warnings, refused stays false while Errors grows to
    // two, which gives the "under --strict (2 problems)" message below.
    r.Errors.insert(r.Errors.end(), r.Warnings.begin(), r.Warnings.end());
    // Emptied so that a warning moved into Errors is not listed a second time as a warning.
    r.Warnings.clear();
  }
  if (json) {
    // Valid UTF-8 always: a byte of a name that is not UTF-8 is shown as \xNN.
    const auto text = [](std::string_view s) {
      std::string clean;
      for (std::size_t i = 0; i < s.size();) {
        // Tries 1, 2, 3, then 4 bytes, the longest a UTF-8 character can be, and stops at the
        // first length that is valid. For the bytes C3 A9, n = 1 fails and n = 2 is taken.
        std::size_t n = 1;
        while (n <= 4 && i + n <= s.size() && !utf8(s.substr(i, n))) n++;
        // Both limits are tested again because the loop also ends when no length fits: n is then
        // 5, or i + n is past the end. A lone FF as the last byte stops with n = 2 and i + 2
        // beyond the size.
        if (n <= 4 && i + n <= s.size()) {
          clean.append(s.substr(i, n));
          i += n;
        } else {
          static const char kHex[] = "0123456789abcdef";
          // Plain char may be signed, and a negative value would index outside kHex. Only this one
          // byte is consumed, so the scan resumes at the next. E9 gives digits 14 and 9, shown as
          // \xe9.
          const auto b = static_cast<unsigned char>(s[i++]);
          clean += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
        }
      }
      return quote(clean);
    };
    const auto list = [&](const std::vector<Finding>& v) {
      std::string out = "[";
      for (const Finding& m : v) {
        // The text starts as "[", one byte long, so a longer text means that an element is already
        // there and needs a comma after it. An empty list comes out as [].
        if (out.size() > 1) out += ",";
        out += "{\"rule\":" + text(m.Rule) + ",\"path\":" + text(m.Path) +
               ",\"message\":" + text(m.Text) + "}";
      }
      return out + "]";
    };
    // Built after the --strict merge, so "accepted" can be false for an archive that has only
    // warnings.
    const std::string doc = "{\"archive\":" + text(shown(path)) +
                            ",\"accepted\":" + (r.Errors.empty() ? "true" : "false") +
                            ",\"version\":" + text(r.Version) + ",\"errors\":" + list(r.Errors) +
                            ",\"warnings\":" + list(r.Warnings) + ",\"notes\":" + list(r.Notes) +
                            "}\n";
    if (Error w = output("", doc)) return failed("check", *w);
    return r.Errors.empty() ? 0 : kFailed;
  }
  for (const auto& m : r.Errors) std::fprintf(stderr, "error: %s\n", m.Text.c_str());
  for (const auto& m : r.Warnings) std::fprintf(stderr, "warning: %s\n", m.Text.c_str());
  for (const auto& m : r.Notes) std::fprintf(stderr, "note: %s\n", m.Text.c_str());
  // The count covers errors plus, under --strict, the former warnings. The refused flag then picks
  // whether the installer or only --strict is named as the one refusing.
  if (!r.Errors.empty()) {
    const std::size_t n = r.Errors.size();
    const std::string count = " (" + std::to_string(n) + (n == 1 ? " problem)" : " problems)");
    if (!refused) return failed("check", shown(path) + " would be refused under --strict" + count);
    return failed("check", "the installer would refuse " + shown(path) + count);
  }
  std::fprintf(stderr, "vorn-release check: the installer accepts %s, version %s%s\n",
               shown(path).c_str(), quote(r.Version).c_str(),
               r.Warnings.empty() ? "" : ", but see the warnings above");
  std::printf("%s\n", r.Version.c_str());
  // printf may only fill a buffer, so a full disk or closed pipe can show up as late as this
  // flush. Without the test, a caller could get exit status 0 and no version.
  return std::fflush(stdout) == 0 ? 0 : failed("check", "cannot write standard output");
}
}  // namespace vorn
