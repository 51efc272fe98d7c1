/*
 * Converts between bytes and standard padded base64 through OpenSSL's block functions. Decoding
 * first checks length, alphabet and padding, then removes the zero bytes that padding adds to the
 * decoder's count.
 */
#include "signing/base64.h"

#include <openssl/evp.h>

namespace mosaicor {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  // Four characters per started group of three bytes: 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // OpenSSL's block decoder skips blanks and counts padding as zero bytes,
  // so the text is held to the strict form first.
  size_t padding = 0;
  // One or two trailing '=' are padding; any '=' elsewhere fails the alphabet check below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!in_alphabet(text[i])) return std::nullopt;
  }
  // The OpenSSL decoder takes an int length.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // "TWE=" decodes as 3 bytes with one padding byte, leaving 2.
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

}  // namespace mosaicor
