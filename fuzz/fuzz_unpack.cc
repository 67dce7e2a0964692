// fuzz_unpack: extraction of an arbitrary archive into dir/stage, dir fresh for each
// input. Whatever the archive holds, a failure is a Panic, nothing appears in dir beside
// stage, stage holds nothing beside the bundle, files get 0644 or 0755 and directories
// 0755, and every link, walked as the system walks it through the other links, stays
// inside the bundle.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fail.h"
#include "files.h"
#include "fuzz.h"
#include "paths.h"
#include "unpack.h"

namespace {

constexpr std::string_view kApp = "Fenly.app";
constexpr int kMaxHops = 40;  // after as many links the system gives up with ELOOP

std::string scratch;  // holds the archive and, during each input, dir

// names lists the entries of directory path, or stops the fuzzer if it cannot.
std::vector<std::string> names(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  vorn::expect(d != nullptr, "cannot list an unpacked directory");
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// within tells whether path is root or lies below it.
bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// push queues the elements of text so that the first one is walked next.
void push(std::string_view text, std::vector<std::string>* todo) {
  std::vector<std::string> elems;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) elems.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  todo->insert(todo->end(), elems.rbegin(), elems.rend());
}

// follow queues the text of the link at path; a rooted text restarts the walk at "/".
void follow(const std::string& path, std::string* at, std::vector<std::string>* todo) {
  char text[vorn::kMaxLinkText + 1];
  ssize_t n = ::readlink(path.c_str(), text, sizeof text);
  vorn::expect(n > 0 && n < static_cast<ssize_t>(sizeof text), "cannot read an unpacked link");
  if (text[0] == '/') *at = "/";
  push(std::string_view(text, static_cast<std::size_t>(n)), todo);
}

// contained walks the text of the link at path as the system would, replacing each
// element that is a link by its text and taking all others lexically (so a name missing
// now counts as a directory that may appear later), and tells whether every place on the
// way lies inside root. A loop is harmless: the system refuses it.
bool contained(const std::string& path, const std::string& root) {
  std::string at = vorn::parent(path);
  std::vector<std::string> todo;
  follow(path, &at, &todo);
  int hops = 0;
  while (within(at, root)) {
    if (todo.empty()) return true;
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      at = vorn::parent(at);
      continue;
    }
    std::string next = vorn::join(at, elem);
    struct stat st;
    // Only names inside root are looked up, so the walk never leaves the tree we made.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++hops > kMaxHops) return true;
    follow(next, &at, &todo);
  }
  return false;
}

// check walks the tree under path, never following links.
void check(const std::string& path, const std::string& root) {
  for (const std::string& name : names(path)) {
    std::string p = path + "/" + name;
    struct stat st;
    vorn::expect(::lstat(p.c_str(), &st) == 0, "cannot query an unpacked name");
    mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      vorn::expect(perm == 0755, "an unpacked directory has a mode other than 0755");
      check(p, root);
    } else if (S_ISREG(st.st_mode)) {
      vorn::expect(perm == 0644 || perm == 0755,
                   "an unpacked file has a mode other than 0644 or 0755");
    } else if (S_ISLNK(st.st_mode)) {
      vorn::expect(contained(p, root), "an unpacked link leads out of the bundle");
    } else {
      vorn::expect(false, "unpack made something that is neither file, directory nor link");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static vorn::TempDir dir;
  scratch = dir.Path;
  ::umask(022);  // so that the modes checked are the ones unpack asked for
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = scratch + "/bundle.zip";
  const std::string dir = scratch + "/dir";
  const std::string stage = dir + "/stage";
  vorn::expect(
      !vorn::writefile(archive, std::string_view(reinterpret_cast<const char*>(data), size), 0644),
      "cannot write the archive");
  vorn::expect(::mkdir(dir.c_str(), 0700) == 0 && ::mkdir(stage.c_str(), 0700) == 0,
               "cannot create the stage");
  vorn::File f;
  vorn::expect(!vorn::open(archive, &f), "cannot open the archive");
  try {
    vorn::unpack(f, size, stage, std::string(kApp));
  } catch (const vorn::Panic&) {
    // Any other exception escapes, and libFuzzer reports it as a crash.
  }

  std::vector<std::string> around = names(scratch);
  vorn::expect(around.size() == 2, "unpack wrote beside dir");
  std::vector<std::string> in_dir = names(dir);
  vorn::expect(in_dir.size() == 1 && in_dir[0] == "stage", "unpack wrote beside the stage");
  struct stat st;
  vorn::expect(::lstat(stage.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the stage is gone");
  std::vector<std::string> in_stage = names(stage);
  vorn::expect(in_stage.empty() || (in_stage.size() == 1 && in_stage[0] == kApp),
               "unpack wrote beside the bundle");
  check(stage, stage + "/" + std::string(kApp));

  vorn::expect(!vorn::removeall(dir), "cannot remove the stage");
  return 0;
}
