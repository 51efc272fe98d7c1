#include "manifest/digest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace mosaicor {
namespace {

[[noreturn]] void digest_failure(const char* what) {
  fmt::print(stderr, "SHA-256 digest failed: {}\n", what);
  std::abort();
}

// The three steps of a digest. They only fail when the library cannot
// allocate; nothing a caller could recover from.
void start_digest(EVP_MD_CTX* ctx, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) digest_failure("EVP_DigestInit_ex2");
}

void add_to_digest(EVP_MD_CTX* ctx, std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) digest_failure("EVP_DigestUpdate");
}

Sha256Digest finish_digest(EVP_MD_CTX* ctx) {
  Sha256Digest out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    digest_failure("EVP_DigestFinal_ex");
  }
  return out;
}

// A bake digests every resource, hundreds of thousands of times per run. An
// implicit algorithm fetch and a fresh context per call cost more than the
// hashing of a small resource, so both are made once and kept.
class Sha256Engine {
 public:
  Sha256Engine() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr) digest_failure("EVP_MD_fetch");
    if (ctx_ == nullptr) digest_failure("EVP_MD_CTX_new");
  }
  ~Sha256Engine() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256Engine(const Sha256Engine&) = delete;
  Sha256Engine& operator=(const Sha256Engine&) = delete;

  Sha256Digest digest(std::span<const uint8_t> bytes) {
    start_digest(ctx_, md_);
    add_to_digest(ctx_, bytes);
    return finish_digest(ctx_);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  // One engine per thread: the bakes digest on every core.
  thread_local Sha256Engine engine;
  return engine.digest(bytes);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) digest_failure("EVP_MD_CTX_new");
  start_digest(static_cast<EVP_MD_CTX*>(context_), EVP_sha256());
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::span<const uint8_t> bytes) {
  add_to_digest(static_cast<EVP_MD_CTX*>(context_), bytes);
}

void Sha256Stream::update(std::string_view text) {
  update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Sha256Digest Sha256Stream::finish() { return finish_digest(static_cast<EVP_MD_CTX*>(context_)); }

std::string sha256_hex(std::span<const uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex_lower(digest);
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<DigestPrefix> parse_digest_prefix(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() < 32) return std::nullopt;
  DigestPrefix prefix;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    prefix[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return prefix;
}

DigestPrefix digest_prefix(std::span<const uint8_t, 16> digest) {
  DigestPrefix prefix;
  std::copy(digest.begin(), digest.end(), prefix.begin());
  return prefix;
}

std::string hex_encode_16(const DigestPrefix& digest) {
  return hex_lower(digest);
}

}  // namespace mosaicor
