#include "client/http_transport.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "common/expected_macros.h"

namespace mosaicor {
namespace {

size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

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

}  // namespace

struct HttpTransport::Slot {
  CURL* easy = nullptr;
  std::string body;
  size_t index = 0;
  std::string location;
  char error[CURL_ERROR_SIZE] = {};

  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  void configure() {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer fails instead of hanging the run.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  }

  // The result of the finished transfer, moving the body out. A range
  // request is answered 206; `status_wanted` says which status is success.
  ClientResult<FetchedFile> result(CURLcode code, long status_wanted = 200) {
    if (code != CURLE_OK) {
      const std::string cause = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
      return std::unexpected(ClientError::unreadable(location, cause, false));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != status_wanted) {
      return std::unexpected(ClientError::unreadable(location, fmt::format("HTTP status {}", status),
                                                     status == 404 || status == 410));
    }
    FetchedFile file{std::move(body), std::string()};
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Cache-Control", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      file.cache_control = header->value;
    }
    return file;
  }
};

ClientResult<std::unique_ptr<HttpTransport>> HttpTransport::open(std::string base_url,
                                                                 size_t parallel) {
  static std::once_flag global_init;
  CURLcode init = CURLE_OK;
  std::call_once(global_init, [&init] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return std::unexpected(
        ClientError::unreadable(without_credentials(base_url), curl_easy_strerror(init), false));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(
        ClientError::unreadable(without_credentials(base_url), "cannot start libcurl", false));
  }
  if (!base_url.ends_with('/')) base_url += '/';
  parallel = std::max<size_t>(parallel, 1);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(base_url), multi, parallel));
}

HttpTransport::HttpTransport(std::string base_url, void* multi, size_t parallel)
    : base_url_(std::move(base_url)), shown_base_(without_credentials(base_url_)), multi_(multi) {
  for (size_t i = 0; i < parallel; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->configure();
    slots_.push_back(std::move(slot));
  }
}

HttpTransport::~HttpTransport() {
  slots_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::string HttpTransport::locate(std::string_view relative) const {
  return join_url(shown_base_, relative);
}

ClientResult<FetchedFile> HttpTransport::fetch(std::string_view relative) {
  const std::string path(relative);
  std::optional<ClientResult<FetchedFile>> fetched;
  fetch_each(std::span(&path, 1),
             [&fetched](size_t, ClientResult<FetchedFile> result) { fetched = std::move(result); });
  return std::move(*fetched);
}

ClientResult<FetchedFile> HttpTransport::fetch_range(std::string_view relative, uint64_t offset,
                                                    uint64_t length) {
  if (length == 0) return FetchedFile{std::string(), std::nullopt};
  if (!range_slot_) {
    range_slot_ = std::make_unique<Slot>();
    range_slot_->configure();
  }
  Slot& slot = *range_slot_;
  slot.location = locate(relative);
  slot.body.clear();
  slot.error[0] = '\0';
  const std::string range = fmt::format("{}-{}", offset, offset + length - 1);
  curl_easy_setopt(slot.easy, CURLOPT_URL, join_url(base_url_, relative).c_str());
  curl_easy_setopt(slot.easy, CURLOPT_RANGE, range.c_str());
  const CURLcode code = curl_easy_perform(slot.easy);
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, slot.result(code, 206));
  if (file.bytes.size() != length) {
    return std::unexpected(ClientError::unreadable(
        slot.location, fmt::format("asked for bytes {}, received {} bytes", range, file.bytes.size()),
        false));
  }
  return file;
}

void HttpTransport::fetch_each(std::span<const std::string> paths, const FetchDone& done) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::vector<Slot*> idle;
  for (const auto& slot : slots_) idle.push_back(slot.get());
  size_t next = 0;
  size_t running = 0;
  while (next < paths.size() || running > 0) {
    for (; next < paths.size() && !idle.empty(); ++next) {
      Slot* slot = idle.back();
      idle.pop_back();
      slot->index = next;
      slot->location = locate(paths[next]);
      slot->body.clear();
      slot->error[0] = '\0';
      curl_easy_setopt(slot->easy, CURLOPT_URL, join_url(base_url_, paths[next]).c_str());
      curl_multi_add_handle(multi, slot->easy);
      ++running;
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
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
      done(slot->index, slot->result(code));
      idle.push_back(slot);
    }
    if (!finished_any && running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace mosaicor
