// mosaicor-publish: uploads a baked output directory to a CDN's storage in
// the order that keeps every published release whole, sending only what
// the remote lacks, prunes the files no kept release names, and puts a
// kept release back live. rclone does the transfers.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/quote.h"
#include "publish/channel_commands.h"
#include "publish/prune.h"
#include "publish/publish_command.h"
#include "publish/rclone.h"
#include "publish/release_list.h"
#include "publish/remote_path.h"
#include "publish/rollback.h"
#include "publish/root_command.h"
#include "signing/signed_manifest.h"
#include "cli/number_parse.h"
#include "cli/progress.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "cli/logging.h"

namespace mosaicor {
namespace {

int usage_error(const std::string& message) {
  fmt::print(stderr, "Error: {}\n", message);
  return 2;
}

}  // namespace
}  // namespace mosaicor

int main(int argc, char** argv) {
  using namespace mosaicor;
  init_logger();
  CLI::App app(
      "Publish a mosaicor output directory to a CDN's storage through rclone: the shards or "
      "packs the remote lacks, then the boot pack, convention paths and catalogs, with a copy "
      "of the release being replaced under releases/, and manifest.json last. REMOTE is "
      "anything rclone accepts: r2:bucket/game, /srv/origin/game, "
      "\":webdav,url='http://127.0.0.1:8080':\"",
      "mosaicor-publish");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", version_text("mosaicor-publish"), "Print version");
  prefix_usage_errors(app);
  bool quiet = false;
  int verbose = 0;
  app.add_flag("-q,--quiet", quiet,
               "Print no plan lines; log nothing but failures (over MOSAICOR_LOG)");
  app.add_flag("-v,--verbose", verbose,
               "Print detail (a dry run lists every file) and log more: -v as MOSAICOR_LOG=info, "
               "-vv as MOSAICOR_LOG=debug");
  PublishOptions options;
  std::string rclone_config;
  const std::map<std::string, LinksMode> kLinkModes = {
      {"copy", LinksMode::kCopy}, {"keep", LinksMode::kKeep}, {"skip", LinksMode::kSkip}};
  app.add_option("OUTPUT_DIR", options.output_dir, "Output directory baked by mosaicor");
  app.add_option("REMOTE", options.remote, "Where to publish, as rclone names it");
  std::string links = "copy";
  app.add_option("--links", links,
                 "Convention paths: copy (the shard's bytes under the link's name, the default), "
                 "keep (symbolic links; a remote on a local file system only) or skip")
      ->check(CLI::IsMember({"copy", "keep", "skip"}))
      ->type_name("copy|keep|skip");
  app.add_flag("--dry-run", options.dry_run, "Print the plan and send nothing");
  app.add_flag("--json", options.json,
               "Print the plan and its outcome as one JSON document on standard output");
  app.add_flag("--full-listing", options.full_listing,
               "List the remote's shards/ instead of trusting its catalogs, for a remote that "
               "may have lost objects");
  app.add_option("--max-catalog-bytes", options.max_catalog_bytes,
                 "Refuse a namespace catalog, local or on the remote, larger than this")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--rclone-config", rclone_config,
                 "rclone configuration file (default: $RCLONE_CONFIG, else none: remotes come "
                 "from RCLONE_CONFIG_* variables or connection strings)")
      ->type_name("FILE");

  // The options every subcommand that reads a remote shares.
  auto add_rclone_config = [&rclone_config](CLI::App* command) {
    command->add_option("--rclone-config", rclone_config, "rclone configuration file")
        ->type_name("FILE");
  };
  auto add_max_catalog_bytes = [](CLI::App* command, uint64_t& max_catalog_bytes) {
    command->add_option("--max-catalog-bytes", max_catalog_bytes,
                        "Refuse a namespace catalog larger than this")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
  };

  PruneOptions prune;
  auto* prune_command = app.add_subcommand(
      "prune", "List the shards, packs, boot packs and catalogs that neither the current "
               "release nor the N newest releases under releases/ name, and delete them with "
               "--yes");
  prune_command->add_option("REMOTE", prune.remote, "The remote to prune")->required();
  prune_command->add_option("--keep", prune.keep, "Releases under releases/ to keep")
      ->required()
      ->type_name("N");
  auto* prune_yes = prune_command->add_flag("--yes", prune.delete_them, "Delete the listed files");
  bool prune_dry_run = false;
  // What prune does without --yes, accepted under the name publish uses.
  prune_command->add_flag("--dry-run", prune_dry_run, "List only, delete nothing (the default)")
      ->excludes(prune_yes);
  prune_command->add_flag("--json", prune.json,
                          "Print what it lists and deletes as one JSON document");
  prune_command->add_option("--min-age", prune.min_age_seconds,
                            "Keep unreferenced files modified less than this long ago, so that "
                            "a publish in flight keeps what it sent; 0 is unsafe while anything "
                            "publishes")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  add_max_catalog_bytes(prune_command, prune.max_catalog_bytes);
  add_rclone_config(prune_command);

  std::string keygen_file;
  auto* keygen_command = app.add_subcommand(
      "keygen", "Make an ed25519 key in a new PEM file (mode 0600) and print its public key and "
                "key id");
  std::string public_of;
  keygen_command->add_option("--public-of", public_of, "Print the public key of this existing key "
                             "file instead")->type_name("KEYFILE")->excludes(
      keygen_command->add_option("KEYFILE", keygen_file, "The key file to create"));

  RootOptions root;
  auto* root_command = app.add_subcommand(
      "root", "Sign the next version of the remote's root.json, which names the release keys "
              "clients accept, and write it to roots/{N}.root.json, then root.json");
  root_command->add_option("REMOTE", root.remote, "The remote of the signed releases")->required();
  root_command->add_option("--root-key", root.root_key_file, "The root key file")
      ->required()
      ->type_name("KEYFILE");
  root_command->add_option("--release-key", root.release_keys,
                           "A release public key, as keygen prints it; repeat for more")
      ->required()
      ->type_name("PUB");
  root_command->add_option("--threshold", root.threshold,
                           "How many release keys must sign a release")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  root_command->add_option("--previous-root-key", root.previous_root_key_file,
                           "The current root key, which signs a change of root key")
      ->type_name("KEYFILE");
  root_command->add_flag("--dry-run", root.dry_run, "Print the new root and write nothing");
  add_rclone_config(root_command);

  // What the commands that sign a channel's release share.
  SigningOptions signing;
  std::string expires = "30d";
  auto add_expires = [&expires](CLI::App* command) {
    command->add_option("--expires", expires, "How long the signed release stays good")
        ->capture_default_str()
        ->type_name("DURATION")
        ->check(CLI::Validator(
            [](std::string& value) {
              auto parsed = parse_duration_seconds(value);
              return parsed ? std::string() : parsed.error();
            },
            "", ""));
  };
  auto add_signing_options = [&](CLI::App* command) {
    command->add_option("--sign-key", signing.sign_keys,
                        "A release key file; repeat for a root whose threshold asks for more")
        ->required()
        ->type_name("KEYFILE");
    add_expires(command);
    command->add_flag("--dry-run", signing.dry_run, "Print what would be signed and write nothing");
    add_rclone_config(command);
  };
  auto channel_name = CLI::Validator([](std::string& value) { return channel_problem(value); }, "", "");
  // A publish and a rollback put a release on a channel, signed or not.
  auto add_channel_options = [&](CLI::App* command, ChannelOptions& channel) {
    command->add_option("--channel", channel.name,
                        "The channel: channels/NAME/manifest.json (default: manifest.json); "
                        "schema 3 only")
        ->type_name("NAME")
        ->check(channel_name);
    command->add_option("--sign-key", channel.sign_keys,
                        "Sign the schema 3 manifest as the channel's next version with this "
                        "release key file; repeat for a root whose threshold asks for more")
        ->type_name("KEYFILE");
    add_expires(command);
  };
  add_channel_options(&app, options.channel);

  std::string sign_output_dir, sign_channel = kDefaultChannel;
  auto* sign_command = app.add_subcommand(
      "sign", "Sign the schema 3 manifest.json of an output directory whose files are on the "
              "remote already, as the channel's next version, and write it to the channel");
  sign_command->add_option("OUTPUT_DIR", sign_output_dir, "Output directory baked by mosaicor")
      ->required();
  sign_command->add_option("REMOTE", signing.remote, "The remote")->required();
  sign_command->add_option("--channel", sign_channel, "The channel (default: manifest.json)")
      ->type_name("NAME")
      ->check(channel_name);
  add_signing_options(sign_command);

  std::string promote_from, promote_to;
  auto* promote_command = app.add_subcommand(
      "promote", "Make channel TO serve the release channel FROM serves, signed as TO's next "
                 "version with a new expiry");
  promote_command->add_option("REMOTE", signing.remote, "The remote")->required();
  promote_command->add_option("FROM", promote_from, "The channel whose release is promoted")
      ->required()
      ->check(channel_name);
  promote_command->add_option("TO", promote_to, "The channel that serves it next")
      ->required()
      ->check(channel_name);
  add_signing_options(promote_command);

  std::string resign_channel = kDefaultChannel;
  auto* resign_command = app.add_subcommand(
      "resign", "Sign what a channel serves again, as its next version with a new expiry: run it "
                "from a cron so that an unchanged channel never expires");
  resign_command->add_option("REMOTE", signing.remote, "The remote")->required();
  resign_command->add_option("--channel", resign_channel, "The channel (default: manifest.json)")
      ->type_name("NAME")
      ->check(channel_name);
  add_signing_options(resign_command);

  RollbackOptions rollback_options;
  std::string rollback_links = "copy";
  auto* rollback_command = app.add_subcommand(
      "rollback", "Put a release kept under releases/ back live, in the order a publish keeps");
  rollback_command->add_option("REMOTE", rollback_options.remote, "The remote")->required();
  rollback_command->add_option("--to", rollback_options.to,
                               "The release: its generated_at, or a schema 3 release number")
      ->required()
      ->type_name("GENERATED_AT|N");
  rollback_command->add_option("--links", rollback_links,
                               "Convention paths, as the remote was published with")
      ->check(CLI::IsMember({"copy", "keep", "skip"}))
      ->type_name("copy|keep|skip");
  rollback_command->add_flag("--dry-run", rollback_options.dry_run,
                             "Print the plan and change nothing");
  rollback_command->add_flag("--json", rollback_options.json,
                             "Print the plan and its outcome as one JSON document");
  add_max_catalog_bytes(rollback_command, rollback_options.max_catalog_bytes);
  add_rclone_config(rollback_command);
  add_channel_options(rollback_command, rollback_options.channel);

  ReleasesOptions releases;
  CLI::App* releases_command = add_releases_command(app, releases);
  add_rclone_config(releases_command);

  try {
    app.parse(argc, argv);
    if (*keygen_command) {
      // Makes no use of rclone or a remote.
      if (keygen_file.empty() && public_of.empty()) throw CLI::RequiredError("KEYFILE");
    } else if (app.get_subcommands().empty() &&
               (options.output_dir.empty() || options.remote.empty())) {
      throw CLI::RequiredError("OUTPUT_DIR and REMOTE");
    }
  } catch (const CLI::ParseError& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }
  set_verbosity(quiet, verbose);

  if (*keygen_command) {
    if (auto made = public_of.empty() ? run_keygen(keygen_file) : run_public_of(public_of); !made) {
      fmt::print(stderr, "Error: {}\n", made.error().message());
      return 1;
    }
    return 0;
  }
  options.links = kLinkModes.at(links);
  signing.lifetime = *parse_duration_seconds(expires);
  options.channel.lifetime = signing.lifetime;
  rollback_options.channel.lifetime = signing.lifetime;
  rollback_options.links = kLinkModes.at(rollback_links);
  const bool signs_channel = *sign_command || *promote_command || *resign_command;
  const std::string& remote = *prune_command      ? prune.remote
                              : *root_command     ? root.remote
                              : *rollback_command ? rollback_options.remote
                              : *releases_command ? releases.remote
                              : signs_channel     ? signing.remote
                                                  : options.remote;
  if (const std::string problem = remote_problem(remote); !problem.empty()) {
    return usage_error(fmt::format("REMOTE {}: {}", quoted_form(remote), problem));
  }
  const LinksMode links_mode = *rollback_command ? rollback_options.links : options.links;
  if (!*prune_command && links_mode == LinksMode::kKeep && !is_local_remote(remote)) {
    return usage_error(
        "--links keep needs a remote on a local file system: other remotes would store "
        "\".rclonelink\" files, which no HTTP client follows; use --links copy");
  }

  Rclone::install_signal_handlers();
  const Rclone rclone({.config = rclone_config, .stats = Progress::enabled()});
  ToolResult<void> done;
  if (*prune_command) {
    done = prune_remote(rclone, prune);
  } else if (*root_command) {
    done = publish_root(rclone, root);
  } else if (*sign_command) {
    done = sign_output(rclone, signing, sign_output_dir, sign_channel);
  } else if (*promote_command) {
    done = promote(rclone, signing, promote_from, promote_to);
  } else if (*resign_command) {
    done = resign(rclone, signing, resign_channel);
  } else if (*rollback_command) {
    done = rollback(rclone, rollback_options);
  } else if (*releases_command) {
    done = print_releases(rclone, releases);
  } else {
    // Absolute, so that rclone never reads a directory name as a remote.
    options.output_dir = std::filesystem::absolute(options.output_dir).string();
    done = publish(rclone, options);
  }
  if (!done) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", done.error().message());
    return 1;
  }
  return 0;
}
