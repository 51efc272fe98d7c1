/*
 * Lists every manifest.json a remote keeps: the root one, one per channel and each complete copy
 * under releases/. It prints them as a table or as JSON. Each is read only as far as its header
 * fields: an envelope is unwrapped for channel, version and expiry with no signature check, and
 * the manifest is parsed for schema, generated_at and a schema 3 release number. list_releases
 * gathers them, and print_releases renders the result through render_release_table or
 * release_list_json.
 */
#include "publish/release_list.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "client/manifest_reader.h"
#include "client/read_limits.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "manifest/manifest_v3.h"
#include "publish/prune.h"
#include "publish/release.h"
#include "signing/envelope.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// Names the file by transport.locate, so the message shows the remote path rather than the
// relative one.
ToolError unreadable(const Transport& transport, const std::string& path, const std::string& why) {
  return ToolError::validation(fmt::format("{}: {}", quoted_form(transport.locate(path)), why));
}

// The release whose manifest.json (bare or in a signed envelope) is at
// `path`, or nothing when there is none.
ToolResult<std::optional<ListedRelease>> read_listed(Transport& transport, const std::string& path,
                                                     bool live) {
  // One cap, kManifestMaxBytes, for a bare manifest or an envelope. Only absence is skipped; any
  // other fetch failure stops the listing.
  auto fetched = transport.fetch(path, kManifestMaxBytes);
  if (!fetched) {
    if (fetched.error().kind() == ClientError::Kind::kNotFound) return std::nullopt;
    return std::unexpected(ToolError::validation(fetched.error().message()));
  }
  ListedRelease listed{.path = path, .live = live};
  std::string text = std::move(fetched->bytes);
  if (is_envelope(text)) {
    MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload, unwrap_signed_manifest(text),
                              [&](const std::string& e) { return unreadable(transport, path, e); });
    // Taken from the unchecked payload; list_releases keeps this channel over the one the path
    // implies.
    listed.channel = payload.channel;
    listed.signed_version = payload.version;
    listed.expires = payload.expires;
    text = std::move(payload.manifest);
  }
  MOSAICOR_ASSIGN_OR_RETURN(const PublishedManifest manifest, parse_manifest(text),
                            [&](const ClientError& e) { return unreadable(transport, path, e.message()); });
  listed.schema = manifest_version(manifest);
  std::visit([&](const auto& document) { listed.generated_at = document.generated_at; }, manifest);
  // number stays empty for schemas 1 and 2, and shows as "-" in the table or null in JSON.
  if (const auto* v3 = std::get_if<ManifestV3>(&manifest)) listed.number = v3->release;
  return listed;
}

std::string or_dash(const std::optional<std::string>& value) { return value.value_or("-"); }

}  // namespace

ToolResult<std::vector<ListedRelease>> list_releases(Transport& transport) {
  std::vector<ListedRelease> releases;
  // An absent manifest is skipped, not an error, so a remote with none gives an empty list.
  auto add = [&](const std::string& path, bool live, std::optional<std::string> channel) -> ToolResult<void> {
    MOSAICOR_ASSIGN_OR_RETURN(std::optional<ListedRelease> listed, read_listed(transport, path, live));
    if (!listed) return {};
    // A signed manifest's own channel wins; a kept unsigned one stays without a channel.
    if (!listed->channel) listed->channel = std::move(channel);
    releases.push_back(std::move(*listed));
    return {};
  };
  // The root manifest comes first as the default channel, then the channels in channel_names'
  // order, then the kept ones in complete_release_dirs' order; the first manifest that cannot be
  // read ends the whole listing.
  MOSAICOR_RETURN_IF_ERROR(add(std::string(layout::kManifest), true, kDefaultChannel));
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> channels, channel_names(transport));
  for (const std::string& name : channels) {
    MOSAICOR_RETURN_IF_ERROR(add(channel_manifest_path(name), true, name));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> kept, complete_release_dirs(transport));
  for (const std::string& generated_at : kept) {
    MOSAICOR_RETURN_IF_ERROR(
        add(fmt::format("releases/{}/{}", generated_at, layout::kManifest), false, std::nullopt));
  }
  return releases;
}

std::string render_release_table(const std::vector<ListedRelease>& releases) {
  // fmt widths are minimums: a longer value widens its cell and shifts the columns after it. kLine
  // is not a literal at the call, hence fmt::runtime.
  static constexpr std::string_view kLine = "{:<5}  {:<20}  {:>7}  {:>6}  {:<12}  {:>6}  {}\n";
  std::string table = fmt::format(fmt::runtime(kLine), "state", "generated_at", "release", "schema",
                                  "channel", "signed", "expires");
  for (const ListedRelease& release : releases) {
    // Absent values print as "-", and expires shows only for a signed release.
    table += fmt::format(
        fmt::runtime(kLine), release.live ? "live" : "kept", release.generated_at,
        release.number ? std::to_string(*release.number) : "-", release.schema,
        or_dash(release.channel),
        release.signed_version ? std::to_string(*release.signed_version) : "-",
        release.signed_version ? release.expires : "-");
  }
  return table;
}

nlohmann::ordered_json release_list_json(const std::string& remote,
                                         const std::vector<ListedRelease>& releases) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ListedRelease& release : releases) {
    nlohmann::ordered_json entry;
    entry["path"] = release.path;
    entry["live"] = release.live;
    entry["generated_at"] = release.generated_at;
    // Absent values become JSON null rather than being left out, so every entry has the same keys
    // in the same order.
    entry["release"] = release.number ? nlohmann::ordered_json(*release.number) : nlohmann::ordered_json();
    entry["schema"] = release.schema;
    entry["channel"] = release.channel ? nlohmann::ordered_json(*release.channel) : nlohmann::ordered_json();
    // signed is an object with version and expires, or null for a bare manifest.
    entry["signed"] = release.signed_version
                          ? nlohmann::ordered_json{{"version", *release.signed_version},
                                                   {"expires", release.expires}}
                          : nlohmann::ordered_json();
    list.push_back(std::move(entry));
  }
  return {{"remote", remote}, {"releases", std::move(list)}};
}

CLI::App* add_releases_command(CLI::App& app, ReleasesOptions& options) {
  CLI::App* command = app.add_subcommand(
      "releases", "List the releases the remote keeps, live on a channel or under releases/ for a "
                  "rollback: generated_at, release number, schema, channel, signed version and "
                  "expiry");
  command->add_option("REMOTE", options.remote, "The remote")->required();
  command->add_flag("--json", options.json, "Print the list as one JSON document");
  return command;
}

ToolResult<void> print_releases(Transport& transport, const ReleasesOptions& options) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedRelease> releases, list_releases(transport));
  // JSON is printed even for an empty list, so a script always gets one document.
  if (options.json) {
    fmt::print("{}\n", release_list_json(options.remote, releases).dump(2));
  } else if (releases.empty()) {
    fmt::print("mosaicor-publish: {} holds no release\n", quoted_form(options.remote));
  } else {
    fmt::print("{}", render_release_table(releases));
  }
  return {};
}

}  // namespace mosaicor
