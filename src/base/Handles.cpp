// Owned descriptors and streams, and the read and write loops.
#include "base/Handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

namespace tak {

// Closes the owned descriptors and streams, and runs the read and write loops, each system call
// wrapped in RetryOnEintr. ReadFull and ReadAll build on ReadSome, and WriteAll calls write until
// every byte is out. Each reset closes the held handle only when it differs from the new one, so
// resetting to itself keeps it open.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  // Releasing first leaves the owner empty even when close fails.
  const int fd = release();
  if (fd < 0) return 0;
  return (::close(fd) == 0 || errno == EINTR) ? 0 : errno;
}

void UniqueFile::reset(FILE* f) noexcept {
  if (f_ && f_ != f) std::fclose(f_);
  f_ = f;
}

int UniqueFile::Close() noexcept {
  FILE* f = release();
  if (!f) return 0;
  // Cleared so an fclose that fails without setting errno reports EIO, not a stale number.
  errno = 0;
  if (std::fclose(f) == 0) return 0;
  return errno ? errno : EIO;
}

ScopedFile::~ScopedFile() {
  if (!Path.empty()) ::unlink(Path.c_str());
}

int OpenFd(const char* path, int flags, mode_t mode) noexcept {
  return RetryOnEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

ssize_t ReadSome(int fd, void* buf, std::size_t size) noexcept {
  return RetryOnEintr([&] { return ::read(fd, buf, size); });
}

ssize_t ReadFull(int fd, void* buf, std::size_t size) noexcept {
  char* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ReadSome(fd, p + done, size - done);
    if (n < 0) return -1;
    // End of file ends early: asking 100 bytes of a file with 40 left returns 40.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadAll(int fd, std::string& out) noexcept {
  constexpr std::size_t kChunk = 64 * 1024;
  try {
    for (;;) {
      const std::size_t old = out.size();
      // Grows by 64 KiB before each read, then shrinks back to what arrived, so the final empty
      // read adds nothing.
      out.resize(old + kChunk);
      const ssize_t n = ReadSome(fd, out.data() + old, kChunk);
      out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0) return false;
      if (n == 0) return true;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

bool WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    // A write that moves no bytes would loop forever, so it fails with EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tak
