/*
 * Builds DatError values through one named constructor per kind and renders them as text. Each
 * constructor starts from a bare value of its kind and fills only the payload slots that kind
 * uses. to_string reads back exactly those slots, so each constructor and its case in the switch
 * must stay in step.
 */
#include "dat/dat_error.h"

#include <fmt/format.h>

namespace mosaicor {

DatError DatError::io(IoError error) {
  DatError e(Kind::kIo);
  e.io_ = std::move(error);
  return e;
}

DatError DatError::bin_read(ReadError error) {
  DatError e(Kind::kBinRead);
  e.read_ = std::move(error);
  return e;
}

DatError DatError::not_found(uint32_t file_id) {
  DatError e(Kind::kNotFound);
  e.number_ = file_id;
  return e;
}

DatError DatError::duplicate_id(uint32_t file_id) {
  DatError e(Kind::kDuplicateId);
  e.number_ = file_id;
  return e;
}

DatError DatError::duplicate_namespaced_id(std::string label, uint32_t file_id) {
  DatError e(Kind::kDuplicateNamespacedId);
  e.text_ = std::move(label);
  e.number_ = file_id;
  return e;
}

DatError DatError::invalid_magic(std::string format) {
  DatError e(Kind::kInvalidMagic);
  e.text_ = std::move(format);
  return e;
}

DatError DatError::unsupported_version(uint32_t version) {
  DatError e(Kind::kUnsupportedVersion);
  e.number_ = version;
  return e;
}

DatError DatError::invalid_namespace(std::string message) {
  DatError e(Kind::kInvalidNamespace);
  e.text_ = std::move(message);
  return e;
}

DatError DatError::corruption(std::string message) {
  DatError e(Kind::kCorruption);
  e.text_ = std::move(message);
  return e;
}

DatError DatError::decompression_failed(uint32_t file_id) {
  DatError e(Kind::kDecompressionFailed);
  e.number_ = file_id;
  return e;
}

DatError DatError::path_error(std::string path, IoError error) {
  DatError e(Kind::kPathError);
  e.text_ = std::move(path);
  e.io_ = std::move(error);
  return e;
}

DatError DatError::other(std::string message) {
  DatError e(Kind::kOther);
  e.text_ = std::move(message);
  return e;
}

// File ids print as eight upper-case hex digits, zero-padded, so not_found(0x1234) gives "File ID
// 00001234 not found in provider". A version prints in decimal, so unsupported_version(7) gives
// "Unsupported version: 7".
std::string DatError::to_string() const {
  switch (kind_) {
    // Dereferencing io_ here and under kPathError holds because io() and path_error() are the only
    // constructors for those kinds and both set it. read_ under kBinRead holds the same way
    // through bin_read().
    case Kind::kIo: return fmt::format("IO error: {}", io_->text);
    case Kind::kBinRead: return fmt::format("Binary read error: {}", read_->to_string());
    case Kind::kNotFound: return fmt::format("File ID {:08X} not found in provider", number_);
    case Kind::kDuplicateId: return fmt::format("Duplicate File ID {:08X} detected", number_);
    case Kind::kDuplicateNamespacedId:
      return fmt::format("Duplicate namespaced file {}:{:08X} detected", text_, number_);
    case Kind::kInvalidMagic: return fmt::format("Invalid magic for format: {}", text_);
    case Kind::kUnsupportedVersion: return fmt::format("Unsupported version: {}", number_);
    case Kind::kInvalidNamespace: return fmt::format("Invalid namespace: {}", text_);
    case Kind::kCorruption: return fmt::format("Corruption detected: {}", text_);
    case Kind::kDecompressionFailed:
      return fmt::format("Failed to recover compressed file {:08X}", number_);
    case Kind::kPathError: return fmt::format("Failed to open file at {}: {}", text_, io_->text);
    case Kind::kOther: return fmt::format("Other error: {}", text_);
  }
  // Reached only if kind_ holds a value outside the listed enumerators, which no constructor here
  // produces; the result is then an empty string.
  return {};
}

}  // namespace mosaicor
