/*
 * Builds ToolError values through named constructors and renders them as Variant("field", ...),
 * passing every field through quoted_form.
 */
#include "cli/tool_error.h"

#include <fmt/format.h>

#include "common/quote.h"

namespace mosaicor {

ToolError ToolError::dat_open(std::string path, std::string message) {
  return ToolError(Kind::kDatOpen, std::move(path), std::move(message));
}

ToolError ToolError::qma_write(std::string path, std::string message) {
  return ToolError(Kind::kQmaWrite, std::move(path), std::move(message));
}

ToolError ToolError::validation(std::string message) {
  // Validation errors carry no path, so render prints only their message.
  return ToolError(Kind::kValidation, {}, std::move(message));
}

ToolError ToolError::io(std::string_view what, std::string_view path, const IoError& error) {
  // io is a validation error whose message holds the action, the quoted path and the system text,
  // so its path() stays empty.
  return validation(fmt::format("{} {}: {}", what, quoted_form(path), error.text));
}

std::string ToolError::render() const {
  switch (kind_) {
    case Kind::kDatOpen: return fmt::format("DatOpen({}, {})", quoted_form(path_), quoted_form(message_));
    case Kind::kQmaWrite: return fmt::format("QmaWrite({}, {})", quoted_form(path_), quoted_form(message_));
    case Kind::kValidation: return fmt::format("Validation({})", quoted_form(message_));
  }
  // Reached only if kind_ holds a value outside the enum; every listed kind returns above.
  return {};
}

}  // namespace mosaicor
