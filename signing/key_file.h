#ifndef MOSAICOR_SIGNING_KEY_FILE_H_
#define MOSAICOR_SIGNING_KEY_FILE_H_

#include <expected>
#include <string>

#include "signing/ed25519.h"

namespace mosaicor {

// The private key in the PEM file at `path`. A file that its group or others
// may read is refused: the key would no longer be the publisher's alone.
std::expected<PrivateKey, std::string> read_private_key_file(const std::string& path);

// Writes `key` as PEM to a new file at `path`, mode 0600. An existing file
// is never replaced, and a failed write leaves no file.
std::expected<void, std::string> write_private_key_file(const std::string& path,
                                                        const PrivateKey& key);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_KEY_FILE_H_
