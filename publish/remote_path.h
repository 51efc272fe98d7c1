#ifndef MOSAICOR_PUBLISH_REMOTE_PATH_H_
#define MOSAICOR_PUBLISH_REMOTE_PATH_H_

#include <string>
#include <string_view>

namespace mosaicor {

// Why `remote` cannot be handed to rclone as a path, or empty. A remote is
// data: one that rclone could read as a flag (a leading '-') or that holds
// a control character is refused.
std::string remote_problem(std::string_view remote);

// `relative` (a '/'-separated path in the published tree) inside `remote`:
// "r2:bucket/game" gives "r2:bucket/game/{relative}", "r2:" gives
// "r2:{relative}".
std::string remote_join(std::string_view remote, std::string_view relative);

// Whether rclone takes `remote` for a path of the local file system, which
// holds symbolic links: no "name:" in front, or the ":local:" backend.
bool is_local_remote(std::string_view remote);

// The file system path of a remote for which is_local_remote holds.
std::string local_remote_path(std::string_view remote);

// 16 random hexadecimal digits, for a name no other run picks.
std::string unique_suffix();

// A name beside `path`, in its directory, that a write sends its bytes to
// before it moves them into place: ".{name}.{16 hex}.mosaicor-tmp". The
// leading dot keeps the origin from serving it (deploy/nginx refuses such
// names), and no release names a file of that shape.
std::string temporary_path(std::string_view path);

// Whether the last part of `path` is a name temporary_path makes.
bool is_temporary_path(std::string_view path);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_REMOTE_PATH_H_
