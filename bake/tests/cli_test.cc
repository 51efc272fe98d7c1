// The mosaicor executable's option table, printed lines and exit statuses,
// exercised through the built binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"

namespace mosaicor {
namespace {


// The exact standard-error line of a run whose options parsed but which names no input. Tests
// expect it with status 1 to show that a run got past option parsing and stopped only at input
// validation.
constexpr char kNoInputError[] =
    "Error: Validation(\"--input or one of --eor-portal/--eor-cell/--eor-local required\")\n";

// The first standard-output line once parsing succeeds, echoing the manifest version in effect.
// Runs that give no --manifest-version expect start_line("2").
std::string start_line(const std::string& version) {
  return "mosaicor: starting (manifest v" + version + ")...\n";
}

class CliTest : public ::testing::Test {
 protected:
  // The output directory; tests check whether the run created it.
  std::string out() const { return tmp_.file("out"); }
  // Usage errors and refused manifest versions must leave no directory behind; the no-input run,
  // by contrast, creates it.
  bool out_exists() const { return std::filesystem::exists(out()); }

  // gtest builds a new fixture for each test, so each test has its own TempDir, and out() and the
  // nested paths lie inside it.
  TempDir tmp_;
};

// One argument list the option parser must refuse, with the texts that identify the refusal.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "{out}" stands for the output directory
  // Texts the error must contain, such as the option and the offending value.
  std::vector<std::string> err_contains;
};

// Status 2 separates a parser refusal from the status 1 of validation failures. Nothing may reach
// standard output, not even the starting line, and no directory may be made.
TEST_F(CliTest, UsageErrorsExitTwoWithTheParserTextOnStandardError) {
  // Manifest versions are read as a decimal u32, so hex, a sign or a word fail, and 4294967296
  // (2^32) is one too large. Landblocks are read as hex: "0x" alone leaves no digits, and the nine
  // digits of "100000000" make 2^32.
  const UsageCase cases[] = {
      {"missing --output", {}, {"--output"}},
      {"missing --output with inputs", {"--input", "a.qma"}, {"--output"}},
      {"repeated option", {"--output", "{out}", "--output", "{out}2"}, {"--output"}},
      {"repeated valued option",
       {"--output", "{out}", "--boot-landblock", "1", "--boot-landblock", "2"},
       {"--boot-landblock"}},
      {"repeated flag",
       {"--output", "{out}", "--verify-boot-reachability", "--verify-boot-reachability"},
       {"--verify-boot-reachability"}},
      {"flag given a value", {"--output", "{out}", "--verify-boot-reachability=false"},
       {"verify-boot-reachability"}},
      {"empty --output", {"--output="}, {"--output"}},
      {"empty --input", {"--output", "{out}", "--input="}, {"--input"}},
      {"empty separate value", {"--output", "{out}", "--eor-cell", ""}, {"--eor-cell"}},
      {"missing value", {"--output", "{out}", "--eor-portal"}, {"--eor-portal"}},
      {"unknown option", {"--output", "{out}", "--bogus"}, {"--bogus"}},
      {"short form of a long option", {"-o", "{out}"}, {"-o"}},
      {"stray positional", {"--output", "{out}", "extra"}, {"extra"}},
      {"hex manifest version",
       {"--output", "{out}", "--manifest-version", "0x2"},
       {"--manifest-version", "0x2", "invalid digit found in string"}},
      {"negative manifest version",
       {"--output", "{out}", "--manifest-version=-1"},
       {"--manifest-version", "-1", "invalid digit found in string"}},
      {"word manifest version",
       {"--output", "{out}", "--manifest-version", "abc"},
       {"--manifest-version", "abc", "invalid digit found in string"}},
      {"manifest version out of range",
       {"--output", "{out}", "--manifest-version", "4294967296"},
       {"--manifest-version", "4294967296", "number too large to fit in target type"}},
      {"landblock prefix only",
       {"--output", "{out}", "--boot-landblock", "0x"},
       {"--boot-landblock", R"(invalid hex u32 "0x": cannot parse integer from empty string)"}},
      {"landblock bad digits",
       {"--output", "{out}", "--boot-landblock", "xyz"},
       {"--boot-landblock", R"(invalid hex u32 "xyz": invalid digit found in string)"}},
      {"landblock minus",
       {"--output", "{out}", "--boot-landblock=0x-1"},
       {"--boot-landblock", R"(invalid hex u32 "0x-1": invalid digit found in string)"}},
      {"landblock too large",
       {"--output", "{out}", "--boot-landblock", "100000000"},
       {"--boot-landblock",
        R"(invalid hex u32 "100000000": number too large to fit in target type)"}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      // Only a leading "{out}" (5 characters) is replaced. "{out}2" therefore becomes out() + "2",
      // so the repeated --output case names two different directories and fails for the repetition
      // alone.
      if (arg.starts_with("{out}")) arg = out() + arg.substr(5);
    }
    const ProcessResult r = run_mosaicor(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Each text is searched as a substring, so the parser's wording around the option and value is
    // not pinned down.
    for (const std::string& text : c.err_contains) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    // All cases share one out() path, so a directory left by an earlier case would also fail the
    // later ones.
    EXPECT_FALSE(out_exists());
  }
}

TEST_F(CliTest, AcceptedLandblockFormsGetPastParsing) {
  // A bare value, an upper-case "0X", a leading plus, 13 digits with leading zeros and a value
  // under eight digits all parse. The length of the text is not what is limited. Status 1 with
  // kNoInputError shows parsing passed.
  for (const char* value : {"a9b4", "0XA9B4", "+a9b4", "000000000A9B4", "0x12345"}) {
    SCOPED_TRACE(value);
    const ProcessResult r = run_mosaicor({"--output", out(), "--boot-landblock", value});
    EXPECT_EQ(r.status, 1);
    // --boot-landblock leaves the manifest version at the "2" that runs without --manifest-version
    // report.
    EXPECT_EQ(r.out, start_line("2"));
    EXPECT_EQ(r.err, kNoInputError);
  }
}

// Both help flags exit 0 with nothing on standard error. Each option must appear with its value
// name, and each flag without one.
TEST_F(CliTest, HelpListsEveryOptionWithItsValueName) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProcessResult r = run_mosaicor({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* text : {
             "--input QMA", "--eor-portal DAT", "--eor-cell DAT", "--eor-local DAT",
             "--boot-landblock BOOT_LANDBLOCK", "--manifest-version VERSION", "--output DIR",
             "--verify-boot-reachability", "--no-cache", "--help", "--version",
             "Slice a quillmarsh asset bundle into content-addressable shards + a manifest + a "
             "boot pack",
             "Spawn-area landblock for boot-pack inclusion.",
             "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace",
             "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace",
             "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace",
             "Output directory. Created if missing. Will contain `manifest.json`, `shards/`, "
             "`boot.qma`, and (v2 only) `manifest/<namespace>.bin` per-namespace catalogs",
             "Exits non-zero (code 3) when NOT fully packable so CI can gate the generated boot "
             "pack. Additive: off by default, leaves the produced files untouched",
         }) {
      // Texts are found anywhere in the output, so their order is unchecked, but each must appear
      // unbroken, including the long descriptions.
      EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text;
    }
  }
}

TEST_F(CliTest, VersionGoesToStandardOutput) {
  // Only the substring "0.1.0" is required, so text around the version number may vary.
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const ProcessResult r = run_mosaicor({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0.1.0"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, OnlyOutputCreatesTheDirectoryThenFailsForMissingInput) {
  // Two missing parents under the temporary directory must be created along with the output
  // directory itself.
  const std::string nested = tmp_.file("a/b/out");
  const ProcessResult r = run_mosaicor({"--output", nested});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, start_line("2"));
  EXPECT_EQ(r.err, kNoInputError);
  // The directory exists even though the run failed for lack of input, so it is created before
  // inputs are checked.
  EXPECT_TRUE(std::filesystem::is_directory(nested));
}

TEST_F(CliTest, ManifestVersionOneIsAccepted) {
  // Version 1 also reaches the input check, and the start line echoes "1".
  const ProcessResult r = run_mosaicor({"--output", out(), "--manifest-version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, start_line("1"));
  EXPECT_EQ(r.err, kNoInputError);
}

TEST_F(CliTest, UnsupportedManifestVersionFailsBeforeWritingAnything) {
  // "4" lies just above the supported range and "0" below it. 4294967295 is the largest u32, so
  // unlike 4294967296 it parses and is refused only by validation. --eor-cell names a file that
  // does not exist, so the input requirement is met.
  for (const char* version : {"4", "0", "4294967295"}) {
    SCOPED_TRACE(version);
    const ProcessResult r = run_mosaicor(
        {"--output", out(), "--manifest-version", version, "--eor-cell", tmp_.file("none.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, start_line(version));
    // The version error, not a DatOpen error, is reported, so the version is checked before the
    // cell input is opened.
    EXPECT_EQ(r.err, std::string("Error: Validation(\"unsupported manifest version ") + version +
                         ": this build supports 1, 2 or 3\")\n");
    // No directory is made, unlike the no-input run, so the version check also precedes directory
    // creation.
    EXPECT_FALSE(out_exists());
  }
}

}  // namespace
}  // namespace mosaicor
