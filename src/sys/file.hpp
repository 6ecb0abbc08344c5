#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace agent::sys {

// Reads the whole file. Throws std::system_error naming the path when it cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& path);

// Writes all of `data` to the descriptor `fd`, the file at `path`, retrying interrupted and
// short writes. Throws std::system_error "write <path>".
void writeAll(int fd, std::string_view data, const std::filesystem::path& path);

// Replaces `path` by a file holding exactly `content`: the bytes go to a fresh temporary file in
// the same folder, which is flushed to disk and then renamed over `path`, so that a reader sees
// either the old or the new file, never a part of one. The temporary is removed on failure.
// Throws std::system_error naming the path.
void writeFileAtomic(const std::filesystem::path& path, std::string_view content,
                     mode_t mode = 0644);

// Puts the file `from` in place of `to` (in the same folder) so that the change survives a power
// loss: `from` is flushed to disk, renamed over `to` (a reader sees the old or the new file, and a
// program that runs from the old one goes on running) and the folder is flushed. Throws
// std::system_error naming the path; on failure `to` is unchanged.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace agent::sys
