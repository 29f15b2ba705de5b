// Replacing a small file's whole content without ever leaving half of it behind.
#pragma once

#include <string>

namespace platform {

// Makes bytes the new content of path (creating the file when missing): writes a complete
// temporary file beside it (path + ".tmp~"), flushes it and renames it over the old file, so a
// full disk or a crash leaves the old content; the folder is synced after the rename, so the new
// content is durable when this returns true. Where the folder does not allow that (no file can
// be made there, or the rename is refused, for instance while another program holds the file
// without delete sharing), the file is rewritten in place, as the system's own functions do.
// False when the bytes could not all be written; after a failed temporary file the old file is
// untouched. Not atomic against other writers: callers serialise their own writes.
bool ReplaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace platform
