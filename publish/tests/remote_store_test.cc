// The remote store: what each write asks of rclone and how rclone's
// outcomes become errors, through a runner that records its calls; and the
// memory store the in-process publish tests run against.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "common/testing/file_contents.h"
#include "publish/memory_store.h"
#include "publish/rclone_store.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

// Records each call and answers with `result`.
class RecordingRclone : public Rclone {
 public:
  // The empty argument gives the base Rclone an empty setup; run is overridden, so no real rclone
  // is started.
  RecordingRclone() : Rclone({}) {}
  // Appends the call, then returns the preset result, so a test can check the exact args, paths
  // and input a store sent.
  RcloneResult run(const RcloneCall& call) const override {
    calls.push_back(call);
    return result;
  }
  // Mutable because run is a const override; each test reads it after the store has made its
  // calls.
  mutable std::vector<RcloneCall> calls;
  // A default-constructed result unless a test sets it, for example to a features text or a
  // failing status.
  RcloneResult result;
};

// Immutable cache and same-size skipping, which show up below as --size-only and the immutable
// upload header.
const CopyOptions kShards = {.cache = CacheClass::kImmutable, .skip = SkipWhen::kSameSize};

// Each case pairs one store method with the single rclone call it must make: its args, its paths,
// and the newline-ended file list piped as input.
TEST(RcloneStoreTest, EachWriteIsOneRcloneCall) {
  const std::vector<std::string> files = {"shards/a.bin", "shards/b.bin"};
  struct Case {
    const char* name;
    std::function<ToolResult<void>(RcloneStore&)> write;
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::string input;
  };
  const Case cases[] = {
      {"an upload of shards", [&](RcloneStore& s) { return s.upload("/out", files, "", kShards); },
       {"copy", "--files-from-raw", "-", "--no-traverse", "--size-only", "--header-upload",
        kImmutableHeader},
       {"/out", "r:game"},
       "shards/a.bin\nshards/b.bin\n"},
      {"an upload of kept links",
       [&](RcloneStore& s) {
         // With kNever the args get --ignore-times, and with kKeep they get --links; every listed
         // name gains ".rclonelink" in the input.
         return s.upload("/out", files, "",
                         {.cache = CacheClass::kMutable,
                          .skip = SkipWhen::kNever,
                          .symlinks = SymlinkMode::kKeep});
       },
       {"copy", "--files-from-raw", "-", "--no-traverse", "--links", "--ignore-times",
        "--header-upload", kMutableHeader},
       {"/out", "r:game"},
       "shards/a.bin.rclonelink\nshards/b.bin.rclonelink\n"},
      {"a copy under releases/",
       [&](RcloneStore& s) { return s.copy("", files, "releases/x/", {}); },
       {"copy", "--files-from-raw", "-", "--no-traverse"},
       {"r:game", "r:game/releases/x/"},
       "shards/a.bin\nshards/b.bin\n"},
      {"a copy of one file",
       [&](RcloneStore& s) {
         // A single-file copy uses copyto between two full remote paths and sends no file list, so
         // the input is empty.
         return s.copy_file("shards/a.bin", "eor/1.bin", {.cache = CacheClass::kMutable});
       },
       // rclone would copy a bucket's object with its metadata as it was.
       {"copyto", "--header-upload", kMutableHeader, "--disable", "Copy"},
       {"r:game/shards/a.bin", "r:game/eor/1.bin"},
       ""},
      {"a copy with a cache class",
       [&](RcloneStore& s) { return s.copy("", files, "releases/x/", {.cache = CacheClass::kMutable}); },
       {"copy", "--files-from-raw", "-", "--no-traverse", "--header-upload", kMutableHeader,
        "--disable", "Copy"},
       {"r:game", "r:game/releases/x/"},
       "shards/a.bin\nshards/b.bin\n"},
      {"a download",
       [&](RcloneStore& s) { return s.download("", files, "/tmp/x", kShards); },
       {"copy", "--files-from-raw", "-", "--no-traverse", "--size-only"},
       {"r:game", "/tmp/x"},
       "shards/a.bin\nshards/b.bin\n"},
      {"a delete",
       [&](RcloneStore& s) { return s.remove(files); },
       {"delete", "--files-from-raw", "-"}, {"r:game"}, "shards/a.bin\nshards/b.bin\n"},
      {"a purge", [&](RcloneStore& s) { return s.remove_dir("releases/x/"); },
       {"purge"}, {"r:game/releases/x"}, ""},
  };
  // A new RecordingRclone for each case, so calls[0] is that case's one call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRclone rclone;
    RcloneStore store(rclone, "r:game");
    ASSERT_TRUE(c.write(store).has_value());
    ASSERT_EQ(rclone.calls.size(), 1u);
    EXPECT_EQ(rclone.calls[0].args, c.args);
    EXPECT_EQ(rclone.calls[0].paths, c.paths);
    EXPECT_EQ(rclone.calls[0].input, c.input);
  }
  // An upload of no files succeeds without running rclone at all.
  RecordingRclone rclone;
  RcloneStore store(rclone, "r:game");
  EXPECT_TRUE(store.upload("/out", {}, "", kShards).has_value());
  EXPECT_TRUE(rclone.calls.empty());
}

// The first write asks for the backend's features. BucketBased backends get one rcat straight to
// the final name; others get an rcat to a temporary and a moveto. The local case adds
// --no-check-dest, and empty output counts as neither.
TEST(RcloneStoreTest, AWriteReplacesAFileWholeAsRcloneKnowsTheBackend) {
  struct Case {
    const char* features;  // what `rclone backend features` printed
    // The calls one write makes, as pairs of entries: args first, then paths.
    std::vector<std::vector<std::string>> calls;  // after it: args, then paths
  };
  const std::vector<std::string> rcat = {"rcat", "--header-upload", kMutableHeader};
  const Case cases[] = {
      // An object store's PUT replaces an object whole.
      {R"({"Name": "s3", "Features": {"BucketBased": true, "IsLocal": false}})",
       {rcat, {"r:game/channels/beta/manifest.json"}}},
      // A rename on a local file system.
      {R"({"Name": "local", "Features": {"BucketBased": false, "IsLocal": true}})",
       {rcat,
        {"r:game/channels/beta/.manifest.json.*"},
        {"moveto", "--ignore-times", "--no-check-dest", "--header-upload", kMutableHeader},
        {"r:game/channels/beta/.manifest.json.*", "r:game/channels/beta/manifest.json"}}},
      // Anything else, and a backend rclone cannot describe: a move.
      {R"({"Name": "webdav", "Features": {"BucketBased": false}})",
       {rcat,
        {"r:game/channels/beta/.manifest.json.*"},
        {"moveto", "--ignore-times", "--header-upload", kMutableHeader},
        {"r:game/channels/beta/.manifest.json.*", "r:game/channels/beta/manifest.json"}}},
      {"", {rcat, {"r:game/channels/beta/.manifest.json.*"},
            {"moveto", "--ignore-times", "--header-upload", kMutableHeader},
            {"r:game/channels/beta/.manifest.json.*", "r:game/channels/beta/manifest.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    RecordingRclone rclone;
    rclone.result.output = c.features;
    RcloneStore store(rclone, "r:game");
    // Two writes, to show the features answer is reused rather than fetched again.
    for (int time = 0; time < 2; ++time) {
      ASSERT_TRUE(
          store.write("channels/beta/manifest.json", "{}", {.cache = CacheClass::kMutable}));
    }
    // The backend is asked about once.
    ASSERT_EQ(rclone.calls.size(), 1 + 2 * c.calls.size() / 2);
    EXPECT_EQ(rclone.calls[0].args, (std::vector<std::string>{"backend", "features"}));
    EXPECT_EQ(rclone.calls[0].paths, std::vector<std::string>{"r:game"});
    // Only the first write's calls are checked; they start at index 1, right after the features
    // call.
    for (size_t i = 0; i < c.calls.size() / 2; ++i) {
      const RcloneCall& call = rclone.calls[1 + i];
      EXPECT_EQ(call.args, c.calls[2 * i]);
      ASSERT_EQ(call.paths.size(), c.calls[2 * i + 1].size());
      for (size_t p = 0; p < call.paths.size(); ++p) {
        const std::string& expected = c.calls[2 * i + 1][p];
        // A trailing '*' marks a temporary name whose middle differs from run to run. It is
        // matched by its prefix, the ".mosaicor-tmp" suffix and is_temporary_path.
        if (expected.ends_with('*')) {
          EXPECT_TRUE(call.paths[p].starts_with(expected.substr(0, expected.size() - 1)) &&
                      call.paths[p].ends_with(".mosaicor-tmp"))
              << call.paths[p];
          EXPECT_TRUE(is_temporary_path(call.paths[p]));
        } else {
          EXPECT_EQ(call.paths[p], expected);
        }
      }
    }
    // Either way, call 1 is the rcat that carries the bytes as its input.
    EXPECT_EQ(rclone.calls[1].input, "{}");
  }
}

// write_all makes one copy of every file and then, unless the backend is BucketBased, one moveto
// per file. IsLocal alone does not spare the moves on a named remote.
TEST(RcloneStoreTest, WritingManyFilesIsOneUploadAndAMoveOfEach) {
  struct Case {
    const char* features;
    std::string uploaded;  // the file list of the upload
    size_t moves;
  };
  const std::vector<FileBytes> files = {{"manifest/a.bin", "aa"}, {"manifest/b.bin", "bb"}};
  const Case cases[] = {
      // Put whole under their own names.
      {R"({"Features": {"BucketBased": true}})", "manifest/a.bin\nmanifest/b.bin\n", 0},
      // Beside them, then moved: a named remote, even a local one, is left to rclone.
      {R"({"Features": {"IsLocal": true}})", "manifest/.a.bin.*manifest/.b.bin.*", 2},
      {R"({"Features": {}})", "manifest/.a.bin.*manifest/.b.bin.*", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    RecordingRclone rclone;
    rclone.result.output = c.features;
    RcloneStore store(rclone, "r:game");
    ASSERT_TRUE(store.write_all(files, {.cache = CacheClass::kMutable}).has_value());
    // The features call, the upload, and one move for each file.
    ASSERT_EQ(rclone.calls.size(), 2 + c.moves);
    const RcloneCall& upload = rclone.calls[1];
    EXPECT_EQ(upload.args,
              (std::vector<std::string>{"copy", "--files-from-raw", "-", "--no-traverse",
                                        "--ignore-times", "--header-upload", kMutableHeader}));
    // The upload's destination is the remote's root; the names in the input carry the directories.
    EXPECT_EQ(upload.paths.at(1), "r:game");
    if (c.moves == 0) {
      EXPECT_EQ(upload.input, c.uploaded);
      continue;
    }
    std::vector<std::string> temporaries;
    // Splits the input at each newline. Every name ends in '\n', so removing size + 1 characters
    // also drops that newline.
    for (std::string_view rest = upload.input; !rest.empty();) {
      temporaries.emplace_back(rest.substr(0, rest.find('\n')));
      rest.remove_prefix(temporaries.back().size() + 1);
      EXPECT_TRUE(is_temporary_path(temporaries.back())) << temporaries.back();
    }
    ASSERT_EQ(temporaries.size(), 2u);
    // Moves come in file order: temporary i is moved onto files[i].path.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rclone.calls[2 + i].args.at(0), "moveto");
      EXPECT_EQ(rclone.calls[2 + i].paths,
                (std::vector<std::string>{"r:game/" + temporaries[i], "r:game/" + files[i].path}));
    }
  }
}

// Runs rclone for real, counting the runs; a copy fails once `fail_copy`
// is set, after it has run.
class CountingRclone : public Rclone {
 public:
  // Runs the real rclone through the base class and only counts and alters results.
  CountingRclone() : Rclone({}) {}
  RcloneResult run(const RcloneCall& call) const override {
    ++runs;
    RcloneResult result = Rclone::run(call);
    if (fail_copy && call.args[0] == "copy") result.status = 1;
    return result;
  }
  // Mutable for the same reason as the recorded calls: run is const.
  mutable int runs = 0;
  bool fail_copy = false;
};

// The names below `dir`, relative to it.
std::vector<std::string> names_below(const std::string& dir) {
  // Regular files only, so leftover temporaries would show here but empty directories would not.
  // The names are sorted so comparisons do not depend on directory order.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::ranges::sort(names);
  return names;
}

// With a plain local path as the remote, write_all needs no rclone moveto per file: only two runs
// are counted.
TEST(RcloneStoreTest, ManyFilesWrittenToALocalPathAreRenamedIntoPlace) {
  TempDir tmp;
  const std::string remote = tmp.file("remote");
  // An older a.bin to be replaced, so the test can see that the new bytes take its place.
  write_file(remote + "/manifest/a.bin", "old a");
  const std::vector<FileBytes> files = {{"manifest/a.bin", "new a"}, {"manifest/b.bin", "new b"},
                                        {"root.json", "{}"}};
  CountingRclone rclone;
  RcloneStore store(rclone, remote);
  ASSERT_TRUE(store.write_all(files, {.cache = CacheClass::kMutable}).has_value());
  EXPECT_EQ(rclone.runs, 2);  // the backend's features, and the upload
  EXPECT_EQ(names_below(remote),
            (std::vector<std::string>{"manifest/a.bin", "manifest/b.bin", "root.json"}));
  EXPECT_EQ(read_file(remote + "/manifest/a.bin"), "new a");

  // A failed upload leaves what was there, and no temporary.
  rclone.fail_copy = true;
  const std::vector<FileBytes> again = {{"manifest/a.bin", "newer a"}, {"c.bin", "c"}};
  // Default options; the copy runs but reports status 1.
  const ToolResult<void> failed = store.write_all(again, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "rclone copy exited with status 1");
  // Neither c.bin nor any temporary appears, and a.bin keeps the content of the earlier write.
  EXPECT_EQ(names_below(remote),
            (std::vector<std::string>{"manifest/a.bin", "manifest/b.bin", "root.json"}));
  EXPECT_EQ(read_file(remote + "/manifest/a.bin"), "new a");
}

// read_from_copy fetches a directory once with a listing and a copy. Later reads below it come
// from that copy until a write below it, while reads elsewhere still reach the remote.
TEST(RcloneStoreTest, ReadsBelowADirectoryComeFromOneCopyOfItUntilAWriteThere) {
  TempDir tmp;
  const std::string remote = tmp.file("remote");
  write_file(remote + "/releases/x/manifest.json", "{}");
  write_file(remote + "/releases/x/manifest/a.bin", "catalog a");
  write_file(remote + "/releases/x/manifest/b.bin", "catalog b");
  write_file(remote + "/manifest.json", "live");
  CountingRclone rclone;
  RcloneStore store(rclone, remote);
  store.read_from_copy("releases/x", 1000);
  EXPECT_EQ(rclone.runs, 2);  // a listing and a copy
  const std::vector<std::string> catalogs = {"releases/x/manifest/a.bin",
                                             "releases/x/manifest/b.bin"};
  std::vector<std::string> read;
  // The index is ignored; the reads are expected in the order the paths were given.
  store.fetch_each(catalogs, [&](size_t, ClientResult<FetchedFile> file) {
    ASSERT_TRUE(file.has_value());
    read.push_back(file->bytes);
  });
  EXPECT_EQ(read, (std::vector<std::string>{"catalog a", "catalog b"}));
  EXPECT_EQ(store.fetch("releases/x/manifest.json", 100)->bytes, "{}");
  // Caps hold as for the remote's own reads.
  EXPECT_EQ(store.fetch("releases/x/manifest/a.bin", 4).error().kind(),
            ClientError::Kind::kTooLarge);
  // Still two runs, so the reads and the size refusal were all served from the copy.
  EXPECT_EQ(rclone.runs, 2);
  // Outside the directory, reads go to the remote.
  EXPECT_EQ(store.fetch("manifest.json", 100)->bytes, "live");
  // A read outside the copied directory costs two more rclone runs.
  EXPECT_EQ(rclone.runs, 4);

  // A write below it ends the copy.
  ASSERT_TRUE(store.write("releases/x/manifest.json", "{\"new\": 1}", {}).has_value());
  // After the write, the read returns the new bytes rather than the copy's.
  EXPECT_EQ(store.fetch("releases/x/manifest.json", 100)->bytes, "{\"new\": 1}");

  // A directory larger than allowed is not copied.
  CountingRclone fresh;
  RcloneStore small(fresh, remote);
  small.read_from_copy("releases/x", 10);
  // Only the listing ran; the directory was over the cap, so nothing was copied.
  EXPECT_EQ(fresh.runs, 1);
  // The read falls through to the remote and still succeeds.
  EXPECT_EQ(small.fetch("releases/x/manifest/b.bin", 100)->bytes, "catalog b");
}

// rclone for real on a local path, but a `rcat` sends half its input and
// fails as a killed rclone would.
class HalfWritingRclone : public Rclone {
 public:
  HalfWritingRclone() : Rclone({}) {}
  RcloneResult run(const RcloneCall& call) const override {
    // Every call except rcat, including the features query, runs for real.
    if (call.args.empty() || call.args[0] != "rcat") return Rclone::run(call);
    RcloneCall half = call;
    // For the 100000-byte write below, 50000 bytes reach rclone before the failure is reported.
    half.input.resize(call.input.size() / 2);
    Rclone::run(half);
    // 137 is what a shell reports for a process killed by signal 9. The half run's own result is
    // thrown away.
    return RcloneResult{.status = 137};
  }
};

TEST(RcloneStoreTest, AWriteCutShortLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  const std::string remote = tmp.file("remote");
  write_file(remote + "/manifest.json", "old and whole");
  // Const is enough, since run is a const member.
  const HalfWritingRclone rclone;
  RcloneStore store(rclone, remote);
  const ToolResult<void> written = store.write("manifest.json", std::string(100000, 'n'), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "rclone rcat exited with status 137");
  EXPECT_EQ(read_file(remote + "/manifest.json"), "old and whole");
  std::vector<std::string> names;
  // A flat listing is enough: a temporary would lie beside manifest.json in the same directory.
  for (const auto& entry : std::filesystem::directory_iterator(remote)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
}

// temporary_path keeps the directory and prefixes the file name with a dot; is_temporary_path
// judges a name by its shape alone.
TEST(RemotePathTest, TemporaryNamesAreKnownByTheirShapeAlone) {
  const std::string temporary = temporary_path("channels/beta/manifest.json");
  EXPECT_TRUE(temporary.starts_with("channels/beta/.manifest.json.")) << temporary;
  // Two calls for the same path give different names, so concurrent writes of one file do not
  // share a temporary.
  EXPECT_NE(temporary, temporary_path("channels/beta/manifest.json"));
  EXPECT_TRUE(is_temporary_path(temporary));
  EXPECT_TRUE(is_temporary_path(temporary_path("root.json")));
  // Each rejected name breaks the accepted shape in one way: no suffix, a bare dot-name, no dotted
  // base name, a non-hex 'g' in the 16-character part, or the wrong suffix.
  for (const char* path : {"manifest.json", ".manifest.json", "packs/0123456789abcdef.mosaicor-tmp",
                           ".x.0123456789abcdeg.mosaicor-tmp", ".x.0123456789abcdef.tmp"}) {
    EXPECT_FALSE(is_temporary_path(path)) << path;
  }
}

// Store methods report rclone's own message. write_to, remove and remove_dir put the operation in
// front, and write_to and remove_dir also add the full remote path.
TEST(RcloneStoreTest, AFailedCallIsAnErrorThatSaysWhatRcloneSaid) {
  RecordingRclone rclone;
  // Every call fails with this status and error text, which are joined as "status 1: bucket is
  // full".
  rclone.result = {.status = 1, .error = "bucket is full"};
  RcloneStore store(rclone, "r:game");
  const std::vector<std::string> files = {"a"};
  EXPECT_EQ(store.upload("/out", files, "", kShards).error().message(),
            "rclone copy exited with status 1: bucket is full");
  EXPECT_EQ(store.write("a", "x", {}).error().message(),
            "rclone rcat exited with status 1: bucket is full");
  // write_to names the target as the full remote path, "r:game/a", not just the store-relative
  // "a".
  EXPECT_EQ(write_to(store, "a", "x", CacheClass::kMutable).error().message(),
            "write \"r:game/a\": rclone rcat exited with status 1: bucket is full");
  EXPECT_EQ(store.remove(files).error().message(),
            "delete: rclone delete exited with status 1: bucket is full");
  EXPECT_EQ(store.remove_dir("releases/x").error().message(),
            "purge \"r:game/releases/x\": rclone purge exited with status 1: bucket is full");
}

// MemoryStore follows the rules the rclone tests pin down: same-size skipping, cache classes, and
// copies inheriting the source's class. It also logs each write for later checks.
TEST(MemoryStoreTest, KeepsWhatACopySkipsAndTheCacheClassOfWhatItWrites) {
  TempDir tmp;
  write_file(tmp.file("a"), "new!");
  MemoryStore store;
  store.put("a", "old!", 5);
  const std::vector<std::string> files = {"a"};
  // Both "old!" and "new!" are 4 bytes, so kShards' same-size rule skips this upload.
  ASSERT_TRUE(store.upload(tmp.path().string(), files, "", kShards).has_value());
  EXPECT_EQ(store.files().at("a").bytes, "old!");  // same size: a name is its content
  // kNever uploads regardless of size, so the new bytes and the mutable class replace the old
  // ones.
  ASSERT_TRUE(store.upload(tmp.path().string(), files, "",
                           {.cache = CacheClass::kMutable, .skip = SkipWhen::kNever})
                  .has_value());
  EXPECT_EQ(store.files().at("a").bytes, "new!");
  EXPECT_EQ(store.cache_class("a"), CacheClass::kMutable);

  ASSERT_TRUE(store.copy("", files, "releases/x/", {.cache = CacheClass::kImmutable}).has_value());
  EXPECT_EQ(store.cache_class("releases/x/a"), CacheClass::kImmutable);
  // Without a class of its own, a copy keeps its source's, as within a bucket.
  ASSERT_TRUE(store.copy_file("releases/x/a", "b", {}).has_value());
  EXPECT_EQ(store.cache_class("b"), CacheClass::kImmutable);
  // erase does not show in writes() below, so it leaves the log untouched.
  store.erase("b");
  // The listed path x/a is taken relative to "releases/", and it keeps that relative path below
  // the target directory.
  ASSERT_TRUE(store.download("releases/", std::vector<std::string>{"x/a"}, tmp.file("down"), {})
                  .has_value());
  EXPECT_EQ(read_file(tmp.file("down/x/a")), "new!");
  ASSERT_TRUE(store.remove_dir("releases/x").has_value());
  EXPECT_FALSE(store.files().contains("releases/x/a"));
  // The log holds one entry per write in call order. The download is absent, and the purge is
  // logged with a trailing slash even though it was given "releases/x".
  EXPECT_EQ(store.writes(), (std::vector<std::string>{"upload a", "upload a", "copy releases/x/a",
                                                      "copy b", "purge releases/x/"}));

  // The hook sees each operation's name before it runs; an error from it fails that operation.
  store.before_write = [](const std::string& operation, const std::string&) -> ToolResult<void> {
    if (operation == "write") return std::unexpected(ToolError::validation("full"));
    return {};
  };
  EXPECT_FALSE(store.write("b", "x", {}).has_value());
  // The refused write leaves nothing behind under its name.
  EXPECT_FALSE(store.files().contains("b"));
}

}  // namespace
}  // namespace mosaicor
