#ifndef MOSAICOR_CLI_TOOL_ERROR_H_
#define MOSAICOR_CLI_TOOL_ERROR_H_

#include <expected>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace mosaicor {

// The error value of every tool-level operation.
class ToolError {
 public:
  enum class Kind { kDatOpen, kQmaWrite, kValidation };

  // A file that cannot be opened as a QMA archive or DAT container.
  static ToolError dat_open(std::string path, std::string message);
  // A failure while writing the boot pack (a QMA file).
  static ToolError qma_write(std::string path, std::string message);
  // Every other failure; the message says what failed.
  static ToolError validation(std::string message);
  // A failed system call on a path: "{what} {quoted path}: {system error}".
  static ToolError io(std::string_view what, std::string_view path, const IoError& error);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }

  // The structural rendering: Variant("field", "field").
  std::string render() const;

 private:
  ToolError(Kind kind, std::string path, std::string message)
      : kind_(kind), path_(std::move(path)), message_(std::move(message)) {}

  Kind kind_;
  std::string path_;
  std::string message_;
};

template <typename T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_TOOL_ERROR_H_
