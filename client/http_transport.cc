#include "client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"

namespace mosaicor {
namespace {

bool is_url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// `base` joined with `relative`, bytes other than unreserved ones and '/'
// percent-encoded.
std::string join_url(const std::string& base, std::string_view relative) {
  std::string url = base;
  for (const char c : relative) {
    if (is_url_safe(static_cast<unsigned char>(c))) {
      url += c;
    } else {
      url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return url;
}

// The URL without the "user:password@" of its authority.
std::string without_credentials(const std::string& url) {
  const size_t authority = url.find("://");
  if (authority == std::string::npos) return url;
  const size_t end = std::min(url.find('/', authority + 3), url.size());
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority + 3) + url.substr(at + 1);
}

// What a Content-Range value says, when it is "bytes <first>-<last>/<complete
// length or *>" for exactly the range from `offset` of `length` bytes: the
// complete length, where given and not below the range's end.
struct ContentRange {
  std::optional<uint64_t> complete_length;
};
std::optional<ContentRange> matching_content_range(std::string_view value, uint64_t offset,
                                                   uint64_t length) {
  const std::string expected = fmt::format("bytes {}-{}/", offset, offset + length - 1);
  if (!value.starts_with(expected)) return std::nullopt;
  const std::string_view total = value.substr(expected.size());
  if (total == "*") return ContentRange{};
  uint64_t complete = 0;
  const auto [end, error] = std::from_chars(total.data(), total.data() + total.size(), complete);
  if (total.empty() || error != std::errc() || end != total.data() + total.size() ||
      complete < offset + length) {
    return std::nullopt;
  }
  return ContentRange{complete};
}

// What a range request asked for, and what has come of it so far.
struct RangeTransfer {
  uint64_t offset = 0;
  uint64_t length = 0;
  const Transport::ByteSink* sink = nullptr;
  uint64_t delivered = 0;
  bool answer_checked = false;
  std::optional<uint64_t> file_size;  // from the answer's Content-Range
  std::optional<ClientError> failure;  // why the transfer was stopped

  std::string asked() const { return fmt::format("bytes {}-{}", offset, offset + length - 1); }
};

}  // namespace

struct HttpTransport::Slot {
  CURL* easy = nullptr;
  std::string body;
  uint64_t max_bytes = kNoSizeCap;
  bool too_large = false;
  size_t index = 0;
  std::string location;
  char error[CURL_ERROR_SIZE] = {};
  RangeTransfer* range = nullptr;  // set while the slot streams a range
  bool deadline_bound = false;     // the transfer's time ends at the deadline

  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Keeps the bytes as they arrive, up to the cap; past it, returning less
  // than was given makes libcurl abort the transfer.
  static size_t append(char* data, size_t size, size_t count, void* self) {
    Slot& slot = *static_cast<Slot*>(self);
    const size_t bytes = size * count;
    if (slot.range != nullptr) {
      return slot.pass_on({reinterpret_cast<const uint8_t*>(data), bytes}) ? bytes : 0;
    }
    if (bytes > slot.max_bytes - slot.body.size()) {
      slot.too_large = true;
      return 0;
    }
    slot.body.append(data, bytes);
    return bytes;
  }

  // Hands the bytes of a range on, once the answer is known to be exact;
  // false stops the transfer, with the reason in `range->failure`.
  bool pass_on(std::span<const uint8_t> bytes) {
    RangeTransfer& r = *range;
    if (!r.answer_checked) {
      r.answer_checked = true;
      r.failure = range_answer_problem();
      if (r.failure) return false;
    }
    if (bytes.size() > r.length - r.delivered) {
      r.failure = ClientError::unreadable(
          location, fmt::format("sent more than the {} bytes of {} asked for", r.length, r.asked()),
          false);
      return false;
    }
    r.delivered += bytes.size();
    if (auto handed = (*r.sink)(bytes); !handed) {
      r.failure = std::move(handed.error());
      return false;
    }
    return true;
  }

  // Why the status and headers received are not an exact answer to the
  // range asked for; nullopt when they are.
  std::optional<ClientError> range_answer_problem() {
    const RangeTransfer& r = *range;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    auto wrong = [this](std::string cause, bool missing = false) {
      return ClientError::unreadable(location, std::move(cause), missing);
    };
    if (status == 200) {
      return wrong(fmt::format("answered a request for {} with HTTP 200 instead of 206: the "
                               "origin does not serve byte ranges, and clients read packs by range",
                               r.asked()));
    }
    if (status != 206) {
      return wrong(fmt::format("HTTP status {}", status), status == 404 || status == 410);
    }
    const std::string content_range = header("Content-Range").value_or("");
    const std::optional<ContentRange> matching =
        matching_content_range(content_range, r.offset, r.length);
    if (!matching) {
      return wrong(fmt::format("answered a request for {} with Content-Range {}", r.asked(),
                               quoted_form(content_range)));
    }
    range->file_size = matching->complete_length;
    const std::optional<std::string> declared = header("Content-Length");
    if (declared && *declared != std::to_string(r.length)) {
      return wrong(fmt::format("answered a request for {} ({} bytes) with Content-Length {}",
                               r.asked(), r.length, *declared));
    }
    return std::nullopt;
  }

  // The value of the last response header `name` received, if any.
  std::optional<std::string> header(const char* name) {
    curl_header* found = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
    return std::string(found->value);
  }

  // The result of the finished transfer, moving the body out. A range
  // request succeeds with 206 instead of 200.
  ClientResult<FetchedFile> result(CURLcode code, long wanted_status = 200) {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(ClientError::too_large(location, max_bytes));
    }
    if (code != CURLE_OK) {
      const std::string cause = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
      return std::unexpected(ClientError::unreadable(location, cause, false));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != wanted_status) {
      return std::unexpected(ClientError::unreadable(location, fmt::format("HTTP status {}", status),
                                                     status == 404 || status == 410));
    }
    return FetchedFile{std::move(body), header("Cache-Control").value_or("")};
  }

  // Points the handle at `url` with a fresh body and cap, allowed
  // `timeout_ms` milliseconds.
  CURLcode start(const std::string& url, uint64_t cap, long timeout_ms) {
    body.clear();
    error[0] = '\0';
    too_large = false;
    max_bytes = cap;
    // A declared length over the cap fails before the body arrives.
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max());
    const curl_off_t declared_cap = cap >= kLargest ? 0 : static_cast<curl_off_t>(cap);
    CURLcode set = curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, declared_cap);
    if (set == CURLE_OK) set = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (set != CURLE_OK) return set;
    return curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  }
};

ClientResult<std::unique_ptr<HttpTransport>> HttpTransport::open(std::string base_url,
                                                                 HttpLimits limits,
                                                                 size_t parallel) {
  const std::string shown = without_credentials(base_url);
  auto failure = [&shown](std::string cause) {
    return std::unexpected(ClientError::unreadable(shown, std::move(cause), false));
  };
  static std::once_flag global_init;
  static CURLcode init = CURLE_OK;
  std::call_once(global_init, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return failure(curl_easy_strerror(init));
  if (!base_url.ends_with('/')) base_url += '/';
  parallel = std::max<size_t>(parallel, 1);
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < parallel; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    if (slot->easy == nullptr) return failure("cannot start libcurl");
    CURL* easy = slot->easy;
    CURLcode set = CURLE_OK;
    auto option = [&](CURLoption name, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(easy, name, value);
    };
    option(CURLOPT_WRITEFUNCTION, &Slot::append);
    option(CURLOPT_WRITEDATA, slot.get());
    option(CURLOPT_ERRORBUFFER, slot->error);
    option(CURLOPT_PRIVATE, slot.get());
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled or trickling transfer fails instead of hanging the run.
    option(CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
    option(CURLOPT_LOW_SPEED_TIME, 30L);
    if (set != CURLE_OK) return failure(curl_easy_strerror(set));
    slots.push_back(std::move(slot));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return failure("cannot start libcurl");
  const CURLMcode set =
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  if (set != CURLM_OK) {
    curl_multi_cleanup(multi);
    return failure(curl_multi_strerror(set));
  }
  return std::unique_ptr<HttpTransport>(
      new HttpTransport(std::move(base_url), limits, multi, std::move(slots)));
}

HttpTransport::HttpTransport(std::string base_url, HttpLimits limits, void* multi,
                             std::vector<std::unique_ptr<Slot>> slots)
    : base_url_(std::move(base_url)),
      shown_base_(without_credentials(base_url_)),
      limits_(limits),
      multi_(multi),
      slots_(std::move(slots)) {}

HttpTransport::~HttpTransport() {
  slots_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::string HttpTransport::locate(std::string_view relative) const {
  return join_url(shown_base_, relative);
}

ClientResult<FetchedFile> HttpTransport::fetch(std::string_view relative, uint64_t max_bytes) {
  const std::string path(relative);
  std::optional<ClientResult<FetchedFile>> fetched;
  fetch_each(
      std::span(&path, 1),
      [&fetched](size_t, ClientResult<FetchedFile> result) { fetched = std::move(result); },
      max_bytes);
  return std::move(*fetched);
}

long HttpTransport::time_allowed_ms(Slot& slot) const {
  const long own = limits_.total_seconds * 1000;
  slot.deadline_bound = false;
  if (!deadline_) return own;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left >= own) return own;
  slot.deadline_bound = true;
  // curl reads 0 as no limit at all.
  return std::max<long>(left, 1);
}

ClientResult<FetchedFile> HttpTransport::finish(Slot& slot, int code, long wanted_status) {
  auto result = slot.result(static_cast<CURLcode>(code), wanted_status);
  const bool out_of_time = code == CURLE_OPERATION_TIMEDOUT && slot.deadline_bound;
  if (!result && (out_of_time || deadline_passed())) {
    return std::unexpected(
        ClientError::unreadable(slot.location, std::string(kDeadlinePassed), false));
  }
  return result;
}

ClientResult<RangeRead> HttpTransport::read_range(std::string_view relative, uint64_t offset,
                                                  uint64_t length, const ByteSink& sink) {
  if (length == 0) return RangeRead{};
  // Outside fetch_each every slot is idle; the first serves ranges, one
  // request at a time, over its kept connection.
  Slot& slot = *slots_.front();
  slot.location = locate(relative);
  if (deadline_passed()) {
    return std::unexpected(
        ClientError::unreadable(slot.location, std::string(kDeadlinePassed), false));
  }
  RangeTransfer transfer{offset, length, &sink};
  if (const CURLcode set = slot.start(join_url(base_url_, relative), kNoSizeCap, time_allowed_ms(slot));
      set != CURLE_OK) {
    return std::unexpected(finish(slot, set).error());
  }
  curl_easy_setopt(slot.easy, CURLOPT_RANGE, transfer.asked().substr(6).c_str());
  slot.range = &transfer;
  const CURLcode code = curl_easy_perform(slot.easy);
  // A body that never came is judged by its status and headers alone.
  if (code == CURLE_OK && !transfer.answer_checked) transfer.failure = slot.range_answer_problem();
  slot.range = nullptr;
  curl_easy_setopt(slot.easy, CURLOPT_RANGE, nullptr);
  if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
  if (code != CURLE_OK) return std::unexpected(finish(slot, code, 206).error());
  if (transfer.delivered != length) {
    return std::unexpected(ClientError::unreadable(
        slot.location,
        fmt::format("received {} bytes of the {} of {} asked for", transfer.delivered, length,
                    transfer.asked()),
        false));
  }
  return RangeRead{transfer.file_size};
}

void HttpTransport::fetch_each(std::span<const std::string> paths, const FetchDone& done,
                               uint64_t max_bytes) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::vector<Slot*> idle;
  for (const auto& slot : slots_) idle.push_back(slot.get());
  size_t next = 0;
  size_t running = 0;
  // Every path not yet handed to `done` fails with the same cause.
  auto fail_rest = [&](const std::string& cause) {
    for (const auto& slot : slots_) {
      if (std::ranges::find(idle, slot.get()) != idle.end()) continue;
      curl_multi_remove_handle(multi, slot->easy);
      done(slot->index, std::unexpected(ClientError::unreadable(slot->location, cause, false)));
    }
    for (; next < paths.size(); ++next) {
      done(next, std::unexpected(ClientError::unreadable(locate(paths[next]), cause, false)));
    }
  };
  while (next < paths.size() || running > 0) {
    for (; next < paths.size() && !idle.empty(); ++next) {
      Slot* slot = idle.back();
      slot->index = next;
      slot->location = locate(paths[next]);
      if (deadline_passed()) {
        done(next, std::unexpected(ClientError::unreadable(slot->location,
                                                           std::string(kDeadlinePassed), false)));
        continue;
      }
      const CURLcode set = slot->start(join_url(base_url_, paths[next]), max_bytes, time_allowed_ms(*slot));
      if (set != CURLE_OK) {
        done(next, slot->result(set));
        continue;
      }
      if (const CURLMcode added = curl_multi_add_handle(multi, slot->easy); added != CURLM_OK) {
        done(next, std::unexpected(
                       ClientError::unreadable(slot->location, curl_multi_strerror(added), false)));
        continue;
      }
      idle.pop_back();
      ++running;
    }
    int still_running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi, &still_running);
        performed != CURLM_OK) {
      return fail_rest(curl_multi_strerror(performed));
    }
    int queued = 0;
    bool finished_any = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, slot->easy);
      --running;
      finished_any = true;
      idle.push_back(slot);
      done(slot->index, finish(*slot, code));
    }
    if (!finished_any && running > 0) {
      if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
          polled != CURLM_OK) {
        return fail_rest(curl_multi_strerror(polled));
      }
    }
  }
}

}  // namespace mosaicor
