/*
 * Builds DAT containers in two stages. plan_container sorts and compresses the files, shapes the
 * directory as a B-tree through TreePlanner, and gives every node and file chain its offset.
 * write_container then emits the header, the nodes and the file chains in that same order through
 * a Sink. Block links are computed from planned offsets, not from the sink's position, so the
 * write order must match the plan exactly. build_dat collects the bytes in memory; write_dat_file
 * streams them through a buffered file sink.
 */
#include "dat/dat_builder.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/byte_writer.h"
#include "common/file_io.h"

namespace mosaicor {
namespace {

// Offsets and the length go into 32-bit fields, hence the bound on the container's length.
constexpr uint64_t kDataStart = kDatHeaderOffset + kDatHeaderSize;
constexpr uint64_t kMaxContainerLength = UINT32_MAX;

// Bytes a chain of `length` bytes occupies.
uint64_t chain_length(uint64_t length, uint32_t block_size) {
  // With 256-byte blocks each block carries 252 payload bytes, so a 1716-byte node takes
  // ceil(1716/252) = 7 blocks, which is 1792 bytes.
  if (length == 0) return 0;
  if (block_size <= kDatBlockLinkSize) return kDatBlockLinkSize + length;
  const uint64_t payload = block_size - kDatBlockLinkSize;
  return (length + payload - 1) / payload * block_size;
}

struct PlannedNode {
  std::vector<uint32_t> entries;   // indices into the file list
  std::vector<uint32_t> children;  // indices into the node list
  uint32_t offset = 0;
};

// Lays the entries out as a B-tree, nodes numbered in pre-order.
class TreePlanner {
 public:
  explicit TreePlanner(uint32_t capacity) : capacity_(capacity) {}

  std::vector<PlannedNode> plan(uint32_t entry_count) {
    if (entry_count > 0) build(0, entry_count);
    return std::move(nodes_);
  }

 private:
  // Entries a subtree of `height` levels holds at most.
  uint64_t subtree_capacity(uint32_t height) const {
    // Each extra level holds capacity entries plus capacity+1 subtrees of the level below. With
    // capacity 61, height 1 holds 61 and height 2 holds 61 + 62*61 = 3843.
    uint64_t total = capacity_;
    for (uint32_t h = 1; h < height; ++h) total = capacity_ + (capacity_ + 1) * total;
    return total;
  }

  uint32_t build(uint32_t first, uint32_t end) {
    // The index is taken before any child is built, so numbering is pre-order and the root is node
    // 0.
    const uint32_t index = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    const uint64_t count = end - first;
    uint32_t height = 1;
    while (subtree_capacity(height) < count) ++height;
    if (height == 1) {
      for (uint32_t e = first; e < end; ++e) nodes_[index].entries.push_back(e);
      return index;
    }
    // As few children as the level below can hold, sharing the entries
    // evenly, with one separating entry between neighbours.
    const uint64_t below = subtree_capacity(height - 1);
    // This is ceil((count+1)/(below+1)), since n children hold n*below entries plus n-1
    // separators. With capacity 2 and 10 entries: height 3, below = 8, so 2 children. in_children
    // = 9, split 5 and 4, and entry 5 separates them.
    const uint64_t children = (count + 1 + below) / (below + 1);
    const uint64_t in_children = count - (children - 1);
    uint32_t at = first;
    for (uint64_t c = 0; c < children; ++c) {
      const uint64_t share = in_children / children + (c < in_children % children ? 1 : 0);
      const uint32_t child = build(at, static_cast<uint32_t>(at + share));
      nodes_[index].children.push_back(child);
      at += static_cast<uint32_t>(share);
      // The entry after each child but the last becomes a separator, so entries fall in order
      // across the tree.
      if (c + 1 < children) nodes_[index].entries.push_back(at++);
    }
    return index;
  }

  uint32_t capacity_;
  std::vector<PlannedNode> nodes_;
};

struct ContainerPlan {
  std::vector<PlannedNode> nodes;
  std::vector<DatFileEntry> entries;  // one per file, in file order
  std::vector<bool> loops;            // per file
  uint32_t root_offset = 0;
  uint64_t length = 0;
};

// Compresses the flagged files in place and places every chain.
std::optional<ContainerPlan> plan_container(std::vector<DatBuildFile>& files,
                                            const DatBuildOptions& options) {
  if (options.sort_by_id) {
    // stable_sort keeps files with equal ids in the caller's order.
    std::stable_sort(files.begin(), files.end(),
                     [](const DatBuildFile& a, const DatBuildFile& b) { return a.id < b.id; });
  }
  for (DatBuildFile& file : files) {
    // Compression comes before placement, so chain lengths use the stored size.
    if (file.compress) file.data = compress_lrs(file.data);
  }

  ContainerPlan plan;
  // With a capacity of 0 no height would ever hold the entries, so the capacity is kept to 1..61.
  const uint32_t capacity =
      std::clamp<uint32_t>(options.node_capacity, 1, static_cast<uint32_t>(kDatNodeEntrySlots));
  plan.nodes = TreePlanner(capacity).plan(static_cast<uint32_t>(files.size()));

  const uint32_t block_size = options.block_size;
  uint64_t at = kDataStart;
  // With real blocks the data area starts on a block boundary. At 256 bytes, offset 400 rounds up
  // to 512, and write_container fills the gap with zeros.
  if (block_size > kDatBlockLinkSize) at = (at + block_size - 1) / block_size * block_size;
  for (PlannedNode& node : plan.nodes) {
    node.offset = static_cast<uint32_t>(at);
    at += chain_length(kDatNodeSize, block_size);
    // Checked after each step, so the next 32-bit cast of at is never truncated.
    if (at > kMaxContainerLength) return std::nullopt;
  }

  std::unordered_map<uint32_t, uint32_t> declared(options.declared_sizes.begin(),
                                                  options.declared_sizes.end());
  const std::unordered_set<uint32_t> looping(options.looping_chains.begin(),
                                             options.looping_chains.end());
  plan.entries.reserve(files.size());
  plan.loops.reserve(files.size());
  for (const DatBuildFile& file : files) {
    if (file.data.size() > kMaxContainerLength) return std::nullopt;
    DatFileEntry entry{};
    entry.bit_flags = file.compress ? kDatCompressedFlag : 0;
    entry.id = file.id;
    // An empty file gets offset 0 and no blocks; write_chain skips it too.
    entry.offset = file.data.empty() ? 0 : static_cast<uint32_t>(at);
    const auto size = declared.find(file.id);
    // Only the entry's size field changes; the chain still holds the real bytes. For an id listed
    // twice, the map keeps the first pair.
    entry.size = size != declared.end() ? size->second : static_cast<uint32_t>(file.data.size());
    plan.entries.push_back(entry);
    plan.loops.push_back(looping.contains(file.id));
    at += chain_length(file.data.size(), block_size);
    if (at > kMaxContainerLength) return std::nullopt;
  }
  // With no files there are no nodes, and a root of 0 stands for an empty directory.
  plan.root_offset = plan.nodes.empty() ? 0 : plan.nodes.front().offset;
  plan.length = at;
  return plan;
}

// Where the container's bytes go, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(std::span<const uint8_t> data) = 0;

  bool zeros(uint64_t count) {
    // Large gaps are written in slices of one static zero buffer, so they need no allocation.
    static constexpr uint8_t kZeros[4096] = {};
    while (count > 0) {
      const uint64_t n = std::min<uint64_t>(count, sizeof(kZeros));
      if (!write(std::span(kZeros, n))) return false;
      count -= n;
    }
    return true;
  }
  bool u32(uint32_t value) {
    // Little-endian, lowest byte first.
    const uint8_t raw[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return write(raw);
  }
};

class BytesSink : public Sink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  bool write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return true;
  }

 private:
  Bytes& out_;
};

// Gathers small block writes into large ones.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  bool write(std::span<const uint8_t> data) override {
    // A write that would overflow the buffer flushes it first. Data of 1 MiB or more is then
    // written directly, after everything buffered before it, so order is kept.
    if (buffer_.size() + data.size() > kBufferSize && !flush()) return false;
    if (data.size() >= kBufferSize) return write_all(fd_, data).has_value();
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return true;
  }
  bool flush() {
    const bool ok = write_all(fd_, buffer_).has_value();
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;
  int fd_;
  Bytes buffer_;
};

// Writes `data` as consecutive blocks starting at `offset`.
bool write_chain(Sink& sink, uint32_t offset, std::span<const uint8_t> data, uint32_t block_size,
                 bool loops) {
  if (data.empty()) return true;
  if (block_size <= kDatBlockLinkSize) {
    // The single block's link is the chain's own offset when it loops, else 0.
    return sink.u32(loops ? offset : 0) && sink.write(data);
  }
  const size_t payload = block_size - kDatBlockLinkSize;
  const size_t blocks = (data.size() + payload - 1) / payload;
  for (size_t k = 0; k < blocks; ++k) {
    const bool last = k + 1 == blocks;
    const uint32_t link =
        last ? (loops ? offset : 0) : static_cast<uint32_t>(offset + (k + 1) * block_size);
    const auto chunk = data.subspan(k * payload, std::min(payload, data.size() - k * payload));
    if (!sink.u32(link) || !sink.write(chunk) || !sink.zeros(payload - chunk.size())) {
      return false;
    }
  }
  return true;
}

bool write_container(const ContainerPlan& plan, const std::vector<DatBuildFile>& files,
                     const DatBuildOptions& options, Sink& sink) {
  DatHeader header = make_dat_header(options.block_size,
                                     options.root_offset.value_or(plan.root_offset));
  header.magic = options.magic;
  header.file_size = static_cast<uint32_t>(plan.length);
  header.master_map_id = options.master_map_id;
  if (!sink.write(encode_dat_header(header))) return false;
  // Pads from the header's end to the first node, matching the plan's rounding.
  const uint64_t first_block = plan.nodes.empty() ? kDataStart : plan.nodes.front().offset;
  if (!sink.zeros(first_block - kDataStart)) return false;

  std::vector<DatFileEntry> node_entries;
  for (size_t n = 0; n < plan.nodes.size(); ++n) {
    const PlannedNode& node = plan.nodes[n];
    std::array<uint32_t, kDatNodeBranches> branches{};
    for (size_t c = 0; c < node.children.size(); ++c) {
      branches[c] = plan.nodes[node.children[c]].offset;
    }
    // A reader treats a nonzero first branch as an inner node, so even a leaf placed last now
    // leads back to the root.
    if (options.directory_cycle && n + 1 == plan.nodes.size()) branches[0] = plan.root_offset;
    node_entries.clear();
    for (uint32_t e : node.entries) node_entries.push_back(plan.entries[e]);
    std::optional<uint32_t> count;
    // The override count goes to the root only; encode_dat_node still stores only the real
    // entries.
    if (n == 0) count = options.root_entry_count;
    const Bytes raw = encode_dat_node(branches, node_entries, count);
    if (!write_chain(sink, node.offset, raw, options.block_size, false)) return false;
  }
  // Files follow the nodes in plan order, the order their offsets were assigned, so the sink's
  // position matches each planned offset.
  for (size_t f = 0; f < files.size(); ++f) {
    if (!write_chain(sink, plan.entries[f].offset, files[f].data, options.block_size,
                     plan.loops[f])) {
      return false;
    }
  }
  return true;
}

}  // namespace

DatHeader make_dat_header(uint32_t block_size, uint32_t root_offset) {
  DatHeader header{};
  header.block_size = block_size;
  header.root_offset = root_offset;
  return header;
}

Bytes encode_dat_header(const DatHeader& h) {
  ByteWriter w(kDataStart);
  w.zeros(kDatHeaderOffset);
  w.u32(h.magic).u32(h.block_size).u32(h.file_size).u32(h.dataset).u32(h.subset);
  w.u32(h.free_head).u32(h.free_tail).u32(h.free_count).u32(h.root_offset);
  w.u32(h.new_lru).u32(h.old_lru).u32(h.use_lru).u32(h.master_map_id);
  w.u32(h.engine_version).u32(h.game_version).bytes(h.version_string).u32(h.version_minor);
  return w.take();
}

Bytes encode_dat_node(const std::array<uint32_t, kDatNodeBranches>& branches,
                      std::span<const DatFileEntry> entries, std::optional<uint32_t> entry_count) {
  ByteWriter w(kDatNodeSize);
  for (uint32_t branch : branches) w.u32(branch);
  w.u32(entry_count.value_or(static_cast<uint32_t>(entries.size())));
  // Entries past 61 are not stored, even when the count written claims more; the rest of the node
  // is zero-padded.
  for (const DatFileEntry& e : entries.first(std::min(entries.size(), kDatNodeEntrySlots))) {
    w.u32(e.bit_flags).u32(e.id).u32(e.offset).u32(e.size).u32(e.timestamp).u32(e.version);
  }
  w.zeros(kDatNodeSize - w.size());
  return w.take();
}

Bytes build_dat(std::vector<DatBuildFile> files, const DatBuildOptions& options) {
  const auto plan = plan_container(files, options);
  if (!plan) return {};
  Bytes out;
  out.reserve(plan->length);
  BytesSink sink(out);
  // BytesSink::write always returns true, so this cannot fail part-way.
  write_container(*plan, files, options, sink);
  return out;
}

bool write_dat_file(const std::string& path, std::vector<DatBuildFile> files,
                    const DatBuildOptions& options) {
  const auto plan = plan_container(files, options);
  if (!plan) return false;
  auto fd = create_truncate(path);
  if (!fd) return false;
  FileSink sink(fd->get());
  // The buffered tail is flushed before closing; each step runs only if the one before it
  // succeeded.
  return write_container(*plan, files, options, sink) && sink.flush() && fd->close().has_value();
}

}  // namespace mosaicor
