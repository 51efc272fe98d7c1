/*
 * Checks a published tree through a Transport. run fetches and parses manifest.json and hands it
 * to check_v1 or check_v2. Each of those notes shard files in shard_files_, verifies them in one
 * batched pass in check_shards, and only then compares each listed resource against what its shard
 * turned out to be. Problems collect as lines prefixed with a quoted path in report_, and cache
 * header observations in caching_ become warnings at the end. When the options set a sample size,
 * directory listings are skipped and at most that many shards and convention paths are fetched,
 * chosen by a seeded random generator; resources whose shard was not picked are passed over.
 */
#include "tools/inspect/check_tree.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "manifest/src/client/catalog_reader.h"
#include "manifest/src/client/manifest_reader.h"
#include "manifest/src/client/shard_resolver.h"
#include "manifest/src/digest.h"
#include "manifest/src/layout.h"
#include "manifest/src/shard_key.h"
#include "tools/inspect/cache_rules.h"
#include "tools/src/progress.h"

namespace mosaicor {
namespace {

// True only for exactly `length` digits. `upper` selects which letter case is accepted and the
// other case is rejected, so "aB" fails either way.
bool is_hex(std::string_view text, size_t length, bool upper) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [upper](char c) {
    return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
  });
}

// "<hex of `digits` digits>.bin", the name of a shard file.
bool is_shard_name(std::string_view name, size_t digits) {
  // Strips the four-character ".bin" suffix, so a 32-digit name must be 36 characters long; any
  // other leftover length fails.
  return name.ends_with(".bin") && is_hex(name.substr(0, name.size() - 4), digits, false);
}

// "0x<8 upper-case hex digits>.bin", the name of a convention path.
bool is_link_name(std::string_view name) {
  // 14 characters is 2 for "0x", 8 digits and 4 for ".bin". Lower-case hex digits are rejected
  // here.
  return name.size() == 14 && name.starts_with("0x") && name.ends_with(".bin") &&
         is_hex(name.substr(2, 8), 8, true);
}

// A path the manifest gives that stays inside the tree.
bool is_inside(std::string_view path) {
  // Rejects empty paths, absolute paths and paths containing NUL. The loop then walks each
  // '/'-separated segment, including an empty last one after a trailing slash, and stops once
  // start passes the end. For example, "a/../b" fails at its second segment while "a/..b" passes.
  // Empty and "." segments are allowed.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A view over the string's own storage, valid only while `text` lives unchanged.
std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The first `hex_digits / 2` bytes of the SHA-256 of `bytes`, in hex.
std::string digest_prefix_hex(const std::string& bytes, size_t hex_digits) {
  const Sha256Digest digest = sha256(as_bytes(bytes));
  // `hex_digits` must not exceed 64. A value of 32 takes the first 16 bytes; 64 takes the whole
  // 32-byte digest.
  return hex_lower(std::span(digest).first(hex_digits / 2));
}

// One resource a catalog lists.
struct ListedResource {
  std::string key;  // quoted shard key
  // The tree-relative path filled from the shard URL template; this is also the key into
  // shard_files_.
  std::string shard;
  std::string hex;  // 32 digits
  uint64_t size;
  // Built by layout::link_path from the namespace label and the entry's file id.
  std::string convention_path;
};

// Holds the state of one check. run moves report_ out, so each checker serves one run.
class TreeChecker {
 public:
  TreeChecker(Transport& transport, const CheckOptions& options)
      : transport_(transport), options_(options) {}

  TreeCheck run();

 private:
  // What one shard file turned out to be, kept so that every file is
  // fetched once however many resources share it.
  struct ShardFile {
    std::string hex;  // what its name says its digest begins with
    // Set once a fetch result has come back. Shards left out of a sample stay unchecked, and their
    // resources are skipped.
    bool checked = false;
    // False only when the fetch reported not-found; any other read error counts as present, with a
    // problem recorded.
    bool present = false;
    bool sound = false;  // a file whose digest matches its name
    uint64_t size = 0;
    // Reported after the batch, once per file, in path order.
    std::string problem;
  };

  std::string where(std::string_view relative) const {
    // With name_by_location, problems name the transport's location for the path; otherwise they
    // name the tree-relative path as given.
    return options_.name_by_location ? transport_.locate(relative) : std::string(relative);
  }
  void problem(std::string_view relative, std::string_view text) {
    report_.problems.push_back(fmt::format("{}: {}", quoted_form(where(relative)), text));
  }
  void check_caching(std::string_view relative, const FetchedFile& file, CacheRule rule) {
    // Files fetched without a cache_control value are not judged.
    if (file.cache_control) caching_.see(where(relative), *file.cache_control, rule);
  }

  // Notes the shard at `relative` as one to check.
  ShardFile& shard(const std::string& relative, std::string hex);
  // Fetches and verifies every noted shard not yet checked, or a sample.
  void check_shards();
  void fetch_boot_pack(const std::string& url, uint64_t size, const std::string& sha256);

  void check_v1(const Manifest& m);
  void check_v2(const ManifestV2& m);
  void read_namespace(const ManifestV2& m, const std::string& label);
  void list_shards_v2();
  void check_resources();
  void check_convention_paths();
  void check_stray_paths(const std::string& label);

  // The names in a directory of the tree; none where the transport cannot list.
  std::vector<std::string> names_in(std::string_view relative) {
    // A failed listing is treated like an empty directory, so nothing is reported for it.
    return transport_.list(relative).value_or(std::vector<std::string>());
  }
  // The indexes of `count` items, or of a sample of them.
  std::vector<size_t> pick(size_t count);

  Transport& transport_;
  const CheckOptions& options_;
  TreeCheck report_;
  CacheReport caching_;
  // options_ is declared before this member and is therefore already bound when the seed is read
  // from it.
  std::mt19937_64 random_{options_.seed};
  std::unordered_map<std::string, ShardFile> shard_files_;
  std::vector<ListedResource> resources_;
  // Schema 2: each namespace's catalog, for the stray-path walk.
  std::map<std::string, CatalogContents> catalogs_;
};

// Returns every index when no sample is set or the sample is at least `count`. Otherwise
// std::sample draws that many distinct indexes from random_ and keeps them in ascending order. For
// example, count 10 with sample 3 yields three sorted indexes, the same ones for the same seed.
std::vector<size_t> TreeChecker::pick(size_t count) {
  std::vector<size_t> all(count);
  std::iota(all.begin(), all.end(), 0);
  if (!options_.sample || *options_.sample >= count) return all;
  std::vector<size_t> chosen;
  std::sample(all.begin(), all.end(), std::back_inserter(chosen), *options_.sample, random_);
  return chosen;
}

TreeChecker::ShardFile& TreeChecker::shard(const std::string& relative, std::string hex) {
  // A path noted twice keeps the hex from its first noting.
  auto [it, inserted] = shard_files_.try_emplace(relative);
  if (inserted) it->second.hex = std::move(hex);
  return it->second;
}

// Only unchecked paths are gathered, so no shard is fetched twice across calls. Sorting before
// pick makes the sample depend on the seed rather than on hash-map order.
void TreeChecker::check_shards() {
  std::vector<std::string> paths;
  for (const auto& [path, file] : shard_files_) {
    if (!file.checked) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> chosen;
  for (size_t i : pick(paths.size())) chosen.push_back(std::move(paths[i]));
  Progress progress("shards", chosen.size());
  // Callbacks may arrive in any order; `index` refers to `chosen`.
  transport_.fetch_each(chosen, [&](size_t index, ClientResult<FetchedFile> fetched) {
    progress.advance();
    const std::string& relative = chosen[index];
    ShardFile& file = shard_files_[relative];
    file.checked = true;
    if (!fetched) {
      // A not-found shard is not a problem in itself here. The resource checks report it against
      // each resource that lies in it.
      file.present = fetched.error().kind() != ClientError::Kind::kNotFound;
      if (file.present) file.problem = fmt::format("cannot be read: {}", fetched.error().cause());
      return;
    }
    file.present = true;
    // The size is recorded before the digest test, but later size comparisons use it only for
    // sound files.
    file.size = fetched->bytes.size();
    check_caching(relative, *fetched, CacheRule::kImmutable);
    // Only as many digest digits as the name carries are compared: 64 for schema 1 names and 32
    // for schema 2.
    if (const std::string actual = digest_prefix_hex(fetched->bytes, file.hex.size());
        actual != file.hex) {
      file.problem = fmt::format("content digest {} does not match its name", actual);
      return;
    }
    file.sound = true;
    // Only files whose digest matches their name are counted in the summary.
    ++report_.shard_files;
  });
  // In path order, whatever order the transfers finished in.
  for (const std::string& relative : chosen) {
    if (const ShardFile& file = shard_files_[relative]; !file.problem.empty()) problem(relative, file.problem);
  }
}

// A url outside the tree is reported against the manifest and never fetched. The size is recorded
// even when it is wrong, and the SHA-256 is compared only once the size matches, so a short file
// yields one problem rather than two.
void TreeChecker::fetch_boot_pack(const std::string& url, uint64_t size, const std::string& sha256) {
  if (!is_inside(url)) {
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
  if (content->bytes.size() != size) {
    problem(url, fmt::format("holds {} bytes, but the manifest says {}", content->bytes.size(), size));
  } else if (const std::string actual = sha256_hex(as_bytes(content->bytes)); actual != sha256) {
    problem(url, fmt::format("SHA-256 is {}, but the manifest says {}", actual, sha256));
  }
}

void TreeChecker::check_v1(const Manifest& m) {
  // Every shard in a directory, listed or not, must match its name.
  if (!options_.sample) {
    for (const std::string& name : names_in(layout::kShardsDir)) {
      // Only the 64 leading digits form the path and the expected hex; names of any other shape
      // are ignored.
      if (is_shard_name(name, 64)) shard(layout::shard_path_v1(name.substr(0, 64)), name.substr(0, 64));
    }
  }
  // Pointers into m.shards, which outlives this method.
  struct Listed {
    const std::string* key;
    const ShardEntry* entry;
  };
  std::vector<Listed> listed;
  // A member with a malformed sha256, or with a url other than the one derived from it, is
  // reported and left out of the size checks below.
  for (const auto& [key, entry] : m.shards) {
    ++report_.listed_resources;
    if (!is_hex(entry.sha256, 64, false)) {
      problem(layout::kManifest,
              fmt::format("shards member {}: sha256 {} is not 64 lower-case hex digits",
                          quoted_form(key), quoted_form(entry.sha256)));
      continue;
    }
    const std::string url = layout::shard_path_v1(entry.sha256);
    if (entry.url != url) {
      problem(layout::kManifest, fmt::format("shards member {}: url {} should be {}", quoted_form(key),
                                             quoted_form(entry.url), quoted_form(url)));
      continue;
    }
    shard(url, entry.sha256);
    listed.push_back({&key, &entry});
  }
  check_shards();
  // This runs after check_shards so each member sees its shard's final state. Unchecked shards are
  // skipped. A size is compared only for a sound file, because a file with a wrong digest already
  // has its own problem.
  for (const Listed& item : listed) {
    const ShardFile& file = shard_files_[item.entry->url];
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

// Walks each shards/<two hex digits>/ directory and notes every 32-digit .bin file in it. A file
// whose name does not start with its directory's prefix is reported but still noted, so its digest
// is checked too.
void TreeChecker::list_shards_v2() {
  for (const std::string& prefix : names_in(layout::kShardsDir)) {
    if (!is_hex(prefix, 2, false)) continue;
    const std::string dir = fmt::format("{}/{}", layout::kShardsDir, prefix);
    for (const std::string& name : names_in(dir)) {
      if (!is_shard_name(name, 32)) continue;
      const std::string relative = fmt::format("{}/{}", dir, name);
      if (!name.starts_with(prefix)) {
        problem(relative, fmt::format("lies under {}/, but its name belongs under {}/{}/", dir,
                                      layout::kShardsDir, layout::shard_prefix(name)));
      }
      shard(relative, name.substr(0, 32));
    }
  }
}

void TreeChecker::check_v2(const ManifestV2& m) {
  if (!options_.sample) list_shards_v2();
  // The template is filled with a fixed 16-byte digest only to test whether the resulting path
  // stays inside the tree.
  const std::string probe = fill_shard_url(m.shard_url_template, std::array<uint8_t, 16>{});
  // A template without {sha256} would map every digest to the same path. When either template is
  // unusable, no namespace is read, so the later checks cover only shards found by listing.
  if (m.shard_url_template.find("{sha256}") == std::string::npos || !is_inside(probe)) {
    problem(layout::kManifest, fmt::format("shard_url_template {} does not name one shard per "
                                           "digest inside the tree",
                                           quoted_form(m.shard_url_template)));
  } else if (!m.catalog_url_template) {
    problem(layout::kManifest, "catalog_url_template is null, so no namespace has a catalog");
  } else {
    // Namespaces are keyed by slug. A later label whose slug is already taken is reported and
    // skipped, and the first one is kept.
    std::map<std::string, std::string> label_by_slug;
    for (const std::string& label : m.namespaces) {
      auto [it, inserted] = label_by_slug.emplace(namespace_slug(label), label);
      if (!inserted) {
        problem(layout::kManifest,
                fmt::format("namespaces {} and {} share the slug {}, so their catalogs and "
                            "convention paths collide",
                            quoted_form(it->second), quoted_form(label), quoted_form(it->first)));
        continue;
      }
      read_namespace(m, label);
    }
  }
  // This counts every listed namespace, including ones that were skipped or failed.
  report_.namespaces = m.namespaces.size();
  // check_shards must run before check_resources and the stray walk, because both read the states
  // it fills in.
  check_shards();
  check_resources();
  check_convention_paths();
  // The stray walk relies on shard_files_ covering the whole listing, so it runs only without
  // sampling.
  if (!options_.sample) {
    for (const auto& [label, catalog] : catalogs_) check_stray_paths(label);
  }
  fetch_boot_pack(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

void TreeChecker::read_namespace(const ManifestV2& m, const std::string& label) {
  const std::string catalog_path = fill_catalog_url(*m.catalog_url_template, label);
  const std::string slug = namespace_slug(label);
  // A catalog path outside the tree, or a slug of "." or "..", causes the namespace to be
  // reported; it then contributes nothing.
  if (!is_inside(catalog_path) || slug == "." || slug == "..") {
    problem(layout::kManifest, fmt::format("namespace {} has no usable catalog or convention path",
                                           quoted_form(label)));
    return;
  }
  auto file = transport_.fetch(catalog_path);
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
  // Each entry becomes a resource whose shard is noted for check_shards. Entries that share a
  // digest share one ShardFile.
  for (const CatalogEntry& entry : catalog->entries) {
    ++report_.listed_resources;
    ListedResource resource{quoted_form(format_shard_key(label, entry.file_id)),
                            fill_shard_url(m.shard_url_template, entry.digest),
                            hex_encode_16(entry.digest), entry.size,
                            layout::link_path(label, entry.file_id)};
    shard(resource.shard, resource.hex);
    resources_.push_back(std::move(resource));
  }
  // Only decoded catalogs are kept, so the stray walk covers just these namespaces.
  catalogs_.emplace(label, std::move(*catalog));
}

// Follows the same rules as the schema 1 loop: unchecked shards are skipped, a missing shard is
// reported once per resource, and sizes are compared only for sound files.
void TreeChecker::check_resources() {
  for (const ListedResource& resource : resources_) {
    const ShardFile& found = shard_files_[resource.shard];
    if (!found.checked) continue;
    if (!found.present) {
      problem(resource.shard, fmt::format("missing, but {} lies in it", resource.key));
    } else if (found.sound && found.size != resource.size) {
      problem(resource.shard, fmt::format("holds {} bytes, but the catalog says {} for {}", found.size,
                                          resource.size, resource.key));
    }
  }
}

void TreeChecker::check_convention_paths() {
  // This sample is drawn independently of the shard sample.
  const std::vector<size_t> chosen = pick(resources_.size());
  // A link is judged by its target where the transport sees links; a copy,
  // or whatever a server delivers, by its bytes.
  std::vector<std::string> lines(chosen.size());
  std::vector<std::string> to_fetch;
  std::vector<size_t> fetched_for;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const ListedResource& resource = resources_[chosen[i]];
    // There are three outcomes: an error, no link (the bytes are then fetched), or link text
    // compared with layout::link_target of the shard's hex.
    auto target = transport_.link_target(resource.convention_path);
    if (!target) {
      lines[i] = fmt::format("cannot be read: {}", target.error().cause());
    } else if (!*target) {
      to_fetch.push_back(resource.convention_path);
      fetched_for.push_back(i);
    } else if (const std::string expected = layout::link_target(resource.hex); **target != expected) {
      lines[i] = fmt::format("points to {}, but the shard of {} is {}", quoted_form(**target),
                             resource.key, expected);
    } else {
      ++report_.convention_paths;  // the target's own presence is the shard's check
    }
  }
  Progress progress("convention paths", to_fetch.size());
  transport_.fetch_each(to_fetch, [&](size_t index, ClientResult<FetchedFile> fetched) {
    progress.advance();
    // fetched_for maps a fetch index back to its slot in `chosen`.
    const ListedResource& resource = resources_[chosen[fetched_for[index]]];
    std::string& line = lines[fetched_for[index]];
    if (!fetched) {
      line = fetched.error().kind() == ClientError::Kind::kNotFound
                 ? fmt::format("missing: the convention path of {}", resource.key)
                 : fmt::format("cannot be read: {}", fetched.error().cause());
      return;
    }
    check_caching(resource.convention_path, *fetched, CacheRule::kMutable);
    // A wrong size and a wrong digest prefix produce the same line.
    if (fetched->bytes.size() != resource.size ||
        digest_prefix_hex(fetched->bytes, resource.hex.size()) != resource.hex) {
      line = fmt::format("does not deliver the bytes of {}", resource.key);
      return;
    }
    ++report_.convention_paths;
  });
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!lines[i].empty()) problem(resources_[chosen[i]].convention_path, lines[i]);
  }
}

// Convention paths that an earlier bake left for resources since gone are
// listed nowhere; they must still lead to a shard.
void TreeChecker::check_stray_paths(const std::string& label) {
  // Called only with labels taken from catalogs_, so at() finds the entry.
  const CatalogContents& catalog = catalogs_.at(label);
  const std::string dir = layout::link_dir(label);
  for (const std::string& name : names_in(dir)) {
    if (!is_link_name(name)) continue;
    // is_link_name guarantees 8 hex digits, so stoul succeeds and the value fits in 32 bits.
    const uint32_t file_id = static_cast<uint32_t>(std::stoul(name.substr(2, 8), nullptr, 16));
    // Without sampling, every listed id has already been judged by check_convention_paths.
    if (catalog.find(file_id) != nullptr) continue;
    const std::string path = layout::link_path(label, file_id);
    auto target = transport_.link_target(path);
    // The transport saw no link, so the file is a copy; the 32-digit prefix of its bytes' digest
    // must name a sound shard.
    if (target && !*target) {
      // A copy, as an object store holds it: a shard of its digest must exist.
      auto copy = transport_.fetch(path);
      if (!copy) {
        problem(path, fmt::format("cannot be read: {}", copy.error().cause()));
        continue;
      }
      const std::string hex = digest_prefix_hex(copy->bytes, 32);
      const std::string shard_path = layout::shard_path_v2(hex);
      if (auto it = shard_files_.find(shard_path); it == shard_files_.end() || !it->second.sound) {
        problem(path, fmt::format("holds bytes of no shard: {} is not there", quoted_form(shard_path)));
        continue;
      }
      ++report_.convention_paths;
      continue;
    }
    // A failed link_target read falls through with empty text and is reported as pointing to "".
    const std::string text = target && *target ? **target : std::string();
    // Skips the first six characters. well_formed then requires the whole text to equal what
    // layout::link_target produces: 42 characters, that is 6, then 32 digits, then ".bin".
    const std::string_view file = std::string_view(text).substr(std::min<size_t>(text.size(), 6));
    const bool well_formed = text.size() == 42 && is_shard_name(file, 32) &&
                             text == layout::link_target(file.substr(0, 32));
    if (!well_formed) {
      problem(path, fmt::format("points to {}, which is not a shard", quoted_form(text)));
      continue;
    }
    const std::string shard_path = layout::shard_path_v2(file.substr(0, 32));
    // Here the target only needs to be present, not sound; present also covers files that could
    // not be read.
    if (auto it = shard_files_.find(shard_path); it == shard_files_.end() || !it->second.present) {
      problem(path, fmt::format("dangling: {} does not exist", quoted_form(shard_path)));
      continue;
    }
    ++report_.convention_paths;
  }
}

// Stops at the first failure to read or parse the manifest and returns only that problem.
TreeCheck TreeChecker::run() {
  auto text = transport_.fetch(layout::kManifest);
  if (!text) {
    problem(layout::kManifest, fmt::format("cannot be read: {}", text.error().cause()));
    return std::move(report_);
  }
  check_caching(layout::kManifest, *text, CacheRule::kMutable);
  auto manifest = parse_manifest(text->bytes);
  if (!manifest) {
    problem(layout::kManifest, manifest.error().message());
    return std::move(report_);
  }
  report_.manifest_version = manifest_version(*manifest);
  if (const Manifest* v1 = std::get_if<Manifest>(&*manifest)) {
    check_v1(*v1);
  } else {
    check_v2(std::get<ManifestV2>(*manifest));
  }
  // Warnings are collected only on a full run; the early returns carry none.
  report_.warnings = caching_.lines();
  return std::move(report_);
}

}  // namespace

TreeCheck check_tree(Transport& transport, const CheckOptions& options) {
  // A fresh checker per call, so no state carries over between checks.
  return TreeChecker(transport, options).run();
}

}  // namespace mosaicor
