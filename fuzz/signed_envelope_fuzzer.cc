// Reads the input as a signature envelope: as root.json (envelope, then
// root payload, then the chain walk of one version) and as a signed
// manifest (envelope, then payload). What decodes must encode to a document
// that decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signing/root.h"
#include "signing/signed_manifest.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "signed_envelope: %s\n", what);
  std::abort();
}

void round_trip(const mosaicor::Envelope& envelope, std::string_view type) {
  auto again = mosaicor::decode_envelope(mosaicor::encode_envelope(envelope), type);
  if (!again) fail("an encoded envelope does not decode");
  if (*again != envelope) fail("an envelope decodes to another one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto root = read_signed_root(text)) {
    round_trip(root->envelope, kRootPayloadType);
    auto again = parse_root_payload(render_root_payload(root->root));
    if (!again || *again != root->root) fail("a rendered root parses to another one");
    // The walk over this one version, pinned to its own key: it is trusted
    // only when it signs itself.
    auto chain = verify_root_chain(root->root.root_key, 1, [&](uint64_t) { return text; });
    if (chain && !signed_by(root->envelope, root->root.root_key)) fail("an unsigned root was trusted");
  }
  if (auto envelope = decode_envelope(text, kManifestPayloadType)) {
    round_trip(*envelope, kManifestPayloadType);
    if (envelope->signatures.size() > kMaxSignatures) fail("more signatures than the cap");
    if (auto payload = parse_signed_manifest(envelope->payload)) {
      auto again = parse_signed_manifest(render_signed_manifest(*payload));
      if (!again || *again != *payload) fail("a rendered payload parses to another one");
    }
  }
  return 0;
}
