#include "tools/inspect/check_tree.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/src/file_io.h"
#include "common/src/quote.h"
#include "manifest/src/client/catalog_reader.h"
#include "manifest/src/client/manifest_reader.h"
#include "manifest/src/client/shard_resolver.h"
#include "manifest/src/digest.h"
#include "manifest/src/shard_key.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

bool is_hex(std::string_view text, size_t length, bool upper) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [upper](char c) {
    return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
  });
}

// "<hex of `digits` digits>.bin", the name of a shard file.
bool is_shard_name(std::string_view name, size_t digits) {
  return name.ends_with(".bin") && is_hex(name.substr(0, name.size() - 4), digits, false);
}

// "0x<8 upper-case hex digits>.bin", the name of a convention link.
bool is_link_name(std::string_view name) {
  return name.size() == 14 && name.starts_with("0x") && name.ends_with(".bin") &&
         is_hex(name.substr(2, 8), 8, true);
}

// A path the manifest gives that stays inside the output directory.
bool is_inside(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The entries of a directory by name, in byte order so that reports do not
// depend on the file system's order. A directory that cannot be listed
// gives nothing; what should be in it is reported missing by its users.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TreeChecker {
 public:
  explicit TreeChecker(std::string dir) : dir_(std::move(dir)) {}

  TreeCheck run();

 private:
  // What one shard file turned out to be, kept so that every file is read
  // once however many resources share it.
  struct ShardFile {
    bool present = false;
    bool sound = false;  // a regular file whose digest matches its name
    uint64_t size = 0;
  };

  void problem(std::string_view relative, std::string_view text) {
    report_.problems.push_back(fmt::format("{}: {}", quoted_form(relative), text));
  }
  fs::path path_of(std::string_view relative) const { return fs::path(dir_) / relative; }

  // Verifies the file at `relative` once: present, regular, and its digest's
  // first `hex.size() / 2` bytes spelling `hex`.
  const ShardFile& shard_file(const std::string& relative, const std::string& hex);
  void check_boot_pack(const std::string& url, uint64_t size, const std::string& sha256);

  void check_v1(const Manifest& m);
  void check_v2(const ManifestV2& m);
  void check_namespace(const ManifestV2& m, const std::string& label);
  void check_link(const std::string& link, const std::string& key, const std::string& hex);
  void check_stray_link(const std::string& link);

  std::string dir_;
  TreeCheck report_;
  std::map<std::string, ShardFile> shard_files_;
};

const TreeChecker::ShardFile& TreeChecker::shard_file(const std::string& relative,
                                                      const std::string& hex) {
  if (auto it = shard_files_.find(relative); it != shard_files_.end()) return it->second;
  ShardFile& file = shard_files_[relative];
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path_of(relative), ec);
  if (!fs::exists(status)) return file;
  file.present = true;
  if (!fs::is_regular_file(status)) {
    problem(relative, "is not a regular file");
    return file;
  }
  auto content = read_whole_file(path_of(relative).string());
  if (!content) {
    problem(relative, fmt::format("cannot be read: {}", content.error().text));
    return file;
  }
  file.size = content->size();
  const Sha256Digest digest = sha256(as_bytes(*content));
  const std::string actual = hex_lower(std::span(digest).first(hex.size() / 2));
  if (actual != hex) {
    problem(relative, fmt::format("content digest {} does not match its name", actual));
    return file;
  }
  file.sound = true;
  ++report_.shard_files;
  return file;
}

void TreeChecker::check_boot_pack(const std::string& url, uint64_t size, const std::string& sha256) {
  if (!is_inside(url)) {
    problem("manifest.json", fmt::format("boot_pack url {} is not a path inside the output directory",
                                         quoted_form(url)));
    return;
  }
  auto content = read_whole_file(path_of(url).string());
  if (!content) {
    problem(url, fmt::format("cannot be read: {}", content.error().text));
    return;
  }
  report_.boot_pack_size = content->size();
  if (content->size() != size) {
    problem(url, fmt::format("holds {} bytes, but the manifest says {}", content->size(), size));
  } else if (const std::string actual = sha256_hex(as_bytes(*content)); actual != sha256) {
    problem(url, fmt::format("SHA-256 is {}, but the manifest says {}", actual, sha256));
  }
}

void TreeChecker::check_v1(const Manifest& m) {
  for (const std::string& name : sorted_names(path_of("shards"))) {
    if (is_shard_name(name, 64)) shard_file("shards/" + name, name.substr(0, 64));
  }
  for (const auto& [key, entry] : m.shards) {
    ++report_.listed_resources;
    if (!is_hex(entry.sha256, 64, false)) {
      problem("manifest.json", fmt::format("shards member {}: sha256 {} is not 64 lower-case hex digits",
                                           quoted_form(key), quoted_form(entry.sha256)));
      continue;
    }
    const std::string url = fmt::format("shards/{}.bin", entry.sha256);
    if (entry.url != url) {
      problem("manifest.json", fmt::format("shards member {}: url {} should be {}", quoted_form(key),
                                           quoted_form(entry.url), quoted_form(url)));
      continue;
    }
    const ShardFile& file = shard_file(url, entry.sha256);
    if (!file.present) {
      problem(url, fmt::format("missing, but shards member {} lies in it", quoted_form(key)));
    } else if (file.sound && file.size != entry.size) {
      problem(url, fmt::format("holds {} bytes, but shards member {} says {}", file.size,
                               quoted_form(key), entry.size));
    }
  }
  check_boot_pack(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

void TreeChecker::check_v2(const ManifestV2& m) {
  // Every shard on disk, listed or not, must match its name and prefix.
  for (const std::string& prefix : sorted_names(path_of("shards"))) {
    if (!is_hex(prefix, 2, false)) continue;
    for (const std::string& name : sorted_names(path_of("shards/" + prefix))) {
      if (!is_shard_name(name, 32)) continue;
      const std::string relative = fmt::format("shards/{}/{}", prefix, name);
      if (!name.starts_with(prefix)) {
        problem(relative, fmt::format("lies under shards/{}/, but its name belongs under shards/{}/",
                                      prefix, name.substr(0, 2)));
      }
      shard_file(relative, name.substr(0, 32));
    }
  }

  const std::string probe = fill_shard_url(m.shard_url_template, std::array<uint8_t, 16>{});
  if (m.shard_url_template.find("{sha256}") == std::string::npos || !is_inside(probe)) {
    problem("manifest.json", fmt::format("shard_url_template {} does not name one shard per digest "
                                         "inside the output directory",
                                         quoted_form(m.shard_url_template)));
  } else if (!m.catalog_url_template) {
    problem("manifest.json", "catalog_url_template is null, so no namespace has a catalog");
  } else {
    std::map<std::string, std::string> label_by_slug;
    for (const std::string& label : m.namespaces) {
      auto [it, inserted] = label_by_slug.emplace(namespace_slug(label), label);
      if (!inserted) {
        problem("manifest.json", fmt::format("namespaces {} and {} share the slug {}, so their "
                                             "catalogs and links collide",
                                             quoted_form(it->second), quoted_form(label),
                                             quoted_form(it->first)));
        continue;
      }
      check_namespace(m, label);
    }
  }
  report_.namespaces = m.namespaces.size();
  check_boot_pack(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

void TreeChecker::check_namespace(const ManifestV2& m, const std::string& label) {
  const std::string catalog_path = fill_catalog_url(*m.catalog_url_template, label);
  const std::string slug = namespace_slug(label);
  if (!is_inside(catalog_path) || slug == "." || slug == "..") {
    problem("manifest.json", fmt::format("namespace {} has no usable catalog or link path",
                                         quoted_form(label)));
    return;
  }
  auto file = read_whole_file(path_of(catalog_path).string());
  if (!file) {
    problem(catalog_path, fmt::format("cannot be read: {}", file.error().text));
    return;
  }
  auto catalog = decode_catalog(as_bytes(*file));
  if (!catalog) {
    problem(catalog_path, catalog.error().message());
    return;
  }
  for (const CatalogEntry& entry : catalog->entries) {
    ++report_.listed_resources;
    const std::string key = quoted_form(format_shard_key(label, entry.file_id));
    const std::string hex = hex_encode_16(entry.digest);
    const std::string shard = fill_shard_url(m.shard_url_template, entry.digest);
    const ShardFile& found = shard_file(shard, hex);
    if (!found.present) {
      problem(shard, fmt::format("missing, but {} lies in it", key));
    } else if (found.sound && found.size != entry.size) {
      problem(shard, fmt::format("holds {} bytes, but the catalog says {} for {}", found.size,
                                 entry.size, key));
    }
    check_link(convention_link_path(label, entry.file_id), key, hex);
  }
  // Links that an earlier bake left for resources since gone are not listed
  // anywhere; they must still lead to a shard.
  const std::string link_dir = "shards/" + slug;
  for (const std::string& name : sorted_names(path_of(link_dir))) {
    if (!is_link_name(name)) continue;
    const uint32_t file_id = static_cast<uint32_t>(std::stoul(name.substr(2, 8), nullptr, 16));
    if (catalog->find(file_id) == nullptr) check_stray_link(link_dir + "/" + name);
  }
}

void TreeChecker::check_link(const std::string& link, const std::string& key,
                             const std::string& hex) {
  const std::string expected = fmt::format("../{}/{}.bin", hex.substr(0, 2), hex);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path_of(link), ec);
  if (!fs::exists(status)) {
    problem(link, fmt::format("missing: the convention link of {}", key));
    return;
  }
  if (!fs::is_symlink(status)) {
    problem(link, fmt::format("is not a symbolic link, but the convention link of {}", key));
    return;
  }
  const fs::path target = fs::read_symlink(path_of(link), ec);
  if (ec) {
    problem(link, fmt::format("cannot be read: {}", ec.message()));
    return;
  }
  if (target.string() != expected) {
    problem(link, fmt::format("points to {}, but the shard of {} is {}", quoted_form(target.string()),
                              key, expected));
    return;
  }
  // The target's own presence is the shard's check.
  ++report_.links;
}

void TreeChecker::check_stray_link(const std::string& link) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path_of(link), ec))) {
    problem(link, "is not a symbolic link");
    return;
  }
  const std::string target = fs::read_symlink(path_of(link), ec).string();
  const std::string_view name = std::string_view(target).substr(std::min<size_t>(target.size(), 6));
  const bool well_formed = target.size() == 42 && target.starts_with("../") && target[5] == '/' &&
                           is_shard_name(name, 32) && name.starts_with(target.substr(3, 2));
  if (ec || !well_formed) {
    problem(link, fmt::format("points to {}, which is not a shard", quoted_form(target)));
    return;
  }
  const std::string shard = "shards/" + target.substr(3);
  if (!shard_file(shard, std::string(name.substr(0, 32))).present) {
    problem(link, fmt::format("dangling: {} does not exist", quoted_form(shard)));
    return;
  }
  ++report_.links;
}

TreeCheck TreeChecker::run() {
  auto text = read_whole_file(path_of("manifest.json").string());
  if (!text) {
    problem("manifest.json", fmt::format("cannot be read: {}", text.error().text));
    return std::move(report_);
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    problem("manifest.json", manifest.error().message());
    return std::move(report_);
  }
  report_.manifest_version = manifest_version(*manifest);
  if (const Manifest* v1 = std::get_if<Manifest>(&*manifest)) {
    check_v1(*v1);
  } else {
    check_v2(std::get<ManifestV2>(*manifest));
  }
  return std::move(report_);
}

}  // namespace

TreeCheck check_output_tree(const std::string& dir) { return TreeChecker(dir).run(); }

}  // namespace mosaicor
