/*
 * Checks each DatError factory's kind and displayed text, one case per kind. IDs print as eight
 * uppercase hex digits and the version in decimal. Wrapped I/O and read errors keep their own text
 * after the kind's prefix.
 */
#include "dat/dat_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

// One factory call with the kind and the exact text it must give.
struct DisplayCase {
  DatError error;
  DatError::Kind kind;
  std::string displayed;
};

TEST(DatErrorTest, DisplayedTexts) {
  // Taken from strerror, so the expected text follows the platform's message for ENOENT.
  const std::string enoent = std::strerror(ENOENT);
  const DisplayCase cases[] = {
      {DatError::io(IoError::from_errno(ENOENT)), DatError::Kind::kIo, "IO error: " + enoent},
      {DatError::io(IoError::unexpected_eof()), DatError::Kind::kIo,
       "IO error: failed to fill whole buffer"},
      {DatError::bin_read(ReadError::end_of_data().add_frame("z", "Vector3")),
       DatError::Kind::kBinRead,
       "Binary read error: failed to fill whole buffer; While parsing field 'z' in Vector3"},
      {DatError::not_found(0xA9B4), DatError::Kind::kNotFound,
       "File ID 0000A9B4 not found in provider"},
      {DatError::duplicate_id(0xdeadbeef), DatError::Kind::kDuplicateId,
       "Duplicate File ID DEADBEEF detected"},
      {DatError::duplicate_namespaced_id("eor/cell", 0x12), DatError::Kind::kDuplicateNamespacedId,
       "Duplicate namespaced file eor/cell:00000012 detected"},
      {DatError::invalid_magic("QMA archive"), DatError::Kind::kInvalidMagic,
       "Invalid magic for format: QMA archive"},
      {DatError::unsupported_version(4294967295u), DatError::Kind::kUnsupportedVersion,
       "Unsupported version: 4294967295"},
      {DatError::invalid_namespace("namespace label cannot be empty"),
       DatError::Kind::kInvalidNamespace, "Invalid namespace: namespace label cannot be empty"},
      {DatError::corruption("block chain loops"), DatError::Kind::kCorruption,
       "Corruption detected: block chain loops"},
      {DatError::decompression_failed(0x0100abcd), DatError::Kind::kDecompressionFailed,
       "Failed to recover compressed file 0100ABCD"},
      {DatError::path_error("/data/client_cell_1.dat", IoError::from_errno(ENOENT)),
       DatError::Kind::kPathError, "Failed to open file at /data/client_cell_1.dat: " + enoent},
      {DatError::other("anything"), DatError::Kind::kOther, "Other error: anything"},
  };
  for (const DisplayCase& c : cases) {
    // The displayed text labels a kind mismatch, so a failing case can be told apart from the
    // others.
    EXPECT_EQ(c.error.kind(), c.kind) << c.displayed;
    EXPECT_EQ(c.error.to_string(), c.displayed);
  }
}

}  // namespace
}  // namespace mosaicor
