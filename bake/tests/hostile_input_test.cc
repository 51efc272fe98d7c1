// The mosaicor binary on inputs made to exhaust memory or loop for ever, run
// under an address-space limit far below what believing them would take.
// Each run must end on its own, with "Error: " and status 1 where the input
// is refused, instead of being killed by the limit or hanging.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/hostile_inputs.h"
#include "dat/testing/qma_fixtures.h"

namespace mosaicor {
namespace {

// Far above what the tool needs for these inputs, far below the gigabytes
// that a believed size or count would reserve.
constexpr uint64_t kAddressSpaceLimit = uint64_t{512} << 20;
// A loop without bound ends here instead of at the test's timeout.
constexpr uint64_t kCpuSecondsLimit = 60;

struct HostileCase {
  const char* name;
  bool is_qma;  // else a DAT container, passed as --eor-portal
  Bytes input;
  int status;
  // For status 1: a text the "Error: " line must hold. Status 0 is for a
  // damage the format defines no failure for: the run completes.
  std::string error_contains;
};

TEST(HostileInputTest, EndsWithAnErrorOrAResultWithinTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so an address-space "
                  "limit cannot be applied in this build";
#endif
  const HostileCase cases[] = {
      {"QMA entry of 4 GiB - 1 with a small frame", true, hostile_qma_huge_entry(true), 1,
       "Decompressed size mismatch for 0x01000001: expected 4294967295, got 16"},
      {"QMA entry of 4 GiB - 1 with a small frame of unstated size", true,
       hostile_qma_huge_entry(false), 1,
       "Decompressed size mismatch for 0x01000001: expected 4294967295, got 16"},
      {"QMA entry count just under the overflow limit", true, hostile_qma_huge_entry_count(), 1,
       "QMA index extends beyond file size"},
      {"DAT entry declaring a huge size", false, hostile_dat(HostileDat::kHugeEntrySize), 1,
       "failed to fill whole buffer"},
      {"DAT directory that is a cycle", false, hostile_dat(HostileDat::kDirectoryCycle), 1,
       "is its own descendant"},
      {"DAT block chain looping at block size 4", false, hostile_dat(HostileDat::kLoopingChain),
       1, "loops back"},
      {"QMA entries sharing one frame of 32 MiB", true, hostile_qma_shared_frame(), 1,
       "entries share stored data"},
      {"DAT entries sharing one chain", false, hostile_dat_shared_chain(), 1,
       "entries share stored data"},
      {"DAT compressed entry declaring a huge decompressed size", false,
       hostile_dat_huge_decompressed_size(), 0, ""},
  };

  RunOptions limits;
  limits.address_space_bytes = kAddressSpaceLimit;
  limits.cpu_seconds = kCpuSecondsLimit;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.input.empty());
    TempDir tmp;
    const std::string input = tmp.file("input");
    write_file(input, c.input);
    const ProcessResult run = run_mosaicor(
        {c.is_qma ? "--input" : "--eor-portal", input, "--output", tmp.file("out")}, limits);

    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 1) {
      EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
      EXPECT_NE(run.err.find(c.error_contains), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find("mosaicor: done"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace mosaicor
