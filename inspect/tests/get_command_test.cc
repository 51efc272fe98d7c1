// `mosaicor-inspect get` fetches one resource of a tree of every schema, from
// the directory and over HTTP, and gives the same verified bytes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

TEST(GetCommandTest, EverySchemaGivesTheSameBytesFromTheDirectoryAndOverHttp) {
  TempDir tmp;
  // nginx's workers run as an unprivileged user and must reach the trees.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(tmp.path() / "world");
  const WorldFiles world = write_spawn_world(tmp.file("world"));
  std::optional<std::string> first;
  for (const char* schema : {"1", "2", "3"}) {
    SCOPED_TRACE(schema);
    const std::string tree = tmp.file(std::string("tree") + schema);
    const ProcessResult baked = run_mosaicor({"--eor-portal", world.portal_dat, "--eor-cell",
                                              world.cell_dat, "--eor-local", world.local_dat,
                                              "--output", tree, "--manifest-version", schema});
    ASSERT_EQ(baked.status, 0) << baked.err;
    auto origin = NginxOrigin::start(tree, tmp.path() / (std::string("nginx") + schema));
    ASSERT_NE(origin, nullptr);
    for (const std::string& where : {tree, origin->url()}) {
      SCOPED_TRACE(where);
      const std::string out = tmp.file("got");
      const ProcessResult got =
          run_process(MOSAICOR_INSPECT_BIN, {"get", where, "eor/cell", "0xA9B4FFFE", "-o", out});
      ASSERT_EQ(got.status, 0) << got.err;
      auto bytes = read_whole_file(out);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_FALSE(bytes->empty());
      if (!first) first = *bytes;
      EXPECT_EQ(*bytes, *first);

      const ProcessResult missing =
          run_process(MOSAICOR_INSPECT_BIN, {"get", where, "eor/cell", "0x0BADF00D", "-o", out});
      EXPECT_EQ(missing.status, 1);
      EXPECT_NE(missing.err.find("0x0BADF00D"), std::string::npos) << missing.err;
    }
  }
}

}  // namespace
}  // namespace mosaicor
