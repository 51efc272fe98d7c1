#ifndef MOSAICOR_SIGNING_ED25519_H_
#define MOSAICOR_SIGNING_ED25519_H_

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace mosaicor {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// An ed25519 public key: its 32 raw bytes.
class PublicKey {
 public:
  explicit PublicKey(const std::array<uint8_t, kPublicKeySize>& raw) : raw_(raw) {}

  // From its text: standard base64 of the 32 raw bytes.
  static std::expected<PublicKey, std::string> from_text(std::string_view text);

  const std::array<uint8_t, kPublicKeySize>& raw() const { return raw_; }
  // Standard base64 (with padding) of the raw bytes.
  std::string text() const;
  // 64 lower-case hex digits: the SHA-256 of the raw bytes.
  std::string keyid() const;

  // Whether `signature` is this key's signature of `message`.
  bool verifies(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  std::array<uint8_t, kPublicKeySize> raw_;
};

// An ed25519 private key, held by OpenSSL.
class PrivateKey {
 public:
  static std::expected<PrivateKey, std::string> generate();
  // From PKCS#8 PEM text; a key of another algorithm is refused.
  static std::expected<PrivateKey, std::string> from_pem(std::string_view pem);

  // PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  std::string to_pem() const;
  PublicKey public_key() const;
  // The 64-byte signature of `message`.
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}

  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_ED25519_H_
