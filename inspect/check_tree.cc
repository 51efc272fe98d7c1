/*
 * Checks a published tree against its manifest, reading it through a Transport. check_tree sets
 * the transport's deadline and runs a TreeChecker. The checker fetches the channel's manifest,
 * opens any signature, then handles schemas 1 and 2 itself and hands schema 3 to check_tree_v3.
 * For schemas 1 and 2 it first notes, in shard_files_, every shard it expects from listings and
 * catalogs. check_shards then fetches each once, in batches, and records presence, size and
 * soundness, which the resource, convention path and stray path checks read afterwards. Problems
 * are gathered as lines, caching breaches become warnings, and failures caused by the deadline
 * become a single error.
 */
#include "inspect/check_tree.h"
#include "inspect/check_tree_v3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/quote.h"
#include "client/catalog_reader.h"
#include "client/manifest_reader.h"
#include "client/shard_resolver.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/shard_key.h"
#include "inspect/cache_rules.h"
#include "cli/progress.h"
#include "common/bytes.h"

namespace mosaicor {
namespace {

// "<hex of `digits` digits>.bin", the name of a shard file.
bool is_shard_name(std::string_view name, size_t digits) {
  // The name minus its four-character suffix must be exactly `digits` hex digits; is_hex_digits
  // decides what case it accepts.
  return name.ends_with(".bin") && layout::is_hex_digits(name.substr(0, name.size() - 4), digits);
}

// "0x<8 upper-case hex digits>.bin", the name of a convention path.
bool is_link_name(std::string_view name) {
  // 14 is "0x" plus 8 digits plus ".bin", as in "0x0000012A.bin".
  return name.size() == 14 && name.starts_with("0x") && name.ends_with(".bin") &&
         layout::is_hex_digits(name.substr(2, 8), 8, layout::HexCase::kUpper);
}

// The bytes a shard's file name spells: the full SHA-256 for schema 1, its
// first 16 bytes (and zeros after them) for schema 2.
using ShardName = std::array<uint8_t, 32>;

// The digest that lower-case hex digits (already checked) spell.
ShardName digest_of_hex(std::string_view hex) {
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  ShardName digest{};
  // Bounded by both the text and the 32-byte array, so extra digits are ignored and an odd last
  // digit is dropped. For example, "ab12" gives bytes 0xab and 0x12, then zeros.
  for (size_t i = 0; i + 1 < hex.size() && i / 2 < digest.size(); i += 2) {
    digest[i / 2] = static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return digest;
}

// Paths are fetched in batches of this many, so that a million of them are
// never spelled out at once.
constexpr size_t kBatch = 4096;

// One resource a catalog lists, small enough to hold a million.
struct ListedResource {
  uint32_t label;  // index into the checker's labels
  uint32_t file_id;
  // For schema 2 only the first 16 bytes are filled and the rest stay zero, so equal prefixes give
  // equal keys.
  ShardName digest;
  uint64_t size;
};

// One checker serves one run, because run() moves the report out of it.
class TreeChecker {
 public:
  TreeChecker(Transport& transport, const CheckOptions& options)
      : transport_(transport), options_(options) {}

  TreeCheck run();

 private:
  // What one shard file turned out to be, kept so that every file is
  // fetched once however many resources share it.
  struct ShardFile {
    uint64_t size = 0;
    // Set once a fetch answered, whatever the answer; unchecked files were left out of a sample.
    bool checked = false;
    // False only when the fetch answered not-found; any other failure counts the file as present,
    // so it is not called missing.
    bool present = false;
    // Set only after the bytes were read and hashed; size is compared only for files marked sound.
    bool sound = false;  // a file whose digest matches its name
  };

  std::string where(std::string_view relative) const {
    // With name_by_location the transport spells the full location; otherwise the tree-relative
    // path is the name shown.
    return options_.name_by_location ? transport_.locate(relative) : std::string(relative);
  }
  void problem(std::string_view relative, std::string_view text) {
    report_.problems.push_back(fmt::format("{}: {}", quoted_form(where(relative)), text));
  }
  void check_caching(std::string_view relative, const FetchedFile& file, CacheRule rule) {
    // Only responses that carried a Cache-Control header are judged, so a transport that reports
    // none yields no caching warnings.
    if (file.cache_control) caching_.see(where(relative), *file.cache_control, rule);
  }

  // The path of the shard named by `digest`.
  std::string shard_path(const ShardName& digest) const;
  std::string digest_hex(const ShardName& digest) const {
    // Schema 1 names spell 32 bytes and schema 2 names 16, so only digest_size_ bytes become hex.
    return hex_lower(std::span(digest).first(digest_size_));
  }
  // Whether `bytes` are those a shard named `digest` must hold.
  bool holds(const std::string& bytes, const ShardName& digest) const {
    const Sha256Digest actual = sha256(as_bytes(bytes));
    // Only the leading digest_size_ bytes of the SHA-256 are compared, which matches a schema 2
    // name's 16-byte prefix.
    return std::equal(digest.begin(), digest.begin() + digest_size_, actual.begin());
  }
  std::string key(const ListedResource& r) const {
    return quoted_form(format_shard_key(labels_[r.label], r.file_id));
  }
  std::string convention_path(const ListedResource& r) const {
    return layout::link_path(labels_[r.label], r.file_id);
  }

  // Fetches and verifies every noted shard not yet checked, or a sample,
  // and any shard a listing found in the wrong place.
  void check_shards();
  void fetch_boot_pack(const std::string& url, uint64_t size, const std::string& sha256);

  void check_v1(const ManifestV1& m);
  void check_v2(const ManifestV2& m);
  void read_namespace(const ManifestV2& m, const std::string& label);
  void list_shards_v2();
  void check_resources();
  void check_convention_paths();
  void check_stray_paths(uint32_t label);

  // The names in a directory of the tree; none where the transport cannot list.
  std::vector<std::string> names_in(std::string_view relative) {
    // A failed listing counts as an empty one, so the directory walks find nothing rather than
    // fail.
    return transport_.list(relative).value_or(std::vector<std::string>());
  }
  // The indexes of `count` items, or of a sample of them.
  std::vector<size_t> pick(size_t count);

  Transport& transport_;
  const CheckOptions& options_;
  TreeCheck report_;
  CacheReport caching_;
  // Seeded from options_ so that a sample can be repeated. It must stay declared after options_,
  // which it reads during construction.
  std::mt19937_64 random_{options_.seed};
  // Starts at schema 1's full digest; check_v2 sets 16.
  size_t digest_size_ = 32;          // bytes of the digest a shard's name spells
  std::string shard_url_template_;   // schema 2
  // One entry per distinct digest, so a shard that many resources share is fetched only once.
  std::unordered_map<ShardName, ShardFile, DigestPrefixHash> shard_files_;
  // Shards a listing found under a prefix their name does not begin with.
  std::vector<std::pair<std::string, ShardName>> misplaced_;
  std::vector<std::string> labels_;
  std::vector<ListedResource> resources_;
  // Schema 2: each namespace's catalog, by label index, for the stray-path walk.
  std::map<uint32_t, CatalogContents> catalogs_;
};

std::vector<size_t> TreeChecker::pick(size_t count) {
  return pick_sample(count, options_.sample, random_);
}

std::string TreeChecker::shard_path(const ShardName& digest) const {
  // Schema 1 spells all 64 hex digits into a fixed layout; schema 2 fills the manifest's template
  // with the 16-byte prefix.
  if (digest_size_ == 32) return layout::shard_path_v1(digest_hex(digest));
  return fill_shard_url(shard_url_template_, digest_prefix(std::span(digest).first<16>()));
}

void TreeChecker::check_shards() {
  std::vector<ShardName> unchecked;
  for (const auto& [digest, file] : shard_files_) {
    if (!file.checked) unchecked.push_back(digest);
  }
  // Sorting removes the hash map's order, so the same seed picks the same shards and jobs run in
  // path order.
  std::sort(unchecked.begin(), unchecked.end());
  std::vector<std::pair<std::string, ShardName>> jobs;  // path and digest; digest order is path order
  // Only shards in place are sampled; every misplaced shard is fetched, after them.
  const std::vector<size_t> chosen = pick(unchecked.size());
  Progress progress("shards", chosen.size() + misplaced_.size());
  // (index in the check, problem), put in order once every transfer is done.
  std::vector<std::pair<size_t, std::string>> lines;
  // Works in windows of kBatch over the joined list, where indexes below chosen.size() are sampled
  // shards and the rest are misplaced_ entries. For example, 5000 chosen and 10 misplaced give
  // windows 0 to 4095 and 4096 to 5009.
  for (size_t first = 0; first < chosen.size() + misplaced_.size(); first += kBatch) {
    jobs.clear();
    std::vector<std::string> paths;
    for (size_t i = first; i < std::min(first + kBatch, chosen.size() + misplaced_.size()); ++i) {
      if (i < chosen.size()) {
        jobs.emplace_back(shard_path(unchecked[chosen[i]]), unchecked[chosen[i]]);
      } else {
        jobs.push_back(misplaced_[i - chosen.size()]);
      }
      paths.push_back(jobs.back().first);
    }
    transport_.fetch_each(paths, [&](size_t index, ClientResult<FetchedFile> fetched) {
      progress.advance();
      const auto& [relative, digest] = jobs[index];
      // first + index is the job's place in the whole list, which tells a noted shard from a
      // misplaced one.
      const bool in_place = first + index < chosen.size();
      ShardFile scratch;
      // A misplaced shard's result goes to a throwaway record, so it cannot mark the shard of the
      // same digest in its proper place as checked.
      ShardFile& file = in_place ? shard_files_[digest] : scratch;
      file.checked = true;
      if (!fetched) {
        // Only a not-found answer counts as missing; other failures are reported here, and
        // check_resources stays silent on them because the file counts as present.
        file.present = fetched.error().kind() != ClientError::Kind::kNotFound;
        if (file.present) {
          lines.emplace_back(first + index, fmt::format("cannot be read: {}", fetched.error().cause()));
        }
        return;
      }
      file.present = true;
      // The size is recorded before the digest test, but it is only compared later when the file
      // turns out sound.
      file.size = fetched->bytes.size();
      check_caching(relative, *fetched, CacheRule::kImmutable);
      if (!holds(fetched->bytes, digest)) {
        const Sha256Digest actual = sha256(as_bytes(fetched->bytes));
        lines.emplace_back(first + index,
                           fmt::format("content digest {} does not match its name",
                                       hex_lower(std::span(actual).first(digest_size_))));
        return;
      }
      file.sound = true;
      // Counts every sound file fetched, misplaced ones included.
      ++report_.shard_files;
    });
  }
  // In path order, whatever order the transfers finished in.
  std::sort(lines.begin(), lines.end());
  for (const auto& [index, text] : lines) {
    const bool in_place = index < chosen.size();
    problem(in_place ? shard_path(unchecked[chosen[index]]) : misplaced_[index - chosen.size()].first,
            text);
  }
  // Cleared so a later call does not fetch the same misplaced shards again.
  misplaced_.clear();
}

void TreeChecker::fetch_boot_pack(const std::string& url, uint64_t size, const std::string& sha256) {
  // A url outside the tree is reported and never fetched.
  if (!layout::is_tree_path(url)) {
    problem(layout::kManifest, fmt::format("boot_pack url {} is not a path inside the tree",
                                           quoted_form(url)));
    return;
  }
  auto content = transport_.fetch(url);
  if (!content) {
    problem(url, fmt::format("cannot be read: {}", content.error().cause()));
    return;
  }
  check_caching(url, *content, CacheRule::kMutable);
  report_.boot_pack_size = content->bytes.size();
  // The SHA-256 is compared only when the size already matches, so each mismatch yields one
  // problem.
  if (content->bytes.size() != size) {
    problem(url, fmt::format("holds {} bytes, but the manifest says {}", content->bytes.size(), size));
  } else if (const std::string actual = sha256_hex(as_bytes(content->bytes)); actual != sha256) {
    problem(url, fmt::format("SHA-256 is {}, but the manifest says {}", actual, sha256));
  }
}

void TreeChecker::check_v1(const ManifestV1& m) {
  digest_size_ = 32;
  // Every shard in a directory, listed or not, must match its name.
  if (!options_.sample) {
    // With a sample the directory is not walked, so shards that nothing lists go unchecked.
    for (const std::string& name : names_in(layout::kShardsDir)) {
      // try_emplace keeps any entry already there, so a digest listed twice is still fetched once.
      if (is_shard_name(name, 64)) shard_files_.try_emplace(digest_of_hex(name.substr(0, 64)));
    }
  }
  struct Listed {
    const std::string* key;
    const ShardEntry* entry;
    ShardName digest;
  };
  std::vector<Listed> listed;
  for (const auto& [key, entry] : m.shards) {
    ++report_.listed_resources;
    // A sha256 that is not 64 hex digits names no shard, so the member is reported and left out of
    // every later check.
    if (!layout::is_hex_digits(entry.sha256, 64)) {
      problem(layout::kManifest,
              fmt::format("shards member {}: sha256 {} is not 64 lower-case hex digits",
                          quoted_form(key), quoted_form(entry.sha256)));
      continue;
    }
    const std::string url = layout::shard_path_v1(entry.sha256);
    // The url must be exactly the path the digest implies; a member with any other url is reported
    // and not checked further.
    if (entry.url != url) {
      problem(layout::kManifest, fmt::format("shards member {}: url {} should be {}", quoted_form(key),
                                             quoted_form(entry.url), quoted_form(url)));
      continue;
    }
    listed.push_back({&key, &entry, digest_of_hex(entry.sha256)});
    shard_files_.try_emplace(listed.back().digest);
  }
  // The time allowance grows with the bytes expected: the boot pack plus every listed shard's
  // size.
  uint64_t bytes = m.boot_pack.size;
  for (const Listed& item : listed) bytes += item.entry->size;
  allow_time_for(transport_, options_, bytes);
  check_shards();
  for (const Listed& item : listed) {
    const ShardFile& file = shard_files_[item.digest];
    // A shard left out of the sample is neither praised nor reported.
    if (!file.checked) continue;
    if (!file.present) {
      problem(item.entry->url,
              fmt::format("missing, but shards member {} lies in it", quoted_form(*item.key)));
    } else if (file.sound && file.size != item.entry->size) {
      problem(item.entry->url, fmt::format("holds {} bytes, but shards member {} says {}", file.size,
                                           quoted_form(*item.key), item.entry->size));
    }
  }
  fetch_boot_pack(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

void TreeChecker::list_shards_v2() {
  for (const std::string& prefix : names_in(layout::kShardsDir)) {
    // Only two-hex-digit directories are walked, and a shard's name must begin with its
    // directory's digits.
    if (!layout::is_hex_digits(prefix, 2)) continue;
    const std::string dir = fmt::format("{}/{}", layout::kShardsDir, prefix);
    for (const std::string& name : names_in(dir)) {
      if (!is_shard_name(name, 32)) continue;
      const ShardName digest = digest_of_hex(name.substr(0, 32));
      // For example, <shards>/ab/ab12….bin is in place, while <shards>/cd/ab12….bin is reported
      // here and queued in misplaced_ to be fetched on its own.
      if (name.starts_with(prefix)) {
        shard_files_.try_emplace(digest);
        continue;
      }
      const std::string relative = fmt::format("{}/{}", dir, name);
      problem(relative, fmt::format("lies under {}/, but its name belongs under {}/{}/", dir,
                                    layout::kShardsDir, layout::shard_prefix(name)));
      misplaced_.emplace_back(relative, digest);
    }
  }
}

void TreeChecker::check_v2(const ManifestV2& m) {
  digest_size_ = 16;
  shard_url_template_ = m.shard_url_template;
  if (!options_.sample) list_shards_v2();
  // Filling the template once shows whether its paths lie inside the tree; a template without
  // {sha256} would name a single file for every digest.
  const std::string probe = fill_shard_url(m.shard_url_template, DigestPrefix{});
  if (m.shard_url_template.find("{sha256}") == std::string::npos || !layout::is_tree_path(probe)) {
    problem(layout::kManifest, fmt::format("shard_url_template {} does not name one shard per "
                                           "digest inside the tree",
                                           quoted_form(m.shard_url_template)));
    // With no usable template, shards found by listing are dropped and no namespace is read, so
    // check_shards fetches nothing.
    shard_files_.clear();
    misplaced_.clear();
  } else if (!m.catalog_url_template) {
    problem(layout::kManifest, "catalog_url_template is null, so no namespace has a catalog");
  } else {
    std::map<std::string, std::string> label_by_slug;
    for (const std::string& label : m.namespaces) {
      // Labels whose slugs match would share catalog and convention paths, so the first is read
      // and each later one is reported and skipped.
      auto [it, inserted] = label_by_slug.emplace(namespace_slug(label), label);
      if (!inserted) {
        problem(layout::kManifest,
                fmt::format("namespaces {} and {} share the slug {}, so their catalogs and "
                            "convention paths collide",
                            quoted_form(it->second), quoted_form(label), quoted_form(it->first)));
        continue;
      }
      read_namespace(m, label);
      // A catalog over its cap ends the check at once, with the error in the report.
      if (report_.error) return;
    }
  }
  // Counts every label the manifest gives, including those skipped above.
  report_.namespaces = m.namespaces.size();
  uint64_t bytes = m.boot_pack.size;
  for (const ListedResource& resource : resources_) bytes += resource.size;
  allow_time_for(transport_, options_, bytes);
  // check_shards must run first: check_resources reads the flags it sets, and check_stray_paths
  // looks for present and sound shards in shard_files_.
  check_shards();
  check_resources();
  check_convention_paths();
  if (!options_.sample) {
    // The stray walk is skipped under a sample, since shard_files_ then holds only listed shards.
    for (const auto& [label, catalog] : catalogs_) check_stray_paths(label);
  }
  fetch_boot_pack(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

void TreeChecker::read_namespace(const ManifestV2& m, const std::string& label) {
  const std::string catalog_path = fill_catalog_url(*m.catalog_url_template, label);
  const std::string slug = namespace_slug(label);
  // A slug of "." or ".." cannot give the namespace a convention directory of its own, so such a
  // namespace is not read.
  if (!layout::is_tree_path(catalog_path) || slug == "." || slug == "..") {
    problem(layout::kManifest, fmt::format("namespace {} has no usable catalog or convention path",
                                           quoted_form(label)));
    return;
  }
  auto file = transport_.fetch(catalog_path, options_.max_catalog_bytes);
  // Only a too-large catalog is fatal; any other failure is a problem for this namespace, and the
  // check goes on.
  if (!file && file.error().kind() == ClientError::Kind::kTooLarge) {
    report_.error = file.error().message();
    return;
  }
  if (!file) {
    problem(catalog_path, fmt::format("cannot be read: {}", file.error().cause()));
    return;
  }
  check_caching(catalog_path, *file, CacheRule::kMutable);
  auto catalog = decode_catalog(as_bytes(file->bytes));
  if (!catalog) {
    problem(catalog_path, catalog.error().message());
    return;
  }
  // The label is added only after its catalog decodes, so every label index has a catalog in
  // catalogs_.
  const uint32_t index = static_cast<uint32_t>(labels_.size());
  labels_.push_back(label);
  resources_.reserve(resources_.size() + catalog->entries.size());
  for (const CatalogEntry& entry : catalog->entries) {
    ++report_.listed_resources;
    ListedResource resource{index, entry.file_id, {}, entry.size};
    // The catalog's digest fills the front of the 32-byte name and the rest stays zero, matching
    // the keys that list_shards_v2 builds.
    std::copy(entry.digest.begin(), entry.digest.end(), resource.digest.begin());
    shard_files_.try_emplace(resource.digest);
    resources_.push_back(resource);
  }
  catalogs_.emplace(index, std::move(*catalog));
}

void TreeChecker::check_resources() {
  for (const ListedResource& resource : resources_) {
    const ShardFile& found = shard_files_[resource.digest];
    // Resources whose shard was not sampled are not judged.
    if (!found.checked) continue;
    if (!found.present) {
      problem(shard_path(resource.digest), fmt::format("missing, but {} lies in it", key(resource)));
    } else if (found.sound && found.size != resource.size) {
      problem(shard_path(resource.digest), fmt::format("holds {} bytes, but the catalog says {} for {}",
                                                       found.size, resource.size, key(resource)));
    }
  }
}

void TreeChecker::check_convention_paths() {
  // Draws its own sample from the same generator, independent of the shards chosen.
  const std::vector<size_t> chosen = pick(resources_.size());
  // A link is judged by its target where the transport sees links; a copy,
  // or whatever a server delivers, by its bytes.
  std::vector<std::string> lines(chosen.size());
  Progress progress("convention paths", chosen.size());
  for (size_t first = 0; first < chosen.size(); first += kBatch) {
    std::vector<std::string> to_fetch;
    std::vector<size_t> fetched_for;
    for (size_t i = first; i < std::min(first + kBatch, chosen.size()); ++i) {
      const ListedResource& resource = resources_[chosen[i]];
      const std::string path = convention_path(resource);
      // There are three outcomes: an error, no link (the path is then fetched and judged by its
      // bytes), or a link whose target must be the shard's own path.
      auto target = transport_.link_target(path);
      if (!target) {
        lines[i] = fmt::format("cannot be read: {}", target.error().cause());
      } else if (!*target) {
        to_fetch.push_back(path);
        fetched_for.push_back(i);
        continue;
      } else if (const std::string expected = layout::link_target(digest_hex(resource.digest));
                 **target != expected) {
        lines[i] = fmt::format("points to {}, but the shard of {} is {}", quoted_form(**target),
                               key(resource), expected);
      } else {
        ++report_.convention_paths;  // the target's own presence is the shard's check
      }
      // Advances here for every case except fetches, which advance in the callback.
      progress.advance();
    }
    transport_.fetch_each(to_fetch, [&](size_t index, ClientResult<FetchedFile> fetched) {
      progress.advance();
      const ListedResource& resource = resources_[chosen[fetched_for[index]]];
      // lines is indexed by place in chosen, so problems come out in sample order whatever order
      // the fetches finish in.
      std::string& line = lines[fetched_for[index]];
      if (!fetched) {
        line = fetched.error().kind() == ClientError::Kind::kNotFound
                   ? fmt::format("missing: the convention path of {}", key(resource))
                   : fmt::format("cannot be read: {}", fetched.error().cause());
        return;
      }
      check_caching(to_fetch[index], *fetched, CacheRule::kMutable);
      // A copy must match both the catalog's size and the digest's prefix.
      if (fetched->bytes.size() != resource.size || !holds(fetched->bytes, resource.digest)) {
        line = fmt::format("does not deliver the bytes of {}", key(resource));
        return;
      }
      ++report_.convention_paths;
    });
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!lines[i].empty()) problem(convention_path(resources_[chosen[i]]), lines[i]);
  }
}

// Convention paths that an earlier bake left for resources since gone are
// listed nowhere; they must still lead to a shard.
void TreeChecker::check_stray_paths(uint32_t label) {
  const CatalogContents& catalog = catalogs_.at(label);
  for (const std::string& name : names_in(layout::link_dir(labels_[label]))) {
    if (!is_link_name(name)) continue;
    // is_link_name already checked 8 hex digits, so stoul cannot fail and the value fits in 32
    // bits.
    const uint32_t file_id = static_cast<uint32_t>(std::stoul(name.substr(2, 8), nullptr, 16));
    // Ids the catalog lists were judged by check_convention_paths; only unlisted ones are walked
    // here.
    if (catalog.find(file_id) != nullptr) continue;
    const std::string path = layout::link_path(labels_[label], file_id);
    auto target = transport_.link_target(path);
    if (target && !*target) {
      // A copy, as an object store holds it: a shard of its digest must exist.
      auto copy = transport_.fetch(path);
      if (!copy) {
        problem(path, fmt::format("cannot be read: {}", copy.error().cause()));
        continue;
      }
      ShardName digest{};
      const Sha256Digest actual = sha256(as_bytes(copy->bytes));
      // Keeps the first 16 bytes, the part a schema 2 shard name spells.
      std::copy_n(actual.begin(), 16, digest.begin());
      // A copy needs a sound shard with its digest, not merely a present one.
      if (auto it = shard_files_.find(digest); it == shard_files_.end() || !it->second.sound) {
        problem(path, fmt::format("holds bytes of no shard: {} is not there",
                                  quoted_form(shard_path(digest))));
        continue;
      }
      ++report_.convention_paths;
      continue;
    }
    // An error, or a path that is neither link nor readable, leaves the text empty, which fails
    // the shape test.
    const std::string text = target && *target ? **target : std::string();
    const std::string_view file = std::string_view(text).substr(std::min<size_t>(text.size(), 6));
    // A well-formed target is 42 characters: a 6-character lead, 32 hex digits and ".bin", and it
    // must equal link_target of those digits exactly.
    const bool well_formed = text.size() == 42 && is_shard_name(file, 32) &&
                             text == layout::link_target(file.substr(0, 32));
    if (!well_formed) {
      problem(path, fmt::format("points to {}, which is not a shard", quoted_form(text)));
      continue;
    }
    const ShardName digest = digest_of_hex(file.substr(0, 32));
    // Here presence is enough, unlike a copy, which needs a sound shard.
    if (auto it = shard_files_.find(digest); it == shard_files_.end() || !it->second.present) {
      problem(path, fmt::format("dangling: {} does not exist",
                                quoted_form(layout::shard_path_v2(file.substr(0, 32)))));
      continue;
    }
    ++report_.convention_paths;
  }
}

TreeCheck TreeChecker::run() {
  const std::string manifest_path = channel_manifest_path(options_.trust.channel);
  // The manifest path follows the trusted channel, and the read is capped at kManifestMaxBytes.
  auto text = transport_.fetch(manifest_path, kManifestMaxBytes);
  // Without a manifest that can be asked for at all (an origin that does
  // not answer) nothing can be checked: that is a failure, not a finding.
  if (!text && text.error().kind() != ClientError::Kind::kNotFound &&
      text.error().kind() != ClientError::Kind::kMalformed) {
    report_.error = text.error().message();
    return std::move(report_);
  }
  // A missing or malformed manifest is a finding about the tree, so it is reported as a problem.
  if (!text) {
    problem(manifest_path, fmt::format("cannot be read: {}", text.error().cause()));
    return std::move(report_);
  }
  check_caching(manifest_path, *text, CacheRule::kMutable);
  // A refused signature ends the check: nothing the manifest names is
  // worth checking against it.
  auto opened = open_manifest(transport_, text->bytes, options_.trust);
  if (!opened) {
    report_.error = opened.error().message();
    return std::move(report_);
  }
  if (auto manifest = parse_manifest(*opened); !manifest) {
    problem(layout::kManifest, manifest.error().message());
  } else if (const auto* v1 = std::get_if<ManifestV1>(&*manifest)) {
    report_.manifest_version = 1;
    check_v1(*v1);
  } else if (const auto* v2 = std::get_if<ManifestV2>(&*manifest)) {
    report_.manifest_version = 2;
    check_v2(*v2);
  } else {
    // The one remaining alternative is read as ManifestV3 and fills the same report.
    check_tree_v3(transport_, options_, std::get<ManifestV3>(*manifest), report_);
  }
  // Warnings are built after every check, so they count each caching breach seen.
  report_.warnings = caching_.lines();
  report_.signed_release = std::move(opened->signed_release);
  // A signed manifest opened without a root key is accepted, but the report warns about it.
  if (opened->from_envelope && !options_.trust.root_key) {
    report_.warnings.push_back("signature not checked: no --root-key given");
  }
  return std::move(report_);
}

}  // namespace

std::vector<size_t> pick_sample(size_t count, std::optional<size_t> sample, std::mt19937_64& random) {
  std::vector<size_t> all(count);
  std::iota(all.begin(), all.end(), 0);
  // Without a sample, or with one no smaller than count, every index is returned in order.
  if (!sample || *sample >= count) return all;
  std::vector<size_t> chosen;
  // Otherwise std::sample picks *sample distinct indexes and keeps them ascending; for example,
  // count 10 and sample 3 might give 1, 4, 8.
  std::sample(all.begin(), all.end(), std::back_inserter(chosen), *sample, random);
  return chosen;
}

void allow_time_for(Transport& transport, const CheckOptions& options, uint64_t bytes) {
  // An explicit deadline stays fixed; only the default one grows with the bytes expected.
  if (options.deadline) return;
  constexpr double kGiB = double(uint64_t{1} << 30);
  // Adds kCheckTimePerGiB for each GiB expected; for example, 512 MiB adds half of it.
  transport.extend_deadline(std::chrono::duration_cast<Transport::Clock::duration>(
      std::chrono::duration<double>(double(bytes) / kGiB * double(kCheckTimePerGiB.count()))));
}

TreeCheck check_tree(Transport& transport, const CheckOptions& options) {
  // Without a deadline option the run starts with kCheckTimeBase, which allow_time_for later
  // extends.
  const std::chrono::seconds allowed = options.deadline.value_or(kCheckTimeBase);
  transport.set_deadline(Transport::Clock::now() + allowed);
  TreeCheck check = TreeChecker(transport, options).run();
  // What failed for want of time says nothing of the tree: the check ends
  // in an error, after the problems found before the deadline.
  const auto out_of_time = [](const std::string& line) { return line.ends_with(kDeadlinePassed); };
  // A passed deadline, or any problem ending in kDeadlinePassed, becomes one error, and those
  // problems are dropped while the others stay; an error already set is kept.
  if (!check.error && (transport.deadline_passed() || std::ranges::any_of(check.problems, out_of_time))) {
    std::erase_if(check.problems, out_of_time);
    check.error = options.deadline
                      ? fmt::format("the check did not finish within its deadline of {} s "
                                    "(--deadline)", options.deadline->count())
                      : "the check did not finish within its default deadline (give a longer "
                        "one with --deadline SECONDS)";
  }
  return check;
}

}  // namespace mosaicor
