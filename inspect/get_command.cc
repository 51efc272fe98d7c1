#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "client/pack_reader.h"
#include "client/shard_resolver.h"
#include "client/http_transport.h"
#include "client/transport.h"
#include "client/trusted_manifest.h"
#include "common/file_io.h"
#include "common/quote.h"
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

// Where a streamed resource goes: standard output, piece by piece, or a
// temporary file beside `output` that becomes `output` only once the
// resource is verified, so that a failed get leaves nothing behind.
class StreamedOutput {
 public:
  explicit StreamedOutput(const std::optional<std::string>& output) : output_(output) {}
  ~StreamedOutput() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  // Opens the temporary file; the error names `output`.
  std::expected<void, std::string> open() {
    if (!output_) {
      std::fflush(stdout);
      fd_ = STDOUT_FILENO;
      return {};
    }
    std::string name = *output_ + ".partial-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure(IoError::from_errno(errno)));
    temporary_ = std::move(name);
    file_ = UniqueFd(fd);
    fd_ = fd;
    // As a file created anew would be: 0666 less the creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return std::unexpected(failure(IoError::from_errno(errno)));
    return {};
  }

  UnpackSink sink() {
    return [this](std::span<const uint8_t> piece) -> std::expected<void, std::string> {
      if (auto written = write_all(fd_, piece); !written) {
        write_error_ = failure(written.error());
        return std::unexpected(*write_error_);
      }
      return {};
    };
  }

  // A failed write, when that is what stopped the read.
  const std::optional<std::string>& write_error() const { return write_error_; }

  // Puts the verified resource in place.
  std::expected<void, std::string> commit() {
    if (!output_) return {};
    if (auto closed = file_.close(); !closed) return std::unexpected(failure(closed.error()));
    if (::rename(temporary_.c_str(), output_->c_str()) != 0) {
      return std::unexpected(failure(IoError::from_errno(errno)));
    }
    temporary_.clear();
    return {};
  }

 private:
  std::string failure(const IoError& error) const {
    return output_ ? fmt::format("write {}: {}", quoted_form(*output_), error.text)
                   : fmt::format("write standard output: {}", error.text);
  }

  const std::optional<std::string>& output_;
  std::string temporary_;
  UniqueFd file_;
  int fd_ = -1;
  std::optional<std::string> write_error_;
};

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
  auto manifest = parse_manifest(*opened);
  if (!manifest) {
    return fail(fmt::format("{}: {}",
                            quoted_form((*transport)->locate(channel_manifest_path(trust.channel))),
                            manifest.error().message()));
  }
  if (auto* v3 = std::get_if<ManifestV3>(&*manifest)) {
    PackReader reader(**transport, std::move(*v3));
    // A resource may be large: it goes out as it is unpacked.
    StreamedOutput out(output);
    if (auto opened = out.open(); !opened) return fail(opened.error());
    if (auto read = reader.read_to(label, file_id, out.sink()); !read) {
      return fail(out.write_error().value_or(read.error().message()));
    }
    if (auto committed = out.commit(); !committed) return fail(committed.error());
    return 0;
  }
  auto resolver = ShardResolver::create(**transport, std::move(*manifest));
  if (!resolver) return fail(resolver.error().message());
  auto bytes = resolver->fetch(label, file_id);
  if (!bytes) return fail(bytes.error().message());
  return write_resource_output(as_span(*bytes), output);
}

}  // namespace mosaicor
