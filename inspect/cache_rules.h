#ifndef MOSAICOR_INSPECT_CACHE_RULES_H_
#define MOSAICOR_INSPECT_CACHE_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mosaicor {

// How a file of a published tree may be cached by CDNs and clients.
enum class CacheRule {
  // Content-addressed shards: a name never changes its bytes, so they may
  // be kept for good ("public, max-age=31536000, immutable").
  kImmutable,
  // manifest.json, catalogs, boot.qma, convention paths: the name stays
  // while its bytes change, so every use must revalidate ("no-cache").
  kMutable,
};

// The least max-age, in seconds, that counts as long for an immutable file.
inline constexpr uint64_t kLongMaxAge = 30 * 24 * 3600;

// Whether a Cache-Control header value (empty when the server sent none)
// keeps to `rule`.
bool follows_cache_rule(std::string_view cache_control, CacheRule rule);

// Collects the files served against their rule, for one warning per rule
// with the count and the first example.
class CacheReport {
 public:
  void see(const std::string& location, std::string_view cache_control, CacheRule rule);
  std::vector<std::string> lines() const;

 private:
  struct Breaches {
    size_t count = 0;
    std::string example;
    std::string example_header;
  };
  Breaches immutable_;
  Breaches mutable_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_INSPECT_CACHE_RULES_H_
