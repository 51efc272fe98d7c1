/*
 * Writes a sample .qma archive from a seeded random stream. It first adds core records of three
 * made-up kinds under the core label, then adds extra revisions of some portal DIDs drawn from the
 * catalog, each with fresh bytes. It returns the number of entries added. The first writer error
 * stops writing and is returned with the path.
 */
#include "tools/sample/bundle_archive.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/src/byte_writer.h"
#include "dat/src/archive/qma_writer.h"
#include "tools/sample/local_world.h"
#include "tools/sample/sample_content.h"
#include "tools/sample/sample_rng.h"
#include "tools/sample/texture_records.h"

namespace mosaicor {

namespace {

// Passed to SampleRng alongside the seed, so this archive draws its own sequence.
constexpr uint64_t kBundleStream = 4;

// Type codes of the core records, stored in the archive's index.
enum CoreType : uint32_t { kScript = 1, kImage = 2, kSettings = 3 };

Bytes make_core_record(CoreType type, SampleRng& rng) {
  ByteWriter out;
  switch (type) {
    case kScript:
      // Each kind draws its length from the rng, so record sizes vary with the seed.
      for (uint32_t line = rng.skewed(5, 120, 2000); line > 0; --line) {
        out.text(fmt::format("call {}({})\n", made_up_words(rng, 1), rng.below(1000)));
      }
      break;
    case kImage: {
      std::vector<uint8_t> pixels(rng.skewed(256, 20000, 200000));
      rng.fill(pixels);
      // An image record is the four bytes "QIMG" followed by random pixel bytes.
      out.text("QIMG").bytes(pixels);
      break;
    }
    case kSettings:
      out.text("{\n");
      for (uint32_t key = rng.between(3, 40); key > 0; --key) {
        out.text(fmt::format("  \"{}\": {},\n", made_up_words(rng, 1), rng.below(100000)));
      }
      // The last key carries no trailing comma, so the object closes cleanly.
      out.text("  \"end\": true\n}\n");
      break;
  }
  return out.take();
}

// Every `step`-th DID of `dids` from a random start, so no DID comes twice.
std::vector<uint32_t> every_nth(const std::vector<uint32_t>& dids, size_t wanted, SampleRng& rng) {
  std::vector<uint32_t> chosen;
  if (dids.empty() || wanted == 0) return chosen;
  const size_t step = std::max<size_t>(1, dids.size() / wanted);
  for (size_t i = rng.below(static_cast<uint32_t>(step)); i < dids.size() && chosen.size() < wanted;
       i += step) {
    chosen.push_back(dids[i]);
  }
  return chosen;
}

}  // namespace

ToolResult<size_t> write_bundle_archive(const std::string& path, const SampleScale& scale,
                                        uint64_t seed, const PortalCatalog& catalog) {
  SampleRng rng(seed, kBundleStream);
  auto writer = QmaStreamWriter::create(path);
  if (!writer) return std::unexpected(ToolError::qma_write(path, writer.error().to_string()));
  size_t entries = 0;
  auto add = [&](std::string_view label, uint32_t id, uint32_t type,
                 Bytes data) -> ToolResult<void> {
    auto added = writer->add(label, id, type, std::move(data));
    if (!added) return std::unexpected(ToolError::qma_write(path, added.error().to_string()));
    ++entries;
    return {};
  };

  // The weights 50, 30 and 20 apply to script, image and settings; pick's index plus 1 gives the
  // CoreType.
  static constexpr std::array<uint32_t, 3> kCoreWeights = {50, 30, 20};
  for (uint32_t i = 0; i < scale.core_files; ++i) {
    const auto type = static_cast<CoreType>(rng.pick(kCoreWeights) + 1);
    // Core ids run consecutively from 0x00010000.
    auto added = add(kCoreLabel, 0x00010000 + i, type, make_core_record(type, rng));
    if (!added) return std::unexpected(added.error());
  }

  // Older revisions: the same DIDs with other bytes.
  const size_t revised = std::max<size_t>(4, scale.core_files / 5);
  for (uint32_t id : every_nth(catalog.textures, revised / 3, rng)) {
    // The record type is the DID's top byte.
    auto added = add(kPortalLabel, id, id >> 24, make_plain_texture(id, 32, 32, rng));
    if (!added) return std::unexpected(added.error());
  }
  for (uint32_t id : every_nth(catalog.others, revised - revised / 3, rng)) {
    ByteWriter out;
    // Each other record begins with its own DID.
    out.u32(id);
    append_structured(out, rng, rng.skewed(16, 2000, 20000));
    auto added = add(kPortalLabel, id, id >> 24, out.take());
    if (!added) return std::unexpected(added.error());
  }

  // finish consumes the writer. entries counts only successful adds.
  auto finished = std::move(*writer).finish();
  if (!finished) return std::unexpected(ToolError::qma_write(path, finished.error().to_string()));
  return entries;
}

}  // namespace mosaicor
