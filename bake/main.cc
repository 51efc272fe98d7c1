#include <malloc.h>

#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "bake/driver.h"
#include "cli/logging.h"
#include "bake/options.h"

int main(int argc, char** argv) {
  // Buffers of 1 MiB and more are mapped on their own and unmapped when
  // freed. Left to itself, malloc raises that threshold to the largest
  // buffer freed so far, after which the big buffers of bundle assembly
  // stay resident in the heap once freed: tens of MiB of peak memory.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Setting that threshold also leaves the heap trimmed whenever 128 KiB at
  // its top are free: the buffers of each batch of entries were given back
  // and faulted in again, some seconds of system time in a large bake.
  // Memory freed stays for the next batch instead.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mosaicor::init_logger();
  auto parsed = mosaicor::parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto request = mosaicor::options_from_args(std::move(std::get<mosaicor::Args>(parsed)));
  if (!request) {
    fmt::print(stderr, "error: {}\n", request.error());
    return 2;
  }
  auto status = mosaicor::run(request->options, request->verify_boot_reachability);
  if (!status) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", status.error().render());
    return 1;
  }
  return *status;
}
