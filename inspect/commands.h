#ifndef MOSAICOR_INSPECT_COMMANDS_H_
#define MOSAICOR_INSPECT_COMMANDS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/http_transport.h"
#include "client/read_limits.h"
#include "client/trusted_manifest.h"

namespace mosaicor {

// The subcommands of mosaicor-inspect. Each prints its result on standard
// output and its failure as "Error: <text>" on standard error, and returns
// the process's exit status: 0 when all went well, 1 otherwise.

// One line per catalog entry: file id, digest, size.
int run_catalog_list(const std::string& path);

// One line per archive entry, in index order.
int run_qma_list(const std::string& path);

// The resource's bytes (decompressed) to `output`, or to standard output.
int run_qma_extract(const std::string& path, const std::string& label, uint32_t file_id,
                    const std::optional<std::string>& output);

// One resource of a published tree of any schema, a directory or an
// http(s):// URL, fetched the way a client does and verified, to `output` or
// to standard output (refused when that is a terminal). The manifest is the
// one of `trust`'s channel, checked as `trust` asks.
int run_get(const std::string& where, const std::string& label, uint32_t file_id,
            const std::optional<std::string>& output, const TrustSettings& trust = {});

// `bytes` to the file `output` (created or truncated), or to standard output.
int write_resource_output(std::span<const uint8_t> bytes, const std::optional<std::string>& output);

// The problems of a published tree, a directory or an http(s):// URL, one
// per line, or a summary. With `sample`, only that many shards and
// convention paths, chosen at random from `seed` (a fresh one when absent).
// With `json`, one JSON document on standard output instead of the lines.
// The manifest is the one of `trust`'s channel, checked as `trust` asks.
// The check ends in an error once `deadline` (by default, one that grows
// with the size of the tree) has passed.
int run_check(const std::string& where, std::optional<size_t> sample, std::optional<uint64_t> seed,
              const HttpLimits& http, uint64_t max_catalog_bytes, bool json = false,
              const TrustSettings& trust = {},
              std::optional<std::chrono::seconds> deadline = std::nullopt);

}  // namespace mosaicor

#endif  // MOSAICOR_INSPECT_COMMANDS_H_
