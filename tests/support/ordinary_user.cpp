#include "tests/support/ordinary_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace test_support {
namespace {

namespace fs = std::filesystem;

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text + ": " + std::strerror(errno);
  return false;
}

// The folders of the build tree a program of it needs: the programs, the
// libraries they link or load by name (and the provider module), the print
// templates the programs find from their bin.
const char* const kProgramFolders[] = {"bin", "lib", "share", "ossl-modules"};

[[noreturn]] void copy_failed(const std::string& what, const std::error_code& ec) {
  throw std::runtime_error("the programs' copy for the ordinary user: " + what + ": " + ec.message());
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Every folder from the root down to `folder` may be entered by others.
bool others_can_enter(const fs::path& folder) {
  fs::path walked;
  for (const fs::path& part : fs::absolute(folder)) {
    walked /= part;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// `from` into `to`: a folder everyone can enter, a file everyone can read
// (and run, when its owner can), a link as it is, but leading into the copy
// where it led into the build tree. A file others may read already is
// linked rather than copied where the two lie on one file system.
void copy_for_others(const fs::path& from, const fs::path& to, const std::string& build, const std::string& copy) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(from, ec);
  if (ec) copy_failed(from.string(), ec);
  if (fs::is_symlink(status)) {
    std::string target = fs::read_symlink(from, ec).string();
    if (ec) copy_failed(from.string(), ec);
    if (target.starts_with(build + "/")) target = copy + target.substr(build.size());
    fs::create_symlink(target, to, ec);
    if (ec) copy_failed(to.string(), ec);
    return;
  }
  if (fs::is_directory(status)) {
    fs::create_directory(to, ec);
    if (ec) copy_failed(to.string(), ec);
    if (::chmod(to.c_str(), 0755) != 0) copy_failed(to.string(), last_error());
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      copy_for_others(it->path(), to / it->path().filename(), build, copy);
    }
    if (ec) copy_failed(from.string(), ec);
    return;
  }
  if (!fs::is_regular_file(status)) return;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) copy_failed(from.string(), last_error());
  if ((st.st_mode & S_IROTH) != 0 && ::link(from.c_str(), to.c_str()) == 0) return;
  fs::copy_file(from, to, ec);
  if (ec) copy_failed(to.string(), ec);
  const mode_t run = (st.st_mode & S_IXUSR) != 0 ? 0111 : 0;
  if (::chmod(to.c_str(), 0644 | run) != 0) copy_failed(to.string(), last_error());
}

struct ProgramsCopy {
  std::mutex lock;
  std::string root;
  pid_t owner = 0;
};

ProgramsCopy& programs_copy() {
  static ProgramsCopy copy;
  return copy;
}

// The copy goes when the process that made it ends (never with a child
// that ends through exit()).
void remove_programs_copy() {
  ProgramsCopy& copy = programs_copy();
  if (copy.root.empty() || copy.owner != ::getpid()) return;
  std::error_code ignored;
  fs::remove_all(copy.root, ignored);
}

// The copy's root, made on first use (and again should a test have removed it).
std::string programs_copy_root() {
  ProgramsCopy& copy = programs_copy();
  std::lock_guard<std::mutex> hold(copy.lock);
  struct stat st {};
  if (!copy.root.empty() && ::stat(copy.root.c_str(), &st) == 0) return copy.root;
  // In /tmp, not under $TMPDIR: a test may point that into its scratch
  // tree, which it hands to the ordinary user, and the copy's files, linked
  // to the build tree's, must not change owner with it.
  if (!others_can_enter("/tmp")) copy_failed("/tmp", std::make_error_code(std::errc::permission_denied));
  std::string made = "/tmp/dossar-programs-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr || ::chmod(made.c_str(), 0755) != 0) {
    copy_failed(made, last_error());
  }
  const std::string build = DOSSAR_BINARY_DIR;
  for (const char* folder : kProgramFolders) {
    if (fs::is_directory(fs::path(build) / folder)) {
      copy_for_others(fs::path(build) / folder, fs::path(made) / folder, build, made);
    }
  }
  if (copy.owner == 0) std::atexit(remove_programs_copy);
  copy.root = made;
  copy.owner = ::getpid();
  return made;
}

}  // namespace

OrdinaryUser ordinary_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  OrdinaryUser user{65534, 65534};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any child
  if (const passwd* pw = ::getpwnam("nobody")) user.uid = pw->pw_uid;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
  if (const group* gr = ::getgrnam("nogroup")) user.gid = gr->gr_gid;
  return user;
}

bool hand_tree_to(const std::string& tree, const OrdinaryUser& user, std::string* why) {
  if (::geteuid() != 0) return true;
  if (::lchown(tree.c_str(), user.uid, user.gid) != 0) return fail(why, "lchown " + tree);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lchown(path.c_str(), user.uid, user.gid) != 0) return fail(why, "lchown " + path);
  }
  if (ec) {
    errno = ec.value();
    return fail(why, "listing " + tree);
  }
  return true;
}

bool become_ordinary_user(const OrdinaryUser& user, std::string* why) {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0) return fail(why, "setgroups");
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return fail(why, "setresgid");
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return fail(why, "setresuid");
  if (::setuid(0) == 0 || ::geteuid() == 0) {
    if (why != nullptr) *why = "root could be taken back";
    return false;
  }
  return true;
}

std::string reachable_by_ordinary_user(const std::string& path) {
  if (::geteuid() != 0) return path;
  const std::string build = DOSSAR_BINARY_DIR;
  if (!path.starts_with(build + "/")) return path;
  const std::string root = programs_copy_root();
  const std::string copied = root + path.substr(build.size());
  // Anything else of the build tree a test runs or points at (a helper
  // program, a folder of stand-ins) joins the copy when first asked for,
  // in the same place relative to the programs.
  std::lock_guard<std::mutex> hold(programs_copy().lock);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(copied, ec)) || !fs::exists(fs::symlink_status(path, ec))) return copied;
  fs::path folder = root;
  const fs::path relative = fs::path(path.substr(build.size() + 1)).parent_path();
  for (const fs::path& part : relative) {
    folder /= part;
    if (fs::create_directory(folder, ec) && ::chmod(folder.c_str(), 0755) != 0)
      copy_failed(folder.string(), last_error());
    if (ec) copy_failed(folder.string(), ec);
  }
  copy_for_others(path, copied, build, root);
  return copied;
}

std::vector<std::string> as_ordinary_user(const std::vector<std::string>& argv, const OrdinaryUser& user) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                               "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  if (argv.size() > 0) out[5] = reachable_by_ordinary_user(argv[0]);
  return out;
}

}  // namespace test_support
