// Folders and files that only their owner may open (modes 0700 and 0600), and
// writes that reach the disk before a file replaces another. Errors name the
// operation and the path, followed by the system's own text.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace varux {

// Creates folder and any missing parent with mode 0700; existing folders keep their mode.
Result<void> createPrivateFolders(const std::filesystem::path& folder);

// Opens file for appending, creating it with mode 0600; returns the descriptor. A link,
// or anything but a regular file, is refused.
Result<int> openPrivateAppend(const std::filesystem::path& file);

// Creates file anew with mode 0600, writes bytes and forces them to disk. A file or link
// already there is removed first, never written through.
Result<void> writePrivateFileSynced(const std::filesystem::path& file, std::string_view bytes);

// Renames from over to, then forces the containing folder's entry to disk.
Result<void> replaceFileSynced(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all of bytes to the descriptor, retrying after interruptions.
Result<void> writeAll(int fd, std::string_view bytes);

}  // namespace varux
