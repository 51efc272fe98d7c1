#ifndef MOSAICOR_COMMON_DIR_OPS_H_
#define MOSAICOR_COMMON_DIR_OPS_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/file_io.h"
#include "common/io_error.h"

namespace mosaicor {

// The system calls on directory handles that the output tree is built
// with, each turning a failure into an IoError. Every path is a name below
// a directory handle; none is followed through a link unless said.

// Fails with errno when `rc` is not 0.
std::expected<void, IoError> check_call(int rc);

// openat(2) with O_CLOEXEC.
std::expected<UniqueFd, IoError> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);
// Opens the directory `name` below `dir_fd`, refusing a link in its place.
std::expected<UniqueFd, IoError> open_dir_at(int dir_fd, const char* name);
// mkdirat(2) with mode 0777 before the umask; EEXIST when anything stands
// at the name.
std::expected<void, IoError> make_dir_at(int dir_fd, const char* name);

std::expected<void, IoError> flush(int fd);
// syncfs(2): everything written to the file system `fd` lies on.
std::expected<void, IoError> flush_file_system(int fd);

// The status of `name` below `dir_fd`, not following a link; false when
// nothing stands there.
std::expected<bool, IoError> status_at(int dir_fd, const char* name, struct stat* st);
std::expected<struct stat, IoError> status_of(int fd);

// renameat2(2); without RENAME_NOREPLACE support the plain rename serves,
// as only an exchange needs the flag.
std::expected<void, IoError> rename_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to, unsigned flags);

// Gives the unnamed (O_TMPFILE) file `fd` the name `name` below `dir_fd`.
std::expected<void, IoError> link_unnamed(int fd, int dir_fd, const char* name);
// A second name `to` below `to_dir` for the file `from` below `from_dir`;
// a link at `from` is linked itself, not followed.
std::expected<void, IoError> hard_link_at(int from_dir, const char* from, int to_dir, const char* to);

// A symbolic link `name` below `dir_fd` that holds `target`.
std::expected<void, IoError> make_link_at(const std::string& target, int dir_fd, const char* name);
// The target of the symbolic link `name` below `dir_fd`; nothing when what
// stands there is not a link, ENOENT when nothing does.
std::expected<std::optional<std::string>, IoError> read_link_at(int dir_fd, const char* name);

// Calls `visit(name, is_dir)` for every entry of the directory `dir_fd`
// (without . and ..), stopping at the first failure.
using EntryVisitor = std::function<std::expected<void, IoError>(const char* name, bool is_dir)>;
std::expected<void, IoError> for_each_entry(int dir_fd, const EntryVisitor& visit);

// Removes `name` below `dir_fd`, with everything in it when it is a
// directory. Links are removed, never followed.
std::expected<void, IoError> remove_all_at(int dir_fd, const char* name);

// "not a regular file, link or directory", for what stands where one of
// those was expected.
IoError unexpected_file_type();

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_DIR_OPS_H_
