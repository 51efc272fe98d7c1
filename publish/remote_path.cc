/*
 * Builds and checks the paths handed to rclone: refuses remotes it could misread, splits off a
 * remote's name prefix as rclone does, joins relative paths onto a remote, and names the hidden
 * temporary files writes go through, which is_temporary_path recognises by the exact shape
 * temporary_path makes.
 */
#include "publish/remote_path.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "manifest/layout.h"

namespace mosaicor {

namespace {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The length of the "name:" or ":backend,options:" prefix, or 0 for a
// local path. As rclone reads it: a colon before any slash ends a remote
// name; a connection string's quoted values may hold colons and slashes.
size_t remote_prefix_length(std::string_view remote) {
  // Traces: "r2:bucket/game" returns 3; "./a:b" returns 0 since the slash comes first;
  // ":s3,k='a:b':x" skips the quoted colon and returns 12. A leading ':' lets slashes come before
  // the closing colon, and a quote at position 0 opens nothing.
  char quote = 0;
  for (size_t i = 0; i < remote.size(); ++i) {
    const char c = remote[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (i > 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == ':' && i > 0) {
      return i + 1;
    } else if (c == '/' && remote[0] != ':') {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string remote_problem(std::string_view remote) {
  if (remote.empty()) return "the remote is empty";
  if (remote.front() == '-') return "a remote cannot start with '-'";
  if (has_control_character(remote)) return "the remote holds a control character";
  return "";
}

std::string remote_join(std::string_view remote, std::string_view relative) {
  std::string joined(remote);
  // No separator after a trailing '/' or ':', and an empty remote leaves `relative` as it is.
  if (!joined.empty() && joined.back() != '/' && joined.back() != ':') joined += '/';
  joined += relative;
  return joined;
}

bool is_local_remote(std::string_view remote) {
  const size_t prefix = remote_prefix_length(remote);
  if (prefix == 0) return true;
  const std::string_view name = remote.substr(0, prefix);
  return name == ":local:" || name.starts_with(":local,");
}

std::string local_remote_path(std::string_view remote) {
  return std::string(remote.substr(remote_prefix_length(remote)));
}


std::string unique_suffix() {
  std::random_device random;
  // Two draws of random_device fill the upper and lower halves, printed zero-padded to exactly 16
  // digits.
  const uint64_t value = (uint64_t{random()} << 32) | random();
  return fmt::format("{:016x}", value);
}

namespace {
constexpr std::string_view kTemporarySuffix = ".mosaicor-tmp";
}  // namespace

std::string temporary_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  // "a/b/manifest.json" becomes "a/b/.manifest.json.{16 hex}.mosaicor-tmp".
  return fmt::format("{}.{}.{}{}", path.substr(0, name), path.substr(name), unique_suffix(),
                     kTemporarySuffix);
}

bool is_temporary_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "." + name + "." + 16 hex + suffix
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  // With the suffix gone, at least a dot, one name character, a dot and 16 hex digits remain, the
  // second dot sitting 17 from the end.
  if (name.size() < 1 + 1 + 1 + 16 || name[name.size() - 17] != '.') return false;
  return layout::is_hex_digits(name.substr(name.size() - 16), 16);
}

}  // namespace mosaicor
