#include "tests/support/ordinary_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace test_support {
namespace {

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text + ": " + std::strerror(errno);
  return false;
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

std::vector<std::string> as_ordinary_user(const std::vector<std::string>& argv, const OrdinaryUser& user) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                               "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace test_support
