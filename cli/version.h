#ifndef MOSAICOR_CLI_VERSION_H_
#define MOSAICOR_CLI_VERSION_H_

#include <string>
#include <string_view>

namespace mosaicor {

// The project's version, as CMake's project() states it.
std::string_view project_version();

// "<program> <version>", the text of --version.
std::string version_text(std::string_view program);

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_VERSION_H_
