#ifndef MOSAICOR_CLI_HUMAN_SIZE_H_
#define MOSAICOR_CLI_HUMAN_SIZE_H_

#include <cstdint>
#include <string>

namespace mosaicor {

// A byte count as people read it beside the exact count, in binary units:
// "20.7 MiB (21,660,567 bytes)"; below 1 KiB only "512 bytes" ("1 byte").
std::string human_size(uint64_t bytes);

// A count with thousands separators: "21,660,567".
std::string grouped(uint64_t count);

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_HUMAN_SIZE_H_
