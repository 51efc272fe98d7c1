/*
 * Keeps runs that prune a remote apart from runs that put a release live, through one small JSON
 * lease file per run under kLeaseDir. RemoteLease::take writes its own file first and only then
 * reads the others through read_leases, refusing on a live conflicting one; the RemoteLease value
 * owns the file and removes it when destroyed, a refusal included. Leases that cannot be read
 * still count, dated from the file's modification time.
 */
#include "publish/remote_lease.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/expected_macros.h"
#include "manifest/timestamp.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

// A lease is a few hundred bytes; anything larger is not one.
constexpr uint64_t kLeaseMaxBytes = 64 * 1024;

std::string host_name() {
  // One byte is kept out of what gethostname may fill, so the zero-initialised buffer always ends
  // in a terminator even when the name is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "an unknown host";
  return name;
}

// "42s", "17m", "5h 3m", "2d 4h".
std::string age_text(int64_t seconds) {
  // Whole units are truncated: 3725 seconds gives "1h 2m", 90061 gives "1d 1h"; a negative age
  // reads as "0s".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {}h", seconds / 86400, seconds % 86400 / 3600);
}

// The lease in `bytes`, or nothing when they are not one.
std::optional<Lease> parse_lease(const std::string& path, const std::string& bytes) {
  // Parsing without exceptions yields a discarded value on bad JSON, which the object check
  // rejects; a missing or non-string field reads as empty, so a lease without a holder or with an
  // unparsable time is no lease.
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto text = [&doc](const char* key) {
    const auto found = doc.find(key);
    return found != doc.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::optional<int64_t> started = seconds_from_iso_8601(text("started"));
  const std::optional<int64_t> expires = seconds_from_iso_8601(text("expires"));
  if (text("holder").empty() || !started || !expires) return std::nullopt;
  return Lease{path, text("holder"), *started, *expires};
}

}  // namespace

ToolResult<std::vector<Lease>> read_leases(RemoteStore& store, std::string_view except) {
  const auto failed = [](const ClientError& error) { return ToolError::validation(error.message()); };
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed,
                            store.list_files(std::string(kLeaseDir)), failed);
  std::vector<Lease> leases;
  for (const ListedFile& file : listed) {
    if (is_temporary_path(file.path)) continue;  // a lease not yet in place
    if (file.path == except) continue;
    auto fetched = store.fetch(file.path, kLeaseMaxBytes);
    // A file gone between listing and fetching was released and is skipped; any other failure,
    // like unparsable bytes, falls through to the unknown-holder lease below.
    if (!fetched && fetched.error().kind() == ClientError::Kind::kNotFound) continue;  // released
    std::optional<Lease> lease;
    if (fetched) lease = parse_lease(file.path, fetched->bytes);
    if (!lease) {
      // Dated from the file's modification time, so an unreadable lease still blocks, but only for
      // one lease lifetime.
      lease = Lease{file.path, "unknown", file.modified, file.modified + kLeaseLifetimeSeconds};
    }
    leases.push_back(std::move(*lease));
  }
  return leases;
}

std::string describe_lease(const Lease& lease, int64_t now) {
  return fmt::format("{} ({}, taken {} ago)", lease.path, lease.holder,
                     age_text(now - lease.started));
}

ToolError prune_in_progress(std::string_view command, const Lease& held, int64_t now) {
  return ToolError::validation(fmt::format(
      "{} holds the remote: a prune is deleting files this {} could reuse, so nothing was sent. "
      "Run the {} again once the prune has finished; if its holder died, the lease expires at "
      "{}, or delete {} from the remote",
      describe_lease(held, now), command, command, iso_8601_from_seconds(held.expires),
      held.path));
}

bool leases_conflict(std::string_view command, const Lease& other) {
  // Skips "{kLeaseDir}/" to reach the file name, which starts with the holder's command; a
  // conflict is exactly one side pruning: publish against prune-… conflicts, publish against
  // rollback-… or prune against prune-… does not.
  const std::string_view name = std::string_view(other.path).substr(kLeaseDir.size() + 1);
  const bool other_prunes = name.starts_with("prune-");
  return (command == "prune") != other_prunes;
}

ToolResult<RemoteLease> RemoteLease::take(RemoteStore& store, std::string_view command,
                                          const LeaseRefusal& refusal,
                                          std::span<const Lease> ignored) {
  const int64_t now = seconds_now();
  const std::string path = fmt::format("{}/{}-{}.json", kLeaseDir, command, unique_suffix());
  const nlohmann::ordered_json doc = {
      {"holder", fmt::format("{} on {}, pid {}", command, host_name(), ::getpid())},
      {"started", iso_8601_from_seconds(now)},
      {"expires", iso_8601_from_seconds(now + kLeaseLifetimeSeconds)}};
  MOSAICOR_RETURN_IF_ERROR(write_to(store, path, doc.dump(2) + "\n", CacheClass::kMutable));
  // Owned from here on: a refusal returned below destroys this value, which deletes the file just
  // written.
  RemoteLease lease(store, path);
  // Its own path is left out, so a run never conflicts with itself.
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<Lease> leases, read_leases(store, path));
  for (const Lease& other : leases) {
    if (!other.live(now) || !leases_conflict(command, other)) continue;
    if (std::ranges::find(ignored, other.path, &Lease::path) != ignored.end()) continue;
    return std::unexpected(refusal(other, now));
  }
  return lease;
}

RemoteLease::RemoteLease(RemoteLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), path_(std::move(other.path_)) {}

RemoteLease::~RemoteLease() {
  if (store_ == nullptr) return;
  // A failed removal is ignored; the lease then holds until its expiry.
  const std::string paths[] = {path_};
  (void)store_->remove(paths);
}

ToolResult<std::optional<RemoteLease>> take_release_lease(RemoteStore& store,
                                                          std::string_view command, bool dry_run) {
  // A dry run writes nothing, so it takes no lease and is never refused by a prune.
  if (dry_run) return std::optional<RemoteLease>();
  MOSAICOR_ASSIGN_OR_RETURN(RemoteLease lease,
                            RemoteLease::take(store, command, [command](const Lease& held, int64_t now) {
                              return prune_in_progress(command, held, now);
                            }));
  return std::optional<RemoteLease>(std::move(lease));
}

}  // namespace mosaicor
