// A user of its own for tests of programs that must not run as root (the component listener
// refuses to, and drops to the user it is given): made when a suite starts as root, removed
// with everything it owns when the suite ends. A test process can act as the user for a while
// (files it makes then belong to the user) and children can become the user before an exec.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tak::test {

inline bool RunningAsRoot() { return ::geteuid() == 0; }

class ScopedTestUser {
 public:
  // Creates the system user `prefix` + this process's id (a group of its own, no home, no
  // login shell). Only as root; Ok() tells whether the user exists. useradd waits for the
  // lock of the user database, which other processes may hold for a moment: it is retried.
  explicit ScopedTestUser(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
    if (!RunningAsRoot()) return;
    Remove();
    const std::string add =
        "useradd --system --user-group --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 20 && !LookUp(); ++attempt) {
      if (std::system(add.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ~ScopedTestUser() {
    if (ok_) Remove();
  }
  ScopedTestUser(const ScopedTestUser&) = delete;
  ScopedTestUser& operator=(const ScopedTestUser&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

  // Gives the tree at `path` (symbolic links themselves, not their targets) to the user.
  void Own(const std::string& path) const {
    std::error_code ec;
    (void)!::lchown(path.c_str(), uid_, gid_);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      (void)!::lchown(it->path().c_str(), uid_, gid_);
    }
  }

  // The test process acts as the user (effective ids only; root stays the saved id, so
  // ActAsRoot returns to it). True when both switches worked.
  bool ActAsUser() const { return ::setegid(gid_) == 0 && ::seteuid(uid_) == 0; }
  bool ActAsRoot() const { return ::seteuid(0) == 0 && ::setegid(0) == 0; }

  // The test process and every program it starts from now on run as the user (real and
  // effective ids, the user's groups); root stays the saved id only, which an exec drops, so
  // ReturnToRoot can come back. Use it when the programs are started through a shell, which
  // would otherwise fall back to the real id.
  bool BecomeKeepingRoot() {
    groups_.resize(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (::getgroups(static_cast<int>(groups_.size()), groups_.data()) < 0) return false;
    return ::initgroups(name_.c_str(), gid_) == 0 && ::setresgid(gid_, gid_, 0) == 0 &&
           ::setresuid(uid_, uid_, 0) == 0;
  }
  bool ReturnToRoot() const {
    return ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0 &&
           ::setgroups(groups_.size(), groups_.data()) == 0;
  }

  // For a child between fork and exec: the user's groups, group and user for good.
  bool BecomeInChild() const {
    return ::initgroups(name_.c_str(), gid_) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
  }

 private:
  bool LookUp() {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name_.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    uid_ = pw.pw_uid;
    gid_ = pw.pw_gid;
    ok_ = true;
    return true;
  }
  // Removes the user. userdel refuses while the user database is locked by another process
  // (status 1 or 10) or a process of the user is still ending (8): it is retried for a few
  // seconds, and then forced.
  void Remove() const {
    const std::string del = "userdel " + name_ + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int rc = std::system(del.c_str());
      if (rc == 0 || !WIFEXITED(rc)) return;
      const int status = WEXITSTATUS(rc);
      if (status != 1 && status != 8 && status != 10) return;  // 6: no such user
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    (void)!std::system(("userdel --force " + name_ + " >/dev/null 2>&1").c_str());
  }

  std::string name_;
  std::vector<gid_t> groups_;  // of the test process before BecomeKeepingRoot
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

}  // namespace tak::test
