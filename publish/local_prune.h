#ifndef MOSAICOR_PUBLISH_LOCAL_PRUNE_H_
#define MOSAICOR_PUBLISH_LOCAL_PRUNE_H_

#include <cstdint>
#include <string>

namespace mosaicor {

// Schema 3, in an output directory: lists the packs, boot packs and
// catalogs of `dir` that neither its manifest.json nor the newest
// `keep` - 1 earlier releases under releases/ name, and those releases
// beyond them; with `yes`, removes them. Refused while a bake holds the
// directory. Prints its result on standard output and a failure as
// "Error: <text>" on standard error; returns the exit status. The command
// is mosaicor-inspect's `prune`; a remote is pruned by prune_remote.
int run_prune_local(const std::string& dir, uint32_t keep, bool yes);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_LOCAL_PRUNE_H_
