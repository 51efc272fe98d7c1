#ifndef MOSAICOR_BAKE_PACK_ORDER_H_
#define MOSAICOR_BAKE_PACK_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dat/asset_bundle.h"

namespace mosaicor {

// The order in which a schema 3 bake packs the bundle, as positions in
// `bundle.entries`, each entry once: where a client spawning at
// `boot_landblock` needs it first.
//
// 1. The boot keep set, in key order.
// 2. Landblock by landblock, in rings of growing (Chebyshev) distance from the
//    boot landblock, each ring in (x, y) order: the landblock's eor/cell
//    records (every DID whose top 16 bits are the landblock), then the visual
//    closure of each model its LandblockInfo places.
// 3. Everything else, in key order.
class LandblockClosure;
std::vector<size_t> player_order(const AssetBundle& bundle, uint32_t boot_landblock);
// The same, walking models through `closures`, which keeps them for later.
std::vector<size_t> player_order(const AssetBundle& bundle, uint32_t boot_landblock,
                                 LandblockClosure& closures);

// The portal records the visual chain of the model `did` reaches, as
// positions in `entries`, each once, in the order the walk meets them.
std::vector<size_t> model_closure(const BundleEntries& entries, uint32_t did);

// The eor/cell records of `landblock` and the visual closure of the models
// it places, as positions in `bundle.entries`, in the order above. For the
// session benchmark and the client's own prefetch.
class LandblockClosure {
 public:
  explicit LandblockClosure(const AssetBundle& bundle);
  ~LandblockClosure();
  LandblockClosure(const LandblockClosure&) = delete;
  LandblockClosure& operator=(const LandblockClosure&) = delete;

  // The landblocks that have eor/cell records, ascending.
  const std::vector<uint16_t>& landblocks() const { return landblocks_; }
  // Appends the positions `landblock` needs (repeats possible) to `out`.
  void append(uint16_t landblock, std::vector<size_t>& out);
  // `model_closure` of the model `did`, walked once.
  const std::vector<size_t>& model(uint32_t did);

 private:
  struct Models;
  const AssetBundle& bundle_;
  std::vector<uint16_t> landblocks_;
  std::unique_ptr<Models> models_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_PACK_ORDER_H_
