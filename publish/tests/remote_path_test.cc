// How the publisher reads remote names: which are local paths, how paths
// join onto them, and what is refused as a list entry or a release name.
#include <string>

#include <gtest/gtest.h>

#include "publish/release.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

TEST(RemotePathTest, LocalRemotesAndJoins) {
  struct Case {
    const char* remote;
    bool local;
    const char* joined;  // remote_join(remote, "manifest.json")
  };
  // Plain paths, "./a:b" among them, and the :local: backend are local; names with a remote prefix
  // are not. A join adds "/" unless the remote already ends in ':' or '/'.
  const Case cases[] = {
      {"/srv/origin/game", true, "/srv/origin/game/manifest.json"},
      {"out/", true, "out/manifest.json"},
      {"./a:b", true, "./a:b/manifest.json"},
      {"r2:bucket/game", false, "r2:bucket/game/manifest.json"},
      {"r2:", false, "r2:manifest.json"},
      {":webdav,url='http://127.0.0.1:8080':", false,
       ":webdav,url='http://127.0.0.1:8080':manifest.json"},
      {":webdav,url='http://h/x':game", false, ":webdav,url='http://h/x':game/manifest.json"},
      {":local:/srv/game", true, ":local:/srv/game/manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(is_local_remote(c.remote), c.local);
    EXPECT_EQ(remote_join(c.remote, "manifest.json"), c.joined);
  }
  // local_remote_path strips the ":local:" prefix and leaves a plain path as it is.
  EXPECT_EQ(local_remote_path(":local:/srv/game"), "/srv/game");
  EXPECT_EQ(local_remote_path("/srv/game"), "/srv/game");
}

TEST(RemotePathTest, RefusedRemotesListPathsAndReleaseNames) {
  EXPECT_EQ(remote_problem("r2:bucket"), "");
  // A valid remote gets no message. Empty names, names starting with '-' and names holding a
  // newline each get one.
  for (const char* remote : {"", "-x", "--config=/etc/passwd", "a\nb"}) {
    EXPECT_NE(remote_problem(remote), "") << remote;
  }
  EXPECT_TRUE(is_release_timestamp("2026-03-01T08:05:09Z"));
  // A release name must be a timestamp with 'T' and a trailing 'Z'. A missing zone, a space or a
  // path step such as ".." is refused.
  for (const char* name : {"2026-03-01T08:05:09", "../../../../tmp/x", "2026-03-01T08:05:09Z/..",
                           "2026-03-01 08:05:09Z"}) {
    EXPECT_FALSE(is_release_timestamp(name)) << name;
  }
}

}  // namespace
}  // namespace mosaicor
