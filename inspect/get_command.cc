#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "client/pack_reader.h"
#include "client/shard_resolver.h"
#include "client/http_transport.h"
#include "client/transport.h"
#include "client/trusted_manifest.h"
#include "common/quote.h"
#include "inspect/check_tree_v3.h"
#include "inspect/commands.h"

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
            const std::optional<std::string>& output, const TrustSettings& trust) {
  // Decided before anything is fetched: resources are binary.
  if (!output && ::isatty(STDOUT_FILENO) == 1) {
    return fail("standard output is a terminal; give -o FILE to write the resource's bytes");
  }
  auto transport = open_transport(where, HttpLimits{});
  if (!transport) return fail(transport.error().message());
  auto opened = fetch_trusted_manifest(**transport, trust);
  if (!opened) return fail(opened.error().message());
  // A signed manifest is schema 3 or nothing: the older schemas stay unsigned.
  if (opened->from_envelope || is_manifest_v3(opened->json)) {
    auto manifest = parse_manifest_v3(opened->json);
    if (!manifest) {
      return fail(fmt::format("{}: {}",
                              quoted_form((*transport)->locate(channel_manifest_path(trust.channel))),
                              manifest.error()));
    }
    PackReader reader(**transport, std::move(*manifest));
    auto bytes = reader.fetch(label, file_id);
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
