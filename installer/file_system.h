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

// Whether `path` is a junction: a link that stands for a folder (a symbolic
// link whose target is a folder). False (EINVAL) for an empty path; false for
// a real folder, a file, a link to a file and a dangling link.
bool IsJunction(const std::string& path);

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

// Removes `folder` and everything in it with a work list instead of
// recursion: folders are visited breadth first (subfolders that are links are
// never entered), every file and link met is deleted beneath its open folder,
// then the visited folders are removed from the last visited to the first, so
// that `folder` goes last. A folder that changed under the walk (its identity
// differs from the one seen in its parent) is not entered. False (EINVAL)
// only for an empty folder name; otherwise true, whatever could not be removed.
bool RemoveDirTreeByList(const std::string& folder);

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
