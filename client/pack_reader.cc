#include "client/pack_reader.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The pack entry a catalog entry describes; its lengths were checked
// against the caps when it was located.
PackEntry pack_entry(const PackedCatalogEntry& e) {
  return PackEntry{e.digest, e.offset, static_cast<uint32_t>(e.stored_length),
                   static_cast<uint32_t>(e.size), e.codec};
}

}  // namespace

std::vector<MergedRange> merge_ranges(std::span<const PackedCatalogEntry> entries, uint64_t gap,
                                      uint64_t cap) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
    return std::pair(entries[a].pack, entries[a].offset) < std::pair(entries[b].pack, entries[b].offset);
  });
  std::vector<MergedRange> ranges;
  for (size_t i : order) {
    const PackedCatalogEntry& e = entries[i];
    const uint64_t end = e.offset + e.stored_length;
    if (!ranges.empty()) {
      MergedRange& last = ranges.back();
      const uint64_t last_end = last.offset + last.length;
      const bool same_pack = last.pack == e.pack;
      if (same_pack && end <= last_end) {
        last.entries.push_back(i);  // inside the range already (a repeat)
        continue;
      }
      if (same_pack && e.offset >= last_end && e.offset - last_end <= gap && end - last.offset <= cap) {
        last.length = end - last.offset;
        last.entries.push_back(i);
        continue;
      }
    }
    ranges.push_back(MergedRange{e.pack, e.offset, e.stored_length, {i}});
  }
  return ranges;
}

ClientResult<PackReader> PackReader::open(Transport& transport, const TrustSettings& trust) {
  MOSAICOR_ASSIGN_OR_RETURN(const TrustedManifest opened, fetch_trusted_manifest(transport, trust));
  const std::string path = channel_manifest_path(trust.channel);
  MOSAICOR_ASSIGN_OR_RETURN(ManifestV3 manifest, parse_manifest_v3(opened.json),
                   [&](const std::string& e) {
                     return ClientError::malformed(
                         fmt::format("{}: {}", quoted_form(transport.locate(path)), e));
                   });
  return PackReader(transport, std::move(manifest));
}

PackReader::PackReader(Transport& transport, ManifestV3 manifest)
    : transport_(&transport), manifest_(std::move(manifest)) {}

ClientResult<const PackedCatalog*> PackReader::catalog(std::string_view label) {
  if (auto it = catalogs_.find(label); it != catalogs_.end()) return &it->second;
  auto listing = std::find_if(manifest_.namespaces.begin(), manifest_.namespaces.end(),
                              [label](const NamespaceListing& n) { return n.label == label; });
  if (listing == manifest_.namespaces.end()) {
    return std::unexpected(ClientError::not_found(
        fmt::format("namespace {} is not listed in the manifest", quoted_form(label))));
  }
  const PublishedFile& file = listing->catalog;
  const std::string where = quoted_form(transport_->locate(file.url));
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile fetched, transport_->fetch(file.url));
  if (fetched.bytes.size() != file.size || sha256_hex(as_span(fetched.bytes)) != file.sha256) {
    return std::unexpected(ClientError::malformed(
        fmt::format("catalog {}: not the size and SHA-256 the manifest lists", where)));
  }
  MOSAICOR_ASSIGN_OR_RETURN(PackedCatalog decoded, decode_packed_catalog(as_span(fetched.bytes)),
                   [&where](const std::string& e) {
                     return ClientError::malformed(fmt::format("catalog {}: {}", where, e));
                   });
  if (decoded.pack_count != manifest_.packs.size()) {
    return std::unexpected(ClientError::malformed(fmt::format(
        "catalog {}: counts {} packs, the manifest lists {}", where, decoded.pack_count, manifest_.packs.size())));
  }
  return &catalogs_.emplace(std::string(label), std::move(decoded)).first->second;
}

ClientResult<PackedCatalogEntry> PackReader::locate(std::string_view label, uint32_t file_id) {
  MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalog* listed, catalog(label));
  const PackedCatalogEntry* entry = listed->find(file_id);
  if (entry == nullptr) {
    return std::unexpected(ClientError::not_found(
        fmt::format("{} is not listed in its catalog", quoted_form(format_shard_key(label, file_id)))));
  }
  MOSAICOR_RETURN_IF_ERROR(check_entry_claims(entry->size, entry->stored_length),
                           [&](const std::string& error) {
                             return damaged({std::string(label), file_id}, *entry, error);
                           });
  return *entry;
}

ClientError PackReader::damaged(const ResourceId& id, const PackedCatalogEntry& entry,
                                const std::string& error) const {
  return ClientError::malformed(fmt::format(
      "{} in {} at offset {}: {}", quoted_form(format_shard_key(id.label, id.file_id)),
      quoted_form(transport_->locate(manifest_.packs[entry.pack].url)), entry.offset, error));
}

ClientResult<void> PackReader::read_to(std::string_view label, uint32_t file_id,
                                       const UnpackSink& sink) {
  const ResourceId id{std::string(label), file_id};
  MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalogEntry entry, locate(label, file_id));
  EntryUnpacker unpacker(pack_entry(entry), sink);
  MOSAICOR_RETURN_IF_ERROR(transport_->read_range(
      manifest_.packs[entry.pack].url, entry.offset, entry.stored_length,
      [&](std::span<const uint8_t> stored) -> ClientResult<void> {
        MOSAICOR_RETURN_IF_ERROR(unpacker.feed(stored), [&](const std::string& error) {
          return damaged(id, entry, error);
        });
        return {};
      }));
  MOSAICOR_RETURN_IF_ERROR(unpacker.finish(),
                           [&](const std::string& error) { return damaged(id, entry, error); });
  return {};
}

ClientResult<std::vector<uint8_t>> PackReader::fetch(std::string_view label, uint32_t file_id) {
  const ResourceId id{std::string(label), file_id};
  MOSAICOR_ASSIGN_OR_RETURN(auto all, fetch_many(std::span(&id, 1)));
  return std::move(all.front());
}

ClientResult<std::vector<std::vector<uint8_t>>> PackReader::fetch_many(std::span<const ResourceId> ids,
                                                                       uint64_t gap, uint64_t* requests,
                                                                       uint64_t* bytes) {
  std::vector<PackedCatalogEntry> entries;
  entries.reserve(ids.size());
  for (const ResourceId& id : ids) {
    MOSAICOR_ASSIGN_OR_RETURN(PackedCatalogEntry entry, locate(id.label, id.file_id));
    entries.push_back(entry);
  }
  std::vector<std::vector<uint8_t>> out(ids.size());
  for (const MergedRange& range : merge_ranges(entries, gap)) {
    const std::string& url = manifest_.packs[range.pack].url;
    MOSAICOR_ASSIGN_OR_RETURN(FetchedFile fetched, transport_->fetch_range(url, range.offset, range.length));
    if (requests != nullptr) ++*requests;
    if (bytes != nullptr) *bytes += fetched.bytes.size();
    for (size_t i : range.entries) {
      const PackedCatalogEntry& e = entries[i];
      const auto stored = as_span(fetched.bytes).subspan(e.offset - range.offset, e.stored_length);
      MOSAICOR_ASSIGN_OR_RETURN(out[i], unpack_entry(pack_entry(e), stored),
                       [&](const std::string& error) { return damaged(ids[i], e, error); });
    }
  }
  return out;
}

}  // namespace mosaicor
