#ifndef MOSAICOR_DAT_DAT_BUILDER_H_
#define MOSAICOR_DAT_DAT_BUILDER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dat/dat_database.h"
#include "dat/resource.h"
#include "dat/utils/lrs_encoder.h"

namespace mosaicor {

// Writes retail-style DAT containers for tests, fuzzers and the sample world.
//
// Layout: the header at 320, then the directory nodes in pre-order, then the
// files in id order (or in the given order, see sort_by_id), each a chain of
// consecutive blocks. The directory is a B-tree of 1716-byte nodes holding
// up to node_capacity entries each, as many levels deep as the file count
// needs. A block size of 4 or less leaves no payload in a linked block, so
// each chain is then one last block: its link of 0 followed by all its bytes.

struct DatBuildFile {
  uint32_t id;
  Bytes data;
  bool compress = false;  // store compress_lrs(data) with bit_flags bit 0
};

inline constexpr uint32_t kDatBuildMagic = 0x00544144;

struct DatBuildOptions {
  uint32_t block_size = 256;
  uint32_t master_map_id = 1;
  uint32_t magic = kDatBuildMagic;
  // Entries per directory node, 1 to 61; fewer gives deeper trees from
  // fewer files.
  uint32_t node_capacity = 61;
  // False keeps the caller's order: entries then fill the tree in that
  // order (in-order: a node's entries fall between its children's), so that
  // equal ids can be placed in chosen nodes.
  bool sort_by_id = true;

  // Broken forms.
  // Written in the header instead of the root node's offset.
  std::optional<uint32_t> root_offset;
  // Written as the root node's entry count instead of the real one.
  std::optional<uint32_t> root_entry_count;
  // The last node in pre-order (a leaf, or the root itself) gets the root as
  // its first branch, so the root becomes its own descendant.
  bool directory_cycle = false;
  // Ids whose chain's last block links back to the chain's first block.
  std::vector<uint32_t> looping_chains;
  // (id, size) pairs: the size the entry declares instead of the stored one.
  std::vector<std::pair<uint32_t, uint32_t>> declared_sizes;
};

// The whole container in memory; empty when it would pass 4 GiB.
Bytes build_dat(std::vector<DatBuildFile> files, const DatBuildOptions& options);

// Streams the container to `path`; false when it cannot be written or would
// pass 4 GiB.
bool write_dat_file(const std::string& path, std::vector<DatBuildFile> files,
                    const DatBuildOptions& options);

// Pieces for hand-made containers.

// The first 400 bytes of a container: zeros, then the header at 320.
Bytes encode_dat_header(const DatHeader& header);
// A header with the given block size and root, the other fields zero.
DatHeader make_dat_header(uint32_t block_size, uint32_t root_offset);
// One 1716-byte directory node. The entry count written is `entry_count`
// when given, else entries.size(); at most 61 entries are stored.
Bytes encode_dat_node(const std::array<uint32_t, kDatNodeBranches>& branches,
                      std::span<const DatFileEntry> entries,
                      std::optional<uint32_t> entry_count = std::nullopt);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_DAT_BUILDER_H_
