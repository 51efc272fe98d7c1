#include "inspect/check_tree_v3.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "client/pack_reader.h"
#include "common/quote.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/entry_unpacker.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class TreeCheckerV3 {
 public:
  TreeCheckerV3(Transport& transport, const CheckOptions& options, TreeCheck& report)
      : transport_(transport), options_(options), report_(report) {}

  void run(const ManifestV3& m) {
    report_.manifest_version = 3;
    report_.release = m.release;
    report_.namespaces = m.namespaces.size();
    report_.packs = m.packs.size();
    report_.boot_pack_size = m.boot_pack.size;
    uint64_t listed = 0;
    for (const PublishedFile& file : named_files(m)) listed += file.size;
    allow_time_for(transport_, options_, listed);
    fetch_listed(m.boot_pack);
    indexes_.resize(m.packs.size());
    for (size_t i = 0; i < m.packs.size(); ++i) check_pack(m.packs[i], indexes_[i]);
    for (const NamespaceListing& listing : m.namespaces) check_catalog(m, listing);
  }

 private:
  std::string where(std::string_view relative) const {
    return options_.name_by_location ? transport_.locate(relative) : std::string(relative);
  }
  void problem(std::string_view relative, std::string_view text) {
    report_.problems.push_back(fmt::format("{}: {}", quoted_form(where(relative)), text));
  }

  // The whole file, when it has the listed size and digest.
  std::optional<std::string> fetch_listed(const PublishedFile& file) {
    auto fetched = transport_.fetch(file.url);
    if (!fetched) {
      problem(file.url, fmt::format("cannot be read: {}", fetched.error().cause()));
      return std::nullopt;
    }
    if (fetched->bytes.size() != file.size) {
      problem(file.url, fmt::format("{} bytes, but the manifest lists {}", fetched->bytes.size(), file.size));
      return std::nullopt;
    }
    if (const std::string digest = sha256_hex(as_span(fetched->bytes)); digest != file.sha256) {
      problem(file.url, fmt::format("SHA-256 {}, but the manifest lists {}", digest, file.sha256));
      return std::nullopt;
    }
    return std::move(fetched->bytes);
  }

  // The pack's index read by ranges: the footer, then the index it
  // announces; with the bytes from the index's start to the end.
  struct ReadIndex {
    std::vector<PackEntry> entries;
    std::string tail;
    uint64_t index_offset = 0;
  };
  std::optional<ReadIndex> fetch_index(const PublishedFile& pack) {
    if (pack.size < kPackFooterSize) {
      problem(pack.url, fmt::format("{} bytes cannot hold a pack footer", pack.size));
      return std::nullopt;
    }
    auto footer_bytes = transport_.fetch_range(pack.url, pack.size - kPackFooterSize, kPackFooterSize);
    if (!footer_bytes) {
      problem(pack.url, fmt::format("cannot be read: {}", footer_bytes.error().cause()));
      return std::nullopt;
    }
    // Ranges alone never see bytes past the listed end, which a client that
    // trusts the file's own size would.
    if (footer_bytes->file_size && *footer_bytes->file_size != pack.size) {
      problem(pack.url, fmt::format("{} bytes, but the manifest lists {}", *footer_bytes->file_size, pack.size));
      return std::nullopt;
    }
    auto footer = decode_pack_footer(as_span(footer_bytes->bytes), pack.size);
    if (!footer) {
      problem(pack.url, footer.error());
      return std::nullopt;
    }
    auto tail = transport_.fetch_range(pack.url, pack.size - footer->tail_size(), footer->tail_size());
    if (!tail) {
      problem(pack.url, fmt::format("cannot be read: {}", tail.error().cause()));
      return std::nullopt;
    }
    auto index = decode_pack_index(as_span(tail->bytes), *footer);
    if (!index) {
      problem(pack.url, index.error());
      return std::nullopt;
    }
    return ReadIndex{std::move(*index), std::move(tail->bytes), footer->index_offset};
  }

  std::vector<size_t> pick(size_t count) { return pick_sample(count, options_.sample, random_); }

  void judge_entry(const PublishedFile& pack, const PackEntry& entry,
                   const std::expected<void, std::string>& verdict) {
    if (!verdict) return problem(pack.url, fmt::format("entry at offset {}: {}", entry.offset, verdict.error()));
    ++report_.shard_files;
  }

  // Packs are read as clients read them, by ranges, never whole: without a
  // sample the entry area streams past in ranges of kMaxMergedRange bytes,
  // every entry unpacked on the way and the whole file digested; with one,
  // only the sampled entries are fetched, each by its own range.
  void check_pack(const PublishedFile& pack, std::map<uint64_t, PackEntry>& by_offset) {
    std::optional<ReadIndex> read = fetch_index(pack);
    if (!read) return;
    const std::vector<PackEntry>& index = read->entries;
    for (const PackEntry& entry : index) by_offset.emplace(entry.offset, entry);
    if (options_.sample) {
      for (size_t i : pick(index.size())) {
        const PackEntry& entry = index[i];
        // An entry that claims too much is not fetched at all.
        if (auto claims = check_entry_claims(entry.size, entry.stored_length); !claims) {
          judge_entry(pack, entry, claims);
          continue;
        }
        EntryUnpacker unpacker(entry, [](std::span<const uint8_t>) {
          return std::expected<void, std::string>();
        });
        std::optional<std::string> damage;
        auto fetched = transport_.read_range(
            pack.url, entry.offset, entry.stored_length,
            [&](std::span<const uint8_t> stored) -> ClientResult<void> {
              if (auto fed = unpacker.feed(stored); !fed) {
                damage = fed.error();
                return std::unexpected(ClientError::malformed(fed.error()));
              }
              return {};
            });
        if (!fetched && !damage) {
          problem(pack.url, fmt::format("cannot be read: {}", fetched.error().cause()));
          continue;
        }
        judge_entry(pack, entry,
                    damage ? std::expected<void, std::string>(std::unexpected(*damage))
                           : unpacker.finish());
      }
      return;
    }
    Sha256Stream digest;
    PackEntryStream entries(index, [&](const PackEntry& entry, std::expected<void, std::string> verdict) {
      judge_entry(pack, entry, verdict);
    });
    for (uint64_t offset = 0; offset < read->index_offset; offset += kMaxMergedRange) {
      const uint64_t length = std::min(kMaxMergedRange, read->index_offset - offset);
      auto fetched = transport_.read_range(pack.url, offset, length,
                                           [&](std::span<const uint8_t> bytes) -> ClientResult<void> {
                                             digest.update(bytes);
                                             entries.feed(bytes);
                                             return {};
                                           });
      if (!fetched) return problem(pack.url, fmt::format("cannot be read: {}", fetched.error().cause()));
    }
    if (auto header = check_pack_header(entries.header()); !header) return problem(pack.url, header.error());
    digest.update(read->tail);
    if (const std::string actual = hex_lower(digest.finish()); actual != pack.sha256) {
      problem(pack.url, fmt::format("SHA-256 {}, but the manifest lists {}", actual, pack.sha256));
    }
  }

  void check_catalog(const ManifestV3& m, const NamespaceListing& listing) {
    const std::optional<std::string> file = fetch_listed(listing.catalog);
    if (!file) return;
    auto catalog = decode_packed_catalog(as_span(*file));
    if (!catalog) return problem(listing.catalog.url, catalog.error());
    if (catalog->pack_count != m.packs.size()) {
      return problem(listing.catalog.url, fmt::format("counts {} packs, but the manifest lists {}",
                                                       catalog->pack_count, m.packs.size()));
    }
    report_.listed_resources += catalog->entries.size();
    for (const PackedCatalogEntry& entry : catalog->entries) {
      const auto& index = indexes_[entry.pack];
      auto it = index.find(entry.offset);
      // A pack that could not be read is reported already.
      if (index.empty()) continue;
      if (it == index.end() || it->second.digest != entry.digest ||
          it->second.stored_length != entry.stored_length || it->second.size != entry.size ||
          it->second.codec != entry.codec) {
        problem(listing.catalog.url,
                fmt::format("{} does not match an entry of {} at offset {}",
                            quoted_form(format_shard_key(listing.label, entry.file_id)),
                            quoted_form(m.packs[entry.pack].url), entry.offset));
      }
    }
  }

  Transport& transport_;
  const CheckOptions& options_;
  TreeCheck& report_;
  std::mt19937_64 random_{options_.seed};
  // Each pack's index by offset, for the catalogs.
  std::vector<std::map<uint64_t, PackEntry>> indexes_;
};

}  // namespace

void check_tree_v3(Transport& transport, const CheckOptions& options, const ManifestV3& manifest,
                   TreeCheck& report) {
  TreeCheckerV3(transport, options, report).run(manifest);
}

}  // namespace mosaicor
