/*
 * Writes, reads and checks the schema 3 manifest. Rendering turns each PublishedFile into a url,
 * size and sha256 object, and merges a namespace's label into the same object as its catalog.
 * Parsing walks the document through Fields readers that share one error string, so the first
 * failure turns every later read into a no-op. Only after the structure is read are the version
 * and catalog version rules applied. declares_manifest_v3 is the cheap test that picks the reader
 * for a document.
 */
#include "manifest/manifest_v3.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manifest/layout.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

ordered_json file_json(const PublishedFile& file) {
  ordered_json out = ordered_json::object();
  out["url"] = file.url;
  out["size"] = file.size;
  out["sha256"] = file.sha256;
  return out;
}

// Reads members with their dotted path, the first failure kept.
class Fields {
 public:
  Fields(const ordered_json& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {
    // A value that is not an object sets the error at once, but only when no earlier failure is
    // recorded. An empty path is reported as "the document".
    if (error_.empty() && !object_.is_object()) error_ = fmt::format("'{}' must be an object", where());
  }

  const ordered_json* member(const char* name) {
    // Once the shared error is set, this returns null without looking, so any later read on any
    // Fields of the same parse does nothing.
    if (!error_.empty()) return nullptr;
    auto it = object_.find(name);
    if (it == object_.end()) {
      error_ = fmt::format("field '{}' is missing", child(name));
      return nullptr;
    }
    return &*it;
  }

  template <typename T>
  Fields& unsigned_number(const char* name, T& out) {
    const ordered_json* value = member(name);
    if (value == nullptr) return *this;
    // Negative and fractional numbers are not unsigned and fail here. The bound check on the
    // 64-bit value refuses, for example, 4294967296 for a uint32_t field, whose message then names
    // 4294967295.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > std::numeric_limits<T>::max()) {
      error_ = fmt::format("field '{}' must be an unsigned integer of at most {}", child(name),
                           std::numeric_limits<T>::max());
    } else {
      out = value->get<T>();
    }
    return *this;
  }

  Fields& text(const char* name, std::string& out) {
    const ordered_json* value = member(name);
    if (value == nullptr) return *this;
    if (!value->is_string()) {
      error_ = fmt::format("field '{}' must be a string", child(name));
    } else {
      out = value->get<std::string>();
    }
    return *this;
  }

  std::string child(std::string_view name) const {
    // Path "packs[2]" and name "size" give "packs[2].size"; the root has an empty path, so its
    // member names stand alone.
    return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
  }

 private:
  std::string where() const { return path_.empty() ? "the document" : path_; }

  const ordered_json& object_;
  std::string path_;
  std::string& error_;
};

PublishedFile read_file(const ordered_json& value, const std::string& path, std::string& error) {
  Fields f(value, path, error);
  PublishedFile file;
  f.text("url", file.url).unsigned_number("size", file.size).text("sha256", file.sha256);
  // The url and sha256 rules run only when all three members were read, and each only if no rule
  // before it failed.
  if (error.empty() && !layout::is_tree_path(file.url)) {
    error = fmt::format("field '{}' must be a path inside the tree, found \"{}\"", f.child("url"), file.url);
  }
  if (error.empty() && !layout::is_hex_digits(file.sha256, 64)) {
    error = fmt::format("field '{}' must be 64 lower-case hex digits", f.child("sha256"));
  }
  return file;
}

const ordered_json* array_member(Fields& f, const char* name, std::string& error) {
  const ordered_json* value = f.member(name);
  // Null both when the member is missing, with the error already set by member, and when it is not
  // an array.
  if (value != nullptr && !value->is_array()) {
    error = fmt::format("field '{}' must be an array", f.child(name));
    return nullptr;
  }
  return value;
}

}  // namespace

std::vector<PublishedFile> named_files(const ManifestV3& manifest) {
  // Copies in the order boot pack, each namespace catalog, the packs, then index and delta when
  // present.
  std::vector<PublishedFile> files{manifest.boot_pack};
  for (const NamespaceListing& listing : manifest.namespaces) files.push_back(listing.catalog);
  files.insert(files.end(), manifest.packs.begin(), manifest.packs.end());
  if (manifest.index) files.push_back(*manifest.index);
  if (manifest.index_delta) files.push_back(*manifest.index_delta);
  return files;
}

std::expected<std::string, std::string> render_manifest_v3(const ManifestV3& manifest) {
  try {
    ordered_json doc = ordered_json::object();
    doc["version"] = manifest.version;
    doc["release"] = manifest.release;
    doc["generated_at"] = manifest.generated_at;
    doc["source"] = manifest.source;
    doc["boot_pack"] = file_json(manifest.boot_pack);
    doc["catalog_version"] = manifest.catalog_version;
    ordered_json namespaces = ordered_json::array();
    for (const NamespaceListing& listing : manifest.namespaces) {
      ordered_json item = ordered_json::object();
      item["label"] = listing.label;
      // update appends url, size and sha256 after label, giving one flat object per namespace.
      item.update(file_json(listing.catalog));
      namespaces.push_back(std::move(item));
    }
    doc["namespaces"] = std::move(namespaces);
    ordered_json packs = ordered_json::array();
    for (const PublishedFile& pack : manifest.packs) packs.push_back(file_json(pack));
    doc["packs"] = std::move(packs);
    // An absent optional file is left out of the document, not written as null.
    if (manifest.index) doc["index"] = file_json(*manifest.index);
    if (manifest.index_delta) doc["index_delta"] = file_json(*manifest.index_delta);
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ManifestV3, std::string> parse_manifest_v3(std::string_view json) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(json);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(fmt::format("not valid JSON: {}", e.what()));
  }
  std::string error;
  ManifestV3 m;
  Fields f(doc, "", error);
  f.unsigned_number("version", m.version)
      .unsigned_number("release", m.release)
      .text("generated_at", m.generated_at);
  if (const ordered_json* source = f.member("source")) {
    Fields s(*source, "source", error);
    s.unsigned_number("portal_dat_iteration", m.source.portal_dat_iteration)
        .unsigned_number("cell_dat_iteration", m.source.cell_dat_iteration)
        .unsigned_number("local_dat_iteration", m.source.local_dat_iteration);
  }
  if (const ordered_json* boot = f.member("boot_pack")) m.boot_pack = read_file(*boot, "boot_pack", error);
  f.unsigned_number("catalog_version", m.catalog_version);
  if (const ordered_json* namespaces = array_member(f, "namespaces", error)) {
    // Stopping as soon as the error is set keeps the path of the first failing element, such as
    // namespaces[1].url.
    for (size_t i = 0; i < namespaces->size() && error.empty(); ++i) {
      const std::string path = fmt::format("namespaces[{}]", i);
      NamespaceListing listing;
      Fields item((*namespaces)[i], path, error);
      item.text("label", listing.label);
      // The label and the catalog's members sit in one flat object, so the same element is read
      // twice: once for label, once as a file.
      if (error.empty()) listing.catalog = read_file((*namespaces)[i], path, error);
      m.namespaces.push_back(std::move(listing));
    }
  }
  if (const ordered_json* packs = array_member(f, "packs", error)) {
    for (size_t i = 0; i < packs->size() && error.empty(); ++i) {
      m.packs.push_back(read_file((*packs)[i], fmt::format("packs[{}]", i), error));
    }
  }
  // Optional members: present only in catalog version 3.
  for (auto [name, out] : {std::pair{"index", &m.index}, std::pair{"index_delta", &m.index_delta}}) {
    // contains is tested before doc[name], so an absent member leaves the optional empty.
    // is_object keeps contains to an object root.
    if (error.empty() && doc.is_object() && doc.contains(name)) *out = read_file(doc[name], name, error);
  }
  // Structural errors come first: a document with version 2 and no release reports the missing
  // release, not the version.
  if (!error.empty()) return std::unexpected(std::move(error));
  if (m.version != 3) {
    return std::unexpected(fmt::format("unsupported manifest version {}; this reader knows version 3", m.version));
  }
  if (m.catalog_version != kCatalogVersionCatalogs && m.catalog_version != kCatalogVersionIndex) {
    return std::unexpected(fmt::format(
        "unsupported catalog_version {}; this reader knows catalog versions 2 and 3", m.catalog_version));
  }
  // In catalog version 3 the index head lists the namespaces, so a manifest without index or with
  // namespaces is refused. Catalog version 2 in turn may carry neither index nor index_delta.
  if (m.catalog_version == kCatalogVersionIndex && (!m.index || !m.namespaces.empty())) {
    return std::unexpected(std::string(
        "catalog_version 3 names its namespaces in the index: 'index' is required and 'namespaces' must be empty"));
  }
  if (m.catalog_version == kCatalogVersionCatalogs && (m.index || m.index_delta)) {
    return std::unexpected(std::string("'index' and 'index_delta' belong to catalog_version 3"));
  }
  return m;
}

bool declares_manifest_v3(std::string_view json) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so the answer
  // is false instead of a throw. An absent version reads as null, which never equals 3.
  const ordered_json doc = ordered_json::parse(json, nullptr, false);
  return doc.is_object() && doc.value("version", ordered_json()) == 3;
}

}  // namespace mosaicor
