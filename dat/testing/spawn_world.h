#ifndef MOSAICOR_DAT_TESTING_SPAWN_WORLD_H_
#define MOSAICOR_DAT_TESTING_SPAWN_WORLD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dat/asset_bundle.h"
#include "dat/resource.h"

namespace mosaicor {

// A small world around landblock 0xA9B4 that exercises every rule of the
// boot walks. The DIDs are named so tests can state expectations directly.
namespace spawn_world {

inline constexpr uint32_t kLandblock = 0xA9B4;
inline constexpr uint32_t kInfo = 0xA9B4FFFE;          // places kSetupA, kGfxB, kMissingModel, kOddModel; building kGfxC
inline constexpr uint32_t kLandRecord = 0xA9B4FFFF;
inline constexpr uint32_t kBrokenInfo = 0xA9B5FFFE;    // does not decode
inline constexpr uint32_t kDeepInfo = 0xA8B4FFFE;      // places kDeepChain[0] and kSelfSetup
inline constexpr uint32_t kFarInfo = 0x1010FFFE;       // outside the neighbourhood: places kFarGfx

inline constexpr uint32_t kSetupA = 0x02000001;        // parts: kGfxB, kSetupB
inline constexpr uint32_t kSetupB = 0x02000002;        // parts: kGfxD
inline constexpr uint32_t kGfxB = 0x01000001;          // surfaces: kSurfTextured, kSurfShared
inline constexpr uint32_t kGfxC = 0x01000002;          // surfaces: kSurfShared
inline constexpr uint32_t kGfxD = 0x01000003;          // surfaces: kSurfColor
inline constexpr uint32_t kMissingModel = 0x01000050;  // placed, not in the bundle
inline constexpr uint32_t kOddModel = 0x03000001;      // placed, top byte neither GfxObj nor Setup
inline constexpr uint32_t kSurfTextured = 0x08000001;  // kSurfTex1 + palette kPaletteSurf
inline constexpr uint32_t kSurfShared = 0x08000002;    // kSurfTex2, no palette
inline constexpr uint32_t kSurfColor = 0x08000003;     // colour only
inline constexpr uint32_t kSurfTex1 = 0x05000001;      // textures: kTexFirst, kTexShared (last)
inline constexpr uint32_t kSurfTex2 = 0x05000002;      // textures: kTexShared
inline constexpr uint32_t kTexFirst = 0x06000009;      // never kept: not the last texture
inline constexpr uint32_t kTexShared = 0x06000001;     // P8, palette kPaletteTex
inline constexpr uint32_t kPaletteSurf = 0x04000001;
inline constexpr uint32_t kPaletteTex = 0x04000002;
inline constexpr uint32_t kSelfSetup = 0x02000020;     // lists itself
// kDeepChain[i] has kDeepChain[i + 1] as its only part; the last is past the depth limit.
inline constexpr uint32_t kDeepChain[] = {0x02000010, 0x02000011, 0x02000012,
                                          0x02000013, 0x02000014, 0x02000015};
inline constexpr uint32_t kFarGfx = 0x01000060;
inline constexpr uint32_t kSeedPresent = 0x0E000002;   // one of the fixed seeds
inline constexpr uint32_t kUnrelated = 0x01000099;     // portal, never reached
inline constexpr uint32_t kDuplicateOfUnrelated = 0x01000098;  // same bytes as kUnrelated
inline constexpr uint32_t kLocalString = 0x23000001;   // eor/local

struct Entry {
  std::string label;
  uint32_t file_id;
  Bytes bytes;
};

// Every record of the world, in no particular order.
std::vector<Entry> entries();

// The same as an in-memory bundle.
AssetBundle bundle();

}  // namespace spawn_world
}  // namespace mosaicor

#endif  // MOSAICOR_DAT_TESTING_SPAWN_WORLD_H_
