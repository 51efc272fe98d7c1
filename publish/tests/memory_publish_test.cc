// Publish, rollback and prune run in-process against a remote held in
// memory: what lands where, with which cache class, in which order.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/logging.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "manifest/timestamp.h"
#include "publish/memory_store.h"
#include "publish/publish_phases.h"
#include "publish/remote_lease.h"
#include "publish/prune.h"
#include "publish/publish_command.h"
#include "publish/rollback.h"
#include "publish/tests/sample_bake.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Every file below `dir` by its relative path, links read through.
std::map<std::string, std::string> output_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;  // follows links
    // Keys are paths relative to `dir`, the same shape as the store's paths. This lets a test
    // compare this map directly with `live_files` or with `store.files()`.
    files[entry.path().lexically_relative(dir).string()] = read_file(entry.path().string());
  }
  return files;
}

// The store's files outside releases/.
std::map<std::string, std::string> live_files(const MemoryStore& store) {
  std::map<std::string, std::string> files;
  for (const auto& [path, file] : store.files()) {
    // Publish copies each replaced release under releases/. Leaving those copies out makes this
    // map comparable to one bake's output.
    if (!path.starts_with("releases/")) files[path] = file.bytes;
  }
  return files;
}

// The writes to the published tree, those of the run's lease left out.
std::vector<std::string> tree_writes(const MemoryStore& store, size_t from = 0) {
  // `from` is an index into the store's write log, taken earlier as `writes().size()`, so only
  // what happened since then is returned; it must not exceed the log's size. Log entries read as
  // "operation path", as in "write manifest.json".
  std::vector<std::string> writes(store.writes().begin() + from, store.writes().end());
  // Lease writes are dropped by matching " <kLeaseDir>/": the leading space anchors the match to
  // the start of an entry's path, so a tree path that merely contains the lease folder name
  // further in is kept.
  std::erase_if(writes, [](const std::string& write) {
    return write.find(fmt::format(" {}/", kLeaseDir)) != std::string::npos;
  });
  return writes;
}

// Runs `command`, which must succeed, and returns what it printed.
template <typename Command>
std::string printed(Command command) {
  // Capture starts before the command runs and is always read back, so a failed command still ends
  // the capture. EXPECT rather than ASSERT lets the printed text be returned even then; the
  // streamed `done.error()` is only evaluated when the expectation fails.
  testing::internal::CaptureStdout();
  const ToolResult<void> done = command();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done.has_value()) << done.error().message() << "\n" << out;
  return out;
}

class MemoryPublishTest : public ::testing::Test {
 protected:
  // The directory name carries the schema and revision, e.g. bake(1) gives "out2-1". This keeps
  // bakes of different revisions side by side in the temp dir.
  std::string bake(int revision, const std::string& schema = "2") {
    const std::string out = tmp_.file(fmt::format("out{}-{}", schema, revision));
    bake_sample_into(tmp_.path().string(), out, revision, schema);
    return out;
  }
  ToolResult<void> publish(const std::string& out, LinksMode links = LinksMode::kCopy) {
    // Every publish in these tests targets the fixture's one store through the "memory:" remote.
    // State therefore carries over between calls within a test.
    return mosaicor::publish(store_, {.output_dir = out, .remote = "memory:", .links = links});
  }

  // Schema 2 rule: only shards/ paths exactly 46 characters long must be immutable. Any other
  // path, including other shards/ names, must be mutable.
  void expect_schema2_cache_classes() {
    for (const auto& [path, file] : store_.files()) {
      const bool shard = path.starts_with("shards/") && path.size() == 46;
      EXPECT_EQ(store_.cache_class(path), shard ? CacheClass::kImmutable : CacheClass::kMutable)
          << path;
    }
  }

  // `tmp_` holds every bake; `store_` is the remote. A fresh fixture gives each test an empty
  // remote.
  TempDir tmp_;
  MemoryStore store_;
};

TEST_F(MemoryPublishTest, PublishesReplacesRollsBackAndPrunesSchema2) {
  // Two schema-2 bakes, revisions 0 and 1, in separate directories so both stay readable after
  // publishing.
  const std::string out0 = bake(0), out1 = bake(1);
  const std::string out = printed([&] { return publish(out0); });
  EXPECT_NE(out.find("the remote holds no release yet"), std::string::npos) << out;
  EXPECT_EQ(live_files(store_), output_files(out0));
  // Shards are cached for good, everything a release overwrites is not,
  // and manifest.json goes last.
  expect_schema2_cache_classes();
  // `tree_writes` drops lease entries here, so a lease release written after the manifest does not
  // hide that manifest.json is the last tree write.
  EXPECT_EQ(tree_writes(store_).back(), "write manifest.json");

  // The next revision: the one it replaces is copied under releases/
  // before boot.qma and the catalogs change.
  const size_t before = store_.writes().size();
  printed([&] { return publish(out1); });
  const std::vector<std::string> writes = tree_writes(store_, before);
  const std::string kept = fmt::format("releases/{}/", generated_at_of(out0));
  // Returns the index of the first write with `prefix`, or `writes.size()` when there is none. A
  // missing copy therefore fails the EXPECT_LT below instead of passing.
  const auto first_of = [&writes](std::string_view prefix) {
    return std::ranges::find_if(writes, [&](const std::string& w) { return w.starts_with(prefix); }) -
           writes.begin();
  };
  // The replaced release must be copied under releases/<generated_at>/ before any manifest/ file
  // is overwritten.
  EXPECT_LT(first_of("copy " + kept), first_of("write manifest/"));
  EXPECT_EQ(writes.back(), "write manifest.json");
  EXPECT_EQ(store_.files().at(kept + "manifest.json").bytes, read_file(out0 + "/manifest.json"));
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out1 + "/manifest.json"));

  const std::string back = printed([&] {
    return rollback(store_, {.remote = "memory:", .to = generated_at_of(out0)});
  });
  EXPECT_NE(back.find("is live again"), std::string::npos) << back;
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out0 + "/manifest.json"));
  // Rollback restores the whole live tree of revision 0, not just its manifest.
  for (const auto& [path, bytes] : output_files(out0)) {
    EXPECT_EQ(store_.files().at(path).bytes, bytes) << path;
  }
  // The convention paths came back from their shards, boot.qma from
  // releases/: each with its own name's class.
  expect_schema2_cache_classes();

  // Revision 1 is kept under releases/: a prune keeping none of them
  // deletes its own shards, and the folder that names them.
  const std::string pruned = printed([&] {
    // `keep = 0` with `min_age_seconds = 0` makes the just-kept revision 1 eligible at once.
    // Otherwise its age would protect it.
    return prune_remote(store_, {.remote = "memory:", .keep = 0, .delete_them = true,
                                 .min_age_seconds = 0});
  });
  EXPECT_NE(pruned.find("mosaicor-publish: deleted "), std::string::npos) << pruned;
  // Pruning kept releases leaves the live tree byte for byte as revision 0's output.
  EXPECT_EQ(live_files(store_), output_files(out0));
}

TEST_F(MemoryPublishTest, PublishesAndRollsBackSchema3WithEveryNameButTheManifestImmutable) {
  // Re-baked in place, as a studio does: release 2 names most of release
  // 1's packs.
  const std::string out = tmp_.file("out");
  // Both schema-3 revisions are baked into the same directory, so the second bake overwrites the
  // first. The manifest and generated_at of revision 0 are read before that happens.
  bake_sample_into(tmp_.path().string(), out, 0, "3");
  const std::string manifest0 = read_file(out + "/manifest.json");
  const std::string generated_at0 = generated_at_of(out);
  printed([&] { return publish(out); });
  bake_sample_into(tmp_.path().string(), out, 1, "3");
  printed([&] { return publish(out); });
  for (const auto& [path, file] : store_.files()) {
    // In schema 3 only manifest.json and the releases/ copies may change under their names; every
    // other path is immutable.
    const bool mutable_name = path == "manifest.json" || path.starts_with("releases/");
    EXPECT_EQ(store_.cache_class(path),
              mutable_name ? CacheClass::kMutable : CacheClass::kImmutable)
        << path;
  }
  EXPECT_EQ(store_.files().at(fmt::format("releases/{}/manifest.json", generated_at0)).bytes,
            manifest0);

  const size_t before = store_.writes().size();
  // `.to` is given as "1" here, where the first test passes a generated_at.
  printed([&] { return rollback(store_, {.remote = "memory:", .to = "1"}); });
  EXPECT_EQ(store_.files().at("manifest.json").bytes, manifest0);
  // Nothing but the manifests moved: every other name is still there.
  const std::vector<std::string> writes = tree_writes(store_, before);
  // Only manifests moved: the copy into releases/ and the live manifest.json both end in
  // manifest.json.
  for (const std::string& write : writes) {
    EXPECT_TRUE(write.ends_with("manifest.json")) << write;
  }
}

TEST_F(MemoryPublishTest, AFailedWriteLeavesTheLiveReleaseAndARerunCompletes) {
  const std::string out0 = bake(0), out1 = bake(1);
  printed([&] { return publish(out0); });
  const std::string manifest0 = store_.files().at("manifest.json").bytes;
  // Each write operation fails in turn against the same live release 0. The check after each
  // failure shows that none of them reached the live manifest.
  for (const char* failing : {"upload", "copy", "write"}) {
    SCOPED_TRACE(failing);
    store_.before_write = [failing](const std::string& operation,
                                    const std::string& path) -> ToolResult<void> {
      // Lease paths are let through, so the publish takes its lease and fails inside a tree phase,
      // whose name leads the error.
      if (operation == failing && !path.starts_with(kLeaseDir)) {
        return std::unexpected(ToolError::validation("the bucket is full"));
      }
      return {};
    };
    testing::internal::CaptureStdout();
    const ToolResult<void> failed = publish(out1);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(" phase failed: the bucket is full"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(store_.files().at("manifest.json").bytes, manifest0);
  }
  // With the hook cleared, the same publish that failed three times completes.
  store_.before_write = nullptr;
  printed([&] { return publish(out1); });
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out1 + "/manifest.json"));

  // With `interrupted_` set, the publish must stop with ": interrupted". `allow_older` is needed
  // because out0 is older than live out1; without it the publish would be refused for age instead.
  store_.interrupted_ = true;
  testing::internal::CaptureStdout();
  const ToolResult<void> stopped = mosaicor::publish(
      store_, {.output_dir = out0, .remote = "memory:", .allow_older = true});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().message().ends_with(": interrupted")) << stopped.error().message();
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out1 + "/manifest.json"));
}

TEST_F(MemoryPublishTest, AnUnreadableLiveManifestIsNamedAndReplacedOnlyWhenAsked) {
  const std::string out0 = bake(0), out1 = bake(1);
  printed([&] { return publish(out0); });
  printed([&] { return publish(out1); });
  const std::string manifest1 = read_file(out1 + "/manifest.json");
  const std::string generated_at0 = generated_at_of(out0);
  // Three unreadable manifests: empty, cut in half, and a non-JSON page.
  for (const std::string& torn : {std::string(), manifest1.substr(0, manifest1.size() / 2),
                                  std::string("<html>")}) {
    SCOPED_TRACE(torn);
    // `put` places the torn bytes straight into the store as the live manifest.
    store_.put("manifest.json", torn);
    testing::internal::CaptureStdout();
    const ToolResult<void> refused = publish(out1);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.has_value());
    const std::string& message = refused.error().message();
    EXPECT_TRUE(message.starts_with("\"memory:manifest.json\": manifest.json: ")) << message;
    EXPECT_NE(message.find("--replace-unreadable-manifest"), std::string::npos) << message;
    EXPECT_NE(message.find(fmt::format("rollback \"memory:\" --to {}", generated_at0)),
              std::string::npos)
        << message;
    // The refusal leaves the torn manifest untouched.
    EXPECT_EQ(store_.files().at("manifest.json").bytes, torn);

    // Either way out repairs it.
    const std::string back = printed([&] {
      return rollback(store_, {.remote = "memory:", .to = generated_at0});
    });
    EXPECT_NE(back.find("replacing an unreadable manifest"), std::string::npos) << back;
    EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out0 + "/manifest.json"));
    // The torn manifest is restored so the forward route starts from the same state.
    store_.put("manifest.json", torn);
    const std::string forward = printed([&] {
      return mosaicor::publish(store_, {.output_dir = out1,
                                        .remote = "memory:",
                                        .replace_unreadable_manifest = true});
    });
    EXPECT_NE(forward.find("replacing an unreadable manifest"), std::string::npos) << forward;
    EXPECT_EQ(store_.files().at("manifest.json").bytes, manifest1);
  }
}

// A remote where an interrupted publish of release 2 left its packs two
// hours ago, which a prune with the default --min-age takes for garbage,
// and the publish of release 2 that reuses them.
class LastGapTest : public MemoryPublishTest {
 protected:
  // SetUp leaves release 1 live and release 2's packs on the remote without a manifest naming
  // them. The pack times are then set back so they look abandoned.
  void SetUp() override {
    out_ = tmp_.file("out");
    bake_sample_into(tmp_.path().string(), out_, 0, "3");
    printed([&] { return publish(out_); });
    bake_sample_into(tmp_.path().string(), out_, 1, "3");
    // Only the final manifest.json write is refused, so every pack of release 2 is already sent.
    store_.before_write = [](const std::string& operation,
                             const std::string& path) -> ToolResult<void> {
      if (operation == "write" && path == "manifest.json") {
        return std::unexpected(ToolError::validation("killed"));
      }
      return {};
    };
    testing::internal::CaptureStdout();
    // An ASSERT failure here ends SetUp, and the test body is skipped.
    ASSERT_FALSE(publish(out_).has_value());
    testing::internal::GetCapturedStdout();
    // `store_.now` fixes the store's clock, so the pack times below and the lease ages are
    // computed from the same instant.
    store_.now = seconds_now();
    // The files are copied into a std::map first, so the loop does not walk the container that
    // `put` changes.
    for (const auto& [path, file] : std::map(store_.files().begin(), store_.files().end())) {
      // Backdated by 7200 seconds, two hours, as the class comment describes.
      if (path.starts_with("packs/")) store_.put(path, file.bytes, store_.now - 7200);
    }
  }

  // Runs a prune with `options` just before the manifest is written, after
  // the publish's last check; `pruned` is what it returned.
  void prune_in_last_gap(PruneOptions options) {
    // The lambda is `mutable` so `busy` persists between calls. `busy` stops the prune's own
    // writes, which pass through this same hook, from starting a nested prune.
    store_.before_write = [this, options, busy = false](const std::string& operation,
                                                        const std::string& path) mutable
        -> ToolResult<void> {
      if (busy || operation != "write" || path != "manifest.json") return {};
      busy = true;
      // `pruned_` stays empty until the publish reaches its manifest write. The tests assert it is
      // set to prove the prune ran.
      pruned_ = prune_remote(store_, options);
      busy = false;
      return {};
    };
  }

  std::string out_;
  std::optional<ToolResult<void>> pruned_;
};

TEST_F(LastGapTest, APruneInThePublishsLastGapIsRefusedByItsLease) {
  // Default `min_age_seconds`: the two-hour-old packs count as garbage, so only the publish's
  // lease stops the deletion.
  prune_in_last_gap({.remote = "memory:", .keep = 0, .delete_them = true});
  printed([&] { return publish(out_); });
  ASSERT_TRUE(pruned_.has_value());
  ASSERT_FALSE(pruned_->has_value());
  const std::string& message = pruned_->error().message();
  EXPECT_TRUE(message.starts_with(fmt::format("{}/publish-", kLeaseDir))) << message;
  EXPECT_NE(message.find("(publish on "), std::string::npos) << message;
  // "0s" because the lease is taken and checked at the same `store_.now`.
  EXPECT_NE(message.find(", taken 0s ago) holds the remote"), std::string::npos) << message;
  EXPECT_NE(message.find("--break-lease"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("; nothing was deleted")) << message;
  // Published whole, and its lease gone.
  const auto current = read_release(store_, "", "memory:", {});
  ASSERT_TRUE(current.has_value() && current->has_value());
  const auto missing = missing_files(store_, (*current)->named_files());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::vector<std::string>{});
  // After a successful publish, no file under the lease folder remains.
  EXPECT_FALSE(std::ranges::any_of(store_.files(), [](const auto& file) {
    return file.first.starts_with(kLeaseDir);
  }));
}

TEST_F(LastGapTest, APublishWhoseFilesABrokenLeaseLetGoFailsLoudlyAndARerunRepairs) {
  // `break_lease` lets the prune delete release 2's packs under the running publish. The publish
  // then sends a manifest naming files that are gone.
  prune_in_last_gap(
      {.remote = "memory:", .keep = 0, .delete_them = true, .break_lease = true});
  testing::internal::CaptureStdout();
  const ToolResult<void> published = publish(out_);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pruned_.has_value() && pruned_->has_value()) << pruned_->error().message();
  ASSERT_FALSE(published.has_value()) << out;
  const std::string& message = published.error().message();
  EXPECT_TRUE(message.starts_with("manifest.json was sent, but ")) << message;
  EXPECT_NE(message.find(" the release names "), std::string::npos) << message;
  EXPECT_NE(message.find(" not on the remote (packs/"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("Run the publish again with --full-listing: it sends what is "
                                "missing"))
      << message;
  // No success line is printed when the publish fails.
  EXPECT_EQ(out.find(" published to "), std::string::npos) << out;

  store_.before_write = nullptr;
  printed([&] {
    // `full_listing` makes the rerun check the remote for every named file and resend the deleted
    // packs.
    return mosaicor::publish(store_,
                             {.output_dir = out_, .remote = "memory:", .full_listing = true});
  });
  const auto current = read_release(store_, "", "memory:", {});
  ASSERT_TRUE(current.has_value() && current->has_value());
  const auto missing = missing_files(store_, (*current)->named_files());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::vector<std::string>{});
}

TEST_F(LastGapTest, APublishThatStartsWhileAPruneDeletesIsRefusedByThePrunesLease) {
  std::optional<ToolResult<void>> published;
  bool started = false;
  // `started` makes only the prune's first delete launch a publish. That publish runs nested
  // inside the delete, while the prune's lease is held.
  store_.before_write = [&](const std::string& operation, const std::string&) -> ToolResult<void> {
    if (operation != "delete" || started) return {};
    started = true;
    published = publish(out_);
    return {};
  };
  printed([&] {
    return prune_remote(store_, {.remote = "memory:", .keep = 0, .delete_them = true});
  });
  ASSERT_TRUE(published.has_value());
  ASSERT_FALSE(published->has_value());
  const std::string& message = published->error().message();
  EXPECT_TRUE(message.starts_with(fmt::format("{}/prune-", kLeaseDir))) << message;
  EXPECT_NE(message.find("(prune on "), std::string::npos) << message;
  // The refused publish sent nothing.
  EXPECT_NE(message.find("nothing was sent. Run the publish again once the prune has finished"),
            std::string::npos)
      << message;

  // Once the prune is done, the publish sends what it took.
  store_.before_write = nullptr;
  printed([&] { return publish(out_); });
  const auto current = read_release(store_, "", "memory:", {});
  ASSERT_TRUE(current.has_value() && current->has_value());
  // The rerun makes out_'s release live and leaves none of its files missing.
  EXPECT_EQ((*current)->generated_at, generated_at_of(out_));
  const auto missing = missing_files(store_, (*current)->named_files());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::vector<std::string>{});
  EXPECT_FALSE(std::ranges::any_of(store_.files(), [](const auto& file) {
    return file.first.starts_with(kLeaseDir);
  }));
}

// "release 1 … replacing release 2": an older bake goes over a newer
// release only when asked, and nothing is sent otherwise.
TEST_F(MemoryPublishTest, RefusesAnOlderBakeOverANewerReleaseUnlessAllowed) {
  // `old` keeps a copy of revision 0's output before the directory is rebaked as revision 1.
  const std::string out = tmp_.file("out"), old = tmp_.file("old");
  bake_sample_into(tmp_.path().string(), out, 0, "3");
  fs::copy(out, old, fs::copy_options::recursive);
  bake_sample_into(tmp_.path().string(), out, 1, "3");
  printed([&] { return publish(out); });
  const std::vector<std::string> writes = tree_writes(store_);

  // A dry run is refused with the same message as a real publish. Neither adds a tree write.
  for (const bool dry_run : {true, false}) {
    const ToolResult<void> refused =
        mosaicor::publish(store_, {.output_dir = old, .remote = "memory:", .dry_run = dry_run});
    ASSERT_FALSE(refused.has_value());
    const std::string message = refused.error().message();
    EXPECT_TRUE(message.starts_with(
        fmt::format("release 1, {} was baked before release 2, {}", generated_at_of(old),
                    generated_at_of(out))))
        << message;
    EXPECT_NE(message.find("mosaicor-publish rollback memory: --to"), std::string::npos)
        << message;
    EXPECT_NE(message.find("--allow-older"), std::string::npos) << message;
    EXPECT_EQ(tree_writes(store_), writes);
  }

  const std::string allowed = printed([&] {
    // With `allow_older`, the older bake replaces release 2 and becomes live.
    return mosaicor::publish(store_, {.output_dir = old, .remote = "memory:", .allow_older = true});
  });
  EXPECT_NE(allowed.find("replacing release 2, "), std::string::npos) << allowed;
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(old + "/manifest.json"));
}

// -q leaves the lines of publish, rollback and prune out; -v lists every
// file of a plan, and the releases a prune keeps.
TEST_F(MemoryPublishTest, QuietPrintsNothingAndVerboseEveryFile) {
  const std::string out0 = bake(0), out1 = bake(1);
  // `keep = 1` with no minimum age: one kept release survives each prune.
  const PruneOptions prune{.remote = "memory:", .keep = 1, .min_age_seconds = 0};

  set_verbosity(false, 1);
  const std::string dry = printed([&] {
    return mosaicor::publish(store_, {.output_dir = out0, .remote = "memory:", .dry_run = true});
  });
  // In the first verbosity setting, a dry run prints each output file on its own indented line
  // after the tool prefix.
  for (const auto& [path, bytes] : output_files(out0)) {
    EXPECT_NE(dry.find(fmt::format("mosaicor-publish:     {}\n", path)), std::string::npos)
        << path;
  }
  printed([&] { return publish(out0); });
  printed([&] { return publish(out1); });
  const std::string kept = printed([&] { return prune_remote(store_, prune); });
  // out1 is live, so the one release kept under releases/ is out0's. The verbose prune names it
  // with its folder.
  EXPECT_NE(kept.find(fmt::format("mosaicor-publish: keeping release {} (releases/{}/)\n",
                                  generated_at_of(out0), generated_at_of(out0))),
            std::string::npos)
      << kept;

  // Under this setting, rollback, publish and prune each print nothing, while rollback still makes
  // out0 live.
  set_verbosity(true, 0);
  EXPECT_EQ(printed([&] { return rollback(store_, {.remote = "memory:", .to = generated_at_of(out0)}); }),
            "");
  EXPECT_EQ(store_.files().at("manifest.json").bytes, read_file(out0 + "/manifest.json"));
  EXPECT_EQ(printed([&] { return publish(out1); }), "");
  EXPECT_EQ(printed([&] { return prune_remote(store_, prune); }), "");
  // Verbosity is global, so it is reset before the next test runs.
  set_verbosity(false, 0);
}

}  // namespace
}  // namespace mosaicor
