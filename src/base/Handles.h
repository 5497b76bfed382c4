// Owned descriptors, streams and directory handles, and the system-call loops that every
// module needs: a retry while a call is interrupted by a signal, reading until end of file and
// writing every byte.
//
// Every module that opens a descriptor, stream or directory holds it in one of these owners,
// so it is closed on every return path. Closers that report use errno numbers (0 = success);
// the destructors ignore close errors, because a close that fails on an error path has
// nothing left to report to. Nothing here allocates except ReadAll's target.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

namespace tak {

// ---- Interrupted system calls ----

// Calls `fn` again while it fails with -1 and errno EINTR; returns its last result.
template <class Fn>
auto RetryOnEintr(Fn&& fn) {
  for (;;) {
    auto rc = fn();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// ---- Owners ----

// An owned file descriptor (file, pipe or socket).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (ignoring its error) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno of the close. A close is never retried (on EINTR the
  // descriptor is gone either way), and EINTR counts as success.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// An owned stdio stream.
class UniqueFile {
 public:
  UniqueFile() noexcept = default;
  explicit UniqueFile(FILE* f) noexcept : f_(f) {}
  UniqueFile(UniqueFile&& other) noexcept : f_(other.release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  FILE* get() const noexcept { return f_; }
  explicit operator bool() const noexcept { return f_ != nullptr; }
  FILE* release() noexcept {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }
  void reset(FILE* f = nullptr) noexcept;
  // Flushes and closes now: 0, or the errno of the failure (EIO when fclose leaves none), so
  // a write error that only shows at the final flush is reported.
  int Close() noexcept;

 private:
  FILE* f_ = nullptr;
};

// An owned directory stream.
class UniqueDir {
 public:
  UniqueDir() noexcept = default;
  explicit UniqueDir(DIR* d) noexcept : d_(d) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const noexcept { return d_; }
  explicit operator bool() const noexcept { return d_ != nullptr; }

 private:
  DIR* d_ = nullptr;
};

// A file removed when its owner goes out of scope: the temporary files of one run. The
// operation that makes the file fills Path; an empty Path owns nothing.
struct ScopedFile {
  std::string Path;

  ScopedFile() = default;
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile();
};

// ---- Opening ----

// open(2) with O_CLOEXEC added, retried on EINTR: the descriptor, or -1 with errno set.
// Descriptors of this system never leak into the programs it starts.
int OpenFd(const char* path, int flags, mode_t mode = 0) noexcept;

// ---- Reading and writing ----

// One read(2), retried on EINTR: the count (0 at end of file), or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t size) noexcept;
// Reads until `size` bytes are in or the end of file is reached: the count, or -1 with errno
// set (bytes read before the error are in `buf`).
ssize_t ReadFull(int fd, void* buf, std::size_t size) noexcept;
// Appends everything up to end of file to `out`: true, or false with errno set (what was
// read before the error stays appended). An allocation failure sets ENOMEM.
bool ReadAll(int fd, std::string& out) noexcept;
// Writes every byte, retrying short writes and EINTR: true, or false with errno set (EIO
// when a write makes no progress). An unspecified part may have been written on failure.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept;

}  // namespace tak
