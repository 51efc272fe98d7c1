#ifndef MOSAICOR_MANIFEST_TIMESTAMP_H_
#define MOSAICOR_MANIFEST_TIMESTAMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosaicor {

// "YYYY-MM-DDTHH:MM:SSZ" for a UTC instant given in whole seconds since
// 1970-01-01T00:00:00Z; instants before 1970 count as 1970-01-01T00:00:00Z.
std::string iso_8601_from_seconds(int64_t seconds_since_epoch);

// The current UTC time in the form above.
std::string iso_8601_now();

// The seconds since the epoch of a timestamp in exactly the form above, from
// 1970 on; nullopt for any other text (a date that does not exist included).
std::optional<int64_t> seconds_from_iso_8601(std::string_view text);

// The current UTC time in whole seconds since the epoch.
int64_t seconds_now();

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_TIMESTAMP_H_
