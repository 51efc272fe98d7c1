/*
 * Tests the test helpers. run_process runs a program to completion and returns its status and both
 * captured streams. BackgroundProcess starts one, waits for text on its output and can signal it.
 * TempDir deletes its tree on destruction, and write_file and read_file are also covered. Status
 * is checked as the exit code, as the negative signal number, and as 127 when the program cannot
 * start.
 */
#include "common/testing/run_process.h"

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"

namespace mosaicor {
namespace {

TEST(RunProcessTest, DrainsLargeOutputOnBothStreams) {
  // Far more than a pipe buffer on each stream, stderr first, so a reader
  // that waited on stdout alone would deadlock.
  const ProcessResult r = run_process(
      "/bin/sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; exit 7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out.size(), 700000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(RunProcessTest, PassesEnvironmentWorkingDirectoryAndArguments) {
  TempDir dir;
  RunOptions options;
  options.env = {{"MOSAICOR_PROBE", "a b"}, {"HOME", "/nowhere"}};
  options.cwd = dir.path().string();
  // $0 is bound to the first argument after the -c script, so "arg zero" shows that arguments pass
  // through unsplit.
  const ProcessResult r = run_process(
      "/bin/sh", {"-c", "printf '%s|%s|%s|%s' \"$MOSAICOR_PROBE\" \"$HOME\" \"$(pwd)\" \"$0\"",
                  "arg zero"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected directory is canonicalised to match the path the shell reports.
  EXPECT_EQ(r.out, "a b|/nowhere|" + std::filesystem::canonical(dir.path()).string() + "|arg zero");
}

TEST(RunProcessTest, ReportsASignalAsItsNegativeNumber) {
  const ProcessResult r = run_process("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(r.status, -9);
}

TEST(RunProcessTest, MissingExecutableExitsWith127) {
  const ProcessResult r = run_process("/nonexistent/program", {});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("cannot run /nonexistent/program: No such file or directory"),
            std::string::npos)
      << r.err;
}

TEST(BackgroundProcessTest, WaitsForOutputThenStopsBySignal) {
  BackgroundProcess server("/bin/sh", {"-c", "echo ready; echo note >&2; exec sleep 60"});
  ASSERT_TRUE(server.wait_for_output("ready"));
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  const ProcessResult r = server.wait();
  EXPECT_EQ(r.status, -SIGTERM);
  EXPECT_EQ(r.out, "ready\n");
  EXPECT_EQ(r.err, "note\n");
  EXPECT_EQ(server.pid(), -1);

  BackgroundProcess quiet("/bin/sh", {"-c", "exit 4"});
  // The child exits without printing "ready", so wait_for_output returns false instead of
  // blocking.
  EXPECT_FALSE(quiet.wait_for_output("ready"));
  EXPECT_EQ(quiet.wait().status, 4);
}

TEST(TempDirTest, RemovesItsTreeAtTheEnd) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::filesystem::create_directories(kept / "a" / "b");
    // A link to / inside the tree. Removal must delete the link without following it, as the final
    // check on / shows.
    std::filesystem::create_symlink("/", kept / "a" / "root-link");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists("/"));
}

TEST(FileContentsTest, WritesThroughMissingDirectoriesAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("a/b/c.bin");
  // The second, shorter write must replace the file, not overwrite only its start.
  write_file(path, std::string_view("first, longer"));
  const uint8_t bytes[] = {0x00, 0xFF, 0x0A};
  write_file(path, bytes);
  EXPECT_EQ(read_file(path), std::string("\x00\xFF\x0A", 3));
  // A missing file reads as an empty string.
  EXPECT_EQ(read_file(dir.file("absent")), "");
}

}  // namespace
}  // namespace mosaicor
