#include "publish/channel_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/manifest_v3.h"
#include "publish/rclone_transport.h"

namespace mosaicor {
namespace {

ToolResult<ChannelRelease> serving(const Rclone& rclone, const ReleaseSigner& signer,
                                   const std::string& channel) {
  MOSAICOR_ASSIGN_OR_RETURN(ChannelRelease current, read_channel(rclone, signer, channel));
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

ToolResult<void> sign_output(const Rclone& rclone, const SigningOptions& options,
                             const std::string& output_dir, const std::string& channel) {
  const std::string path = output_dir + "/manifest.json";
  MOSAICOR_ASSIGN_OR_RETURN(const std::string manifest, read_whole_file(path),
                            [&](const IoError& e) { return ToolError::io("read", path, e); });
  MOSAICOR_ASSIGN_OR_RETURN(const ManifestV3 parsed, parse_manifest_v3(manifest),
                            [&](const std::string& e) {
                              return ToolError::validation(fmt::format(
                                  "{}: {} (only a schema 3 manifest is signed)", quoted_form(path), e));
                            });
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(rclone, options.remote, options.sign_keys, options.lifetime));
  // Clients fetch what the signed manifest names: it must all be there.
  std::vector<const PublishedFile*> files = {&parsed.boot_pack};
  for (const NamespaceListing& listing : parsed.namespaces) files.push_back(&listing.catalog);
  for (const PublishedFile& pack : parsed.packs) files.push_back(&pack);
  std::vector<std::string> named;
  for (const PublishedFile* file : files) named.push_back(file->url);
  RcloneTransport remote(rclone, options.remote);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, remote.list_these(named),
                            [](const ClientError& e) { return ToolError::validation(e.message()); });
  for (const PublishedFile* file : files) {
    auto found = std::ranges::find_if(listed, [&](const ListedFile& l) { return l.path == file->url; });
    if (found == listed.end() || found->size != file->size) {
      return std::unexpected(ToolError::validation(fmt::format(
          "{} is not on the remote with the {} bytes the manifest lists; publish the output first",
          file->url, file->size)));
    }
  }
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease current, read_channel(rclone, signer, channel));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(rclone, signer, channel, manifest, current.version + 1, options.dry_run));
  return {};
}

ToolResult<void> promote(const Rclone& rclone, const SigningOptions& options,
                         const std::string& from, const std::string& to) {
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(rclone, options.remote, options.sign_keys, options.lifetime));
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease source, serving(rclone, signer, from));
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease target, read_channel(rclone, signer, to));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(rclone, signer, to, source.manifest, target.version + 1, options.dry_run));
  return {};
}

ToolResult<void> resign(const Rclone& rclone, const SigningOptions& options,
                        const std::string& channel) {
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(rclone, options.remote, options.sign_keys, options.lifetime));
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease current, serving(rclone, signer, channel));
  MOSAICOR_RETURN_IF_ERROR(
      write_channel(rclone, signer, channel, current.manifest, current.version + 1, options.dry_run));
  return {};
}

}  // namespace mosaicor
