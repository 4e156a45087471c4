// Whole-file reads with a size limit, and saves that never leave a half
// written file behind: the text goes to a temporary file beside the target
// (mode as asked, 0600 by default), is flushed to disk, and is renamed over
// the target in one step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace compat {

// 0, ENOENT when there is no file, EFBIG when it is larger than `limit`, or
// another errno. A symlink is not followed.
int read_whole_file(const std::string& path, std::size_t limit, std::string& out);

// 0 or an errno; on failure the old file is unchanged.
int save_file_atomically(const std::string& path, std::string_view content, mode_t mode = 0600);

}  // namespace compat
