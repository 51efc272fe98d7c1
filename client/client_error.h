#ifndef MOSAICOR_CLIENT_CLIENT_ERROR_H_
#define MOSAICOR_CLIENT_CLIENT_ERROR_H_

#include <expected>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace mosaicor {

// The failure of a client-side read of a published output: a file that
// cannot be read, a document or catalog that is malformed, or a resource the
// output does not list. The message is complete and meant for people.
class ClientError {
 public:
  enum class Kind { kIo, kMalformed, kNotFound, kTooLarge, kUntrusted };

  // "read <quoted path>: <system error>"
  static ClientError io(const std::string& path, const IoError& error);
  // "read <quoted location>: <cause>", for a file a transport could not
  // deliver; Kind::kNotFound when it is not there, kIo otherwise.
  static ClientError unreadable(std::string_view location, std::string cause, bool missing);
  // "<quoted location> is larger than <max_bytes> bytes", Kind::kTooLarge.
  static ClientError too_large(std::string_view location, uint64_t max_bytes);
  static ClientError malformed(std::string message);
  static ClientError not_found(std::string message);
  // A release the client must not use: a signature, version, expiry or
  // channel that does not hold. The message is the reason alone.
  static ClientError untrusted(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // What went wrong without the location in front: the system's or the
  // server's words for a file that could not be read, the message otherwise.
  const std::string& cause() const { return cause_.empty() ? message_ : cause_; }

  // The same error with "<context>: " in front of its message.
  ClientError within(const std::string& context) const;

 private:
  ClientError(Kind kind, std::string message, std::string cause = {})
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  std::string cause_;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_CLIENT_ERROR_H_
