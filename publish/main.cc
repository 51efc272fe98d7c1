// mosaicor-publish: uploads a baked output directory to a CDN's storage in
// the order that keeps every published release whole, sending only what
// the remote lacks, prunes the files no kept release names, and puts a
// kept release back live. rclone does the transfers.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/logging.h"
#include "cli/progress.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "common/quote.h"
#include "publish/command_line.h"
#include "publish/rclone.h"
#include "publish/rclone_store.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

// Exit status 2 matches what main returns for a CLI11 parse error, setting usage problems apart
// from failures (1).
int usage_error(const std::string& message) {
  fmt::print(stderr, "Error: {}\n", message);
  return 2;
}

// Flushes standard output first so printed plan lines come before the error.
int failed(const ToolError& error) {
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", error.message());
  return 1;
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
               "Print neither plan lines nor the final line of a publish, rollback, prune, root, "
               "sign, promote or resign (errors still print); log nothing but failures (over "
               "MOSAICOR_LOG)");
  app.add_flag("-v,--verbose", verbose,
               "Print detail (a plan lists every file, a prune the releases it keeps) and log "
               "more: -v as MOSAICOR_LOG=info, -vv as MOSAICOR_LOG=debug");
  // Called in the order --help lists them.
  PublishCommandLine line;
  setup_publish(app, line);
  setup_prune(app, line);
  setup_keygen(app, line);
  setup_root(app, line);
  // Adds the channel options to the top-level publish, after the root subcommand in --help.
  setup_channel_options(app, line);
  setup_sign(app, line);
  setup_promote(app, line);
  setup_resign(app, line);
  setup_rollback(app, line);
  setup_releases(app, line);

  try {
    app.parse(argc, argv);
    // keygen's two inputs are both optional to CLI11, so at least one of them is demanded here.
    if (*line.keygen_command) {
      // Makes no use of rclone or a remote.
      if (line.keygen_file.empty() && line.public_of.empty()) throw CLI::RequiredError("KEYFILE");
    } else if (app.get_subcommands().empty() &&
               (line.publish.output_dir.empty() || line.publish.remote.empty())) {
      // The publish's positionals are not marked required, so they are demanded only when no
      // subcommand ran.
      throw CLI::RequiredError("OUTPUT_DIR and REMOTE");
    }
  } catch (const CLI::ParseError& e) {
    // app.exit returns 0 for --help and --version and nonzero for real parse errors, which all
    // become exit status 2.
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }
  // Set after parsing, since -q and -v are only known then.
  set_verbosity(quiet, verbose);

  // Runs before finish_options and the remote checks: keygen needs neither rclone nor a remote.
  if (*line.keygen_command) {
    const ToolResult<void> made =
        line.public_of.empty() ? run_keygen(line.keygen_file) : run_public_of(line.public_of);
    return made ? 0 : failed(made.error());
  }
  // Must precede links_mode(), which reads the LinksMode that finish_options sets.
  finish_options(line);
  const std::string& remote = line.remote();
  // remote_problem returns empty text for an acceptable remote, else the reason it is refused.
  if (const std::string problem = remote_problem(remote); !problem.empty()) {
    return usage_error(fmt::format("REMOTE {}: {}", quoted_form(remote), problem));
  }
  const bool keeps_links = line.links_mode() == LinksMode::kKeep;
  // Prune is left out because links_mode() reports the publish's mode for it, not a --links of its
  // own.
  if (!*line.prune_command && keeps_links && !is_local_remote(remote)) {
    return usage_error(
        "--links keep needs a remote on a local file system: other remotes would store "
        "\".rclonelink\" files, which no HTTP client follows; use --links copy");
  }

  Rclone::install_signal_handlers();
  // Takes the shared --rclone-config; transfer statistics follow whether progress output is
  // enabled.
  const Rclone rclone({.config = line.rclone_config, .stats = Progress::enabled()});
  // Symbolic links are listed where a prune may delete them, or where a
  // publish or rollback keeps them.
  const bool list_links = *line.prune_command ? is_local_remote(remote)
                                              : !line.signs_channel() && !*line.root_command &&
                                                    keeps_links;
  RcloneStore store(rclone, remote, list_links);
  // The store is used only through run_command.
  const ToolResult<void> done = run_command(line, store);
  return done ? 0 : failed(done.error());
}
