// A person's view of the file system for tests that run as root (CI does):
// root may write any file, so a read-only file, a folder without write
// permission or a file of another user behaves for root as it never does
// for the person the program serves. A test that checks such behaviour
// hands its scratch tree to an unprivileged user and runs the code under
// test in a child that has become that user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct OrdinaryUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user a test becomes: the test's own user when it does not run as
// root; as root, "nobody" and "nogroup" (65534 where the system lacks them).
OrdinaryUser ordinary_user();

// Gives `tree` and everything below it (links themselves, never what they
// lead to) to `user`. False, with the reason in `why`, when an entry could
// not be given. Nothing to do when the test is not root.
bool hand_tree_to(const std::string& tree, const OrdinaryUser& user, std::string* why);

// In a child process: becomes `user` for good (no supplementary groups, the
// user's group, the user; root's capabilities go with its user id). False,
// with the reason, when that failed or root could be taken back. Nothing to
// do when the test is not root.
bool become_ordinary_user(const OrdinaryUser& user, std::string* why);

// The command line that runs `argv` as `user` (through util-linux's
// setpriv, no shell); `argv` itself when the test is not root. A program of
// the build tree runs from its copy that the user can reach
// (reachable_by_ordinary_user): the one way to start one as that user.
std::vector<std::string> as_ordinary_user(const std::vector<std::string>& argv, const OrdinaryUser& user);

// Where the ordinary user finds `path`, a program of the build tree or a
// folder beside it (its lib, for DOSSAR_LIB_PATH). The build tree may lie
// where only its owner can enter (a clone in root's home, mode 0700); a
// program started from there as another user could not even load its own
// libraries. So, when the test is root, the build tree's bin/, lib/, share/
// and ossl-modules/ (the programs, the libraries they link or load by name,
// the print templates) are copied, once per process, into a folder every
// user can enter and read, removed when the process ends; the programs find
// their libraries there through their $ORIGIN-relative RUNPATH and the
// folders beside their bin. Any other file or folder of the build tree
// asked for (a helper program, the stand-ins' folder) joins the copy at the
// same place. Returns `path` in that copy; `path` itself when it lies
// outside the build tree or the test is not root. Throws std::runtime_error
// when the copy cannot be made.
std::string reachable_by_ordinary_user(const std::string& path);

}  // namespace test_support
