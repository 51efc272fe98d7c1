#include "bake/output_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bake/file_stamps.h"
#include "common/dir_ops.h"
#include "common/expected_macros.h"

// The convention links of an output tree: each namespace's directory of
// links, made, switched one by one or rebuilt aside, as link_plan decides.

namespace mosaicor {

std::expected<FoundEntry, IoError> OutputTree::find_link(const OutputDir& dir,
                                                         const LinkSpec& link) const {
  auto target = read_link_at(dir.fd.get(), link.name.c_str());
  if (!target) {
    if (target.error().code == ENOENT) return FoundEntry::kNothing;
    return std::unexpected(target.error());
  }
  if (*target) return **target == link.target ? FoundEntry::kWantedLink : FoundEntry::kOtherLink;
  struct stat st;
  MOSAICOR_ASSIGN_OR_RETURN(const bool exists, status_at(dir.fd.get(), link.name.c_str(), &st));
  if (!exists) return FoundEntry::kNothing;
  if (S_ISDIR(st.st_mode)) return FoundEntry::kDirectory;
  if (S_ISREG(st.st_mode)) return FoundEntry::kFile;
  return FoundEntry::kOther;
}

ToolResult<WriteCounts> OutputTree::put_links(const OutputDir& parent, std::string_view dir_name,
                                              const OutputDir& dir,
                                              std::span<const LinkSpec> links) {
  const FailureContext dir_context = FailureContext::file("create symlink ns dir", dir.path);
  auto dir_failed = [&](const IoError& error) { return dir_context.error(error); };

  // The directory is stamped after the switch, with the links it holds.
  LinksDigest digest;
  for (const LinkSpec& link : links) digest.add(link.name, link.target);
  const Sha256Digest wanted = digest.finish();
  MOSAICOR_RETURN_IF_ERROR(stamps_.record_link_dir(parent.fd.get(), std::string(dir_name), wanted),
                           dir_failed);

  if (!dir.fresh) {
    // Unchanged since the last bake stamped it holding these very links: no
    // link needs reading.
    const LinkDirStamp* known = stamps_.last_link_dir(dir_name);
    if (known != nullptr && known->links == wanted) {
      auto st = status_of(dir.fd.get());
      if (st && known->stamp == status_stamp(*st)) {
        return WriteCounts{.written = 0, .unchanged = links.size()};
      }
    }
  }

  // One readlinkat per link tells what stands at its name; a fresh
  // directory holds nothing.
  std::vector<FoundEntry> found(links.size(), FoundEntry::kNothing);
  if (!dir.fresh) {
    for (size_t i = 0; i < links.size(); ++i) {
      MOSAICOR_ASSIGN_OR_RETURN(found[i], find_link(dir, links[i]), [&](const IoError& error) {
        return FailureContext::link(dir.child_path(links[i].name), links[i].target).error(error);
      });
    }
  }
  auto plan = plan_links(links, found, link_switches_left_);
  if (!plan) {
    const LinkSpec& link = links[plan.error().link];
    return std::unexpected(
        FailureContext::link(dir.child_path(link.name), link.target).error(plan.error().error));
  }
  if (plan->strategy == LinkStrategy::kOneByOne) {
    MOSAICOR_RETURN_IF_ERROR(switch_links_one_by_one(dir, links, *plan));
  } else {
    MOSAICOR_RETURN_IF_ERROR(rebuild_link_dir(parent, dir_name, dir, links, *plan));
  }
  return WriteCounts{.written = plan->missing.size() + plan->replaced.size(),
                     .unchanged = plan->unchanged};
}

ToolResult<void> OutputTree::switch_links_one_by_one(const OutputDir& dir,
                                                     std::span<const LinkSpec> links,
                                                     const LinkPlan& plan) {
  // Links that are only missing describe nothing a published manifest
  // names, so they are made in place. A link the published manifest names
  // must change with the manifest: each is made aside and exchanged with the
  // old one in the switch.
  for (const size_t i : plan.missing) {
    MOSAICOR_RETURN_IF_ERROR(
        make_link_at(links[i].target, dir.fd.get(), links[i].name.c_str()),
        [&](const IoError& error) {
          return FailureContext::link(dir.child_path(links[i].name), links[i].target).error(error);
        });
  }
  if (plan.replaced.empty()) return {};
  link_switches_left_ -= plan.replaced.size();
  MOSAICOR_ASSIGN_OR_RETURN(const int dir_fd, keep_dir(dir.fd.get()), [&](const IoError& error) {
    return FailureContext::file("create symlink ns dir", dir.path).error(error);
  });
  for (const size_t i : plan.replaced) {
    FailureContext context = FailureContext::link(dir.child_path(links[i].name), links[i].target);
    std::string temporary = temporary_name(links[i].name);
    MOSAICOR_RETURN_IF_ERROR(make_link_at(links[i].target, root_.fd.get(), temporary.c_str()),
                             [&](const IoError& error) { return context.error(error); });
    temporaries_.insert(temporary);
    staged_.push_back(Staged{std::move(temporary), dir_fd, links[i].name, std::move(context), true});
  }
  return {};
}

ToolResult<void> OutputTree::rebuild_link_dir(const OutputDir& parent, std::string_view dir_name,
                                              const OutputDir& dir,
                                              std::span<const LinkSpec> links,
                                              const LinkPlan& plan) {
  // Too many to switch one by one: the directory is rebuilt aside,
  // everything else in it carried over as the same inode, and swapped in
  // with the manifest.
  const FailureContext dir_context = FailureContext::file("create symlink ns dir", dir.path);
  auto dir_failed = [&](const IoError& error) { return dir_context.error(error); };
  const std::string staged = temporary_name(dir_name);
  MOSAICOR_RETURN_IF_ERROR(make_dir_at(root_.fd.get(), staged.c_str()), dir_failed);
  temporaries_.insert(staged);
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd staged_fd, open_dir_at(root_.fd.get(), staged.c_str()),
                            dir_failed);
  std::unordered_set<std::string_view> replaced;
  for (const size_t i : plan.replaced) replaced.insert(links[i].name);
  MOSAICOR_RETURN_IF_ERROR(
      for_each_entry(dir.fd.get(),
                     [&](const char* name, bool is_dir) -> std::expected<void, IoError> {
                       if (replaced.contains(name)) return {};
                       if (is_dir) return std::unexpected(IoError::from_errno(EISDIR));
                       return hard_link_at(dir.fd.get(), name, staged_fd.get(), name);
                     }),
      dir_failed);
  for (const std::vector<size_t>* made : {&plan.missing, &plan.replaced}) {
    for (const size_t i : *made) {
      MOSAICOR_RETURN_IF_ERROR(
          make_link_at(links[i].target, staged_fd.get(), links[i].name.c_str()),
          [&](const IoError& error) {
            return FailureContext::link(dir.child_path(links[i].name), links[i].target)
                .error(error);
          });
    }
  }
  return stage(staged, parent, std::string(dir_name), dir_context, true);
}

}  // namespace mosaicor
