// A baked tree of each schema served by a real nginx with the shipped origin
// configuration: the headers of every kind of file, and mosaicor-inspect
// check and the client reader over HTTP.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dat/testing/spawn_world.h"
#include "client/directory_transport.h"
#include "client/http_transport.h"
#include "client/shard_resolver.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "common/testing/file_contents.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

struct Response {
  long status = 0;
  std::string body;
  std::string cache_control;
  std::string content_type;
  bool etag = false;
  bool last_modified = false;
};

size_t append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::string header(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  return curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) == CURLHE_OK ? h->value : "";
}

Response get(const std::string& url, const char* range = nullptr) {
  Response r;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r.body);
  if (range != nullptr) curl_easy_setopt(easy, CURLOPT_RANGE, range);
  const CURLcode code = curl_easy_perform(easy);
  EXPECT_EQ(code, CURLE_OK) << url << ": " << curl_easy_strerror(code);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  r.cache_control = header(easy, "Cache-Control");
  r.content_type = header(easy, "Content-Type");
  r.etag = !header(easy, "ETag").empty();
  r.last_modified = !header(easy, "Last-Modified").empty();
  curl_easy_cleanup(easy);
  return r;
}

ProcessResult check(const std::vector<std::string>& args) {
  return run_process(MOSAICOR_INSPECT_BIN, args);
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Bakes the spawn world once per schema; each test serves a fresh copy.
class OriginTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // nginx's workers run as an unprivileged user and must reach the tree.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(tmp_.path() / "world");
    const WorldFiles world = write_spawn_world(tmp_.file("world"));
    const ProcessResult bake = run_mosaicor(
        {"--eor-portal", world.portal_dat, "--eor-cell", world.cell_dat, "--eor-local",
         world.local_dat, "--output", pristine().string(), "--manifest-version",
         std::to_string(GetParam())});
    ASSERT_EQ(bake.status, 0) << bake.err;
    restore();
  }

  fs::path pristine() const { return tmp_.path() / "pristine"; }
  fs::path root() const { return tmp_.path() / "root"; }

  // The served tree as the bake left it.
  void restore() {
    fs::remove_all(root());
    fs::copy(pristine(), root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void serve(const std::function<void(std::string&)>& edit = {}) {
    origin_ = NginxOrigin::start(root(), tmp_.path(), edit);
    ASSERT_NE(origin_, nullptr);
  }
  std::string url(const std::string& relative = "") const { return origin_->url() + relative; }

  // One resource of the tree and its shard, from the client reader.
  struct Sample {
    std::string label;
    uint32_t file_id;
    std::string shard;
    std::string bytes;
  };
  Sample sample_resource() {
    auto transport = DirectoryTransport::open(root().string());
    auto resolver = ShardResolver::open(**transport);
    const spawn_world::Entry entry = spawn_world::entries().front();
    Sample s{entry.label, entry.file_id, resolver->shard_path(entry.label, entry.file_id).value(),
             std::string(entry.bytes.begin(), entry.bytes.end())};
    return s;
  }

  TempDir tmp_;
  std::unique_ptr<NginxOrigin> origin_;
};

TEST_P(OriginTest, HeadersFollowTheCacheRules) {
  serve();
  const Sample s = sample_resource();
  struct Row {
    std::string path;
    std::string cache_control;
    std::string content_type;
  };
  std::vector<Row> rows = {
      {"manifest.json", "no-cache", "application/json"},
      {"boot.qma", "no-cache", "application/octet-stream"},
      {s.shard, kImmutable, "application/octet-stream"},
  };
  if (GetParam() == 2) {
    rows.push_back({layout::catalog_path(s.label), "no-cache", "application/octet-stream"});
    rows.push_back({layout::link_path(s.label, s.file_id), "no-cache", "application/octet-stream"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Response r = get(url(row.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cache_control, row.cache_control);
    EXPECT_EQ(r.content_type, row.content_type);
    EXPECT_TRUE(r.etag);
    EXPECT_TRUE(r.last_modified);
  }
  EXPECT_EQ(get(url(s.shard)).body, s.bytes);

  const Response part = get(url("boot.qma"), "2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, read_file((root() / "boot.qma").string()).substr(2, 4));

  // Nothing but the tree's own names: no listings, no temporaries.
  write_file((root() / ".manifest.json.tmp-1-1").string(), "{}");
  write_file((root() / "shards/.tmp").string(), "x");
  write_file((root() / "notes.txt").string(), "x");
  for (const char* path : {"", "shards/", "manifest/", ".manifest.json.tmp-1-1", "shards/.tmp",
                           "notes.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(url(path)).status, 404);
  }
}

TEST_P(OriginTest, CheckAndClientReaderSeeWhatTheOriginServes) {
  serve();
  ProcessResult r = check({"check", url()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("mosaicor-inspect: \"{}\" is consistent: manifest v{}",
                                            url(), GetParam())))
      << r.out;
  EXPECT_EQ(r.err, "");
  // The same counts as the directory's own check.
  const ProcessResult local = check({"check", root().string()});
  EXPECT_EQ(r.out.substr(r.out.find(": manifest")), local.out.substr(local.out.find(": manifest")));

  r = check({"check", url(), "--sample", "3", "--seed", "7"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(a sample of 3, seed 7)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 3 shard files"), std::string::npos) << r.out;

  const Sample s = sample_resource();
  auto transport = HttpTransport::open(url());
  ASSERT_TRUE(transport.has_value());
  auto resolver = ShardResolver::open(**transport);
  ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
  EXPECT_EQ(resolver->fetch(s.label, s.file_id).value(), s.bytes);
  auto absent = resolver->fetch(s.label, 0x7FFFFFFF);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ClientError::Kind::kNotFound);
}

TEST_P(OriginTest, DamageIsReportedByUrl) {
  serve();
  const Sample s = sample_resource();
  const std::string boot = read_file((pristine() / "boot.qma").string());
  std::string flipped = s.bytes;
  flipped[0] ^= 0x20;
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string line;
  };
  std::vector<Case> cases = {
      {"corrupted shard", [&] { write_file((root() / s.shard).string(), flipped); },
       fmt::format("\"{}\": content digest {} does not match its name", url(s.shard),
                   sha256_hex({reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size()})
                       .substr(0, GetParam() == 1 ? 64 : 32))},
      {"missing shard", [&] { fs::remove(root() / s.shard); },
       fmt::format("\"{}\": missing, but {} lies in it", url(s.shard),
                   GetParam() == 1 ? fmt::format("shards member \"{}:0x{:08X}\"", s.label, s.file_id)
                                   : fmt::format("\"{}:0x{:08X}\"", s.label, s.file_id))},
      {"replaced boot pack", [&] { write_file((root() / "boot.qma").string(), boot + "!"); },
       fmt::format("\"{}\": holds {} bytes, but the manifest says {}", url("boot.qma"),
                   boot.size() + 1, boot.size())},
  };
  if (GetParam() == 2) {
    const std::string catalog = layout::catalog_path(s.label);
    const std::string link = layout::link_path(s.label, s.file_id);
    const std::string key = fmt::format("\"{}:0x{:08X}\"", s.label, s.file_id);
    cases.push_back({"missing catalog", [=, this] { fs::remove(root() / catalog); },
                     fmt::format("\"{}\": cannot be read: HTTP status 404", url(catalog))});
    cases.push_back({"convention path serving other bytes",
                     [=, this] {
                       fs::remove(root() / link);
                       write_file((root() / link).string(), "other bytes");
                     },
                     fmt::format("\"{}\": does not deliver the bytes of {}", url(link), key)});
    // nginx refuses a link whose target another user owns.
    cases.push_back({"link leading outside the root",
                     [=, this] {
                       const fs::path secret = tmp_.path() / "secret";
                       write_file(secret.string(), "secret");
                       ASSERT_EQ(chown(secret.c_str(), 65534, 65534), 0);
                       fs::remove(root() / link);
                       fs::create_symlink(secret, root() / link);
                     },
                     fmt::format("\"{}\": cannot be read: HTTP status 403", url(link))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.damage();
    const ProcessResult r = check({"check", url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, c.line)) << "expected: " << c.line << "\ngot:\n" << r.out;
    EXPECT_TRUE(r.err.ends_with(fmt::format("problem(s) in \"{}\"\n", url()))) << r.err;
  }
}

// An origin that caches the wrong names is reported with warnings, but the
// tree it serves is still consistent.
TEST_P(OriginTest, WarnsAboutWrongCacheHeaders) {
  serve([](std::string& block) {
    for (size_t at; (at = block.find(kImmutable)) != std::string::npos;) {
      block.replace(at, std::string_view(kImmutable).size(), "public, max-age=600");
    }
    const std::string manifest = "location = /manifest.json {\n        default_type application/json;\n        add_header Cache-Control \"no-cache\";";
    const size_t at = block.find(manifest);
    ASSERT_NE(at, std::string::npos);
    block.replace(at, manifest.size(),
                  "location = /manifest.json {\n        default_type application/json;\n"
                  "        add_header Cache-Control \"public, max-age=3600\";");
  });
  const ProcessResult r = check({"check", url()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Warning: "), std::string::npos);
  EXPECT_NE(r.err.find("content-addressed shard(s) are not cached for good"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("Warning: 1 file(s) whose names stay while their bytes change may be "
                                   "cached (\"{}\" is served with Cache-Control \"public, max-age=3600\")",
                                   url("manifest.json"))),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Schemas, OriginTest, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Schema{}", info.param); });

// An origin that does not answer ends the check with an error naming the
// URL, but never the credentials it may carry.
TEST(OriginUnreachableTest, IsAnErrorNamingTheUrlWithoutCredentials) {
  const uint16_t port = free_loopback_port();
  const ProcessResult r = check({"check", fmt::format("http://ci:s3cret@127.0.0.1:{}/game", port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string url = fmt::format("http://127.0.0.1:{}/game/", port);
  EXPECT_TRUE(r.err.starts_with(fmt::format("Error: read \"{}manifest.json\": ", url))) << r.err;
  EXPECT_EQ(r.err.find("problem(s)"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace mosaicor
