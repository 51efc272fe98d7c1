#ifndef MOSAICOR_DAT_TESTING_HOSTILE_INPUTS_H_
#define MOSAICOR_DAT_TESTING_HOSTILE_INPUTS_H_

#include <cstdint>

#include "dat/resource.h"

namespace mosaicor {

// Inputs whose sizes, counts and links would exhaust memory or never end if
// a reader believed them. Shared by the resource-bound tests of the tool and
// the fuzzers' seeds. All of them hold the file id kHostileFileId.

inline constexpr uint32_t kHostileFileId = 0x01000001;

// A QMA archive (namespace eor/portal) whose one entry, a zstd frame of 16
// bytes, declares 4 GiB - 1 bytes; the frame states its own content size or
// leaves it out.
Bytes hostile_qma_huge_entry(bool frame_declares_size);

// A QMA archive of a few hundred bytes whose header declares the largest
// entry count that 32-bit index arithmetic allows.
Bytes hostile_qma_huge_entry_count();

// A QMA archive of a few kilobytes whose 200 entries all point at one small
// frame of 32 MiB, so that believing each of them would fill 6 GiB.
Bytes hostile_qma_shared_frame();

// A DAT container whose 61 directory entries all point at one 60,000-byte
// chain: far more file data than the container holds.
Bytes hostile_dat_shared_chain();

// DAT containers of two files, broken in one way each.
enum class HostileDat {
  kHugeEntrySize,   // the second file declares almost 4 GiB
  kDirectoryCycle,  // a leaf names the root as its child
  kLoopingChain,    // block size 4, and a block that links to itself
};
Bytes hostile_dat(HostileDat kind);

// A DAT container whose one compressed file claims 4 GiB - 1 bytes in its
// length field; its body yields 200.
Bytes hostile_dat_huge_decompressed_size();

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_TESTING_HOSTILE_INPUTS_H_
