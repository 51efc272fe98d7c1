#ifndef MOSAICOR_COMMON_TESTING_FAULT_INJECTION_H_
#define MOSAICOR_COMMON_TESTING_FAULT_INJECTION_H_

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/testing/run_process.h"

namespace mosaicor {

#ifdef MOSAICOR_FAULT_INJECT
// Run options that preload the failure shim so that the `nth` call of kind
// `call` (write, pread, openat, rename, fsync, syncfs, ...) on a path
// containing `match` fails with ENOSPC; an empty `match` counts every call.
inline RunOptions failing(const std::string& call, const std::string& match, int nth = 1) {
  // The sanitizer runtime otherwise insists on being loaded first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan && *asan ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return RunOptions{.env = {{"LD_PRELOAD", MOSAICOR_FAULT_INJECT},
                            {"ASAN_OPTIONS", asan_options},
                            {"FAULT_CALL", call},
                            {"FAULT_MATCH", match},
                            {"FAULT_NTH", std::to_string(nth)}}};
}

// As `failing`, with the system error `errno_value` in place of ENOSPC.
inline RunOptions failing_with(const std::string& call, const std::string& match, int nth,
                               int errno_value) {
  RunOptions options = failing(call, match, nth);
  options.env.emplace_back("FAULT_ERRNO", std::to_string(errno_value));
  return options;
}

// Run options under which the `nth` call of kind `call` on a path containing
// `match` does not fail but first cuts (or extends) the file `path` to
// `length` bytes: an input changing under the run at a chosen moment.
inline RunOptions cutting(const std::string& call, const std::string& match, int nth,
                          const std::string& path, uint64_t length) {
  RunOptions options = failing(call, match, nth);
  options.env.emplace_back("FAULT_CUT", std::to_string(length) + ":" + path);
  return options;
}

// Run options under which the `nth` linkat naming a path containing `match`
// names its file and then changes the file's first byte: another process
// writing into a file the moment its name appears.
inline RunOptions flipping_when_named(const std::string& match, int nth = 1) {
  RunOptions options = failing("linkat", match, nth);
  options.env.emplace_back("FAULT_FLIP", "1");
  return options;
}
#endif

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_FAULT_INJECTION_H_
