// blockmap: the map of a release archive that lets a host fetch only what changed.
//
// An archive made by pack is a run of local records (header, name, extra field,
// compressed data, data descriptor if any) followed by the central directory and the
// end records. A file that did not change between two releases gives the same local
// record bytes in both, wherever it lies, so a host that holds the previous archive
// copies such records and fetches the rest by range requests. An entry that pack cut
// into chunks (app.asar) is mapped chunk by chunk: a chunk that did not change
// compresses to the same bytes although the entry around it did. The map is not
// signed: whatever the host assembles from it is checked against the signed size and
// SHA-256.
//
// Its text, one block a line:
//   {"Blockmap":1,"Size":<archive bytes>,"SHA256":"<hex>","Blocks":[
//   [<offset>,<length>,"<SHA-256 hex>"],
//   ...]}
// The blocks, in archive order: each local record (records of at most 512 bytes that
// follow each other together, up to 4 KiB of them; one without data, a directory's, with
// the block after it), or for one whose deflated data holds full flushes its header, each stretch of data up to and including a flush's empty
// stored block, the rest of the data, and the data descriptor; then the central
// directory, cut after each record whose name hashes so (about one in 32) and after 64
// records at most, so that moved offsets change only the blocks from the first moved
// record on; then the end records. Together they tile the archive exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "files.h"

namespace vorn {

// Block is one byte range of the archive and the SHA-256 of its bytes.
struct Block {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::string SHA256;  // lower-case hexadecimal
};

// Blockmap is the whole archive's length and digest and its blocks in archive order.
struct Blockmap {
  std::uint64_t Size = 0;
  std::string SHA256;
  std::vector<Block> Blocks;
};

// blocks maps the archive at path. An archive whose records and directory do not tile
// it exactly (data before the first record, a gap or an overlap between records, a bad
// data descriptor) is an error, as is any the archive reader refuses.
Error blocks(const std::string& path, Blockmap* out);
Error blocks(const File& f, Blockmap* out);
// text is the map as written next to the archive.
std::string text(const Blockmap& m);
// blockmap writes the text of the map of the archive at path to *json.
Error blockmap(const std::string& path, std::string* json);
Error blockmap(const File& f, std::string* json);

}  // namespace vorn
