#ifndef MOSAICOR_CLIENT_JSON_FIELDS_H_
#define MOSAICOR_CLIENT_JSON_FIELDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_error.h"

namespace mosaicor {

// Reads the members of one JSON object field by field, the way RecordReader
// reads a binary record: each member is named once, and the first missing or
// mistyped member becomes the error "field '<path>' ...", with the dotted
// path from the document's root. After a failure every further call is a
// no-op. Members the reader is not asked for are ignored, so documents may
// grow new members without breaking older readers.
//
//   JsonFields f(json, "boot_pack");
//   BootPackV2 pack;
//   f.text("url", pack.url).u64("size", pack.size).text("sha256", pack.sha256);
//   return f.finish(std::move(pack));
class JsonFields {
 public:
  // `path` is the object's own dotted path; empty for the root.
  JsonFields(const nlohmann::ordered_json& object, std::string path);

  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  bool ok() const { return !error_.has_value(); }

  JsonFields& u32(const char* name, uint32_t& out);
  JsonFields& u64(const char* name, uint64_t& out);
  JsonFields& text(const char* name, std::string& out);
  // A member that must be present but may be null (nullopt).
  JsonFields& nullable_text(const char* name, std::optional<std::string>& out);
  JsonFields& text_list(const char* name, std::vector<std::string>& out);

  // A nested object read by `read(const ordered_json&, std::string path)`,
  // which returns ClientResult<T>.
  template <typename T, typename ReadFn>
  JsonFields& object(const char* name, T& out, ReadFn&& read) {
    const nlohmann::ordered_json* value = member(name);
    if (value == nullptr) return *this;
    auto result = std::forward<ReadFn>(read)(*value, child_path(name));
    if (result) {
      out = std::move(*result);
    } else {
      error_ = std::move(result.error());
    }
    return *this;
  }

  // Each member of the nested object `name`, in document order, as
  // (key, value, key path) to `visit`, which returns ClientResult<void>.
  template <typename VisitFn>
  JsonFields& each_member(const char* name, VisitFn&& visit) {
    const nlohmann::ordered_json* value = member(name);
    if (value == nullptr) return *this;
    if (!value->is_object()) return mistyped(name, "an object", *value);
    for (const auto& [key, item] : value->items()) {
      if (auto visited = visit(key, item, child_path(name) + "." + key); !visited) {
        error_ = std::move(visited.error());
        break;
      }
    }
    return *this;
  }

  template <typename T>
  ClientResult<std::decay_t<T>> finish(T&& value) {
    if (!ok()) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  // The member, or null after recording that it is missing.
  const nlohmann::ordered_json* member(const char* name);
  JsonFields& mistyped(const char* name, const char* wanted, const nlohmann::ordered_json& found);
  std::string child_path(std::string_view name) const;

  const nlohmann::ordered_json& object_;
  std::string path_;
  std::optional<ClientError> error_;
};

// What a JSON value is, for messages: "a string", "a negative number", ...
std::string describe_json(const nlohmann::ordered_json& value);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_JSON_FIELDS_H_
