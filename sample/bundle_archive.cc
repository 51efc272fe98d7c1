/*
 * Builds the QMA bundle archive from one seeded rng stream. Core records are generated by
 * make_core_record, revised as a group by revise_records and streamed into a QmaStreamWriter.
 * Older copies of portal records, chosen by every_nth, are appended after them. Each add goes
 * through one lambda that counts entries and maps writer failures to a ToolError naming the path.
 * The count is returned only after finish succeeds.
 */
#include "sample/bundle_archive.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/byte_writer.h"
#include "common/expected_macros.h"
#include "dat/archive/qma_writer.h"
#include "sample/local_world.h"
#include "sample/sample_content.h"
#include "sample/sample_rng.h"
#include "sample/texture_records.h"
#include "sample/world_revision.h"

namespace mosaicor {

namespace {

// Passed to SampleRng with the seed; cell_world.cc draws from stream 2 instead.
constexpr uint64_t kBundleStream = 4;
constexpr uint32_t kBundlePart = 4;  // the world's part, for its revisions

// Type codes of the core records, stored in the archive's index.
enum CoreType : uint32_t { kScript = 1, kImage = 2, kSettings = 3 };

// Builds one core record body from the rng. The number of draws depends on the type, so every
// later record depends on which types came before it. Scripts are lines of the form call word(n),
// images are the QIMG tag followed by random bytes, and settings are a brace-wrapped key list.
Bytes make_core_record(CoreType type, SampleRng& rng) {
  ByteWriter out;
  switch (type) {
    case kScript:
      for (uint32_t line = rng.skewed(5, 120, 2000); line > 0; --line) {
        out.text(fmt::format("call {}({})\n", made_up_words(rng, 1), rng.below(1000)));
      }
      break;
    case kImage: {
      std::vector<uint8_t> pixels(rng.skewed(256, 20000, 200000));
      rng.fill(pixels);
      out.text("QIMG").bytes(pixels);
      break;
    }
    case kSettings:
      out.text("{\n");
      for (uint32_t key = rng.between(3, 40); key > 0; --key) {
        out.text(fmt::format("  \"{}\": {},\n", made_up_words(rng, 1), rng.below(100000)));
      }
      // Each key line ends with a comma, so this fixed last entry keeps the object from ending on
      // one.
      out.text("  \"end\": true\n}\n");
      break;
  }
  return out.take();
}

// Held in a vector until revise_records has run over the whole set, because records reach the
// writer only afterwards.
struct CoreRecord {
  uint32_t id;
  CoreType type;
  Bytes data;
};

// Every `step`-th DID of `dids` from a random start, so no DID comes twice.
std::vector<uint32_t> every_nth(const std::vector<uint32_t>& dids, size_t wanted, SampleRng& rng) {
  std::vector<uint32_t> chosen;
  if (dids.empty() || wanted == 0) return chosen;
  // The stride spreads picks over the whole list. With 10 DIDs and wanted 3, step is 3, the start
  // falls in 0..2, and indices such as 1, 4, 7 are taken. Since start + (wanted - 1) * step stays
  // below dids.size(), the result holds min(wanted, dids.size()) DIDs.
  const size_t step = std::max<size_t>(1, dids.size() / wanted);
  for (size_t i = rng.below(static_cast<uint32_t>(step)); i < dids.size() && chosen.size() < wanted;
       i += step) {
    chosen.push_back(dids[i]);
  }
  return chosen;
}

}  // namespace

ToolResult<size_t> write_bundle_archive(const std::string& path, const SampleScale& scale,
                                        uint64_t seed, uint32_t revision,
                                        const PortalCatalog& catalog) {
  SampleRng rng(seed, kBundleStream);
  // Turns any writer error into a ToolError that names the archive path.
  const auto write_error = [&path](const auto& error) {
    return ToolError::qma_write(path, error.to_string());
  };
  MOSAICOR_ASSIGN_OR_RETURN(QmaStreamWriter writer, QmaStreamWriter::create(path), write_error);
  size_t entries = 0;
  // Counts only entries the writer accepted, so the returned total matches what was written.
  auto add = [&](std::string_view label, uint32_t id, uint32_t type,
                 Bytes data) -> ToolResult<void> {
    MOSAICOR_RETURN_IF_ERROR(writer.add(label, id, type, std::move(data)), write_error);
    ++entries;
    return {};
  };

  static constexpr std::array<uint32_t, 3> kCoreWeights = {50, 30, 20};
  std::vector<CoreRecord> core;
  for (uint32_t i = 0; i < scale.core_files; ++i) {
    // The weighted pick of 0..2 plus one gives the CoreType code, weighting scripts, images and
    // settings 50, 30 and 20.
    const auto type = static_cast<CoreType>(rng.pick(kCoreWeights) + 1);
    core.push_back({.id = 0x00010000 + i, .type = type, .data = make_core_record(type, rng)});
  }
  const RevisionRules core_rules{
      .may_revise = [](uint32_t) { return true; }, .kept_mask = 0xFFFF0000, .low_min = 0,
      .low_max = 0xFFFF};
  // Revised before anything is written, so the entries carry the ids and bytes revise_records
  // leaves; these rules let every core record be revised.
  revise_records(core, core_rules, seed, revision, kBundlePart);
  for (CoreRecord& record : core) {
    MOSAICOR_RETURN_IF_ERROR(add(kCoreLabel, record.id, record.type, std::move(record.data)));
  }

  // Older revisions: the same DIDs with other bytes.
  const size_t revised = std::max<size_t>(4, scale.core_files / 5);
  // revised is at least 4. With 100 core files it is 20, giving 6 texture records here and 14
  // other records below. The high byte of each DID serves as the entry's type code.
  for (uint32_t id : every_nth(catalog.textures, revised / 3, rng)) {
    MOSAICOR_RETURN_IF_ERROR(add(kPortalLabel, id, id >> 24, make_plain_texture(id, 32, 32, rng)));
  }
  for (uint32_t id : every_nth(catalog.others, revised - revised / 3, rng)) {
    // Each other record starts with its own DID, followed by a structured body of skewed length.
    ByteWriter out;
    out.u32(id);
    append_structured(out, rng, rng.skewed(16, 2000, 20000));
    MOSAICOR_RETURN_IF_ERROR(add(kPortalLabel, id, id >> 24, out.take()));
  }

  // finish consumes the writer; a failed finish returns an error and never reports a count.
  MOSAICOR_RETURN_IF_ERROR(std::move(writer).finish(), write_error);
  return entries;
}

}  // namespace mosaicor
