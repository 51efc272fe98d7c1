/*
 * Builds ClientError values. Each holds a kind, a full message for people and, for read failures,
 * a cause without the location. within wraps the message in context while keeping the kind and
 * cause.
 */
#include "client/client_error.h"

#include <fmt/format.h>

#include "common/quote.h"

namespace mosaicor {

ClientError ClientError::io(const std::string& path, const IoError& error) {
  // The cause is the bare system text, so callers can show it without repeating the path.
  return ClientError(Kind::kIo, fmt::format("read {}: {}", quoted_form(path), error.text), error.text);
}

ClientError ClientError::unreadable(std::string_view location, std::string cause, bool missing) {
  std::string message = fmt::format("read {}: {}", quoted_form(location), cause);
  // missing selects kNotFound, letting callers tell an absent file from one that could not be
  // read.
  return ClientError(missing ? Kind::kNotFound : Kind::kIo, std::move(message), std::move(cause));
}

ClientError ClientError::too_large(std::string_view location, uint64_t max_bytes) {
  std::string cause = fmt::format("is larger than {} bytes", max_bytes);
  std::string message = fmt::format("{} {}", quoted_form(location), cause);
  return ClientError(Kind::kTooLarge, std::move(message), std::move(cause));
}

ClientError ClientError::malformed(std::string message) {
  // No cause is stored, so cause() falls back to the message.
  return ClientError(Kind::kMalformed, std::move(message));
}

ClientError ClientError::not_found(std::string message) {
  return ClientError(Kind::kNotFound, std::move(message));
}

ClientError ClientError::untrusted(std::string message) {
  return ClientError(Kind::kUntrusted, std::move(message));
}

ClientError ClientError::within(const std::string& context) const {
  // Nested calls stack prefixes outermost first: within("a") then within("b") on "x" gives "b: a:
  // x".
  return ClientError(kind_, fmt::format("{}: {}", context, message_), cause_);
}

}  // namespace mosaicor
