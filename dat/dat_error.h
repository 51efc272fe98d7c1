/*
 * Declares the library's error type and the DatResult alias, which carries either a value or one
 * of these errors. A DatError holds a kind plus up to four payload slots (text, number, an I/O
 * error, a read error), and the kind decides which of them are set.
 */
#ifndef MOSAICOR_DAT_DAT_ERROR_H_
#define MOSAICOR_DAT_DAT_ERROR_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/read_error.h"

namespace mosaicor {

// The asset library's error value. Build one with the named constructors;
// `to_string` gives its displayed text.
class DatError {
 public:
  enum class Kind {
    kIo,
    kBinRead,
    kNotFound,
    kDuplicateId,
    kDuplicateNamespacedId,
    kInvalidMagic,
    kUnsupportedVersion,
    kInvalidNamespace,
    kCorruption,
    kDecompressionFailed,
    kPathError,
    kOther,
  };

  static DatError io(IoError error);
  static DatError bin_read(ReadError error);
  static DatError not_found(uint32_t file_id);
  static DatError duplicate_id(uint32_t file_id);
  static DatError duplicate_namespaced_id(std::string label, uint32_t file_id);
  static DatError invalid_magic(std::string format);
  static DatError unsupported_version(uint32_t version);
  static DatError invalid_namespace(std::string message);
  static DatError corruption(std::string message);
  static DatError decompression_failed(uint32_t file_id);
  static DatError path_error(std::string path, IoError error);
  static DatError other(std::string message);

  Kind kind() const { return kind_; }
  // The text payload: message, format name, namespace label or path.
  const std::string& text() const { return text_; }
  // Zero for kinds whose constructor sets no number, such as kIo or kCorruption.
  uint32_t number() const { return number_; }
  // Set only for kIo and kPathError; read_error is set only for kBinRead.
  const std::optional<IoError>& io_error() const { return io_; }
  const std::optional<ReadError>& read_error() const { return read_; }

  std::string to_string() const;

 private:
  // Private, so every value comes from a named constructor that fills the payload its kind needs.
  explicit DatError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  uint32_t number_ = 0;  // file id or version
  std::optional<IoError> io_;
  std::optional<ReadError> read_;
};

template <typename T>
using DatResult = std::expected<T, DatError>;

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_DAT_ERROR_H_
