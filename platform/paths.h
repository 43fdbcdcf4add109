// File-system paths of the user's own folders and the path helpers that the
// main program and the engine share. Paths are Linux paths ("/" separators,
// UTF-8 bytes); registry key paths keep their "\" and never come here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A folder that may hold the user's private files: an absolute path naming
// a real folder (not a link) of the effective user, closed to everyone else.
bool is_trusted_private_folder(const std::string& folder);
// Makes `folder` with mode 0700 when missing; `folder` when it then passes
// is_trusted_private_folder, else empty.
std::string make_private_folder(const std::string& folder);

// $TMPDIR when it is an absolute path, else "/tmp".
std::string user_temp_folder();
// The per-user private temporary root "<user_temp_folder()>/DOSSAR-<euid>",
// made when missing; empty when it is a link, not ours or open to others.
std::string private_temp_root();

// The part before / after the last "/" found from the second character on;
// both empty when there is none ("/name" and "name" have no folder part).
std::string GetPathFromName(std::string_view path);
std::string GetFileFromName(std::string_view path);
// The engine's splitting, for its callers that build names from the parts:
// a name without a "/" is all file name, and a file in the root folder has
// the folder "/".
std::string GetPathFromNameKeepRoot(std::string_view path);
std::string GetFileFromNameOrWhole(std::string_view path);

// Every "//" becomes "/" (left to right, without overlap); a path that began
// with two separators begins with exactly two again.
void NormalizePath(std::string& path);
// Creates the folder and its missing parents (mode 0777 less the umask).
// True when it is a folder afterwards; the climb fails at "/" or at an empty
// parent (a relative name), never creating anything outside the path.
bool CreateDirectoryPath(std::string_view folder);
// Deletes everything below `folder` (which stays), never through a symbolic
// link: a link is removed, never followed. False when something could not be
// deleted (the rest is deleted all the same), the folder cannot be opened or
// the tree is deeper than kMaxFolderDepth.
bool DeleteDirectoryTree(std::string_view folder);
inline constexpr int kMaxFolderDepth = 64;

// The walk of DeleteDirectoryTree with the removal of each entry that is not
// a folder (a file, a link, ...) given by the caller: `removeEntry` gets the
// open folder holding it, its name there and its full path, and answers
// whether it is gone. `folderRemoved` (optional) hears of each subfolder
// removed or left.
struct FolderEmptying {
  std::function<bool(int folderFd, const std::string& name, const std::string& path)> removeEntry;
  std::function<void(const std::string& path, bool removed)> folderRemoved;
  // Optional: hears of each subfolder (by its name in the open folder
  // holding it) before the walk opens it, so that a caller may let itself
  // into a folder of its own that its mode closes.
  std::function<void(int folderFd, const std::string& name)> beforeEntering;
};
bool EmptyFolder(std::string_view folder, const FolderEmptying& how);
// The cleaned absolute form of `name` ("." and ".." resolved by the text,
// doubled and trailing "/" dropped); false for an empty or relative name.
bool GetDisplayPath(std::string_view name, std::string& path);

enum class ReadFileResult { kOk, kMissing, kNotRegular, kEmpty, kTooLarge, kReadError };
// The whole regular file (a link is followed) of 1 to `maxBytes` bytes.
ReadFileResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::vector<std::uint8_t>& out);
// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, so the path holds the old or the new contents, never a mix; a
// symbolic link at `path` is replaced, never written through. The file gets
// `mode`.
bool WriteFileAtomic(const std::string& path, const void* bytes, std::size_t size, unsigned mode = 0644);

}  // namespace platform
