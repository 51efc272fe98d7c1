#include "manifest/manifest_v1.h"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

bool needs_no_escape(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII is written as is by any JSON writer; the hex digests and
  // shard keys that fill this member are all of that kind, so they skip the
  // writer's per-string tree node.
  if (needs_no_escape(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Everything else through the JSON writer itself, so that the escapes (and
  // the refusal of text that is not UTF-8) are those of the rest of the
  // document.
  out += ordered_json(text).dump();
}

// Bytes of one rendered shard member besides its three texts and the size
// digits; only used to size the buffer once.
constexpr size_t kShardMemberOverhead = 80;

// The `shards` member holds one member per resource, hundreds of thousands
// of them. As a JSON tree they would cost several hundred bytes each, and the
// ordered object's operator[] searches linearly on every insert; so the
// member is rendered straight from the already ordered pairs, in the layout
// dump(2) gives an object nested one level deep.
void append_shards(std::string& out, const std::vector<std::pair<std::string, ShardEntry>>& shards) {
  if (shards.empty()) {
    out += "{}";
    return;
  }
  size_t estimate = 4;
  for (const auto& [key, entry] : shards) {
    estimate += kShardMemberOverhead + key.size() + entry.sha256.size() + entry.url.size();
  }
  out.reserve(out.size() + estimate);

  out += "{\n";
  bool first = true;
  for (const auto& [key, entry] : shards) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    append_json_string(out, key);
    out += ": {\n      \"sha256\": ";
    append_json_string(out, entry.sha256);
    fmt::format_to(std::back_inserter(out), ",\n      \"size\": {},\n      \"url\": ", entry.size);
    append_json_string(out, entry.url);
    out += "\n    }";
  }
  out += "\n  }";
}

}  // namespace

void to_json(ordered_json& out, const ManifestSource& source) {
  out = ordered_json::object();
  out["portal_dat_iteration"] = source.portal_dat_iteration;
  out["cell_dat_iteration"] = source.cell_dat_iteration;
  out["local_dat_iteration"] = source.local_dat_iteration;
}

void to_json(ordered_json& out, const BootPack& boot_pack) {
  out = ordered_json::object();
  out["url"] = boot_pack.url;
  out["size"] = boot_pack.size;
  out["sha256"] = boot_pack.sha256;
  out["covers"] = boot_pack.covers;
}

std::expected<std::string, std::string> render_manifest_v1(const ManifestV1& manifest) {
  try {
    ordered_json head = ordered_json::object();
    head["version"] = manifest.version;
    head["generated_at"] = manifest.generated_at;
    head["source"] = manifest.source;
    head["boot_pack"] = manifest.boot_pack;
    std::string out = head.dump(2);
    // `head` has members, so its rendering ends in "\n}"; `shards` goes in as
    // the last member before that brace.
    out.resize(out.size() - 2);
    out += ",\n  \"shards\": ";
    append_shards(out, manifest.shards);
    out += "\n}";
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace mosaicor
