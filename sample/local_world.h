#ifndef MOSAICOR_SAMPLE_LOCAL_WORLD_H_
#define MOSAICOR_SAMPLE_LOCAL_WORLD_H_

#include <cstdint>
#include <string>

#include "sample/container_files.h"
#include "sample/sample_rng.h"
#include "sample/sample_scale.h"

namespace mosaicor {

// Every record of client_local_English.dat: string tables of made-up words.
ContainerFiles make_local_world(const SampleScale& scale, uint64_t seed);

// A line of made-up words, for anything that wants text.
std::string made_up_words(SampleRng& rng, uint32_t words);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_LOCAL_WORLD_H_
