/*
 * Holds the stamps the last bake left for an output directory and gathers the ones this bake
 * records, then hands them back to the cache. The constructor loads and decodes the cached entry
 * and keeps the SHA-256 of its bytes. record_shard and record_link_dir collect new stamps and
 * track the latest change time seen. save stamps the link directories, waits for the coarse clock
 * to pass that time, and writes only when the encoded bytes differ from those loaded.
 */
#include "bake/stamp_recorder.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/dir_ops.h"
#include "common/quote.h"

namespace mosaicor {
namespace {

int64_t change_time_ns(const struct stat& st) {
  // Seconds are widened to int64_t before scaling, so the product is taken in 64 bits.
  return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

int64_t coarse_now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

StampRecorder::StampRecorder(const std::string& cache_dir, const std::string& output,
                             const struct stat& output_status)
    : cache_(cache_dir, output, output_status) {
  std::optional<std::vector<uint8_t>> bytes = cache_.load();
  if (!bytes) return;
  auto stamps = FileStamps::decode(*bytes);
  if (!stamps) {
    spdlog::info("not using {}: {}", quoted_form(cache_.entry_path()), stamps.error());
    return;
  }
  last_ = std::move(*stamps);
  // The digest is of the raw bytes, not the decoded stamps, so save() can tell an unchanged file
  // by comparing digests alone.
  last_digest_ = sha256(*bytes);
}

void StampRecorder::record_shard(const DigestPrefix& key, const struct stat& st) {
  ShardStamp stamped{.key = {}, .stamp = status_stamp(st)};
  std::memcpy(stamped.key.data(), key.data(), key.size());
  shards_.push_back(stamped);
  newest_change_ns_ = std::max(newest_change_ns_, change_time_ns(st));
}

std::expected<void, IoError> StampRecorder::record_link_dir(int parent, std::string name,
                                                            const Sha256Digest& links) {
  // The descriptor is duplicated so save() can still stat the directory after the caller closes
  // its own.
  auto kept = duplicate(parent);
  if (!kept) return std::unexpected(kept.error());
  link_dirs_.push_back(LinkDirToStamp{std::move(*kept), std::move(name), links});
  return {};
}

void StampRecorder::save() {
  if (!cache_.enabled()) return;
  std::vector<LinkDirStamp> link_dirs;
  for (const LinkDirToStamp& dir : link_dirs_) {
    struct stat st;
    auto exists = status_at(dir.parent.get(), dir.name.c_str(), &st);
    // A link directory that is gone or cannot be statted is left out of the stamps rather than
    // failing the save.
    if (!exists || !*exists) continue;
    link_dirs.push_back(LinkDirStamp{dir.name, status_stamp(st), dir.links});
    newest_change_ns_ = std::max(newest_change_ns_, change_time_ns(st));
  }
  link_dirs_.clear();
  // From here on, last_shard() returns 0 and last_link_dir() returns nullptr.
  last_ = FileStamps();

  // Change times come from a clock that moves in ticks of a few
  // milliseconds: a change made later in the tick of a stamped one would
  // leave its stamp as it was. Stamps are kept only once that tick is past,
  // so that any later change moves them.
  for (int waited_ms = 0; coarse_now_ns() <= newest_change_ns_; ++waited_ms) {
    // This gives up after about a second of 1 ms sleeps, so a change time far ahead of the clock
    // cannot stall the bake.
    if (waited_ms == 1000) {
      spdlog::info("not writing {}: the files changed later than the clock says it is",
                   quoted_form(cache_.entry_path()));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<uint8_t> bytes = FileStamps(std::move(shards_), std::move(link_dirs)).encode();
  shards_.clear();
  // Identical bytes only refresh the entry's modification time, which trim() uses to order entries
  // by last use.
  if (sha256(bytes) == last_digest_) {
    cache_.touch();
    return;
  }
  cache_.save(bytes);
}

}  // namespace mosaicor
