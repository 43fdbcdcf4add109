/*
 * Wraps POSIX calls into the helpers declared in paths.h: private-folder checks and creation,
 * splitting and cleaning of "/" paths, recursive folder creation, a folder walk, whole-file reads
 * and atomic writes. The walk in empty_folder opens each subfolder by its name in the descriptor
 * of its parent and never follows a link. EmptyFolder opens the top folder and passes a
 * FolderEmptying whose callbacks decide how each non-folder entry goes; DeleteDirectoryTree
 * supplies the callback that unlinks them. Failure comes back as an empty string, false or a
 * ReadFileResult.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/environment.h"

namespace platform {
namespace {

// The position of the last "/" from the second character on, npos if none.
std::size_t last_separator(std::string_view path) {
  // Example: "a/b" gives 1, so the folder part is "a" and the file "b". "/name" finds only
  // position 0 and gives npos, as does any path of one character.
  if (path.size() < 2) return std::string_view::npos;
  const std::size_t pos = path.rfind('/');
  return pos == 0 ? std::string_view::npos : pos;
}

// Empties the folder open at `dfd` (closed here); false when anything stayed.
bool empty_folder(int dfd, const std::string& path, int depth, const FolderEmptying& how) {
  // On success fdopendir takes over dfd, and closedir at the end closes it. On failure dfd is
  // closed here, so the caller never closes it in either case.
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return false;
  }
  bool ok = true;
  // Every name is read before anything is removed, so removals cannot change the listing while
  // readdir is still walking it.
  std::vector<std::string> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& name : names) {
    std::string full = path + "/" + name;
    // Doubled separators collapse: "a/" + "/" + "x" gives "a//x", which becomes "a/x".
    NormalizePath(full);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, so it goes to removeEntry and
    // is never walked. An entry that is already gone (ENOENT) is not a failure.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!how.removeEntry(dfd, name, full)) ok = false;
      continue;
    }
    // At the depth limit the subfolder is neither announced nor opened. sub stays -1, the result
    // becomes false, and the other entries are still handled.
    if (how.beforeEntering && depth < kMaxFolderDepth) how.beforeEntering(dfd, name);
    // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
    const int sub =
        depth < kMaxFolderDepth ? ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // A subfolder that could not be emptied stays in place, and folderRemoved is not told of it.
    if (sub < 0 || !empty_folder(sub, full, depth + 1, how)) {
      ok = false;
      continue;
    }
    // A subfolder that was removed meanwhile (ENOENT) counts as removed.
    const bool removed = ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    if (how.folderRemoved) how.folderRemoved(full, removed);
    if (!removed) ok = false;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

bool is_trusted_private_folder(const std::string& folder) {
  struct stat st {};
  // lstat rather than stat, so a link fails S_ISDIR even when it points to a folder of ours.
  // (st_mode & 077) == 0 means no group or other permission bits at all.
  if (folder.empty() || folder[0] != '/' || ::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string make_private_folder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return {};
  // An existing folder (EEXIST) passes here and is judged by the check below, so a wrong owner or
  // mode gives an empty string.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return is_trusted_private_folder(folder) ? folder : std::string();
}

std::string user_temp_folder() {
  const std::optional<std::string> tmp = env("TMPDIR");
  return tmp && tmp->starts_with('/') ? *tmp : std::string("/tmp");
}

std::string private_temp_root() {
  std::string root = user_temp_folder() + "/DOSSAR-" + std::to_string(::geteuid());
  // Example: TMPDIR "/tmp/" and euid 1000 give "/tmp//DOSSAR-1000", which is cleaned to
  // "/tmp/DOSSAR-1000".
  NormalizePath(root);
  return make_private_folder(root);
}

std::string GetPathFromName(std::string_view path) {
  const std::size_t pos = last_separator(path);
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos));
}

std::string GetFileFromName(std::string_view path) {
  const std::size_t pos = last_separator(path);
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(pos + 1));
}

std::string GetPathFromNameKeepRoot(std::string_view path) {
  const std::size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return {};
  // Example: "/x" gives "/", "a/b" gives "a", and "x" gives an empty string.
  return pos == 0 ? std::string("/") : std::string(path.substr(0, pos));
}

std::string GetFileFromNameOrWhole(std::string_view path) {
  const std::size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

void NormalizePath(std::string& path) {
  const bool leading = path.starts_with("//");
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    out.push_back(path[i]);
    // Only the one "/" right after a "/" is skipped, and the next pair starts after it. So "a///b"
    // becomes "a//b": i=1 pushes a "/" and skips i=2, then i=3 pushes another "/".
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  if (leading) {
    // Example: "///x" leaves the loop as "//x", rest is 2, and the result is "//x". "//" alone
    // leaves the loop as "/", rest is npos, and the result is "//".
    const std::size_t rest = out.find_first_not_of('/');
    out = "//" + (rest == std::string::npos ? std::string() : out.substr(rest));
  }
  path = std::move(out);
}

bool CreateDirectoryPath(std::string_view folder) {
  std::string path(folder);
  // The trailing "/" is dropped so that GetPathFromName finds the real parent. "/" itself is kept.
  if (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (path.empty()) return false;
  struct stat st {};
  // stat follows links, so a link to a folder counts as that folder.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (path == "/") return false;
  const std::string parent = GetPathFromName(path);
  // The climb stops at "/" (which exists) or at a name with no folder part.
  if (parent.empty() || !CreateDirectoryPath(parent)) return false;
  // A failed mkdir with EEXIST still succeeds when a folder now stands there, for example one made
  // by someone else since the stat.
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EmptyFolder(std::string_view folder, const FolderEmptying& how) {
  if (folder.empty() || !how.removeEntry) return false;
  const std::string path(folder);
  // O_NOFOLLOW makes a link given as the top folder fail to open, so the walk never starts through
  // one.
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  return empty_folder(dfd, path, 0, how);
}

bool DeleteDirectoryTree(std::string_view folder) {
  FolderEmptying how;
  // By name in the open folder: a parent swapped for a link meanwhile cannot
  // redirect the removal.
  how.removeEntry = [](int folderFd, const std::string& name, const std::string&) {
    return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
  };
  return EmptyFolder(folder, how);
}

bool GetDisplayPath(std::string_view name, std::string& path) {
  if (name.empty() || name[0] != '/') return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The "<=" lets the part after the last "/" be seen too; a trailing "/" yields an empty part,
  // which is skipped. Example: "/a/./b/../c/" gives "/a/c", and "/.." gives "/".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  path = out.empty() ? std::string("/") : out;
  return true;
}

ReadFileResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::vector<std::uint8_t>& out) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file then fails S_ISREG.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadFileResult::kMissing : ReadFileResult::kReadError;
  struct stat st {};
  ReadFileResult result = ReadFileResult::kOk;
  if (::fstat(fd, &st) != 0) {
    result = ReadFileResult::kReadError;
  } else if (!S_ISREG(st.st_mode)) {
    result = ReadFileResult::kNotRegular;
  } else if (st.st_size == 0) {
    result = ReadFileResult::kEmpty;
  } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    result = ReadFileResult::kTooLarge;
  }
  if (result != ReadFileResult::kOk) {
    ::close(fd);
    return result;
  }
  // The buffer is exactly the size fstat reported, so bytes added after the fstat are never read.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank meanwhile is not read whole.
  if (got != buf.size()) return ReadFileResult::kReadError;
  out = std::move(buf);
  return ReadFileResult::kOk;
}

bool WriteFileAtomic(const std::string& path, const void* bytes, std::size_t size, unsigned mode) {
  if (path.empty() || path.ends_with('/')) return false;
  const std::size_t slash = path.rfind('/');
  // The folder is "." for a bare name, "/" for "/x", and otherwise the text before the last "/".
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
  std::string tmp = folder + "/.dossar-XXXXXX";
  // mkstemp fills in the X's and creates the file. fchmod then sets `mode`, which the umask does
  // not narrow.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // fsync runs before rename, so the new contents are on disk before the name points at them.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  // rename replaces a link at `path` itself; what it pointed to is untouched.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed and `path` keeps its old contents.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace platform
