#include "pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "asar.h"
#include "config.h"
#include "files.h"
#include "json.h"
#include "paths.h"
#include "rules.h"
#include "zip.h"
#include "zipformat.h"

namespace vorn {
namespace {

using namespace zipformat;

constexpr std::size_t kBlock = 256 * 1024;  // one read of file data, one deflate output

// APPNOTE 4.4.2: a Unix host makes the high 16 bits of the external attributes a mode.
constexpr std::uint16_t kMadeBy = (kHostUnix << 8) | kPackVersion;
constexpr std::uint16_t kNeeded = 20;    // deflate and directories
constexpr std::uint16_t kNeeded64 = 45;  // ZIP64
// APPNOTE 4.4.6: an MS-DOS date and time. Every entry gets 1980-01-01 00:00, the
// earliest they hold, so that the bytes depend on the tree alone.
constexpr std::uint16_t kDate = (1 << 5) | 1;
constexpr std::uint16_t kTime = 0;

// Item is one entry to write, as listed from the tree.
struct Item {
  std::string Name;  // in the archive; a directory's ends with "/"
  std::string Path;  // on disk
  Kind Type = Kind::File;
  mode_t Perm = 0;
  std::uint64_t Size = 0;  // a file's length when it was listed
  std::string Text;        // a link's
  dev_t Dev = 0;
  ino_t Ino = 0;
};

// Record is what the central directory says of one written entry.
struct Record {
  std::string Name;
  std::uint16_t Flags = 0;
  std::uint16_t Method = 0;
  std::uint32_t CRC = 0;
  std::uint32_t Attrs = 0;
  std::uint64_t Packed = 0;
  std::uint64_t Size = 0;
  std::uint64_t Offset = 0;
};

template <typename T>
void put(std::string* b, T v) {
  for (std::size_t i = 0; i < sizeof(T); i++) b->push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t low32(std::uint64_t v) {
  return v >= kFull32 ? kFull32 : static_cast<std::uint32_t>(v);
}

struct Dir {  // owns one open directory stream
  DIR* D = nullptr;
  ~Dir() {
    if (D) ::closedir(D);
  }
};

// list adds the entry at path, named name in the archive, and everything below it; what
// the archive cannot carry goes to *problems.
Error list(const std::string& path, const std::string& name, const struct stat& st,
           std::vector<Item>* out, std::vector<std::string>* problems) {
  Item it;
  it.Name = name;
  it.Path = path;
  it.Perm = st.st_mode & 0777;
  it.Dev = st.st_dev;
  it.Ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    it.Size = static_cast<std::uint64_t>(st.st_size);
    out->push_back(std::move(it));
    return none;
  }
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the installer reads, to tell a text it would cut.
    std::vector<char> buf(kMaxLinkText + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return oserror("readlink", path, errno);
    if (static_cast<std::size_t>(n) > kMaxLinkText) {
      problems->push_back("link " + quote(name) + " has a text longer than the " +
                          std::to_string(kMaxLinkText) + " bytes the installer reads");
      return none;
    }
    it.Type = Kind::Link;
    it.Text.assign(buf.data(), static_cast<std::size_t>(n));
    out->push_back(std::move(it));
    return none;
  }
  if (!S_ISDIR(st.st_mode)) {
    problems->push_back(quote(name) +
                        " is not a directory, regular file or link; the installer cannot carry it");
    return none;
  }
  it.Type = Kind::Dir;
  it.Name += "/";
  out->push_back(std::move(it));

  std::vector<std::string> children;
  {
    Dir d;
    d.D = ::opendir(path.c_str());
    if (!d.D) return oserror("opendir", path, errno);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.D);
      if (!e) {
        if (errno != 0) return oserror("readdir", path, errno);
        break;
      }
      std::string c = e->d_name;
      if (c != "." && c != "..") children.push_back(std::move(c));
    }
  }
  for (const std::string& c : children) {
    const std::string p = path + "/" + c;
    struct stat cs;
    if (::lstat(p.c_str(), &cs) != 0) return oserror("stat", p, errno);
    if (Error e = list(p, name + "/" + c, cs, out, problems)) return e;
  }
  return none;
}

// attrs is the external attributes an item is written with (APPNOTE 4.4.15): the
// Unix mode in the high 16 bits, the MS-DOS directory bit for directories.
std::uint32_t attrs(const Item& it) {
  switch (it.Type) {
    case Kind::Dir:
      return ((kModeDir | it.Perm) << 16) | kDosDir;
    case Kind::Link:
      return (kModeLink | 0777) << 16;
    case Kind::File:
      break;
  }
  return (kModeFile | it.Perm) << 16;
}

// version judges the package.json the installer reads after extraction: the version
// file pkg or, without one, the one in the app.asar at asar.
Verdict version(const std::string& app, const Item* pkg, const Item* asar) {
  const std::string pkgname = app + "/" + kVersionFile, asarname = app + "/" + kAsarFile;
  std::string text, unused;
  if (pkg) {
    if (pkg->Type != Kind::File)
      return pkgname + " is a directory; the installer reads the version from it";
    if (Error e = readall(pkg->Path, &text)) return e;
    return versioned(pkgname, text, &unused);
  }
  if (!asar) return unversioned(app);
  if (asar->Type != Kind::File)
    return asarname + " is a directory; the installer reads the version from it";
  File f;
  Error io;
  if (Error e = open(asar->Path, &f)) return e;
  if (Verdict v = asarfile(f, base(kVersionFile), &text, &io)) return io ? v : asarname + ": " + *v;
  return versioned(asarname + " (" + base(kVersionFile) + ")", text, &unused);
}

// judge holds the items, as the entries they become, to the installer's rule book,
// adding every problem to *problems.
void judge(const std::vector<Item>& items, const std::string& app,
           std::vector<std::string>* problems) {
  if (app != kBundleName) {
    problems->push_back("the top folder is " + quote(app) + "; the installer unpacks only " +
                        quote(std::string(kBundleName) + "/"));
  }
  Book b = book(app, "/");
  Names seen;
  std::map<std::string, const Item*> placed;  // destination -> item
  for (const Item& it : items) {
    Entry e;
    e.Name = it.Name;
    e.Host = kHostUnix;
    e.Attrs = attrs(it);
    e.Size = it.Type == Kind::Link ? it.Text.size() : it.Size;
    Place p;
    if (Verdict v = admit(&b, e, &p)) {
      problems->push_back(*v);
      continue;
    }
    if (Verdict v = storable(it.Name)) problems->push_back(*v);
    if (Verdict v = distinct(&seen, p.Name, p.Type)) problems->push_back(*v);
    placed[p.Dest] = &it;
    if (it.Type != Kind::Link) continue;
    if (Verdict v = linkable(it.Name, it.Text)) problems->push_back(*v);
    if (Verdict v = pend(&b, p, it.Text)) problems->push_back(*v);
  }
  for (const Settled& v : settle(b)) problems->push_back(v.Reason);
  // found is the item that path, in the app, leads to through the links, if any.
  std::string at;
  auto found = [&](std::string_view path) -> const Item* {
    const KindOf kind = [&](const std::string& place) -> std::optional<Kind> {
      auto it = placed.find(place);
      if (it == placed.end()) return std::nullopt;
      return it->second->Type;
    };
    if (!reach(b.Pending, join("/", app), path, kind, &at)) return nullptr;
    auto it = placed.find(at);
    return it == placed.end() ? nullptr : it->second;
  };
  const Item* exe = found(kExecutable);
  if (Verdict v = runnable(app + "/" + kExecutable, exe, exe ? exe->Type : Kind::File,
                           exe ? filemode(exe->Perm, at) : 0))
    problems->push_back(*v);
  std::set<std::string> places;
  for (const auto& [place, item] : placed) places.insert(place);
  for (const auto& [place, text] : b.Pending) places.insert(place);
  const Children children = among(&places, join("/", app));
  std::set<std::string> told;
  for (const char* path : {kVersionFile, kAsarFile}) {
    if (Verdict v = misspelt(app, path, children); v && told.insert(*v).second)
      problems->push_back(*v);
  }
  if (Verdict v = version(app, found(kVersionFile), found(kAsarFile))) problems->push_back(*v);
}

// Out is the archive being written. Writes go by offset, so that a local header can
// be completed once its data is written, and data rewritten stored.
struct Out {
  File F;
  std::uint64_t At = 0;
};

Error putat(const Out& o, std::uint64_t off, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(o.F.Fd, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oserror("write", o.F.Path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
  return none;
}

Error put(Out* o, std::string_view data) {
  if (Error e = putat(*o, o->At, data)) return e;
  o->At += data.size();
  return none;
}

// head is r's local header (APPNOTE 4.3.7). An entry of 4 GiB or more carries both
// sizes in a ZIP64 field (4.5.3: the local one holds both or neither).
std::string head(const Record& r) {
  const bool big = r.Size >= kFull32;
  std::string b;
  put(&b, kLocalSig);
  put(&b, big ? kNeeded64 : kNeeded);
  put(&b, r.Flags);
  put(&b, r.Method);
  put(&b, kTime);
  put(&b, kDate);
  put(&b, r.CRC);
  put(&b, big ? kFull32 : static_cast<std::uint32_t>(r.Packed));
  put(&b, big ? kFull32 : static_cast<std::uint32_t>(r.Size));
  put(&b, static_cast<std::uint16_t>(r.Name.size()));
  put(&b, static_cast<std::uint16_t>(big ? kExtraHead + 16 : 0));
  b += r.Name;
  if (big) {
    put(&b, kZip64Extra);
    put<std::uint16_t>(&b, 16);
    put(&b, r.Size);
    put(&b, r.Packed);
  }
  return b;
}

// central is r's central directory record (APPNOTE 4.3.12); the ZIP64 field holds just
// the values that do not fit, in the order of 4.5.3.
std::string central(const Record& r) {
  std::string extra;
  if (r.Size >= kFull32) put(&extra, r.Size);
  if (r.Packed >= kFull32) put(&extra, r.Packed);
  if (r.Offset >= kFull32) put(&extra, r.Offset);
  std::string b;
  put(&b, kCentralSig);
  put(&b, kMadeBy);
  put(&b, extra.empty() ? kNeeded : kNeeded64);
  put(&b, r.Flags);
  put(&b, r.Method);
  put(&b, kTime);
  put(&b, kDate);
  put(&b, r.CRC);
  put(&b, low32(r.Packed));
  put(&b, low32(r.Size));
  put(&b, static_cast<std::uint16_t>(r.Name.size()));
  put(&b, static_cast<std::uint16_t>(extra.empty() ? 0 : kExtraHead + extra.size()));
  put<std::uint16_t>(&b, 0);  // comment
  put<std::uint16_t>(&b, 0);  // disk
  put<std::uint16_t>(&b, 0);  // internal attributes
  put(&b, r.Attrs);
  put(&b, low32(r.Offset));
  b += r.Name;
  if (!extra.empty()) {
    put(&b, kZip64Extra);
    put(&b, static_cast<std::uint16_t>(extra.size()));
    b += extra;
  }
  return b;
}

// end is the end of the archive for records whose directory starts at start and
// is size bytes long: ZIP64 end record and locator when needed (4.3.14, 4.3.15),
// then the end of central directory record (4.3.16).
std::string end(std::uint64_t count, std::uint64_t start, std::uint64_t size) {
  std::string b;
  if (count >= kFull16 || start >= kFull32 || size >= kFull32) {
    const std::uint64_t at = start + size;
    put(&b, kEnd64Sig);
    put<std::uint64_t>(&b, kEnd64Len - kEnd64Counted);
    put(&b, kMadeBy);
    put(&b, kNeeded64);
    put<std::uint32_t>(&b, 0);  // this disk
    put<std::uint32_t>(&b, 0);  // the directory's disk
    put(&b, count);
    put(&b, count);
    put(&b, size);
    put(&b, start);
    put(&b, kLocatorSig);
    put<std::uint32_t>(&b, 0);
    put(&b, at);
    put<std::uint32_t>(&b, 1);  // disks
  }
  const std::uint16_t n = count >= kFull16 ? kFull16 : static_cast<std::uint16_t>(count);
  put(&b, kEndSig);
  put<std::uint16_t>(&b, 0);
  put<std::uint16_t>(&b, 0);
  put(&b, n);
  put(&b, n);
  put(&b, low32(size));
  put(&b, low32(start));
  put<std::uint16_t>(&b, 0);  // comment
  return b;
}

// Deflater owns one raw deflate stream, reset for each entry.
struct Deflater {
  z_stream Z{};
  bool Ready = false;
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  ~Deflater() {
    if (Ready) ::deflateEnd(&Z);
  }
};

// Buffers are the two blocks every file's data passes through.
struct Buffers {
  std::vector<std::uint8_t> In = std::vector<std::uint8_t>(kBlock);
  std::vector<std::uint8_t> Out = std::vector<std::uint8_t>(kBlock);
};

std::string_view text(const std::vector<std::uint8_t>& b, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), n);
}

// Chunks are the sizes a large entry is cut into before it is deflated. Each chunk's
// deflate output ends with a full flush: byte-aligned, with nothing before it left to
// refer to, so that a chunk compresses to the same bytes wherever it lies in the entry
// and in whatever release. The cuts are where a rolling hash of the last 64 bytes says,
// so that an insertion moves only the cuts near it. The block map finds the chunks again
// by the empty stored block that ends each one.
struct Chunks {
  std::uint32_t Min = 0;  // no cut closer than this to the one before; 0: no chunks
  std::uint32_t Max = 0;  // always a cut after this many bytes
  int Bits = 0;           // a cut where the hash's top Bits bits are 0: 2^Bits apart on average
};

// The app's code changes in every release, a few bytes of it at a time: its archive is
// cut into chunks of 32 KiB to 512 KiB, about 160 KiB apart, each costing a full flush
// and a fresh window (about 2 % more compressed bytes; chunks half as large cost twice
// that and save little more). Other large files, the framework's, are not cut: a new
// framework changes them all through, so their chunks would cost size and save nothing.
constexpr Chunks kCodeChunks = {32 << 10, 512 << 10, 17};

// chunks says how the file it, of the app at app, is cut.
Chunks chunks(const std::string& app, const Item& it) {
  if (it.Name == app + "/" + kAsarFile) return kCodeChunks;
  return {};
}

// kGear is the rolling hash's table: a fixed random value for each byte, so that the
// same bytes are cut alike by every pack.
constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x766f726e63757473;  // splitmix64, from a fixed seed
  for (std::uint64_t& v : t) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return t;
}();

// Cutter finds the cuts in a stream of bytes: a gear hash, in which a byte's part has
// left the 64-bit value 64 bytes later.
struct Cutter {
  Chunks C;
  std::uint64_t Hash = 0;
  std::uint64_t Since = 0;  // bytes since the last cut

  // cut is how many of the n bytes at p belong to the current chunk; it is n when the
  // chunk goes on past them, and the cut is made otherwise.
  std::size_t cut(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t mask = ~std::uint64_t{0} << (64 - C.Bits);
    for (std::size_t i = 0; i < n; i++) {
      Since++;
      // Bytes more than 64 before the earliest cut cannot sway it: they are not hashed.
      if (Since + 64 <= C.Min) continue;
      Hash = (Hash << 1) + kGear[p[i]];
      if ((Since >= C.Min && (Hash & mask) == 0) || Since >= C.Max) {
        Since = 0;
        return i + 1;
      }
    }
    return n;
  }
};

// deflating runs z over n bytes at in with the flush given, writing what comes out into
// o; *over is true as soon as the output reaches limit bytes (the entry is then stored).
Error deflating(const Item& it, Deflater* z, Buffers* b, Out* o, const std::uint8_t* in,
                std::size_t n, int flush, std::uint64_t start, bool* over) {
  z->Z.next_in = const_cast<std::uint8_t*>(in);
  z->Z.avail_in = static_cast<uInt>(n);
  do {
    z->Z.next_out = b->Out.data();
    z->Z.avail_out = static_cast<uInt>(b->Out.size());
    if (::deflate(&z->Z, flush) == Z_STREAM_ERROR) return "deflate: " + it.Path + ": stream error";
    if (Error e = put(o, text(b->Out, b->Out.size() - z->Z.avail_out))) return e;
    if (o->At - start >= it.Size) {
      *over = true;
      return none;
    }
  } while (z->Z.avail_out == 0);
  return none;
}

// deflated writes f deflated into o, cut into chunks as c says, computing *crc; *shrunk
// is false (and the output incomplete) as soon as it is no smaller than the file's size.
Error deflated(const File& f, const Item& it, Chunks c, Out* o, Deflater* z, Buffers* b,
               std::uint32_t* crc, bool* shrunk) {
  if (::deflateReset(&z->Z) != Z_OK) return "deflate: " + it.Path + ": cannot reset";
  const std::uint64_t start = o->At;
  std::uint64_t count = 0;
  Cutter cutter{c};
  *crc = ::crc32(0, nullptr, 0);
  *shrunk = false;
  bool over = false;
  for (bool finish = false; !finish;) {
    std::size_t got = 0;
    if (Error e = read(f, b->In, &got)) return e;
    finish = got == 0;
    *crc = ::crc32(*crc, b->In.data(), static_cast<uInt>(got));
    const std::uint8_t* p = b->In.data();
    for (std::size_t left = got; left > 0 && c.Min > 0;) {
      const std::size_t n = cutter.cut(p, left);
      // A cut at the file's very end is its end, not a flush.
      const bool cut = n < left || (cutter.Since == 0 && count + n < it.Size);
      if (!cut) break;
      if (Error e = deflating(it, z, b, o, p, n, Z_FULL_FLUSH, start, &over)) return e;
      if (over) return none;  // store it instead
      p += n;
      left -= n;
      count += n;
    }
    const std::size_t rest = static_cast<std::size_t>(b->In.data() + got - p);
    count += rest;
    if (Error e = deflating(it, z, b, o, p, rest, finish ? Z_FINISH : Z_NO_FLUSH, start, &over))
      return e;
    if (over) return none;
  }
  if (count != it.Size) return it.Path + ": changed while it was packed";
  *shrunk = true;
  return none;
}

// stored writes f as it is into o, computing *crc.
Error stored(const File& f, const Item& it, Out* o, Buffers* b, std::uint32_t* crc) {
  if (::lseek(f.Fd, 0, SEEK_SET) != 0) return oserror("seek", it.Path, errno);
  std::uint64_t count = 0;
  *crc = ::crc32(0, nullptr, 0);
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(f, b->In, &got)) return e;
    if (got == 0) break;
    count += got;
    *crc = ::crc32(*crc, b->In.data(), static_cast<uInt>(got));
    if (Error e = put(o, text(b->In, got))) return e;
  }
  if (count != it.Size) return it.Path + ": changed while it was packed";
  return none;
}

// entry writes one item: its local header, its data, then the header again, complete.
Error entry(const Item& it, Chunks c, Out* o, Deflater* z, Buffers* b, Record* r) {
  r->Name = it.Name;
  r->Flags = ascii(it.Name) ? 0 : kUtf8;
  r->Offset = o->At;
  r->Attrs = attrs(it);
  switch (it.Type) {
    case Kind::Dir:
      return put(o, head(*r));
    case Kind::Link:
      // The data of a link entry is its text; the installer makes the link from it.
      r->CRC = ::crc32(0, reinterpret_cast<const Bytef*>(it.Text.data()),
                       static_cast<uInt>(it.Text.size()));
      r->Size = r->Packed = it.Text.size();
      if (Error e = put(o, head(*r))) return e;
      return put(o, it.Text);
    case Kind::File:
      break;
  }
  r->Size = it.Size;
  r->Method = it.Size > 0 ? 8 : 0;
  if (Error e = put(o, head(*r))) return e;
  if (it.Size == 0) return none;
  const std::uint64_t start = o->At;
  File f;
  if (Error e = open(it.Path, &f)) return e;
  bool shrunk = false;
  if (Error e = deflated(f, it, c, o, z, b, &r->CRC, &shrunk)) return e;
  if (!shrunk) {
    o->At = start;
    r->Method = 0;
    if (Error e = stored(f, it, o, b, &r->CRC)) return e;
  }
  r->Packed = o->At - start;
  return putat(*o, r->Offset, head(*r));
}

// Partial is the archive while it is written, beside its final name; it is removed
// unless it was renamed into place.
}  // namespace

Error pack(const std::string& dir, const std::string& out, std::vector<std::string>* problems) {
  const std::string app = base(dir);
  if (app == "." || app == ".." || app == "/") return dir + ": name the bundle directory itself";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return oserror("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  std::vector<Item> items;
  problems->clear();
  if (Error e = list(dir, app, st, &items, problems)) return e;
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.Name < b.Name; });
  judge(items, app, problems);
  if (!problems->empty()) return none;

  const mode_t mask = ::umask(0);
  ::umask(mask);
  Temp partial;
  if (Error e = maketemp(out, 0666 & ~mask, &partial)) return e;
  Out o;
  o.F = std::move(partial.F);
  const int fd = o.F.Fd;
  // An archive written inside the tree would be packed into itself.
  struct stat os, es;
  if (::fstat(fd, &os) != 0) return oserror("stat", partial.Path, errno);
  const bool replacing = ::stat(out.c_str(), &es) == 0;
  for (const Item& it : items) {
    if ((it.Dev == os.st_dev && it.Ino == os.st_ino) ||
        (replacing && it.Dev == es.st_dev && it.Ino == es.st_ino))
      return out + ": inside the tree being packed";
  }

  Deflater z;
  // APPNOTE 4.4.5: method 8 is raw deflate, so no zlib header (negative window bits).
  if (::deflateInit2(&z.Z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string("deflate: cannot start");
  z.Ready = true;
  Buffers b;
  std::vector<Record> records(items.size());
  for (std::size_t i = 0; i < items.size(); i++) {
    if (Error e = entry(items[i], chunks(app, items[i]), &o, &z, &b, &records[i])) return e;
  }
  const std::uint64_t start = o.At;
  for (const Record& r : records) {
    if (Error e = put(&o, central(r))) return e;
  }
  if (Error e = put(&o, end(records.size(), start, o.At - start))) return e;
  // A file rewritten stored leaves deflated bytes past the end of the last write.
  if (::ftruncate(fd, static_cast<off_t>(o.At)) != 0)
    return oserror("truncate", partial.Path, errno);
  partial.F = std::move(o.F);
  return commit(&partial);
}

}  // namespace vorn
