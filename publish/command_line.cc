/*
 * Builds mosaicor-publish's CLI11 command line into one PublishCommandLine and then dispatches on
 * it. Each setup function registers the top-level publish options or one subcommand, binds every
 * option to a field of that struct and stores the subcommand's CLI::App pointer there for later
 * tests. Several subcommands bind the same fields (rclone_config, expires, signing), so whichever
 * ran fills them. After a successful parse, finish_options must turn the text fields (--links,
 * --expires) into typed values before run_command picks the first subcommand that ran, or a plain
 * publish when none did. remote() and links_mode() read the same pointers, so every setup must
 * have run before either is called.
 */
#include "publish/command_line.h"

#include <filesystem>
#include <map>

#include "cli/number_parse.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// Maps each spelling that add_links' IsMember check accepts to its LinksMode; finish_options looks
// the text up with at(), which throws on any other key, so this table and that list must hold the
// same three names.
const std::map<std::string, LinksMode> kLinkModes = {
    {"copy", LinksMode::kCopy}, {"keep", LinksMode::kKeep}, {"skip", LinksMode::kSkip}};

// The options several subcommands share, each declared here once.
void add_rclone_config(CLI::App* command, std::string& config,
                       const std::string& help = "rclone configuration file") {
  // Callers pass line.rclone_config every time, so whichever subcommand ran fills the one field
  // that main hands to Rclone.
  command->add_option("--rclone-config", config, help)->type_name("FILE");
}

void add_max_catalog_bytes(CLI::App* command, uint64_t& max_catalog_bytes,
                           const std::string& help = "Refuse a namespace catalog larger than this") {
  // capture_default_str shows the value the field already holds in --help; PositiveNumber refuses
  // 0 and negative counts at parse time.
  command->add_option("--max-catalog-bytes", max_catalog_bytes, help)
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

void add_links(CLI::App* command, std::string& links, const std::string& help) {
  // Only the text is checked here; the LinksMode itself is set later, in finish_options.
  command->add_option("--links", links, help)
      ->check(CLI::IsMember({"copy", "keep", "skip"}))
      ->type_name("copy|keep|skip");
}

void add_expires(CLI::App* command, std::string& expires) {
  // Every caller binds line.expires, so the top-level option and those of sign, promote, resign
  // and rollback all fill one field, and finish_options reads one value whichever of them ran.
  command->add_option("--expires", expires, "How long the signed release stays good")
      ->capture_default_str()
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](std::string& value) {
            // CLI11 treats an empty string from a validator as success and any other text as the
            // error, so a given duration that parse_duration_seconds refuses stops the parse with
            // its message; finish_options relies on this when it dereferences the result
            // unchecked.
            auto parsed = parse_duration_seconds(value);
            return parsed ? std::string() : parsed.error();
          },
          "", ""));
}

CLI::Validator channel_name() {
  // channel_problem follows the same convention: empty text for an acceptable channel name,
  // otherwise the reason it is refused.
  return CLI::Validator([](std::string& value) { return channel_problem(value); }, "", "");
}

// What sign, promote and resign share.
void add_signing_options(CLI::App* command, PublishCommandLine& line) {
  // Required here, unlike the optional --sign-key that add_channel_options declares; repeating the
  // option appends each file to sign_keys.
  command->add_option("--sign-key", line.signing.sign_keys,
                      "A release key file; repeat for a root whose threshold asks for more")
      ->required()
      ->type_name("KEYFILE");
  add_expires(command, line.expires);
  command->add_flag("--dry-run", line.signing.dry_run,
                    "Print what would be signed and write nothing");
  add_rclone_config(command, line.rclone_config);
}

// A publish and a rollback put a release on a channel, signed or not.
void add_channel_options(CLI::App* command, ChannelOptions& channel, std::string& expires) {
  // Left empty, the release goes to manifest.json, as the help says.
  command->add_option("--channel", channel.name,
                      "The channel: channels/NAME/manifest.json (default: manifest.json); "
                      "schema 3 only")
      ->type_name("NAME")
      ->check(channel_name());
  // Not required: a publish or rollback without it leaves channel.sign_keys empty.
  command->add_option("--sign-key", channel.sign_keys,
                      "Sign the schema 3 manifest as the channel's next version with this "
                      "release key file; repeat for a root whose threshold asks for more")
      ->type_name("KEYFILE");
  add_expires(command, expires);
}

}  // namespace

// Tests the subcommands in a fixed order and returns the remote field of the first that ran; sign,
// promote and resign all fill signing.remote, and with no subcommand it is the top-level REMOTE.
// Each pointer is dereferenced, so all of them must be set up first; keygen would fall through to
// publish.remote, which is why main handles keygen before calling this.
const std::string& PublishCommandLine::remote() const {
  if (*prune_command) return prune.remote;
  if (*root_command) return root.remote;
  if (*rollback_command) return rollback.remote;
  if (*releases_command) return releases.remote;
  if (signs_channel()) return signing.remote;
  return publish.remote;
}

// Only rollback has its own --links; every other subcommand reports the publish's mode, prune
// included, which is why main leaves prune out of its keep check.
LinksMode PublishCommandLine::links_mode() const {
  return *rollback_command ? rollback.links : publish.links;
}

// Registers on the app itself rather than a subcommand: when no subcommand is given, these
// positionals and flags make up the publish. The positionals are not marked required, since every
// subcommand would then need them; main checks them itself when no subcommand ran.
void setup_publish(CLI::App& app, PublishCommandLine& line) {
  PublishOptions& options = line.publish;
  app.add_option("OUTPUT_DIR", options.output_dir, "Output directory baked by mosaicor");
  app.add_option("REMOTE", options.remote, "Where to publish, as rclone names it");
  // Fills the text field line.links, which finish_options turns into publish.links.
  add_links(&app, line.links,
            "Convention paths: copy (the shard's bytes under the link's name, the default), "
            "keep (symbolic links; a remote on a local file system only) or skip");
  app.add_flag("--dry-run", options.dry_run, "Print the plan and send nothing");
  app.add_flag("--allow-older", options.allow_older,
               "Publish the output even when the remote serves a release baked after it "
               "(refused otherwise: rollback is the way back to a kept release)");
  app.add_flag("--json", options.json,
               "Print the plan and its outcome as one JSON document on standard output");
  app.add_flag("--full-listing", options.full_listing,
               "List the remote's shards/ instead of trusting its catalogs, for a remote that "
               "may have lost objects");
  app.add_flag("--replace-unreadable-manifest", options.replace_unreadable_manifest,
               "Replace the remote's manifest.json with this output's when it cannot be read as "
               "one (empty, cut short, not JSON), instead of stopping; a rollback to a release "
               "kept under releases/ is the other way back");
  add_max_catalog_bytes(&app, options.max_catalog_bytes,
                        "Refuse a namespace catalog, local or on the remote, larger than this");
  add_rclone_config(&app, line.rclone_config,
                    "rclone configuration file (default: $RCLONE_CONFIG, else none: remotes come "
                    "from RCLONE_CONFIG_* variables or connection strings)");
}

void setup_prune(CLI::App& app, PublishCommandLine& line) {
  PruneOptions& prune = line.prune;
  // The stored pointer is how remote(), run_command and main tell whether prune ran.
  CLI::App* command = line.prune_command = app.add_subcommand(
      "prune", "List the shards, packs, boot packs and catalogs that neither the current "
               "release nor the N newest releases under releases/ name, and delete them with "
               "--yes");
  command->add_option("REMOTE", prune.remote, "The remote to prune")->required();
  command->add_option("--keep", prune.keep, "Releases under releases/ to keep")
      ->required()
      ->type_name("N");
  // The Option pointer is kept so that --dry-run can exclude --yes: giving both is a parse error.
  auto* yes = command->add_flag("--yes", prune.delete_them, "Delete the listed files");
  // What prune does without --yes, accepted under the name publish uses.
  command->add_flag("--dry-run", line.prune_dry_run, "List only, delete nothing (the default)")
      ->excludes(yes);
  command->add_flag("--json", prune.json, "Print what it lists and deletes as one JSON document");
  // CLI::NonNegativeNumber lets 0 through, unlike the PositiveNumber checks on counts elsewhere.
  command->add_option("--min-age", prune.min_age_seconds,
                      "Keep unreferenced files modified less than this long ago, so that "
                      "a publish in flight keeps what it sent; 0 is unsafe while anything "
                      "publishes")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--break-lease", prune.break_lease,
                    "Go on although a publish, rollback or sign holds a lease on the remote "
                    "(under .mosaicor-leases/), and delete the lease: only for a holder that "
                    "died, whose lease would otherwise hold for a day");
  add_max_catalog_bytes(command, prune.max_catalog_bytes);
  add_rclone_config(command, line.rclone_config);
}

void setup_keygen(CLI::App& app, PublishCommandLine& line) {
  line.keygen_command = app.add_subcommand(
      "keygen", "Make an ed25519 key in a new PEM file (mode 0600) and print its public key and "
                "key id");
  // --public-of and the positional KEYFILE, created inline as the argument of excludes, refuse
  // each other; neither is required here, and main raises RequiredError when both are empty.
  line.keygen_command
      ->add_option("--public-of", line.public_of,
                   "Print the public key of this existing key file instead")
      ->type_name("KEYFILE")
      ->excludes(line.keygen_command->add_option("KEYFILE", line.keygen_file,
                                                 "The key file to create"));
}

void setup_releases(CLI::App& app, PublishCommandLine& line) {
  // add_releases_command builds the subcommand and its options; only the shared --rclone-config is
  // added here.
  line.releases_command = add_releases_command(app, line.releases);
  add_rclone_config(line.releases_command, line.rclone_config);
}

void setup_root(CLI::App& app, PublishCommandLine& line) {
  RootOptions& root = line.root;
  CLI::App* command = line.root_command = app.add_subcommand(
      "root", "Sign the next version of the remote's root.json, which names the release keys "
              "clients accept, and write it to roots/{N}.root.json, then root.json");
  command->add_option("REMOTE", root.remote, "The remote of the signed releases")->required();
  command->add_option("--root-key", root.root_key_file, "The root key file")
      ->required()
      ->type_name("KEYFILE");
  command->add_option("--release-key", root.release_keys,
                      "A release public key, as keygen prints it; repeat for more")
      ->required()
      ->type_name("PUB");
  // PositiveNumber refuses a threshold of 0.
  command->add_option("--threshold", root.threshold, "How many release keys must sign a release")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  command->add_option("--previous-root-key", root.previous_root_key_file,
                      "The current root key, which signs a change of root key")
      ->type_name("KEYFILE");
  command->add_flag("--dry-run", root.dry_run, "Print the new root and write nothing");
  add_rclone_config(command, line.rclone_config);
}

void setup_channel_options(CLI::App& app, PublishCommandLine& line) {
  // Puts --channel, --sign-key and --expires on the top-level app, bound to publish.channel, so a
  // plain publish can write and sign a channel.
  add_channel_options(&app, line.publish.channel, line.expires);
}

void setup_sign(CLI::App& app, PublishCommandLine& line) {
  CLI::App* command = line.sign_command = app.add_subcommand(
      "sign", "Sign the schema 3 manifest.json of an output directory whose files are on the "
              "remote already, as the channel's next version, and write it to the channel");
  command->add_option("OUTPUT_DIR", line.sign_output_dir, "Output directory baked by mosaicor")
      ->required();
  command->add_option("REMOTE", line.signing.remote, "The remote")->required();
  // sign_channel starts as kDefaultChannel, so without --channel the default channel is signed.
  command->add_option("--channel", line.sign_channel, "The channel (default: manifest.json)")
      ->type_name("NAME")
      ->check(channel_name());
  add_signing_options(command, line);
}

void setup_promote(CLI::App& app, PublishCommandLine& line) {
  CLI::App* command = line.promote_command = app.add_subcommand(
      "promote", "Make channel TO serve the release channel FROM serves, signed as TO's next "
                 "version with a new expiry");
  // sign, promote and resign all put REMOTE in signing.remote, the field remote() returns for any
  // of them.
  command->add_option("REMOTE", line.signing.remote, "The remote")->required();
  command->add_option("FROM", line.promote_from, "The channel whose release is promoted")
      ->required()
      ->check(channel_name());
  command->add_option("TO", line.promote_to, "The channel that serves it next")
      ->required()
      ->check(channel_name());
  add_signing_options(command, line);
}

void setup_resign(CLI::App& app, PublishCommandLine& line) {
  CLI::App* command = line.resign_command = app.add_subcommand(
      "resign", "Sign what a channel serves again, as its next version with a new expiry: run it "
                "from a cron so that an unchanged channel never expires");
  command->add_option("REMOTE", line.signing.remote, "The remote")->required();
  command->add_option("--channel", line.resign_channel, "The channel (default: manifest.json)")
      ->type_name("NAME")
      ->check(channel_name());
  add_signing_options(command, line);
}

void setup_rollback(CLI::App& app, PublishCommandLine& line) {
  RollbackOptions& rollback = line.rollback;
  CLI::App* command = line.rollback_command = app.add_subcommand(
      "rollback", "Put a release kept under releases/ back live, in the order a publish keeps");
  command->add_option("REMOTE", rollback.remote, "The remote")->required();
  command->add_option("--to", rollback.to,
                      "The release: its generated_at, or a schema 3 release number")
      ->required()
      ->type_name("GENERATED_AT|N");
  // Bound to rollback_links rather than links, so the publish's --links and rollback's keep
  // separate text; finish_options converts each.
  add_links(command, line.rollback_links, "Convention paths, as the remote was published with");
  command->add_flag("--dry-run", rollback.dry_run, "Print the plan and change nothing");
  command->add_flag("--json", rollback.json, "Print the plan and its outcome as one JSON document");
  add_max_catalog_bytes(command, rollback.max_catalog_bytes);
  add_rclone_config(command, line.rclone_config);
  // Rollback's channel options go to rollback.channel but share line.expires with every other
  // --expires.
  add_channel_options(command, rollback.channel, line.expires);
}

// Must run after a successful parse and before run_command. at() finds both texts because IsMember
// limited any given value and both fields start as "copy". The unchecked dereference relies on the
// validator having accepted any given --expires and on the preset "30d" being a valid duration.
// The one lifetime is copied into the publish's and rollback's channel options as well as signing.
void finish_options(PublishCommandLine& line) {
  line.publish.links = kLinkModes.at(line.links);
  line.signing.lifetime = *parse_duration_seconds(line.expires);
  line.publish.channel.lifetime = line.signing.lifetime;
  line.rollback.channel.lifetime = line.signing.lifetime;
  line.rollback.links = kLinkModes.at(line.rollback_links);
}

// Tests the subcommands in a fixed order and runs the first that was given; the publish runs only
// when none was. Keygen is absent because main runs it before a store exists.
ToolResult<void> run_command(PublishCommandLine& line, RemoteStore& store) {
  if (*line.prune_command) return prune_remote(store, line.prune);
  if (*line.root_command) return publish_root(store, line.root);
  if (*line.sign_command) {
    return sign_output(store, line.signing, line.sign_output_dir, line.sign_channel);
  }
  if (*line.promote_command) return promote(store, line.signing, line.promote_from, line.promote_to);
  if (*line.resign_command) return resign(store, line.signing, line.resign_channel);
  if (*line.rollback_command) return rollback(store, line.rollback);
  if (*line.releases_command) return print_releases(store, line.releases);
  // Absolute, so that rclone never reads a directory name as a remote.
  line.publish.output_dir = std::filesystem::absolute(line.publish.output_dir).string();
  return publish(store, line.publish);
}

}  // namespace mosaicor
