#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "client/pack_reader.h"
#include "client/shard_resolver.h"
#include "client/http_transport.h"
#include "client/transport.h"
#include "common/quote.h"
#include "inspect/check_tree_v3.h"
#include "inspect/commands.h"
#include "manifest/layout.h"

namespace mosaicor {
namespace {

int fail(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

int run_get(const std::string& where, const std::string& label, uint32_t file_id,
            const std::optional<std::string>& output) {
  // Decided before anything is fetched: resources are binary.
  if (!output && ::isatty(STDOUT_FILENO) == 1) {
    return fail("standard output is a terminal; give -o FILE to write the resource's bytes");
  }
  auto transport = open_transport(where, HttpLimits{});
  if (!transport) return fail(transport.error().message());
  auto manifest = (*transport)->fetch(layout::kManifest);
  if (!manifest) return fail(manifest.error().message());
  if (is_manifest_v3(manifest->bytes)) {
    auto reader = PackReader::open(**transport);
    if (!reader) return fail(reader.error().message());
    auto bytes = reader->fetch(label, file_id);
    if (!bytes) return fail(bytes.error().message());
    return write_resource_output(*bytes, output);
  }
  auto resolver = ShardResolver::open(**transport);
  if (!resolver) return fail(resolver.error().message());
  auto bytes = resolver->fetch(label, file_id);
  if (!bytes) return fail(bytes.error().message());
  return write_resource_output(as_span(*bytes), output);
}

}  // namespace mosaicor
