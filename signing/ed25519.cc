#include "signing/ed25519.h"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/quote.h"
#include "manifest/digest.h"
#include "signing/base64.h"

namespace mosaicor {
namespace {

// OpenSSL refusing an operation on a key it made or accepted is a broken
// library, not bad input.
[[noreturn]] void crypto_failure(const char* call) {
  fmt::print(stderr, "mosaicor: {} failed\n", call);
  std::abort();
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

std::expected<PublicKey, std::string> PublicKey::from_text(std::string_view text) {
  const auto raw = base64_decode(text);
  if (!raw || raw->size() != kPublicKeySize) {
    return std::unexpected(fmt::format(
        "public key {} is not the base64 of {} bytes", quoted_form(text.substr(0, 100)),
        kPublicKeySize));
  }
  std::array<uint8_t, kPublicKeySize> bytes;
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return PublicKey(bytes);
}

std::string PublicKey::text() const { return base64_encode(raw_); }

std::string PublicKey::keyid() const { return sha256_hex(raw_); }

bool PublicKey::verifies(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()),
      EVP_PKEY_free);
  // Not every 32 bytes are a point of the curve: such a key verifies nothing.
  if (key == nullptr) return false;
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) crypto_failure("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

void PrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::expected<PrivateKey, std::string> PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return std::unexpected(std::string("cannot generate an ed25519 key"));
  return PrivateKey(key);
}

std::expected<PrivateKey, std::string> PrivateKey::from_pem(std::string_view pem) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) crypto_failure("BIO_new_mem_buf");
  // No pass phrase: a callback that gives none keeps OpenSSL from asking the
  // terminal for one.
  auto no_passphrase = [](char*, int, int, void*) { return -1; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr) return std::unexpected(std::string("not a PEM private key"));
  PrivateKey result(key);
  if (EVP_PKEY_is_a(key, "ED25519") != 1) {
    return std::unexpected(std::string("not an ed25519 key"));
  }
  return result;
}

std::string PrivateKey::to_pem() const {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) crypto_failure("BIO_new");
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    crypto_failure("PEM_write_bio_PKCS8PrivateKey");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

PublicKey PrivateKey::public_key() const {
  std::array<uint8_t, kPublicKeySize> raw;
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) {
    crypto_failure("EVP_PKEY_get_raw_public_key");
  }
  return PublicKey(raw);
}

std::vector<uint8_t> PrivateKey::sign(std::span<const uint8_t> message) const {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) crypto_failure("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    crypto_failure("EVP_DigestSignInit");
  }
  std::vector<uint8_t> signature(kSignatureSize);
  size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != kSignatureSize) {
    crypto_failure("EVP_DigestSign");
  }
  return signature;
}

}  // namespace mosaicor
