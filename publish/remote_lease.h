#ifndef MOSAICOR_PUBLISH_REMOTE_LEASE_H_
#define MOSAICOR_PUBLISH_REMOTE_LEASE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tool_error.h"
#include "publish/remote_store.h"

namespace mosaicor {

// A run that puts a release live (publish, rollback, sign) holds a lease on
// the remote from before it plans until its manifest is in place: what it
// is about to name, no manifest names yet, and a prune honours the lease
// rather than delete it. One file per run, so that runs side by side do not
// take each other's: {kLeaseDir}/{command}-{16 hex}.json.
inline constexpr std::string_view kLeaseDir = ".mosaicor-leases";

// How long a lease holds when its holder never removes it (it died).
inline constexpr int64_t kLeaseLifetimeSeconds = 24 * 3600;

struct Lease {
  std::string path;
  // "publish on build-7, pid 4242"; "unknown" when the file cannot be read.
  std::string holder;
  int64_t started = 0;  // seconds since the epoch
  int64_t expires = 0;

  bool live(int64_t now) const { return expires > now; }
};

// The leases on the remote, but for the one at `except`. One whose file
// cannot be read counts from the file's time, held by someone unknown.
ToolResult<std::vector<Lease>> read_leases(RemoteStore& store, std::string_view except = {});

// ".mosaicor-leases/publish-….json (publish on build-7, pid 4242, taken 3m ago)".
std::string describe_lease(const Lease& lease, int64_t now);

// Whether runs of `command` and the holder of `other` must not interleave:
// a prune and a run that puts a release live (publish, rollback, sign).
// Runs on one side may share the remote.
bool leases_conflict(std::string_view command, const Lease& other);

// The error for a run of `command` that found `held` in its way.
using LeaseRefusal = std::function<ToolError(const Lease& held, int64_t now)>;

// The refusal of a run of `command` that puts a release live (publish,
// rollback, sign) while a prune holds the remote.
ToolError prune_in_progress(std::string_view command, const Lease& held, int64_t now);

// A lease held for as long as the value lives, removed when it goes; if
// that fails, it expires.
class RemoteLease {
 public:
  // Writes the lease, then looks at the others: a live one that conflicts
  // (and is not among `ignored`) gives it back and is the error `refusal`
  // makes. Each side writes before it looks, so of two conflicting runs
  // that start together at least one finds the other.
  static ToolResult<RemoteLease> take(RemoteStore& store, std::string_view command,
                                      const LeaseRefusal& refusal,
                                      std::span<const Lease> ignored = {});

  RemoteLease(RemoteLease&& other) noexcept;
  RemoteLease& operator=(RemoteLease&&) = delete;
  RemoteLease(const RemoteLease&) = delete;
  ~RemoteLease();

  const std::string& path() const { return path_; }

 private:
  RemoteLease(RemoteStore& store, std::string path) : store_(&store), path_(std::move(path)) {}

  RemoteStore* store_;
  std::string path_;
};

// The lease of a run of `command` that puts a release live (publish,
// rollback, sign), refused while a prune holds the remote; none for a dry
// run, which writes nothing.
ToolResult<std::optional<RemoteLease>> take_release_lease(RemoteStore& store,
                                                          std::string_view command, bool dry_run);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_REMOTE_LEASE_H_
