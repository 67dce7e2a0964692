#include "blockmap.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base64.h"
#include "bytes.h"
#include "crypto.h"
#include "files.h"
#include "zip.h"
#include "zipformat.h"

namespace vorn {
namespace {

using namespace zipformat;

constexpr std::size_t kRead = 1 << 20;  // one read of the hashing pass

// Record is where one local record lies, as the directory and its local header say.
struct Record {
  std::string Name;
  std::uint64_t Offset = 0;
  std::uint64_t Start = 0;  // of the compressed data
  std::uint64_t End = 0;    // just past the compressed data
  bool Deflated = false;
  bool Descriptor = false;
  std::uint32_t CRC = 0;
  std::uint64_t Packed = 0;
  std::uint64_t Size = 0;
};

std::string at(std::uint64_t off) { return "offset " + std::to_string(off); }

// descriptor checks that the n bytes at off, between r's data and the next block, are
// r's data descriptor, in the one form that its n bytes allow, matching the directory.
// The reader's own rule (descriptor in zip.h) accepts it by its CRC-32; a map must also
// know where the record ends, so the descriptor must fill the n bytes with the sizes the
// directory gives.
Error descriptor(const File& f, const Record& r, std::uint64_t off, std::uint64_t n) {
  const std::string bad = r.Name + ": no data descriptor of its own at " + at(off);
  const bool signed_ =
      n == kDescriptorSigLen + kDescriptorLen || n == kDescriptorSigLen + kDescriptorLen64;
  if (!signed_ && n != kDescriptorLen && n != kDescriptorLen64) return bad;
  std::uint8_t buf[kDescriptorSigLen + kDescriptorLen64];
  if (Error e = readat(f, off, std::span(buf, n))) return e;
  Bytes in(buf, n);
  if (!vorn::descriptor(in, r.CRC)) return bad;
  std::uint32_t sig = 0, crc = 0;
  if (signed_ && (!get(&in, &sig) || sig != kDescriptorSig)) return bad;
  get(&in, &crc);
  bool sizes = false;
  if (n - (signed_ ? kDescriptorSigLen : 0) == kDescriptorLen) {
    std::uint32_t packed = 0, size = 0;
    sizes = get(&in, &packed) && get(&in, &size) && packed == r.Packed && size == r.Size;
  } else {
    std::uint64_t packed = 0, size = 0;
    sizes = get(&in, &packed) && get(&in, &size) && packed == r.Packed && size == r.Size;
  }
  if (crc != r.CRC || !sizes) return bad;
  return none;
}

// A directory block ends after each record whose name's hash has its top kDirectoryBits
// bits clear, one in 32, so that the blocks of a directory depend on the names and on the
// records themselves, not on where earlier entries lie; and after kDirectoryMost records
// at most, where names happen to hash so rarely.
constexpr int kDirectoryBits = 5;
constexpr int kDirectoryMost = 64;

// fnv is the 64-bit FNV-1a hash of s; its high bits mix every byte of it.
std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 14695981039346656037u;
  for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211u;
  return h;
}

// records lists the local records of z in archive order, and in *cuts the offsets in the
// directory after which a new block starts.
Error records(const File& f, Zip* z, std::vector<Record>* out, std::vector<std::uint64_t>* cuts) {
  for (int since = 1;; since++) {
    Entry e;
    bool more = false;
    if (Error err = next(z, &e, &more)) return err;
    if (!more) break;
    if (fnv(e.Name) >> (64 - kDirectoryBits) == 0 || since == kDirectoryMost) {
      cuts->push_back(z->Dir.Offset + z->Fetched - (z->Fill - z->Pos));
      since = 0;
    }
    if (e.Offset >= z->Dir.Offset || kLocalLen > z->Dir.Offset - e.Offset) {
      return z->Name + ": " + e.Name + ": local header not before the directory";
    }
    std::uint8_t head[kLocalLen];
    if (Error err = readat(f, e.Offset, head)) return err;
    std::uint64_t start = 0;
    if (Error err = header(head, e, z->Dir.Offset, &start)) return z->Name + ": " + *err;
    Record r;
    r.Name = std::move(e.Name);
    r.Offset = e.Offset;
    r.Start = start;
    r.End = start + e.Packed;
    r.Deflated = e.Method == 8;
    r.Descriptor = (e.Flags & kDescriptor) != 0;
    r.CRC = e.CRC;
    r.Packed = e.Packed;
    r.Size = e.Size;
    out->push_back(std::move(r));
  }
  std::sort(out->begin(), out->end(),
            [](const Record& a, const Record& b) { return a.Offset < b.Offset; });
  return none;
}

// kFlush is what ends a chunk that pack deflated on its own: the empty stored block of
// a full flush, byte-aligned, its length 0 and the length's complement.
constexpr std::string_view kFlush("\0\0\xff\xff", 4);

// flushes adds to *out the offset just past each kFlush in the compressed data from
// start to end, where a chunk ends and the next begins. In other deflated data the four
// bytes are rare and harmless: a cut there only splits a block in two.
Error flushes(const File& f, std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>* b,
              std::vector<std::uint64_t>* out) {
  std::vector<std::uint8_t>& buf = *b;
  buf.resize(kRead + kFlush.size() - 1);
  std::size_t keep = 0;  // bytes from the read before, a marker's head perhaps
  for (std::uint64_t pos = start; pos < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRead, end - pos));
    if (Error e = readat(f, pos, std::span(buf.data() + keep, n))) return e;
    const std::string_view v(reinterpret_cast<const char*>(buf.data()), keep + n);
    const std::uint64_t base = pos - keep;
    for (std::size_t i = v.find(kFlush); i != std::string_view::npos; i = v.find(kFlush, i + 1)) {
      out->push_back(base + i + kFlush.size());
    }
    keep = std::min(v.size(), kFlush.size() - 1);
    std::memmove(buf.data(), buf.data() + v.size() - keep, keep);
    pos += n;
  }
  return none;
}

// Local records of at most kSmall bytes (a link's, a tiny file's) that follow each other
// share a block, up to kSmallRun bytes of them: a block costs about 90 bytes of the map's
// text, as much as such a record weighs. A larger record is a block of its own, so that a
// small one that changed costs a few KiB, never a large neighbour; but records without
// data (a directory's, an empty file's), which change only with their names, join it,
// within the same kSmallRun.
constexpr std::uint64_t kSmall = 512;
constexpr std::uint64_t kSmallRun = 4096;

// tile lays the records and the directory end to end over the archive, or says where
// they leave a gap or overlap. A record whose data holds chunks is its header, each
// chunk and its data descriptor: a chunk that did not change is found again although
// the entry around it did. The directory is cut at cuts, and the end records are a
// block of their own.
Error tile(const File& f, const Zip& z, const std::vector<Record>& recs,
           const std::vector<std::uint64_t>& cuts, Blockmap* out) {
  std::uint64_t pos = 0;    // how far the records tile the archive
  std::uint64_t start = 0;  // of the block not yet added
  std::uint64_t small = 0;  // the end of the small records with data in it, if past start
  auto add = [&](std::uint64_t to) {
    if (to > start) out->Blocks.push_back({start, to - start, ""});
    start = std::max(start, to);
  };
  std::vector<std::uint64_t> chunks;
  std::vector<std::uint8_t> buf;
  for (std::size_t i = 0; i < recs.size(); i++) {
    const Record& r = recs[i];
    if (r.Offset != pos) {
      return z.Name + ": " + r.Name + ": local record at " + at(r.Offset) +
             (r.Offset < pos ? " overlaps the one before it" : ", bytes before it at " + at(pos));
    }
    const std::uint64_t next = i + 1 < recs.size() ? recs[i + 1].Offset : z.Dir.Offset;
    std::uint64_t end = r.End;
    if (r.Descriptor && next >= end) {
      if (Error e = descriptor(f, r, end, next - end)) return z.Name + ": " + *e;
      end = next;
    }
    if (end > next) return z.Name + ": " + r.Name + ": local record overlaps the next block";
    pos = end;
    if (end - r.Offset <= kSmall) {
      if (end - start > kSmallRun) add(r.Offset);
      if (r.Packed != 0) small = end;
      continue;
    }
    if (small > start) add(small);
    chunks.clear();
    if (r.Deflated) {
      if (Error e = flushes(f, r.Start, r.End, &buf, &chunks)) return e;
    }
    if (!chunks.empty()) {
      add(r.Start);
      for (std::uint64_t c : chunks) add(c);
      add(r.End);
    }
    add(end);
  }
  if (pos != z.Dir.Offset) {
    return z.Name + ": bytes between the last local record and the directory at " + at(pos);
  }
  add(z.Dir.Offset);
  for (std::uint64_t c : cuts) add(c);
  add(z.Dir.At);
  add(z.Size);
  return none;
}

// hash reads the archive once, front to back, and fills in the digests of the whole
// and of every block.
Error hash(const File& f, Blockmap* m) {
  Ctx whole(EVP_MD_CTX_new()), block(EVP_MD_CTX_new());
  if (!whole || !block || EVP_DigestInit_ex(whole.get(), EVP_sha256(), nullptr) != 1) {
    return "sha256: cannot start a digest";
  }
  std::vector<std::uint8_t> buf(kRead);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  std::uint64_t pos = 0;
  for (Block& b : m->Blocks) {
    if (EVP_DigestInit_ex(block.get(), EVP_sha256(), nullptr) != 1) {
      return "sha256: cannot start a digest";
    }
    for (std::uint64_t left = b.Size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (Error e = readat(f, pos, std::span(buf.data(), n))) return e;
      if (EVP_DigestUpdate(whole.get(), buf.data(), n) != 1 ||
          EVP_DigestUpdate(block.get(), buf.data(), n) != 1) {
        return "sha256: digest failed";
      }
      pos += n;
      left -= n;
    }
    if (EVP_DigestFinal_ex(block.get(), md, &mdlen) != 1) return "sha256: digest failed";
    b.SHA256 = hex(std::string_view(reinterpret_cast<const char*>(md), mdlen));
  }
  if (EVP_DigestFinal_ex(whole.get(), md, &mdlen) != 1) return "sha256: digest failed";
  m->SHA256 = hex(std::string_view(reinterpret_cast<const char*>(md), mdlen));
  return none;
}

}  // namespace

Error blocks(const std::string& path, Blockmap* out) {
  File f;
  if (Error e = open(path, &f)) return e;
  return blocks(f, out);
}

Error blocks(const File& f, Blockmap* out) {
  std::uint64_t size = 0;
  if (Error e = vorn::size(f, &size)) return e;
  Zip z;
  if (Error e = open(f, size, &z)) return e;
  std::vector<Record> recs;
  std::vector<std::uint64_t> cuts;
  if (Error e = records(f, &z, &recs, &cuts)) return e;
  Blockmap m;
  m.Size = size;
  if (Error e = tile(f, z, recs, cuts, &m)) return e;
  if (Error e = hash(f, &m)) return e;
  // The hashing pass read exactly size bytes; the archive must not have grown since.
  std::uint64_t now = 0;
  if (Error e = vorn::size(f, &now)) return e;
  if (now != size) return f.Path + ": changed while it was mapped";
  *out = std::move(m);
  return none;
}

std::string text(const Blockmap& m) {
  std::string t = "{\"Blockmap\":1,\"Size\":" + std::to_string(m.Size) + ",\"SHA256\":\"" +
                  m.SHA256 + "\",\"Blocks\":[";
  for (std::size_t i = 0; i < m.Blocks.size(); i++) {
    const Block& b = m.Blocks[i];
    t += i == 0 ? "\n[" : ",\n[";
    t += std::to_string(b.Offset) + "," + std::to_string(b.Size) + ",\"" + b.SHA256 + "\"]";
  }
  t += "]}\n";
  return t;
}

Error blockmap(const std::string& path, std::string* json) {
  File f;
  if (Error e = open(path, &f)) return e;
  return blockmap(f, json);
}

Error blockmap(const File& f, std::string* json) {
  Blockmap m;
  if (Error e = blocks(f, &m)) return e;
  *json = text(m);
  return none;
}

}  // namespace vorn
