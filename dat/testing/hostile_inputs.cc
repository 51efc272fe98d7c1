/*
 * Builds the hostile inputs from fixtures that are well formed except for one field. The QMA cases
 * add entries through QmaFileBuilder and rewrite the returned index record before build. The DAT
 * cases either set a build_dat option or lay the container out byte by byte. Nothing here checks
 * the results; the tests and fuzzers that read the bytes do that.
 */
#include "dat/testing/hostile_inputs.h"

#include <algorithm>
#include <cstdlib>

#include "dat/archive/qma_format.h"
#include "dat/dat_builder.h"
#include "dat/utils/lrs_encoder.h"
#include "dat/testing/qma_fixtures.h"

namespace mosaicor {

Bytes hostile_qma_huge_entry(bool frame_declares_size) {
  QmaFileBuilder qma;
  // add_compressed records the true size, 16. Overwriting it through the returned reference
  // changes only the index record, so the frame still decodes to 16 bytes.
  qma.add_compressed("eor/portal", kHostileFileId, Bytes(16, 'a'), frame_declares_size).size =
      0xFFFFFFFF;
  return qma.build();
}

Bytes hostile_qma_huge_entry_count() {
  QmaFileBuilder qma;
  qma.add_stored("eor/portal", kHostileFileId, Bytes(8, 'x'));
  // Only the header count changes, so one real index record sits under a count of kQmaMaxEntries.
  qma.header.entry_count = kQmaMaxEntries;
  return qma.build();
}

Bytes hostile_qma_shared_frame() {
  QmaFileBuilder qma;
  // A copy, not a reference: add_stored's reference stays valid only until the next add, and the
  // loop adds 199 more. Zeros compress well, so 32 MiB becomes a small frame.
  const QmaEntry first = qma.add_compressed("eor/portal", kHostileFileId, Bytes(32 << 20, 0));
  for (uint32_t i = 1; i < 200; ++i) {
    // Each extra entry stores no bytes of its own and copies the first record's location, sizes
    // and compressed flag. The result is 200 distinct ids over one frame, claiming 200 × 32 MiB =
    // 6400 MiB.
    QmaEntry& entry = qma.add_stored("eor/portal", kHostileFileId + i, Bytes{});
    entry.offset = first.offset;
    entry.size = first.size;
    entry.comp_size = first.comp_size;
    entry.flags = first.flags;
  }
  return qma.build();
}

Bytes hostile_dat_shared_chain() {
  constexpr uint32_t kBlockSize = 2048;
  constexpr uint32_t kRootOffset = 1024;
  constexpr uint32_t kDataOffset = 3072;
  constexpr uint32_t kDataSize = 60000;
  // 3072 + 4 + 60000 = 63,076 bytes hold everything, while 61 entries × 60000 claim 3,660,000.
  Bytes container(kDataOffset + 4 + kDataSize, 0);
  const Bytes header = encode_dat_header(make_dat_header(kBlockSize, kRootOffset));
  std::copy(header.begin(), header.end(), container.begin());  // from offset 0

  std::vector<DatFileEntry> entries;
  for (uint32_t i = 0; i < 61; ++i) {
    entries.push_back(DatFileEntry{0, kHostileFileId + i, kDataOffset, kDataSize, 0, 0});
  }
  // The root node fits one block, whose link (0) comes first.
  const Bytes node = encode_dat_node({}, entries);
  // The four zero bytes at 1024 are the root block's link, so the node is copied from 1028 on.
  std::copy(node.begin(), node.end(), container.begin() + kRootOffset + 4);
  // The data block's own four leading bytes stay zero, and its contents start at 3076.
  std::fill_n(container.begin() + kDataOffset + 4, kDataSize, 'q');
  return container;
}

Bytes hostile_dat(HostileDat kind) {
  DatBuildOptions options;
  switch (kind) {
    case HostileDat::kHugeEntrySize:
      options.declared_sizes = {{kHostileFileId + 1, 0xFFFFFFF0}};
      break;
    case HostileDat::kDirectoryCycle:
      options.node_capacity = 1;
      options.directory_cycle = true;
      break;
    case HostileDat::kLoopingChain:
      options.block_size = 4;
      options.looping_chains = {kHostileFileId};
      break;
  }
  // Every case builds the same two files, 100 'd' bytes and 300 'e' bytes, and differs only in the
  // options set above.
  return build_dat({{kHostileFileId, Bytes(100, 'd')}, {kHostileFileId + 1, Bytes(300, 'e')}},
                   options);
}

Bytes hostile_dat_huge_decompressed_size() {
  const Bytes data(200, 'z');
  Bytes container = build_dat({{kHostileFileId, data, /*compress=*/true}}, DatBuildOptions{});
  // The stored bytes lie in one block; their first four are the length.
  const Bytes stored = compress_lrs(data);
  auto at = std::search(container.begin(), container.end(), stored.begin(), stored.end());
  // An unfound body would leave the container unbroken, so the fixture stops the process rather
  // than return it.
  if (at == container.end()) std::abort();
  // Four 0xFF bytes read as 0xFFFFFFFF, which is 4 GiB - 1, whatever the byte order.
  std::fill_n(at, 4, 0xFF);
  return container;
}

}  // namespace mosaicor
