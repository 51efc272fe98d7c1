#ifndef MOSAICOR_COMMON_QUOTE_H_
#define MOSAICOR_COMMON_QUOTE_H_

#include <string>
#include <string_view>

namespace mosaicor {

// The quoted form of a text or path in messages: between double quotes, with
// a backslash before '"' and '\', control characters escaped (\n, \t, \r, \0,
// \u{7f}) and bytes that are not valid UTF-8 written as \xNN.
std::string quoted_form(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_QUOTE_H_
