#ifndef MOSAICOR_PUBLISH_COMMAND_LINE_H_
#define MOSAICOR_PUBLISH_COMMAND_LINE_H_

#include <string>

#include <CLI/CLI.hpp>

#include "publish/channel_commands.h"
#include "publish/prune.h"
#include "publish/publish_command.h"
#include "publish/remote_store.h"
#include "publish/rollback.h"
#include "publish/release_list.h"
#include "publish/root_command.h"

namespace mosaicor {

// What mosaicor-publish's command line fills in: the options of each
// subcommand, and the subcommands themselves once set up.
struct PublishCommandLine {
  std::string rclone_config;
  std::string expires = "30d";

  PublishOptions publish;
  std::string links = "copy";

  PruneOptions prune;
  bool prune_dry_run = false;
  CLI::App* prune_command = nullptr;

  std::string keygen_file;
  std::string public_of;  // keygen --public-of
  CLI::App* keygen_command = nullptr;

  RootOptions root;
  CLI::App* root_command = nullptr;

  // Shared by sign, promote and resign.
  SigningOptions signing;
  std::string sign_output_dir, sign_channel = kDefaultChannel;
  CLI::App* sign_command = nullptr;
  std::string promote_from, promote_to;
  CLI::App* promote_command = nullptr;
  std::string resign_channel = kDefaultChannel;
  CLI::App* resign_command = nullptr;

  ReleasesOptions releases;
  CLI::App* releases_command = nullptr;

  RollbackOptions rollback;
  std::string rollback_links = "copy";
  CLI::App* rollback_command = nullptr;

  // Whether the subcommand that signs a channel's release ran.
  bool signs_channel() const { return *sign_command || *promote_command || *resign_command; }
  // The remote of the subcommand that ran.
  const std::string& remote() const;
  // The --links of the subcommand that ran.
  LinksMode links_mode() const;
};

// Each sets up its part of `app`, in the order --help lists them.
void setup_publish(CLI::App& app, PublishCommandLine& line);
void setup_prune(CLI::App& app, PublishCommandLine& line);
void setup_keygen(CLI::App& app, PublishCommandLine& line);
void setup_releases(CLI::App& app, PublishCommandLine& line);
void setup_root(CLI::App& app, PublishCommandLine& line);
void setup_channel_options(CLI::App& app, PublishCommandLine& line);
void setup_sign(CLI::App& app, PublishCommandLine& line);
void setup_promote(CLI::App& app, PublishCommandLine& line);
void setup_resign(CLI::App& app, PublishCommandLine& line);
void setup_rollback(CLI::App& app, PublishCommandLine& line);

// Turns the parsed text options (links modes, --expires) into the
// options' values.
void finish_options(PublishCommandLine& line);

// Runs the subcommand that was given (the publish itself when none was)
// against `store`; keygen needs none and is run apart.
ToolResult<void> run_command(PublishCommandLine& line, RemoteStore& store);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_COMMAND_LINE_H_
