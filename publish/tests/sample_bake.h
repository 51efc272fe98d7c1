// The sample worlds the end-to-end publish tests bake, shared by the
// tests that run mosaicor-publish against a directory and against a bucket.
#ifndef MOSAICOR_PUBLISH_TESTS_SAMPLE_BAKE_H_
#define MOSAICOR_PUBLISH_TESTS_SAMPLE_BAKE_H_

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/testing/run_process.h"

namespace mosaicor {

// Revision `revision` of the tiny sample world, made under `dir` and baked
// with manifest schema `schema` into `out` (a re-bake when `out` holds an
// earlier one). Each bake gets its own second, so that releases differ.
inline void bake_sample_into(const std::string& dir, const std::string& out, int revision,
                             const std::string& schema = "2", const std::string& catalog_version = "2") {
  const std::string world = fmt::format("{}/world{}", dir, revision);
  const ProcessResult made =
      run_process(MOSAICOR_SAMPLE_BIN, {world, "--scale", "tiny", "--seed", "4", "--qma",
                                        "--revision", std::to_string(revision)});
  EXPECT_EQ(made.status, 0) << made.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const ProcessResult r = run_mosaicor(
      {"--eor-portal", world + "/client_portal.dat", "--eor-cell", world + "/client_cell_1.dat",
       "--eor-local", world + "/client_local_English.dat", "--input", world + "/bundle.qma",
       "--output", out, "--manifest-version", schema, "--catalog-version", catalog_version});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Revision `revision`, baked into its own directory dir/out{revision}.
inline std::string bake_sample(const std::string& dir, int revision) {
  const std::string out = fmt::format("{}/out{}", dir, revision);
  bake_sample_into(dir, out, revision);
  return out;
}

// The generated_at of the release baked into `out`.
inline std::string generated_at_of(const std::string& out) {
  const std::string manifest = read_whole_file(out + "/manifest.json").value_or("");
  const size_t at = manifest.find("\"generated_at\": \"");
  return at == std::string::npos ? "" : manifest.substr(at + 17, 20);
}

// The plan or progress line for `phase` in a publish's output.
inline std::string line_of(const std::string& out, const std::string& phase) {
  const size_t at = out.find(phase + ": ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_TESTS_SAMPLE_BAKE_H_
