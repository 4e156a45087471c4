// File-system routines of the installer: removing folder trees without ever
// following a link out of them, and moving a folder onto another name.
//
// Stateless; every routine runs on the caller's thread. Failures are answered
// by the result and errno; nothing is recorded.
#pragma once

#include <functional>
#include <string>

class CStdString;

// Deletes a file (or a link, never its target). A missing file counts as deleted.
bool DeleteFileOrOnReboot(const std::string& path);

// Removes `folder` and everything in it. Links inside are removed as links;
// their targets are not entered. A folder that does not exist counts as
// removed; a `folder` that is itself a link is refused (false, ELOOP).
bool RemoveDirTree(const std::string& folder);

// Depth-first removal of a folder's content: every file (or link, never
// entered) is handed to `fileCallback` with its full path, and every
// subfolder is walked the same way and then removed. Folders are entered
// relative to their parent, never through a link. False (EINVAL) for an
// empty folder name; otherwise true, whatever could not be removed.
bool WalkAndDelete(const std::string& folder, const std::function<void(const std::string& path)>& fileCallback);

// RemoveDirTree for a folder held as a CStdString.
bool RemoveFilesUnderPath(const CStdString& folder);

// Moves `source` onto `target`: an empty target folder is removed first; when
// a plain rename is impossible (a non-empty target, another file system) the
// content is copied over the target (links are copied as links) and the source
// removed. False when either side is a link or the copy fails.
bool MoveDirectory(const std::string& source, const std::string& target);

// Whether `path` is a folder (not a link to one).
bool IsRealFolder(const std::string& path);
// Whether `path` is a regular file (not a link to one).
bool IsRealFile(const std::string& path);
