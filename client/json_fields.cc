#include "client/json_fields.h"

#include <fmt/format.h>

namespace mosaicor {

using nlohmann::ordered_json;

std::string describe_json(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return "a boolean";
    case ordered_json::value_t::string: return "a string";
    case ordered_json::value_t::number_unsigned: return "an unsigned integer";
    case ordered_json::value_t::number_integer: return "a negative number";
    case ordered_json::value_t::number_float: return "a fractional number";
    case ordered_json::value_t::array: return "an array";
    case ordered_json::value_t::object: return "an object";
    default: return "an unusable value";
  }
}

JsonFields::JsonFields(const ordered_json& object, std::string path)
    : object_(object), path_(std::move(path)) {
  if (!object_.is_object()) {
    error_ = ClientError::malformed(
        path_.empty() ? fmt::format("the document must be an object, found {}", describe_json(object_))
                      : fmt::format("field '{}' must be an object, found {}", path_,
                                    describe_json(object_)));
  }
}

std::string JsonFields::child_path(std::string_view name) const {
  return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
}

const ordered_json* JsonFields::member(const char* name) {
  if (!ok()) return nullptr;
  auto it = object_.find(name);
  if (it == object_.end()) {
    error_ = ClientError::malformed(fmt::format("field '{}' is missing", child_path(name)));
    return nullptr;
  }
  return &*it;
}

JsonFields& JsonFields::mistyped(const char* name, const char* wanted, const ordered_json& found) {
  error_ = ClientError::malformed(fmt::format("field '{}' must be {}, found {}", child_path(name),
                                              wanted, describe_json(found)));
  return *this;
}

JsonFields& JsonFields::u64(const char* name, uint64_t& out) {
  const ordered_json* value = member(name);
  if (value == nullptr) return *this;
  if (!value->is_number_unsigned()) return mistyped(name, "an unsigned integer", *value);
  out = value->get<uint64_t>();
  return *this;
}

JsonFields& JsonFields::u32(const char* name, uint32_t& out) {
  uint64_t wide = 0;
  u64(name, wide);
  if (!ok()) return *this;
  if (wide > UINT32_MAX) {
    error_ = ClientError::malformed(fmt::format("field '{}' is {}, above the largest allowed {}",
                                                child_path(name), wide, UINT32_MAX));
    return *this;
  }
  out = static_cast<uint32_t>(wide);
  return *this;
}

JsonFields& JsonFields::text(const char* name, std::string& out) {
  const ordered_json* value = member(name);
  if (value == nullptr) return *this;
  if (!value->is_string()) return mistyped(name, "a string", *value);
  out = value->get<std::string>();
  return *this;
}

JsonFields& JsonFields::nullable_text(const char* name, std::optional<std::string>& out) {
  const ordered_json* value = member(name);
  if (value == nullptr) return *this;
  if (value->is_null()) {
    out.reset();
  } else if (value->is_string()) {
    out = value->get<std::string>();
  } else {
    return mistyped(name, "a string or null", *value);
  }
  return *this;
}

JsonFields& JsonFields::text_list(const char* name, std::vector<std::string>& out) {
  const ordered_json* value = member(name);
  if (value == nullptr) return *this;
  if (!value->is_array()) return mistyped(name, "an array of strings", *value);
  out.clear();
  out.reserve(value->size());
  for (size_t i = 0; i < value->size(); ++i) {
    const ordered_json& item = (*value)[i];
    if (!item.is_string()) {
      error_ = ClientError::malformed(fmt::format("field '{}[{}]' must be a string, found {}",
                                                  child_path(name), i, describe_json(item)));
      return *this;
    }
    out.push_back(item.get<std::string>());
  }
  return *this;
}

}  // namespace mosaicor
