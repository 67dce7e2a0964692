#include "zip.h"

#include <algorithm>
#include <cstring>

#include "paths.h"
#include "zipformat.h"

namespace vorn {
namespace {

using namespace zipformat;

constexpr std::size_t kLocalSlack = 128;  // local extra fields are short, if longer than central

// placed checks that the directory lies in the archive before its end records and
// is long enough for the entries it claims.
Error placed(const End& d) {
  if (d.Offset > d.At || d.Size > d.At - d.Offset) return "directory outside the archive";
  if (d.Count > d.Size / kCentralLen) {
    return "directory of " + std::to_string(d.Size) + " bytes cannot hold " +
           std::to_string(d.Count) + " entries";
  }
  return none;
}

// isend tells whether rec is an end record whose comment reaches exactly to its end.
bool isend(Bytes rec) {
  std::uint32_t sig = 0;
  std::uint16_t comment = 0;
  return getat(rec, 0, &sig) && sig == kEndSig && getat(rec, kEndCommentLen, &comment) &&
         comment == rec.size() - kEndLen;
}

// damaged says what is wrong with the data of the entry d reads.
std::string damaged(const Data& d, const char* what) {
  return d.Archive->Name + ": " + d.Name + ": " + what;
}

// finish verifies data read to its end: its length, then its CRC-32 and descriptor.
Error finish(Data* d) {
  if (d->Out != d->Size) return damaged(*d, "data shorter than its declared size");
  if (d->Flags & kDescriptor) {
    // APPNOTE 4.3.9: the descriptor follows the compressed data.
    const Zip& z = *d->Archive;
    const std::uint64_t at = d->Next + d->Left;
    if (at > z.Size || z.Size - at < 4) return damaged(*d, "truncated data descriptor");
    std::uint8_t buf[8];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(8, z.Size - at));
    if (Error e = readat(*z.Archive, at, std::span(buf, n))) return e;
    if (!descriptor(Bytes(buf, n), d->Want)) return damaged(*d, "data descriptor CRC-32 mismatch");
    if (d->CRC != d->Want) return damaged(*d, "CRC-32 mismatch");
  } else if (d->Want != 0 && d->CRC != d->Want) {
    // Without a descriptor, a zero CRC-32 is taken as one never recorded.
    return damaged(*d, "CRC-32 mismatch");
  }
  d->Done = true;
  return none;
}

// fill makes the window hold at least need unread bytes, or all that is left of the
// directory; need never exceeds the window, which is as large as one record can be.
Error fill(Zip* z, std::size_t need) {
  if (z->Fill - z->Pos >= need || z->Fetched == z->Dir.Size) return none;
  std::memmove(z->Window.data(), z->Window.data() + z->Pos, z->Fill - z->Pos);
  z->Fill -= z->Pos;
  z->Pos = 0;
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(z->Window.size() - z->Fill, z->Dir.Size - z->Fetched));
  std::span<std::uint8_t> to(z->Window.data() + z->Fill, n);
  if (Error e = readat(*z->Archive, z->Dir.Offset + z->Fetched, to)) return e;
  z->Fill += n;
  z->Fetched += n;
  return none;
}

// end64 reads the ZIP64 end record rec found at out->Zip64At into *out.
Error end64(Bytes rec, End* out) {
  std::uint32_t sig = 0, disk = 0, dirdisk = 0;
  std::uint64_t len = 0, ondisk = 0, count = 0, dirsize = 0, diroff = 0;
  if (rec.size() < kEnd64Len || !getat(rec, 0, &sig) || sig != kEnd64Sig) {
    return "bad ZIP64 end record";
  }
  getat(rec, kEnd64Length, &len);
  getat(rec, kEnd64Disk, &disk);
  getat(rec, kEnd64DirDisk, &dirdisk);
  getat(rec, kEnd64OnDisk, &ondisk);
  getat(rec, kEnd64Count, &count);
  getat(rec, kEnd64DirSize, &dirsize);
  getat(rec, kEnd64DirOffset, &diroff);
  // APPNOTE 4.3.14: len counts the record after its first 12 bytes, and the locator
  // follows the record (with any extensible data) at once.
  const std::uint64_t room = out->At - out->Zip64At;
  if (len < kEnd64Len - kEnd64Counted || len != room - kEnd64Counted) {
    return "bad ZIP64 end record";
  }
  if (disk != 0 || dirdisk != 0 || ondisk != count) return "several disks";
  End d = *out;
  d.Count = count;
  d.Offset = diroff;
  d.Size = dirsize;
  d.At = out->Zip64At;
  if (Error e = placed(d)) return e;
  *out = d;
  return none;
}

}  // namespace

Error endrecord(Bytes tail, std::uint64_t size, End* out) {
  if (tail.size() < kEndLen || tail.size() > size) return "no end of central directory record";
  // APPNOTE 4.3.16: the record ends the archive; its comment of up to 65535 bytes must
  // fit exactly, so search back from the last place a record could start.
  const std::size_t last = tail.size() - kEndLen;
  const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
  std::size_t p = last;
  while (!isend(tail.subspan(p))) {
    if (p == first) return "no end of central directory record";
    p--;
  }
  Bytes rec = tail.subspan(p);
  std::uint16_t disk = 0, dirdisk = 0, ondisk = 0, count = 0;
  std::uint32_t dirsize = 0, diroff = 0;
  getat(rec, kEndDisk, &disk);
  getat(rec, kEndDirDisk, &dirdisk);
  getat(rec, kEndOnDisk, &ondisk);
  getat(rec, kEndCount, &count);
  getat(rec, kEndDirSize, &dirsize);
  getat(rec, kEndDirOffset, &diroff);
  const std::uint64_t at = size - (tail.size() - p);

  // APPNOTE 4.3.15: a ZIP64 locator right before the record points to the ZIP64 end
  // record, whose values replace the saturated ones here.
  Bytes loc;
  std::uint32_t sig = 0;
  if (p >= kLocatorLen) {
    loc = tail.subspan(p - kLocatorLen, kLocatorLen);
    if (!getat(loc, 0, &sig) || sig != kLocatorSig) loc = {};
  }
  End d;
  if (!loc.empty()) {
    std::uint32_t disk64 = 0, disks = 0;
    std::uint64_t off = 0;
    getat(loc, kLocatorDisk, &disk64);
    getat(loc, kLocatorEnd64, &off);
    getat(loc, kLocatorDisks, &disks);
    if (disk64 != 0 || disks > 1) return "several disks";
    const std::uint64_t locat = at - kLocatorLen;
    if (locat < kEnd64Len || off > locat - kEnd64Len) return "ZIP64 end record outside the archive";
    d.Zip64 = true;
    d.Zip64At = off;
    d.At = locat;  // until end64 reads the record itself
    *out = d;
    return none;
  }
  if (disk != 0 || dirdisk != 0 || ondisk != count) return "several disks";
  d.Count = count;
  d.Offset = diroff;
  d.Size = dirsize;
  d.At = at;
  if (Error e = placed(d)) return e;
  *out = d;
  return none;
}

Error entry(Bytes* in, std::uint64_t index, Entry* out) {
  const std::string truncated = "truncated directory entry " + std::to_string(index);
  Bytes head;
  if (!take(in, kCentralLen, &head)) return truncated;
  std::uint32_t sig = 0, crc = 0, packed = 0, size = 0, attrs = 0, offset = 0;
  std::uint16_t made = 0, flags = 0, method = 0, namelen = 0, extralen = 0, commentlen = 0,
                disk = 0;
  getat(head, 0, &sig);
  if (sig != kCentralSig) return "bad signature in directory entry " + std::to_string(index);
  getat(head, kCentralMadeBy, &made);
  getat(head, kCentralFlags, &flags);
  getat(head, kCentralMethod, &method);
  getat(head, kCentralCRC, &crc);
  getat(head, kCentralPacked, &packed);
  getat(head, kCentralSize, &size);
  getat(head, kCentralNameLen, &namelen);
  getat(head, kCentralExtraLen, &extralen);
  getat(head, kCentralCommentLen, &commentlen);
  getat(head, kCentralDisk, &disk);
  getat(head, kCentralAttrs, &attrs);
  getat(head, kCentralOffset, &offset);
  Bytes name, extra;
  if (!take(in, namelen, &name) || !take(in, extralen, &extra) || !skip(in, commentlen)) {
    return truncated;
  }
  Entry e;
  e.Name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  e.Host = static_cast<std::uint8_t>(made >> 8);
  e.Made = static_cast<std::uint8_t>(made & 0xff);
  e.Attrs = attrs;
  e.Flags = flags;
  e.Method = method;
  e.CRC = crc;
  e.Packed = packed;
  e.Size = size;
  e.Offset = offset;

  // APPNOTE 4.5.1: the extra field is a run of (id, length, data) blocks. Tools that
  // align entries pad it with bytes too few to be a block; readers ignore those.
  Bytes zip64;
  bool found = false;
  while (extra.size() >= kExtraHead) {
    std::uint16_t id = 0, len = 0;
    Bytes body;
    if (!get(&extra, &id) || !get(&extra, &len) || !take(&extra, len, &body)) {
      return e.Name + ": bad extra field";
    }
    if (id != kZip64Extra) continue;
    if (found) return e.Name + ": two ZIP64 extra fields";
    zip64 = body;
    found = true;
  }
  // APPNOTE 4.5.3: the ZIP64 field holds, in this order, only the values whose
  // fields here are saturated.
  const std::string bad64 = e.Name + ": bad ZIP64 extra field";
  if (size == kFull32 && !get(&zip64, &e.Size)) return bad64;
  if (packed == kFull32 && !get(&zip64, &e.Packed)) return bad64;
  if (offset == kFull32 && !get(&zip64, &e.Offset)) return bad64;
  std::uint32_t disk32 = disk;
  if (disk == kFull16 && !get(&zip64, &disk32)) return bad64;
  if (disk32 != 0) return e.Name + ": several disks";
  *out = std::move(e);
  return none;
}

Error supported(const Entry& e) {
  // APPNOTE 4.4.4: bit 0 marks an encrypted entry.
  if (e.Flags & kEncrypted) return e.Name + ": encrypted";
  if (e.Method != 0 && e.Method != 8) {
    return e.Name + ": unsupported method " + std::to_string(e.Method);
  }
  return none;
}

Error header(Bytes head, const Entry& e, std::uint64_t size, std::uint64_t* start) {
  std::uint32_t sig = 0;
  std::uint16_t namelen = 0, extralen = 0;
  if (!getat(head, 0, &sig) || sig != kLocalSig) return e.Name + ": bad local header";
  if (!getat(head, kLocalNameLen, &namelen) || !getat(head, kLocalExtraLen, &extralen)) {
    return e.Name + ": truncated local header";
  }
  // The name and extra field here may differ from the directory's; only their
  // lengths matter, to find the data.
  const std::uint64_t len = kLocalLen + std::uint64_t{namelen} + extralen;
  if (e.Offset > size || len > size - e.Offset) return e.Name + ": truncated local header";
  const std::uint64_t s = e.Offset + len;
  if (e.Packed > size - s) return e.Name + ": data outside the archive";
  *start = s;
  return none;
}

bool descriptor(Bytes d, std::uint32_t crc) {
  // APPNOTE 4.3.9.3: the signature is optional, so the first word is either the CRC-32
  // or the signature followed by it. The sizes after it are not needed: the
  // directory's are the ones we check the data against.
  std::uint32_t first = 0, second = 0;
  if (!get(&d, &first)) return false;
  if (first == crc) return true;
  return first == kDescriptorSig && get(&d, &second) && second == crc;
}

Error open(const File& f, std::uint64_t size, Zip* out) {
  Zip z;
  z.Archive = &f;
  z.Name = f.Path;
  z.Size = size;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndLen + kMaxComment + kLocatorLen));
  std::vector<std::uint8_t> tail(n);
  if (Error e = readat(f, size - n, tail)) return e;
  if (Error e = endrecord(tail, size, &z.Dir)) return z.Name + ": " + *e;
  if (z.Dir.Zip64) {
    std::uint8_t rec[kEnd64Len];
    if (Error e = readat(f, z.Dir.Zip64At, rec)) return e;
    if (Error e = end64(rec, &z.Dir)) return z.Name + ": " + *e;
  }
  z.Window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, z.Dir.Size)));
  *out = std::move(z);
  return none;
}

Error next(Zip* z, Entry* out, bool* more) {
  if (z->Listed == z->Dir.Count) {
    if (z->Pos != z->Fill || z->Fetched != z->Dir.Size) {
      return z->Name + ": directory longer than its " + std::to_string(z->Dir.Count) + " entries";
    }
    *more = false;
    return none;
  }
  // Take the fixed head first to learn the record's length, then the whole record.
  if (Error e = fill(z, kCentralLen)) return e;
  Bytes look(z->Window.data() + z->Pos, z->Fill - z->Pos);
  Bytes head;
  if (take(&look, kCentralLen, &head)) {
    std::uint16_t namelen = 0, extralen = 0, commentlen = 0;
    getat(head, kCentralNameLen, &namelen);
    getat(head, kCentralExtraLen, &extralen);
    getat(head, kCentralCommentLen, &commentlen);
    const std::size_t need = kCentralLen + std::size_t{namelen} + extralen + commentlen;
    if (Error e = fill(z, need)) return e;
  }
  const Bytes view(z->Window.data() + z->Pos, z->Fill - z->Pos);
  Bytes in = view;
  if (Error e = entry(&in, z->Listed + 1, out)) return z->Name + ": " + *e;
  z->Pos += view.size() - in.size();
  z->Listed++;
  *more = true;
  return none;
}

Error open(const Zip& z, const Entry& e, Data* out) {
  out->Open = false;
  if (Error err = supported(e)) return z.Name + ": " + *err;
  if (e.Offset > z.Size || kLocalLen > z.Size - e.Offset) {
    return z.Name + ": " + e.Name + ": truncated local header";
  }
  // Deflated data passes through In anyway, so one read brings the local header and
  // the first compressed bytes, guessing the header's length from the directory's
  // name; a wrong guess costs one more read later. Stored data is read straight
  // into the caller's buffer, so its header is read alone.
  std::uint8_t alone[kLocalLen];
  std::span<std::uint8_t> got(alone, kLocalLen);
  if (e.Method == 8) {
    if (out->In.empty()) out->In.resize(kChunk);
    std::uint64_t n = std::min<std::uint64_t>(out->In.size(), z.Size - e.Offset);
    const std::uint64_t guess = kLocalLen + e.Name.size() + kLocalSlack;
    if (e.Packed < n && guess < n - e.Packed) n = guess + e.Packed;
    got = std::span(out->In.data(), static_cast<std::size_t>(n));
  }
  if (Error err = readat(*z.Archive, e.Offset, got)) return err;
  std::uint64_t start = 0;
  if (Error err = header(got.first(kLocalLen), e, z.Size, &start)) return z.Name + ": " + *err;
  out->Archive = &z;
  out->Name = e.Name;
  out->Flags = e.Flags;
  out->Method = e.Method;
  out->Want = e.CRC;
  out->CRC = 0;
  out->Next = start;
  out->Left = e.Packed;
  out->Size = e.Size;
  out->Out = 0;
  out->Done = false;
  out->Pending = {};
  if (e.Method == 8) {
    const std::uint64_t len = start - e.Offset;
    if (len < got.size()) {
      const std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(got.size() - len, e.Packed));
      out->Pending = Bytes(got.data() + len, k);
      out->Next += k;
      out->Left -= k;
    }
    reset(&out->Z);
  }
  out->Open = true;
  return none;
}

Error read(Data* d, std::span<std::uint8_t> buf, std::size_t* got) {
  *got = 0;
  if (!d->Open) return "read of entry data that is not open";
  if (d->Done || buf.empty()) return none;
  // Leave room for one byte past the declared size, so that overlong data shows itself.
  if (d->Size - d->Out < buf.size())
    buf = buf.first(static_cast<std::size_t>(d->Size - d->Out) + 1);
  const File& f = *d->Archive->Archive;
  std::size_t n = 0;
  bool end = false;
  if (d->Method == 0) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), d->Left));
    if (Error e = readat(f, d->Next, buf.first(n))) return e;
    d->Next += n;
    d->Left -= n;
    end = d->Left == 0;
  } else {
    // Inflate straight into buf until it yields something or the stream ends.
    std::span<std::uint8_t> out = buf;
    while (out.size() == buf.size() && !end) {
      if (d->Pending.empty() && d->Left > 0) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(d->In.size(), d->Left));
        if (Error e = readat(f, d->Next, std::span(d->In.data(), k))) return e;
        d->Next += k;
        d->Left -= k;
        d->Pending = Bytes(d->In.data(), k);
      }
      // With all input given, the decoder may still hold output; an empty call flushes it.
      const std::size_t before = d->Pending.size();
      if (Error e = inflate(&d->Z, &d->Pending, &out, &end)) return damaged(*d, e->c_str());
      if (d->Pending.size() == before && out.size() == buf.size() && !end) {
        // No progress: either the input ran out before the final block, or the
        // decoder is stuck; never spin.
        if (d->Left == 0 && d->Pending.empty()) return damaged(*d, "truncated deflate data");
        return damaged(*d, "invalid deflate data");
      }
    }
    n = buf.size() - out.size();
  }
  if (n > d->Size - d->Out) return damaged(*d, "data longer than its declared size");
  d->Out += n;
  d->CRC = crc32(d->CRC, Bytes(buf.data(), n));
  if (end) {
    if (Error e = finish(d)) return e;
  }
  *got = n;
  return none;
}

Error close(Data* d) {
  if (!d->Open) return "close of entry data that is not open";
  d->Open = false;
  return none;
}

}  // namespace vorn
