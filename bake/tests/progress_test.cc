#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

// Runs the binary with a pseudo-terminal as its standard output and error;
// returns everything it wrote there, or nothing when no pseudo-terminal can be
// opened (`error` then says why).
std::optional<std::string> run_on_terminal(const std::vector<std::string>& args, int* status,
                                           std::string* error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(MOSAICOR_BIN));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    *error = std::string("forkpty failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // As run_process does: no state in the user's cache.
    ::setenv("MOSAICOR_CACHE_DIR", "", 1);
    execv(MOSAICOR_BIN, argv.data());
    _exit(127);
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buffer, static_cast<size_t>(n));
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  close(master);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = write_spawn_world(dir_.path().string()); }

  std::vector<std::string> args(const std::string& out) const {
    return {"--eor-portal", world_.portal_dat, "--eor-cell", world_.cell_dat,
            "--input", world_.qma, "--output", dir_.path().string() + "/" + out};
  }

  TempDir dir_;
  WorldFiles world_;
};

TEST_F(ProgressTest, TerminalShowsAndClearsOneLinePerPhase) {
  int status = 0;
  std::string error;
  const std::optional<std::string> output = run_on_terminal(args("tty"), &status, &error);
  if (!output) GTEST_SKIP() << error;
  const std::string& screen = *output;
  EXPECT_EQ(status, 0) << screen;
  for (const char* phase : {"reading eor/portal, eor/cell: ", "writing shards: ",
                            "writing boot pack: ", "writing links: ", "writing catalogs: "}) {
    EXPECT_NE(screen.find(phase), std::string::npos) << phase << "\n" << screen;
  }
  EXPECT_NE(screen.find("\r\033[K"), std::string::npos);
  // The done line starts on a cleared line, not after a progress line.
  EXPECT_NE(screen.find("\r\033[Kmosaicor: done"), std::string::npos) << screen;
}

TEST_F(ProgressTest, PipesSeeOnlyTheToolsOwnLines) {
  const ProcessResult r = run_mosaicor(args("pipe"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.rfind("mosaicor: starting (manifest v2)...\nmosaicor: done", 0), 0u) << r.out;
}

// MOSAICOR_LOG=info adds one timing line per phase, in the order the bake
// runs them. Other info lines may come and go; only lines of the timing form
// count here.
TEST_F(ProgressTest, InfoLogTimesEachPhaseOnce) {
  const std::regex timing(
      R"(\[[-0-9 :.]+\] \[mosaicor\] \[info\] phase ([a-z ]+): [0-9]+\.[0-9]{3}s)");
  const struct {
    const char* version;
    std::vector<std::string> phases;
  } cases[] = {
      {"1", {"bundle assembly", "shards", "boot pack", "manifest"}},
      {"2", {"bundle assembly", "shards", "boot pack", "links", "catalogs", "manifest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<std::string> arguments = args(std::string("v") + c.version);
    arguments.insert(arguments.end(), {"--manifest-version", c.version});
    const ProcessResult r = run_mosaicor(arguments, RunOptions{.env = {{"MOSAICOR_LOG", "info"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> timed;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, timing)) timed.push_back(match[1]);
    }
    EXPECT_EQ(timed, c.phases) << r.err;
  }
}

}  // namespace
}  // namespace mosaicor
