#include "signing/release_state.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/dir_ops.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

// One counter per channel: far below this however many channels there are.
constexpr uint64_t kStateMaxBytes = uint64_t{16} << 20;

std::string state_error(const std::string& path, std::string_view what) {
  return fmt::format("state file {}: {}", quoted_form(path), what);
}

std::expected<void, IoError> write_then_rename(const std::string& temporary, const std::string& path,
                                              std::string_view text) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, create_truncate(temporary));
  MOSAICOR_RETURN_IF_ERROR(write_all(fd.get(), as_bytes(text)));
  MOSAICOR_RETURN_IF_ERROR(flush(fd.get()));
  MOSAICOR_RETURN_IF_ERROR(fd.close());
  return check_call(std::rename(temporary.c_str(), path.c_str()));
}

}  // namespace

SeenVersions ReleaseState::seen(std::string_view channel) const {
  auto it = channels.find(channel);
  return {root_version, it == channels.end() ? 0 : it->second};
}

void ReleaseState::record(uint64_t root, std::string_view channel, uint64_t release) {
  root_version = std::max(root_version, root);
  auto [it, added] = channels.try_emplace(std::string(channel), release);
  if (!added) it->second = std::max(it->second, release);
}

std::expected<ReleaseState, std::string> read_release_state(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd && fd.error().code == ENOENT) return ReleaseState{};
  if (!fd) return std::unexpected(state_error(path, fd.error().text));
  auto size = len_compat(fd->get());
  if (size && *size > kStateMaxBytes) {
    return std::unexpected(state_error(path, fmt::format("larger than {} bytes", kStateMaxBytes)));
  }
  auto text = read_whole_file(fd->get());
  if (!text) return std::unexpected(state_error(path, text.error().text));
  const auto doc = ordered_json::parse(*text, nullptr, false);
  const char* shape = "not {\"root_version\": N, \"channels\": {\"NAME\": N, ...}}";
  if (!doc.is_object() || !doc.contains("root_version") || !doc["root_version"].is_number_unsigned() ||
      !doc.contains("channels") || !doc["channels"].is_object()) {
    return std::unexpected(state_error(path, shape));
  }
  ReleaseState state;
  state.root_version = doc["root_version"].get<uint64_t>();
  for (const auto& [name, version] : doc["channels"].items()) {
    if (!version.is_number_unsigned()) return std::unexpected(state_error(path, shape));
    state.channels.emplace(name, version.get<uint64_t>());
  }
  return state;
}

std::expected<void, std::string> write_release_state(const std::string& path,
                                                    const ReleaseState& state) {
  ordered_json doc;
  doc["root_version"] = state.root_version;
  doc["channels"] = ordered_json::object();
  for (const auto& [name, version] : state.channels) doc["channels"][name] = version;
  const std::string text = doc.dump(2) + "\n";
  const std::string temporary = fmt::format("{}.tmp-{}", path, ::getpid());
  auto written = write_then_rename(temporary, path, text);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(state_error(path, fmt::format("cannot be written: {}", written.error().text)));
  }
  return {};
}

}  // namespace mosaicor
