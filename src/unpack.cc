#include "unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fail.h"
#include "paths.h"

namespace vorn {
namespace {

// The installed app's modes are the archive's and the rules', whoever runs the installer:
// a caller's umask of 077 would leave an app other accounts cannot open. So each folder
// and file made is given its mode again after it is created.

// makedirs creates path and its ancestors unless *made, the directory created last,
// is path or below it: nothing in unpack removes a directory, so that one still stands.
void makedirs(const std::string& path, std::string* made) {
  if (made->starts_with(path) && (made->size() == path.size() || (*made)[path.size()] == '/')) {
    return;
  }
  must(mkdirs(path, 0755, true));
  *made = path;
}

}  // namespace

void unpack(const File& archive, std::uint64_t size, const std::string& dir, std::string_view app,
            std::vector<Made>* list) {
  Zip zip;
  must(open(archive, size, &zip));
  Book b = book(app, dir);
  std::string made;
  // One buffer and one Data serve every entry: the data is inflated straight into
  // the buffer that is written.
  std::vector<std::uint8_t> buf(kChunk);
  Data data;
  Entry e;
  Place p;
  for (;;) {
    bool more = false;
    must(next(&zip, &e, &more));
    if (!more) break;
    if (skipped(b, e)) continue;
    if (refused(admit(&b, e, &p))) invalid();
    if (p.Type == Kind::Dir) {
      makedirs(p.Dest, &made);
      if (list) list->push_back({p.Dest, Kind::Dir, 0});
      continue;
    }
    makedirs(parent(p.Dest), &made);
    must(open(zip, e, &data));
    if (p.Type == Kind::Link) {
      std::size_t have = 0;
      while (have < kMaxLinkText) {
        std::size_t got = 0;
        must(read(&data, std::span(buf.data() + have, kMaxLinkText - have), &got));
        if (got == 0) break;
        have += got;
      }
      if (refused(pend(&b, p, std::string(reinterpret_cast<const char*>(buf.data()), have))))
        invalid();
    } else {
      File out;
      const mode_t mode = filemode(perm(e), p.Dest);
      must(create(p.Dest, mode, &out));
      must(fchmod(out, mode));
      Error copy;
      std::uint64_t written = 0;
      for (;;) {
        std::size_t got = 0;
        copy = read(&data, buf, &got);
        if (copy || got == 0) break;
        copy = write(out, Bytes(buf.data(), got));
        if (copy) break;
        written += got;
      }
      must(close(&out));
      must(copy);
      if (list) list->push_back({p.Dest, Kind::File, written});
    }
    must(close(&data));
  }
  // Each text is local on its own, yet a chain of them can climb out; check them all
  // before any exists, then create them, when no entry can be written through them.
  // The check holds only if every link can take its place: one whose place a directory
  // already holds would leave the others resolving through that directory instead.
  require(settle(b).empty());
  const Links& links = b.Pending;
  for (const auto& [dest, text] : links) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) must(oserror("symlink", dest, EEXIST));
  }
  // The check held for the links as a set: when one cannot be made, the ones already
  // made go too, rather than stand without it.
  std::vector<std::string> made_links;
  for (const auto& [dest, text] : links) {
    if (Error err = symlink(text, dest)) {
      for (const std::string& m : made_links) ::unlink(m.c_str());
      must(err);
    }
    made_links.push_back(dest);
    if (list) list->push_back({dest, Kind::Link, text.size()});
  }
}

Error intact(const std::vector<Made>& made) {
  const auto changed = [](const std::string& what) {
    return "the stage was changed by another process: " + what;
  };
  for (const Made& m : made) {
    struct stat st;
    if (::lstat(m.Path.c_str(), &st) != 0) return changed(oserror("lstat", m.Path, errno));
    const bool kind = m.Type == Kind::Dir    ? S_ISDIR(st.st_mode)
                      : m.Type == Kind::Link ? S_ISLNK(st.st_mode)
                                             : S_ISREG(st.st_mode);
    if (!kind)
      return changed(m.Path + " is no longer the " +
                     (m.Type == Kind::Dir    ? "folder"
                      : m.Type == Kind::Link ? "link"
                                             : "file") +
                     " unpacked");
    if (m.Type != Kind::Dir && static_cast<std::uint64_t>(st.st_size) != m.Size)
      return changed(m.Path + " holds " + std::to_string(st.st_size) + " bytes, not the " +
                     std::to_string(m.Size) + " unpacked");
  }
  return none;
}

}  // namespace vorn
