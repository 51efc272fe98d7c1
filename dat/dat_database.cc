#include "dat/dat_database.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "dat/utils/input_file.h"
#include "common/record_reader.h"
#include "dat/utils/decompress_lrs.h"

namespace mosaicor {
namespace {

ReadResult<std::array<uint8_t, 16>> read_version_string(ByteCursor& in) {
  MOSAICOR_ASSIGN_OR_RETURN(const auto raw, in.bytes(16));
  std::array<uint8_t, 16> out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

ReadResult<std::array<uint32_t, kDatNodeBranches>> read_branches(ByteCursor& in) {
  RecordReader r(in, nullptr);
  std::array<uint32_t, kDatNodeBranches> branches;
  for (uint32_t& branch : branches) r.field("branches", branch);
  return r.finish(branches);
}

// Brent's cycle finder over a chain's links. Only chains whose blocks carry
// no payload need it: those never shorten what is left to read, so they end
// at a link of 0 or not at all, and meeting a block twice means not at all.
class ChainLoopFinder {
 public:
  explicit ChainLoopFinder(uint32_t start) : tortoise_(start) {}

  // Records a step to `next`; true once the chain has come round again.
  bool loops_at(uint32_t next) {
    if (next == tortoise_) return true;
    if (steps_ == power_) {
      tortoise_ = next;
      power_ *= 2;
      steps_ = 0;
    }
    ++steps_;
    return false;
  }

 private:
  uint32_t tortoise_;
  uint64_t power_ = 1;
  uint64_t steps_ = 1;
};

}  // namespace

ReadResult<DatHeader> read_dat_header(ByteCursor& in) {
  RecordReader r(in, "DatHeader");
  DatHeader h{};
  r.field("magic", h.magic)
      .field("block_size", h.block_size)
      .field("file_size", h.file_size)
      .field("dataset", h.dataset)
      .field("subset", h.subset)
      .field("free_head", h.free_head)
      .field("free_tail", h.free_tail)
      .field("free_count", h.free_count)
      .field("root_offset", h.root_offset)
      .field("new_lru", h.new_lru)
      .field("old_lru", h.old_lru)
      .field("use_lru", h.use_lru)
      .field("master_map_id", h.master_map_id)
      .field("engine_version", h.engine_version)
      .field("game_version", h.game_version)
      .field("version_string", h.version_string, read_version_string)
      .field("version_minor", h.version_minor);
  return r.finish(h);
}

ReadResult<DatFileEntry> read_dat_file_entry(ByteCursor& in) {
  RecordReader r(in, "DatFileEntry");
  DatFileEntry e{};
  r.field("bit_flags", e.bit_flags)
      .field("id", e.id)
      .field("offset", e.offset)
      .field("size", e.size)
      .field("timestamp", e.timestamp)
      .field("version", e.version);
  return r.finish(e);
}

DatResult<DatDatabase> DatDatabase::open(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, open_input_file(path),
                   [&](IoError e) { return DatError::path_error(path, std::move(e)); });
  MOSAICOR_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(std::move(fd)), DatError::io);

  auto raw = file.read_at_most(kDatHeaderOffset, kDatHeaderSize);
  if (!raw) {
    // The file refused the very first field.
    ReadError error = ReadError::io(raw.error());
    error.add_frame("magic", "DatHeader");
    return std::unexpected(DatError::bin_read(std::move(error)));
  }
  ByteCursor in(*raw);
  MOSAICOR_ASSIGN_OR_RETURN(const DatHeader header, read_dat_header(in), DatError::bin_read);

  DatDatabase db(std::move(file), header);
  MOSAICOR_RETURN_IF_ERROR(db.read_directory());
  return db;
}

DatResult<Bytes> DatDatabase::get_file(uint32_t id) const {
  const auto it = files_.find(id);
  if (it == files_.end()) return std::unexpected(DatError::not_found(id));
  const DatFileEntry& entry = it->second;
  auto data = read_file_data(entry.offset, entry.size);
  if (!data || (entry.bit_flags & kDatCompressedFlag) == 0) return data;
  return decompress_lrs(*data);
}

DatResult<Bytes> DatDatabase::read_file_data(uint32_t offset, uint32_t size) const {
  // However its chain runs, a file cannot hold more than the container does;
  // refusing here keeps a damaged size from sizing the allocation below.
  if (size > file_.length()) return std::unexpected(DatError::io(IoError::unexpected_eof()));
  Bytes out(size);
  MOSAICOR_RETURN_IF_ERROR(read_file_data_into(offset, out));
  return out;
}

DatResult<void> DatDatabase::read_file_data_into(uint32_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return {};
  if (out.size() > file_.length()) return std::unexpected(DatError::io(IoError::unexpected_eof()));

  // The walk copies straight out of the mapping, so it runs under the file's
  // guard and keeps to plain values until the guard has ended.
  const uint32_t size = static_cast<uint32_t>(out.size());
  // Wraps for a block size below 4, which lets the first block take
  // everything that is left.
  const uint32_t payload = header_.block_size - kDatBlockLinkSize;
  int status = 0;
  uint32_t looping_link = 0;
  MOSAICOR_RETURN_IF_ERROR(file_.guarded([&] {
    ChainLoopFinder loop_finder(offset);
    uint32_t filled = 0;
    uint32_t current = offset;
    for (;;) {
      uint8_t raw_link[kDatBlockLinkSize];
      if ((status = file_.copy_at(raw_link, current)) != 0) return;
      const uint32_t link = ByteCursor::load<uint32_t>(raw_link);
      const uint32_t remaining = size - filled;
      // The last block holds whatever is left, however much that is.
      const uint32_t chunk = link == 0 ? remaining : std::min(payload, remaining);
      const uint64_t data_at = uint64_t{current} + kDatBlockLinkSize;
      if ((status = file_.copy_at(out.subspan(filled, chunk), data_at)) != 0) return;
      filled += chunk;
      if (link == 0 || filled == size) return;
      if (payload == 0 && loop_finder.loops_at(link)) {
        looping_link = link;
        return;
      }
      current = link;
    }
  }), DatError::io);
  if (status != 0) return std::unexpected(DatError::io(MappedFile::copy_error(status)));
  if (looping_link != 0) {
    return std::unexpected(DatError::corruption(fmt::format(
        "DAT block chain starting at offset {} loops back to offset {} without carrying data",
        offset, looping_link)));
  }
  return {};
}

DatResult<void> DatDatabase::read_directory() {
  if (header_.root_offset == 0) return {};

  // In a well-formed container every node's 1716 bytes are its own, so the
  // file's length bounds how many node reads a directory can need. Nodes shared
  // between parents or laid over one another cannot get past that bound.
  const uint64_t node_budget = file_.length() / kDatNodeSize;
  uint64_t nodes_read = 0;

  // Depth-first and pre-order without recursion: the path from the root to
  // the node being expanded, each with the next branch to follow.
  struct PathNode {
    uint32_t offset;
    std::array<uint32_t, kDatNodeBranches> branches;
    uint32_t last_branch;
    uint32_t next_branch;
  };
  std::vector<PathNode> path;
  std::unordered_set<uint32_t> on_path;

  auto visit = [&](uint32_t offset) -> DatResult<void> {
    if (on_path.contains(offset)) {
      return std::unexpected(DatError::corruption(
          fmt::format("DAT directory node at offset {} is its own descendant", offset)));
    }
    MOSAICOR_ASSIGN_OR_RETURN(const NodeLinks links, read_node(offset));
    if (++nodes_read > node_budget) {
      return std::unexpected(DatError::corruption(fmt::format(
          "DAT directory reaches node at offset {} after {} nodes, more than a {}-byte "
          "container can hold",
          offset, nodes_read - 1, file_.length())));
    }
    if (links.branches[0] == 0) return {};  // a leaf
    // An inner node with n entries has children in branches 0 to n; the
    // count is at most 61 here, so this never passes branch 61.
    path.push_back(PathNode{offset, links.branches, links.entry_count, 0});
    on_path.insert(offset);
    return {};
  };

  MOSAICOR_RETURN_IF_ERROR(visit(header_.root_offset));
  while (!path.empty()) {
    PathNode& node = path.back();
    while (node.next_branch <= node.last_branch && node.branches[node.next_branch] == 0) {
      ++node.next_branch;
    }
    if (node.next_branch > node.last_branch) {
      on_path.erase(node.offset);
      path.pop_back();
      continue;
    }
    const uint32_t child = node.branches[node.next_branch++];
    MOSAICOR_RETURN_IF_ERROR(visit(child));
  }
  return {};
}

DatResult<DatDatabase::NodeLinks> DatDatabase::read_node(uint32_t offset) {
  MOSAICOR_ASSIGN_OR_RETURN(const Bytes bytes, read_file_data(offset, kDatNodeSize));

  // The node's own fields always fit in its 1716 bytes; only an entry count
  // above 61 reads past them, and that failure carries the entry's frame
  // alone. Entries go into the map as they are read, later ones replacing
  // earlier ones with the same id.
  ByteCursor in(bytes);
  RecordReader r(in, nullptr);
  NodeLinks links{};
  r.field("branches", links.branches, read_branches)
      .field("entry_count", links.entry_count)
      .repeat("entries", links.entry_count, read_dat_file_entry,
              [this](const DatFileEntry& entry) { files_.insert_or_assign(entry.id, entry); });
  MOSAICOR_RETURN_IF_ERROR(r.finish(), DatError::bin_read);
  return links;
}

}  // namespace mosaicor
