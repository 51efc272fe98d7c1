// Input assembly through the built binary: which resources of which inputs
// reach the published schema 1 manifest, and the exact error line of every
// input that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/fault_injection.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/dat_builder.h"
#include "dat/testing/qma_fixtures.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/digest.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

using nlohmann::json;
using spawn_world::Entry;

// std::string copies of the namespace labels, used as map keys and compared with Entry labels.
const std::string kPortal(kPortalLabel), kCell(kCellLabel), kLocal(kLocalLabel);

// Shard key to SHA-256, as the manifest's `shards` lists each resource.
using Digests = std::map<std::string, std::string>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds the expected shard map. A later entry with the same label and file id overwrites an
// earlier one.
Digests digests_of(const std::vector<Entry>& entries) {
  Digests out;
  for (const Entry& e : entries) out[format_shard_key(e.label, e.file_id)] = sha256_hex(e.bytes);
  return out;
}

// Keeps only each shard's sha256, so other per-shard fields in the manifest do not affect
// comparisons.
Digests shard_digests(const json& manifest) {
  Digests out;
  for (const auto& [key, entry] : manifest.at("shards").items()) {
    out[key] = entry.at("sha256").get<std::string>();
  }
  return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The rendered form of a Validation error, with the message in quotes.
std::string validation_line(const std::string& message) {
  return "Error: Validation(" + quoted(message) + ")\n";
}

// The rendered form of a DatOpen error, quoting both the path and the message.
std::string dat_open_line(const std::string& path, const std::string& message) {
  return "Error: DatOpen(" + quoted(path) + ", " + quoted(message) + ")\n";
}

class InputBundleTest : public ::testing::Test {
 protected:
  // Writes the spawn world's archive and three DATs into the temporary directory before each test;
  // world_ holds their paths.
  void SetUp() override { world_ = write_spawn_world(tmp_.path().string()); }

  std::string out() const { return tmp_.file("out"); }

  // Bakes schema 1 from `inputs`; `manifest` stays null when the run fails.
  struct Baked {
    ProcessResult run;
    json manifest;
  };
  // `inputs` is taken by value so the caller's list is untouched. The output and schema 1 options
  // follow the inputs. The manifest is parsed only on status 0, so a failed run leaves it null.
  Baked bake(std::vector<std::string> inputs, const RunOptions& options = {}) const {
    inputs.insert(inputs.end(), {"--output", out(), "--manifest-version", "1"});
    // manifest.json is read only after a successful run.
    Baked baked{run_mosaicor(inputs, options), nullptr};
    if (baked.run.status == 0) baked.manifest = json::parse(read_file(out() + "/manifest.json"));
    return baked;
  }

  TempDir tmp_;
  WorldFiles world_;
};

TEST_F(InputBundleTest, EachInputContributesItsNamespaceAndIteration) {
  enum File { kQma, kPortalDat, kCellDat, kLocalDat };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, File>> options;
    // Which world namespace appears under which bundle namespace.
    std::vector<std::pair<std::string, std::string>> loads;
    std::vector<uint32_t> iterations;  // portal, cell, local
  };
  // Every world namespace loaded under its own name.
  const std::vector<std::pair<std::string, std::string>> everything = {
      {kCell, kCell}, {kLocal, kLocal}, {kPortal, kPortal}};
  // Iterations 11, 22 and 33 come from the world's DATs. An input without its DAT reports 0, as
  // the archive-only case shows for all three.
  const Case cases[] = {
      {"archive only", {{"--input", kQma}}, everything, {0, 0, 0}},
      {"portal DAT alone", {{"--eor-portal", kPortalDat}}, {{kPortal, kPortal}}, {11, 0, 0}},
      {"cell DAT alone", {{"--eor-cell", kCellDat}}, {{kCell, kCell}}, {0, 22, 0}},
      {"local DAT alone", {{"--eor-local", kLocalDat}}, {{kLocal, kLocal}}, {0, 0, 33}},
      {"all three DATs",
       {{"--eor-portal", kPortalDat}, {"--eor-cell", kCellDat}, {"--eor-local", kLocalDat}},
       everything,
       {11, 22, 33}},
      {"archive under all three DATs",
       {{"--input", kQma},
        {"--eor-portal", kPortalDat},
        {"--eor-cell", kCellDat},
        {"--eor-local", kLocalDat}},
       everything,
       {11, 22, 33}},
      // Whatever path an option names is read into that option's namespace.
      {"one DAT named twice",
       {{"--eor-portal", kPortalDat}, {"--eor-cell", kPortalDat}},
       {{kPortal, kPortal}, {kPortal, kCell}},
       {11, 11, 0}},
  };
  // Indexed by the File enum, so this order must match kQma, kPortalDat, kCellDat, kLocalDat.
  const std::string paths[] = {world_.qma, world_.portal_dat, world_.cell_dat, world_.local_dat};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& [option, file] : c.options) args.insert(args.end(), {option, paths[file]});
    std::vector<Entry> expected;
    // For each (from, as) pair, the world's entries labelled `from` are copied and relabelled
    // `as`. "one DAT named twice" therefore expects the portal entries twice: once under portal
    // and once under cell.
    for (const auto& [from, as] : c.loads) {
      for (Entry e : spawn_world::entries()) {
        if (e.label != from) continue;
        e.label = as;
        expected.push_back(std::move(e));
      }
    }

    const Baked baked = bake(args);
    ASSERT_EQ(baked.run.status, 0) << baked.run.err;
    // Whole maps are compared, so an extra or a missing shard fails as surely as a wrong digest.
    EXPECT_EQ(shard_digests(baked.manifest), digests_of(expected));
    const json& source = baked.manifest.at("source");
    EXPECT_EQ(source.at("portal_dat_iteration"), c.iterations[0]);
    EXPECT_EQ(source.at("cell_dat_iteration"), c.iterations[1]);
    EXPECT_EQ(source.at("local_dat_iteration"), c.iterations[2]);
  }
}

// A DAT entry replaces the archive entry with the same key. Archive entries the DAT lacks are
// kept, including another namespace, and DAT-only entries are added.
TEST_F(InputBundleTest, DatBytesReplaceArchiveBytesAndEverythingElseOfTheArchiveStays) {
  const std::vector<Entry> archive = {
      {kPortal, 0x01000001, bytes_of("archive bytes")},
      {kPortal, 0x01000002, bytes_of("only in the archive")},
      {kCell, 0xA9B40100, bytes_of("archive cell")},
      {kLocal, 0x23000001, bytes_of("archive local")},
      {"quillmarsh/core", 0x00000001, bytes_of("core asset")},
  };
  const std::vector<Entry> portal_dat = {
      {kPortal, 0x01000001, bytes_of("dat bytes")},
      {kPortal, 0x01000003, bytes_of("only in the dat")},
  };
  write_world_qma(tmp_.file("layer.qma"), archive);
  write_world_dat(tmp_.file("layer.dat"), portal_dat, kPortalLabel, 7);

  const Baked baked =
      bake({"--input", tmp_.file("layer.qma"), "--eor-portal", tmp_.file("layer.dat")});
  ASSERT_EQ(baked.run.status, 0) << baked.run.err;

  std::vector<Entry> expected = portal_dat;
  // Skips the first archive entry, 0x01000001, which the DAT replaces. Six shards are expected:
  // two from the DAT and four from the archive.
  expected.insert(expected.end(), archive.begin() + 1, archive.end());
  EXPECT_EQ(shard_digests(baked.manifest), digests_of(expected));
  // Portal iteration 7 is the value given to write_world_dat. Cell and local report 0 because no
  // DAT was given for them.
  EXPECT_EQ(baked.manifest.at("source"),
            json::parse(R"({"portal_dat_iteration": 7, "cell_dat_iteration": 0,
                            "local_dat_iteration": 0})"));
}

// The flagged entry's data starts at 2^40, far beyond the file, so the run succeeds only if that
// entry is never read. It is also absent from the manifest.
TEST_F(InputBundleTest, ArchiveEntriesFlaggedToBePassedOverAreNeverRead) {
  QmaFileBuilder archive;
  archive.add_stored(kPortal, 0x01000001, bytes_of("kept"));
  // Data beyond the end of the file: reading it would fail the run.
  archive.add_stored(kPortal, 0x01000002, bytes_of("passed over"), kQmaFlagSkipEnumeration).offset =
      uint64_t{1} << 40;
  archive.add_stored("quillmarsh/core", 0x00000005, bytes_of("core"));
  write_file(tmp_.file("flagged.qma"), archive.build());

  const Baked baked = bake({"--input", tmp_.file("flagged.qma")});
  ASSERT_EQ(baked.run.status, 0) << baked.run.err;
  EXPECT_EQ(shard_digests(baked.manifest),
            digests_of({{kPortal, 0x01000001, bytes_of("kept")},
                        {"quillmarsh/core", 0x00000005, bytes_of("core")}}));
}

// Each failure gives status 1 after the v1 starting line, exactly one error line, and an empty
// output directory.
TEST_F(InputBundleTest, EachInputFailureEndsTheRunWithItsErrorLine) {
  const std::string missing_qma = tmp_.file("missing.qma");
  const std::string missing_dat = tmp_.file("missing.dat");

  const std::string not_qma = tmp_.file("not.qma");
  write_file(not_qma, "this is not an archive at all");

  const std::string bad_namespace = tmp_.file("bad-namespace.qma");
  {
    QmaFileBuilder archive;
    // Puts a non-zero byte after the stored namespace's label, which the decoder refuses.
    archive.add_stored(kPortal, 0x01000001, bytes_of("x")).namespace_bytes[20] = 'z';
    archive.set_spans({qma_span(kPortal, 0, 1)});
    write_file(bad_namespace, archive.build());
  }

  const std::string bad_data = tmp_.file("bad-data.qma");
  {
    QmaFileBuilder archive;
    archive.add_stored(kPortal, 0x0100ABCD, bytes_of("not a zstd frame"), kQmaFlagCompressed);
    write_file(bad_data, archive.build());
  }

  const std::string short_dat = tmp_.file("short.dat");
  write_file(short_dat, "too short");

  const std::string bad_file_dat = tmp_.file("bad-file.dat");
  {
    DatBuildOptions options;
    // Declares 1 MiB for an entry whose stored data is the 7 bytes of "strings", so reading it
    // fails to fill the buffer.
    options.declared_sizes = {{0x23000001, 1u << 20}};
    ASSERT_TRUE(write_dat_file(bad_file_dat, {{0x23000001, bytes_of("strings")}}, options));
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    RunOptions options = {};
  };
  // In the ordering cases the other input's open is made to fail, but the expected error is the
  // one for the named input. The portal DAT is opened before the cell DAT, and the archive before
  // any DAT, whatever the argument order.
  const Case cases[] = {
      {"no input at all",
       {},
       validation_line("--input or one of --eor-portal/--eor-cell/--eor-local required")},
      {"archive missing",
       {"--input", missing_qma},
       dat_open_line(missing_qma,
                     "Failed to open file at " + missing_qma + ": No such file or directory")},
      {"not an archive",
       {"--input", not_qma},
       dat_open_line(not_qma, "Invalid magic for format: QMA")},
      // Header, metadata block, then the first index record: the third read.
      {"index record unreadable",
       {"--input", world_.qma},
       validation_line("QMA entry read: IO error: Input/output error"),
       failing_with("pread", world_.qma, 3, EIO)},
      {"stored namespace invalid",
       {"--input", bad_namespace},
       validation_line("QMA entry namespace decode: Invalid namespace: namespace bytes must be "
                       "zero-padded without embedded trailing data")},
      {"archive data unreadable",
       {"--input", bad_data},
       validation_line("read eor/portal/0x100abcd: Failed to recover compressed file 0100ABCD")},
      {"DAT missing",
       {"--eor-portal", missing_dat},
       dat_open_line(missing_dat,
                     "Failed to open file at " + missing_dat + ": No such file or directory")},
      {"DAT without a header",
       {"--eor-cell", short_dat},
       dat_open_line(short_dat,
                     "Binary read error: failed to fill whole buffer; While parsing field "
                     "'magic' in DatHeader")},
      {"DAT file unreadable",
       {"--eor-local", bad_file_dat},
       validation_line("read eor/local/0x23000001: IO error: failed to fill whole buffer")},
      // Were the cell DAT opened first, its open would fail, with another text.
      {"missing portal DAT before a cell DAT",
       {"--eor-cell", world_.cell_dat, "--eor-portal", missing_dat},
       dat_open_line(missing_dat,
                     "Failed to open file at " + missing_dat + ": No such file or directory"),
       failing("openat", world_.cell_dat)},
      // Likewise: a failing archive ends the run before any DAT is opened.
      {"archive failure before any DAT",
       {"--eor-portal", world_.portal_dat, "--input", missing_qma},
       dat_open_line(missing_qma,
                     "Failed to open file at " + missing_qma + ": No such file or directory"),
       failing("openat", world_.portal_dat)},
      {"DAT failure after a good archive",
       {"--input", world_.qma, "--eor-portal", bad_file_dat},
       validation_line("read eor/portal/0x23000001: IO error: failed to fill whole buffer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Baked baked = bake(c.args, c.options);
    EXPECT_EQ(baked.run.status, 1);
    // The starting line is printed before any input is opened.
    EXPECT_EQ(baked.run.out, "mosaicor: starting (manifest v1)...\n");
    // Standard error must match exactly, with no further lines.
    EXPECT_EQ(baked.run.err, c.err);
    // Nothing is written before the bundle is whole.
    EXPECT_TRUE(std::filesystem::is_empty(out()));
  }
}

// The quoted form of a path inside a rendered message.
std::string quoted_inside(const std::string& text) { return "\\\"" + text + "\\\""; }

// A FIFO, a pipe, a directory and a character device are each refused under both --input and
// --eor-portal, with their kind named in the error.
TEST_F(InputBundleTest, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A pipe nobody writes to, named the way /dev/stdin names a shell's pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Names the pipe's read end through this test process's /proc entry. The writing end stays open,
  // so a reader would wait.
  const std::string pipe = fmt::format("/proc/{}/fd/{}", ::getpid(), pipe_ends[0]);
  const std::string directory = tmp_.file("a-directory");
  std::filesystem::create_directory(directory);

  const std::pair<std::string, std::string> inputs[] = {
      {fifo, "a FIFO or pipe"},
      {pipe, "a FIFO or pipe"},
      {directory, "a directory"},
      {"/dev/null", "a character device"},
  };
  for (const char* option : {"--input", "--eor-portal"}) {
    for (const auto& [path, kind] : inputs) {
      SCOPED_TRACE(std::string(option) + " " + path);
      // Were the input opened for reading as it is, the FIFO and the pipe
      // would wait for a writer for ever.
      const Baked baked = bake({option, path});
      EXPECT_EQ(baked.run.status, 1);
      EXPECT_EQ(baked.run.err,
                dat_open_line(path, "Failed to open file at " + path + ": not a regular file (" +
                                        kind + ")"));
    }
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// An input made shorter or longer during the bake ends the run with a Validation error naming the
// path, and the output directory stays empty.
TEST_F(InputBundleTest, AnInputThatChangesWhileItIsReadEndsTheRun) {
  const std::string dat = tmp_.file("changing.dat");
  const std::string qma = tmp_.file("changing.qma");
  const std::vector<Entry> entries = {{kPortal, 0x01000001, Bytes(20000, 'x')}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RunOptions options;
    std::string message;
  };
  // The first anonymous mapping of a DAT-only run is the bundle's memory,
  // made once the container's directory is read and before any file is.
  // An archive is read with pread: header, namespace block, the index twice,
  // then the entries.
  const Case cases[] = {
      {"container cut to nothing under its mapping",
       {"--eor-portal", dat},
       cutting("mmap", "[anonymous]", 1, dat, 0),
       "input " + quoted_inside(dat) +
           " changed while being read: read eor/portal/0x1000001: IO error: the file was cut "
           "short while being read"},
      {"container grown while read",
       {"--eor-portal", dat},
       cutting("mmap", "[anonymous]", 1, dat, 1 << 20),
       "input " + quoted_inside(dat) + " changed while being read"},
      {"archive cut before its entries are read",
       {"--input", qma},
       cutting("pread", qma, 5, qma, 0),
       "input " + quoted_inside(qma) +
           " changed while being read: read eor/portal/0x1000001: IO error: failed to fill whole "
           "buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both inputs are rewritten for each case, since an earlier case cut or grew them.
    write_world_dat(dat, entries, kPortalLabel, 1, 0);
    write_world_qma(qma, entries);
    const Baked baked = bake(c.args, c.options);
    EXPECT_EQ(baked.run.status, 1);
    // The full message must match, including the read error that follows "changed while being
    // read" where the case gives one.
    EXPECT_EQ(baked.run.err, validation_line(c.message));
    EXPECT_TRUE(std::filesystem::is_empty(out()));
  }
}

}  // namespace
}  // namespace mosaicor
