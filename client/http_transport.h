#ifndef MOSAICOR_CLIENT_HTTP_TRANSPORT_H_
#define MOSAICOR_CLIENT_HTTP_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "client/transport.h"

namespace mosaicor {

// A published tree served over HTTP or HTTPS below a base URL, fetched with
// libcurl from one thread: a few transfers at once through one multi handle,
// whose connections are kept alive and reused. Only a 200 response delivers
// a file; 404 and 410 say it is not there; redirects are not followed, so
// every file comes from the origin named.
//
// Credentials in the URL (https://user:password@host/...) are sent but never
// shown.
//
// A transfer ends with an error when it takes longer than `total_seconds`,
// when it moves fewer than `min_bytes_per_second` for 30 seconds in a row,
// or when the transport's deadline passes: an origin that trickles cannot
// hold a reader forever.
struct HttpLimits {
  long total_seconds = 600;
  long min_bytes_per_second = 1024;
};

class HttpTransport : public Transport {
 public:
  // `base_url` is the tree's root, with or without a final '/'.
  // `parallel` is how many transfers run at once.
  static ClientResult<std::unique_ptr<HttpTransport>> open(std::string base_url,
                                                           HttpLimits limits = {},
                                                           size_t parallel = 8);
  ~HttpTransport() override;

  // The base URL joined with the path, unsafe bytes percent-encoded, and
  // without any user name or password the base URL carries: locations
  // end up in reports and logs.
  std::string locate(std::string_view relative) const override;
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  void fetch_each(std::span<const std::string> paths, const FetchDone& done,
                  uint64_t max_bytes) override;
  // One single-range request (object stores refuse multi-range ones),
  // accepted only as an exact answer: status 206, a Content-Range of the
  // bytes asked for, and a body of their length (a Content-Length, when
  // sent, that says so). A client reads packs this way and nothing else, so
  // an origin that answers otherwise is one clients cannot read.
  ClientResult<FetchedFile> fetch_range(std::string_view relative, uint64_t offset,
                                        uint64_t length) override {
    return collect_range(relative, offset, length);
  }
  ClientResult<RangeRead> read_range(std::string_view relative, uint64_t offset, uint64_t length,
                                     const ByteSink& sink) override;

 private:
  struct Slot;
  HttpTransport(std::string base_url, HttpLimits limits, void* multi,
                std::vector<std::unique_ptr<Slot>> slots);

  // What a transfer of `slot` starting now may take, in milliseconds: its
  // own limit, or less when the deadline comes first (noted in the slot).
  long time_allowed_ms(Slot& slot) const;
  // The transfer's result, the deadline named as the cause when it passed.
  ClientResult<FetchedFile> finish(Slot& slot, int code, long wanted_status = 200);

  std::string base_url_;   // what requests go to, credentials included
  std::string shown_base_;  // what locations show
  HttpLimits limits_;
  void* multi_;  // CURLM*
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_HTTP_TRANSPORT_H_
