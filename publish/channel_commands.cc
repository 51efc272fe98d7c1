/*
 * Implements three channel commands against a RemoteStore. sign_output reads a schema 3 manifest
 * from an output directory, checks that every file it names is already on the remote with the
 * listed size, and writes it to the channel as the next version. promote copies the manifest one
 * channel serves onto another channel, and resign writes a channel's own manifest again at its
 * next version. Each opens a ReleaseSigner from the options, and every error becomes a ToolError
 * validation message. dry_run is passed on to the lease and to the channel write.
 */
#include "publish/channel_commands.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "client/directory_transport.h"
#include "client/read_limits.h"
#include "manifest/layout.h"
#include "manifest/manifest_v3.h"
#include "publish/publish_phases.h"
#include "publish/remote_lease.h"

namespace mosaicor {
namespace {

// The client's message is kept as is, and the error becomes a validation error.
ToolError remote_error(const ClientError& error) { return ToolError::validation(error.message()); }

// A channel used as a source must serve a signed manifest. Version 0 is how read_channel reports
// that the manifest path is absent from the remote.
ToolResult<ChannelRelease> serving(RemoteStore& store, const ReleaseSigner& signer,
                                   const std::string& channel) {
  MOSAICOR_ASSIGN_OR_RETURN(ChannelRelease current, read_channel(store, signer, channel));
  const std::string path = channel_manifest_path(channel);
  if (current.unsigned_manifest) {
    return std::unexpected(ToolError::validation(fmt::format(
        "channel {} serves an unsigned {}; sign a release of it from its output directory with "
        "mosaicor-publish sign",
        channel, path)));
  }
  if (current.version == 0) {
    return std::unexpected(ToolError::validation(
        fmt::format("channel {} serves nothing: {} is not on the remote", channel, path)));
  }
  return current;
}

}  // namespace

ToolResult<void> sign_output(RemoteStore& store, const SigningOptions& options,
                             const std::string& output_dir, const std::string& channel) {
  // The path is used only in messages; the read itself goes through the transport.
  const std::string path = output_dir + "/" + std::string(layout::kManifest);
  // Through the directory transport: capped, and never blocked by a FIFO.
  MOSAICOR_ASSIGN_OR_RETURN(std::unique_ptr<DirectoryTransport> output,
                            DirectoryTransport::open(output_dir), remote_error);
  // The read is capped at kManifestMaxBytes.
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile fetched,
                            output->fetch(layout::kManifest, kManifestMaxBytes),
                            [&](const ClientError& e) {
                              return ToolError::validation(
                                  fmt::format("{}: {}", quoted_form(path), e.message()));
                            });
  const std::string& manifest = fetched.bytes;
  // The parse checks the manifest's rules before anything is signed. Only the fetched bytes, not a
  // re-rendering of parsed, are written to the channel.
  MOSAICOR_ASSIGN_OR_RETURN(const ManifestV3 parsed, parse_manifest_v3(manifest),
                            [&](const std::string& e) {
                              return ToolError::validation(fmt::format(
                                  "{}: {} (only a schema 3 manifest is signed)", quoted_form(path), e));
                            });
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(store, options.sign_keys, options.lifetime));
  // Held until the channel names the files: a prune would see them unnamed.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<RemoteLease> lease,
                            take_release_lease(store, "sign", options.dry_run));
  // Clients fetch what the signed manifest names: it must all be there.
  FileSizes named = {{parsed.boot_pack.url, parsed.boot_pack.size}};
  for (const NamespaceListing& listing : parsed.namespaces) {
    named.emplace(listing.catalog.url, listing.catalog.size);
  }
  for (const PublishedFile& pack : parsed.packs) named.emplace(pack.url, pack.size);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> missing, missing_files(store, named));
  // Only the first missing file is reported, with the size the manifest lists for it.
  if (!missing.empty()) {
    return std::unexpected(ToolError::validation(fmt::format(
        "{} is not on the remote with the {} bytes the manifest lists; publish the output first",
        missing.front(), named.at(missing.front()))));
  }
  // The channel is read after the checks so the version is the latest before the write. An empty
  // channel reads as version 0, so its first signed manifest becomes version 1.
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease current, read_channel(store, signer, channel));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(store, signer, channel, manifest, current.version + 1, options.dry_run));
  return {};
}

ToolResult<void> promote(RemoteStore& store, const SigningOptions& options,
                         const std::string& from, const std::string& to) {
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(store, options.sign_keys, options.lifetime));
  // The source must be serving a signed manifest, but the target need not be; an empty target gets
  // version 1.
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease source, serving(store, signer, from));
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease target, read_channel(store, signer, to));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(store, signer, to, source.manifest, target.version + 1, options.dry_run));
  return {};
}

ToolResult<void> resign(RemoteStore& store, const SigningOptions& options,
                        const std::string& channel) {
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(store, options.sign_keys, options.lifetime));
  // The same manifest bytes are signed again at the next version, with the lifetime taken from the
  // options.
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease current, serving(store, signer, channel));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(store, signer, channel, current.manifest, current.version + 1, options.dry_run));
  return {};
}

}  // namespace mosaicor
