/*
 * Default Transport operations, each built on the virtual fetch. fetch_each fetches in turn,
 * fetch_range slices a whole fetch, and read_range hands fetch_range's bytes to the sink in one
 * piece. collect_range goes the other way for streaming transports, gathering read_range pieces
 * into one buffer. The two defaults call each other, so a transport that implements fetch_range
 * with collect_range must override read_range.
 */
#include "client/transport.h"

#include "client/directory_transport.h"
#include "client/http_transport.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"

namespace mosaicor {

void Transport::fetch_each(std::span<const std::string> paths, const FetchDone& done,
                           uint64_t max_bytes) {
  // Sequential, so `done` sees the indices in order 0, 1, 2 and so on.
  for (size_t i = 0; i < paths.size(); ++i) done(i, fetch(paths[i], max_bytes));
}

ClientResult<FetchedFile> Transport::fetch_range(std::string_view relative, uint64_t offset,
                                                uint64_t length) {
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, fetch(relative));
  // Written to avoid overflow in offset+length. With size 10, offset 8 and length 3, 3 > 10-8 is
  // refused; offset 10 with length 0 yields an empty slice.
  if (offset > file.bytes.size() || length > file.bytes.size() - offset) {
    return std::unexpected(range_beyond_file(locate(relative), offset, length, file.bytes.size()));
  }
  // The whole file's size is taken before the bytes are cut down to the range.
  file.file_size = file.bytes.size();
  file.bytes = file.bytes.substr(offset, length);
  return file;
}

ClientError range_beyond_file(std::string_view location, uint64_t offset, uint64_t length,
                              uint64_t size) {
  return ClientError::malformed(fmt::format("{}: bytes {}+{} lie beyond its {} bytes",
                                            quoted_form(location), offset, length, size));
}

ClientResult<FetchedFile> Transport::collect_range(std::string_view relative, uint64_t offset,
                                                   uint64_t length) {
  FetchedFile file;
  // Each piece is appended as it arrives; the file size is whatever read_range learned.
  MOSAICOR_ASSIGN_OR_RETURN(
      const RangeRead read,
      read_range(relative, offset, length, [&file](std::span<const uint8_t> piece) {
        file.bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ClientResult<void>();
      }));
  file.file_size = read.file_size;
  return file;
}

ClientResult<RangeRead> Transport::read_range(std::string_view relative, uint64_t offset,
                                               uint64_t length, const ByteSink& sink) {
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile file, fetch_range(relative, offset, length));
  // An error from the sink is returned as the result of the read.
  MOSAICOR_RETURN_IF_ERROR(
      sink(std::span(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size())));
  return RangeRead{file.file_size};
}

ClientResult<std::optional<std::string>> Transport::link_target(std::string_view) {
  return std::nullopt;
}

std::optional<std::vector<std::string>> Transport::list(std::string_view) { return std::nullopt; }

// Only transports that can list override this.
ClientResult<std::vector<ListedFile>> Transport::list_files(std::string_view relative) {
  return std::unexpected(
      ClientError::unreadable(locate(relative), "this kind of remote cannot be listed", false));
}

bool is_http_url(std::string_view where) {
  return where.starts_with("http://") || where.starts_with("https://");
}

ClientResult<std::unique_ptr<Transport>> open_transport(const std::string& where,
                                                        const HttpLimits& limits) {
  if (is_http_url(where)) return HttpTransport::open(where, limits);
  return DirectoryTransport::open(where);
}

}  // namespace mosaicor
