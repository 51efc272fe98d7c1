/*
 * Builds the quoted form by walking the text in runs: validate_utf8 says how far the bytes are
 * valid, that prefix is copied with escapes for quote, backslash and control bytes, then the bytes
 * it flags are written as hex and the walk resumes after them.
 */
#include "common/quote.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace mosaicor {

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    // Escape the valid prefix character by character, then each invalid byte.
    const auto bad = validate_utf8(text);
    const size_t valid = bad ? bad->valid_up_to : text.size();
    for (size_t i = 0; i < valid; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    if (!bad) break;
    // An error_len of 0 escapes every byte left after the valid prefix, which empties the text and
    // ends the loop.
    const size_t skip = bad->error_len == 0 ? text.size() - valid : bad->error_len;
    for (size_t i = valid; i < valid + skip; ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
    }
    text.remove_prefix(valid + skip);
  }
  out.push_back('"');
  return out;
}

}  // namespace mosaicor
