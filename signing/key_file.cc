#include "signing/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/bytes.h"
#include "common/dir_ops.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"

namespace mosaicor {
namespace {

// A PEM private key is a few hundred bytes.
constexpr uint64_t kKeyFileMaxBytes = 64 * 1024;

std::string io_failure(std::string_view what, const std::string& path, const IoError& error) {
  return fmt::format("{} {}: {}", what, quoted_form(path), error.text);
}

// The umask can only take bits away, and the file is new, so 0600 holds
// after fchmod whatever the umask.
std::expected<void, IoError> write_key(UniqueFd& fd, std::string_view pem) {
  MOSAICOR_RETURN_IF_ERROR(check_call(::fchmod(fd.get(), 0600)));
  MOSAICOR_RETURN_IF_ERROR(write_all(fd.get(), as_bytes(pem)));
  return fd.close();
}

}  // namespace

std::expected<PrivateKey, std::string> read_private_key_file(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(const UniqueFd fd, open_read_only(path), [&](const IoError& e) {
    return io_failure("read key file", path, e);
  });
  MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, status_of(fd.get()), [&](const IoError& e) {
    return io_failure("read key file", path, e);
  });
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("key file {} is not a regular file", quoted_form(path)));
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return std::unexpected(fmt::format(
        "key file {} may be read by others (mode {:04o}); make it private with chmod 600",
        quoted_form(path), st.st_mode & 07777));
  }
  if (static_cast<uint64_t>(st.st_size) > kKeyFileMaxBytes) {
    return std::unexpected(fmt::format("key file {} is larger than {} bytes", quoted_form(path),
                                       kKeyFileMaxBytes));
  }
  MOSAICOR_ASSIGN_OR_RETURN(std::string pem, read_whole_file(fd.get()), [&](const IoError& e) {
    return io_failure("read key file", path, e);
  });
  auto key = PrivateKey::from_pem(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) return std::unexpected(fmt::format("key file {}: {}", quoted_form(path), key.error()));
  return key;
}

std::expected<void, std::string> write_private_key_file(const std::string& path,
                                                        const PrivateKey& key) {
  const int raw = retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (raw < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return std::unexpected(fmt::format("key file {} exists already; it is never replaced",
                                         quoted_form(path)));
    }
    return std::unexpected(io_failure("create key file", path, IoError::from_errno(err)));
  }
  UniqueFd fd(raw);
  std::string pem = key.to_pem();
  auto written = write_key(fd, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(io_failure("write key file", path, written.error()));
  }
  return {};
}

}  // namespace mosaicor
