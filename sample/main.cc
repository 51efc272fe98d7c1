// mosaicor-sample: writes a synthetic game world as retail DAT containers
// (and optionally a QMA bundle archive), for trying and testing mosaicor
// without the game's files.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/usage.h"
#include "cli/version.h"
#include "sample/sample_world.h"

namespace {

constexpr const char* kAbout =
    "Write a synthetic world as client_portal.dat, client_cell_1.dat and "
    "client_local_English.dat (and bundle.qma with --qma). The same scale, seed and "
    "revision always give the same bytes";

// Accepts only a whole unsigned decimal number, because from_chars must consume every character.
// "12x", a sign or an empty text give none, as does "18446744073709551616", which is out of range
// for 64 bits.
std::optional<uint64_t> parse_seed(std::string_view text) {
  uint64_t seed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kAbout, "mosaicor-sample");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", mosaicor::version_text("mosaicor-sample"), "Print version");
  mosaicor::prefix_usage_errors(app);
  std::string out_dir;
  std::string scale_name = "small";
  std::string seed_text = "1";
  bool qma = false;
  uint32_t revision = 0;
  app.add_option("OUTDIR", out_dir, "Directory to write the files into; created if missing")
      ->required();
  app.add_option("--scale", scale_name,
                 "tiny (a few hundred files, for tests), small (a few thousand) or full "
                 "(about 700,000 files and 1.5 GB, like a retail installation)")
      ->capture_default_str()
      ->check(CLI::IsMember({"tiny", "small", "full"}));
  app.add_option("--seed", seed_text, "Seed of the world's random choices (unsigned decimal)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The validator rejects a value by returning a non-empty message; returning an empty
            // string lets the value through.
            return parse_seed(value) ? "" : "the seed is an unsigned 64-bit decimal number";
          },
          "", ""));
  app.add_flag("--qma", qma,
               "Also write bundle.qma: a quillmarsh/core namespace and older "
               "revisions of some eor/portal records");
  app.add_option("--revision", revision,
                 "Revision of the world: 0 (the default) is the world as first made; each "
                 "later one edits, removes or adds about 1 % of the records of the one before, "
                 "as a content team's next build")
      ->check(CLI::Range(uint32_t{0}, uint32_t{1000}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text and returns its status: 0 for help and
    // version, and any other status becomes 2 for a usage error.
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : 2;
  }

  // The --seed validator already ran this same parse, and the default "1" parses, so the optional
  // holds a value here.
  const uint64_t seed = *parse_seed(seed_text);
  // The scale lookup has a value because the IsMember check keeps scale_name to the three names
  // sample_scale knows.
  mosaicor::SampleWorldOptions options{.out_dir = out_dir,
                                       .scale = *mosaicor::sample_scale(scale_name),
                                       .seed = seed,
                                       .bundle_archive = qma,
                                       .revision = revision};
  // The steady clock times the whole run, so changes to the wall clock cannot skew the total.
  const auto start = std::chrono::steady_clock::now();
  // The callback runs once per written file and prints its line at once; the compressed count
  // appears only when the file reports one.
  auto written = mosaicor::write_sample_world(options, [](const mosaicor::WrittenFile& file) {
    const std::string compressed =
        file.compressed ? fmt::format(" ({} stored compressed)", *file.compressed) : "";
    fmt::print("mosaicor-sample: {}: {} records{}, {} bytes, {:.2f} s\n", file.name, file.records,
               compressed, file.file_bytes, file.seconds);
    // Flushing after each line makes progress visible at once, even when stdout is a pipe.
    std::fflush(stdout);
  });
  if (!written) {
    // Flushing stdout first keeps the progress lines ahead of the error when both streams go to
    // the same terminal or log.
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", written.error().render());
    // A failure while writing exits with 1, distinct from the 2 of a usage error.
    return 1;
  }
  fmt::print("mosaicor-sample: {} world, seed {}, revision {}, written to {} in {:.2f} s\n",
             scale_name, seed, revision, out_dir,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
