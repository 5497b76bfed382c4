// File transfer on channels: SendFile sends a file as a stream of data frames, RecvFile writes
// such a stream into a file. Both can be suspended on a non-blocking channel and continued
// later. A receive writes to a temporary file beside its target and renames it onto the
// target only when the whole stream has arrived.
#include "commlib/cs_comm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/Handles.h"
#include "commlib/commands.h"
#include "commlib/cs_comm_internal.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"

namespace tak {

using namespace comm_detail;

// ---- Temporary file of a receive ----

PartialFile::PartialFile(PartialFile&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.temp_.clear();
  other.target_.clear();
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    Remove();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    other.temp_.clear();
    other.target_.clear();
  }
  return *this;
}

void PartialFile::Own(std::string temp, std::string target) {
  Remove();
  temp_ = std::move(temp);
  target_ = std::move(target);
}

void PartialFile::Remove() noexcept {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int PartialFile::Commit() noexcept {
  if (temp_.empty()) return ENOENT;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
  temp_.clear();
  return 0;
}

namespace {

// Frames a blocking send reads and hands to SendMesg at once; SendMesg passes them to the
// kernel together.
constexpr std::size_t kSendBatchFrames = 64;

// ---- Sending ----

// Keeps the open file of a send that would block in the channel; ResumeSendFile goes on.
int SuspendSend(Channel& ch, UniqueFile& file, int32_t cmd) {
  ch.PendingSendFile = std::move(file);
  ch.PendingSendCmd = cmd;
  ch.Mode |= CHN_SEND_SUSPENDED;
  return CL_WOULD_BLOCK;
}

// Reads the file from its current position and sends it as frames under `cmd` until a read
// comes up short. A blocking channel reads many frames at once; a non-blocking one reads
// each frame straight into the send half behind its header, where a frame that would block
// stays whole until it is finished.
int SendFileData(uint32_t cindex, Channel& ch, FILE* file, int32_t cmd) {
  const int fd = ::fileno(file);
  const std::size_t limit = ch.HalfSize - kHeaderSize;
  if (IsBlocking(ch)) {
    const std::size_t size = kSendBatchFrames * limit;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
    if (block != nullptr) {
      for (;;) {
        const ssize_t n = ReadFull(fd, block.get(), size);
        if (n < 0) return SysGetErrorNumber();
        if (n > 0) {
          int rc = SendMesg(cindex, cmd, static_cast<int32_t>(n), block.get());
          // A blocking socket only stops short on a send time-out; the rest of the block
          // is not kept, so the stream is broken.
          if (rc == CL_WOULD_BLOCK) rc = CL_SEND_FAILED;
          if (rc != CL_OK) return rc;
        }
        if (static_cast<std::size_t>(n) < size) return CL_OK;
      }
    }
  }
  unsigned char* data = ch.Buffer.get() + ch.RecvSize + kHeaderSize;
  for (;;) {
    const ssize_t n = ReadFull(fd, data, limit);
    if (n < 0) return SysGetErrorNumber();
    if (n > 0) {
      const int rc = SendMesg(cindex, cmd, static_cast<int32_t>(n), data);
      if (rc != CL_OK) return rc;
    }
    if (static_cast<std::size_t>(n) < limit) return CL_OK;
  }
}

// ---- Receiving ----

constexpr std::size_t kRecvFileBuffer = 256 * 1024;

// One file receive: the open temporary file (none when it could not be made), its names,
// the data bytes so far, the file type and the first local failure.
struct Receive {
  // The file's stdio buffer on a blocking channel, where the receive never moves to the
  // channel: large, so the file is written in few calls. Declared before File, which it must
  // outlive.
  std::unique_ptr<char[]> FileBuffer;
  bool BigBuffer = false;  // set for a blocking channel before the file is made
  UniqueFile File;
  PartialFile Names;
  int64_t Bytes = 0;
  int32_t Mode = 0;
  int LocalError = 0;
  const char* Shown = "";  // the path in trace lines ("?restart?" when continued)
};

// Creates a new temporary file beside `target`, exclusively, with the permissions a new file
// gets (0666 less the umask). The name starts with a dot and the target's name, so that it
// is hidden from directory listings and tells what it will become.
int CreateTempFile(const std::string& target, int32_t mode, Receive& r) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  static unsigned long counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%lu.%lx%lx", static_cast<unsigned long>(::getpid()),
                  ++counter, static_cast<unsigned long>(now.tv_nsec));
    std::string temp = dir + "." + base + suffix;
    UniqueFd fd(OpenFd(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    FILE* f = ::fdopen(fd.get(), mode == 1 ? "wb" : "w");
    if (f == nullptr) {
      const int err = errno;
      fd.reset();
      ::unlink(temp.c_str());
      return err;
    }
    fd.release();
    if (r.BigBuffer) {
      if (!r.FileBuffer) r.FileBuffer.reset(new (std::nothrow) char[kRecvFileBuffer]);
      if (r.FileBuffer) std::setvbuf(f, r.FileBuffer.get(), _IOFBF, kRecvFileBuffer);
    }
    r.File.reset(f);
    r.Names.Own(std::move(temp), target);
    return 0;
  }
  return EEXIST;
}

// Drops the temporary file after a local failure; the rest of the stream is read and dropped.
void FailLocally(Receive& r, int err) {
  if (r.LocalError == 0) r.LocalError = err != 0 ? err : EIO;
  r.File.reset();
  r.Names.Remove();
}

// Writes one data frame, or drops it when the local file has failed.
void WriteData(Receive& r, const char* data, int32_t len) {
  if (!r.File) {
    if (TraceAny(TRACE_PROTOCOL)) TraceMesg("RecvFile(%s) skip writing %d bytes", r.Shown, len);
    return;
  }
  if (TraceAny(TRACE_PROTOCOL)) TraceMesg("%s: write %d bytes", r.Shown, len);
  errno = 0;
  const std::size_t n = std::fwrite(data, 1, static_cast<std::size_t>(len), r.File.get());
  if (n != static_cast<std::size_t>(len)) {
    const int err = errno != 0 ? errno : EIO;
    TraceIf(TRACE_ERRORS, "RecvFile(%s) write failed [%s]", r.Shown,
            SysGetErrorMessage(CL_OS_BASE + err));
    FailLocally(r, err);
  }
}

// GEN_FILETYPE before any data: a different type reopens the file in that type's mode.
void ChangeFileType(uint32_t cindex, Channel& ch, Receive& r, int32_t type) {
  if (type == r.Mode) return;
  r.Mode = type;
  if (r.LocalError != 0) return;  // no file to reopen; the stream is only read
  const std::string target = r.Names.Target();
  r.File.reset();
  r.Names.Remove();
  const char* fm = type == 1 ? "wb" : "w";
  if (TraceAny(TRACE_VERBOSE))
    TraceMesg("RecvFile started %s; m = %d; e = %d; fm = %s", r.Shown, static_cast<int>(ch.Mode),
              isTalkingAscii(cindex), fm);
  if (const int err = CreateTempFile(target, type, r); err != 0) {
    TraceIf(TRACE_ERRORS, "failed to recreate file %s [%s]", r.Shown,
            SysGetErrorMessage(CL_OS_BASE + err));
    FailLocally(r, err);
  }
}

// Reads frames until the stream ends; the result of the stream (12 when it would block).
int ReadStream(uint32_t cindex, Receive& r, RecvMesgInfo& msg) {
  for (;;) {
    const int rc = RecvMesg(cindex, msg);
    if (rc != CL_OK) {
      if (rc != CL_WOULD_BLOCK && rc != CL_CONN_LOST)
        TraceIf(TRACE_ERRORS, "recv() fails [%s]", SysGetErrorMessage(rc));
      return rc;
    }
    Channel& ch = *Use(cindex);
    switch (msg.Cmd) {
      case GEN_DATA:
        if (msg.Len > 0) {
          WriteData(r, msg.Data, msg.Len);
          r.Bytes += msg.Len;
          continue;
        }
        TraceIf(TRACE_PROTOCOL, "RecvFile(%s) gives length %d", r.Shown, msg.Len);
        return r.Bytes == 0 ? CL_TEMP_REMOVED : CL_INTERNAL;
      case GEN_FILETYPE:
        if (r.Bytes == 0 && msg.Len >= 1) {
          ChangeFileType(cindex, ch, r, msg.Data[0] != 0 ? 1 : 0);
          continue;
        }
        break;
      case GEN_NODATA:
        if (r.Bytes == 0) {
          TraceIf(TRACE_PROTOCOL, "RecvFile(%s) gives NODATA", r.Shown);
          return CL_TEMP_REMOVED;
        }
        TraceIf(TRACE_ERRORS, "RecvFile(%s) gives NODATA after %lld bytes", r.Shown,
                static_cast<long long>(r.Bytes));
        return CL_PROTOCOL;
      case GEN_NACK:
        ExtractErrorDetails(msg, cindex, ch.LastCmd);
        return CL_NACK;
      case GEN_ACK:
        return r.Bytes > 0 ? CL_OK : CL_TEMP_REMOVED;
      default:
        break;
    }
    if (TraceAny(TRACE_ERRORS))
      TraceMesg("RecvFile(%s): unexpected command %s after %lld bytes", r.Shown,
                DecodeCmd(msg.Cmd), static_cast<long long>(r.Bytes));
    return CL_PROTOCOL;
  }
}

}  // namespace

// ---- Sending ----

int SendFile(uint32_t cindex, const char* path, bool binary, int32_t cmd) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0 || ch->Buffer == nullptr || path == nullptr ||
      *path == '\0')
    return CL_BAD_ARGUMENT;
  if ((ch->Mode & CHN_SEND_SUSPENDED) != 0) return CL_NOT_ALLOWED;
  const char* fm = binary ? "rb" : "r";
  if (TraceAny(TRACE_VERBOSE))
    TraceMesg("SendFile started %s; m = %d; e = %d; fm = %s", path, static_cast<int>(ch->Mode),
              isTalkingAscii(cindex), fm);
  // Opened before the file type goes out: a file that cannot be read sends nothing, and the
  // caller answers GEN_NODATA or GEN_NACK in place of the stream.
  UniqueFile file(std::fopen(path, binary ? "rbe" : "re"));
  if (!file) return SysGetErrorNumber();
  int rc = CL_OK;
  if (binary) {
    // The type byte sits behind its header in the send half, like a data frame read there.
    unsigned char* data = ch->Buffer.get() + ch->RecvSize + kHeaderSize;
    data[0] = 1;
    rc = SendMesg(cindex, GEN_FILETYPE, 1, data);
  }
  if (rc == CL_OK) rc = SendFileData(cindex, *ch, file.get(), cmd);
  if (rc == CL_WOULD_BLOCK && !IsBlocking(*ch)) return SuspendSend(*ch, file, cmd);
  return rc;
}

int ResumeSendFile(uint32_t cindex) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  if ((ch->Mode & CHN_SEND_SUSPENDED) == 0) return CL_BAD_STATE;
  UniqueFile file = std::move(ch->PendingSendFile);
  const int32_t cmd = ch->PendingSendCmd;
  ch->Mode &= ~CHN_SEND_SUSPENDED;
  int rc = SendUnsentFrame(*ch);
  if (rc == CL_OK) rc = SendFileData(cindex, *ch, file.get(), cmd);
  if (rc == CL_WOULD_BLOCK && !IsBlocking(*ch)) return SuspendSend(*ch, file, cmd);
  return rc;
}

// ---- Receiving ----

int RecvFile(uint32_t cindex, const char* path, RecvMesgInfo& msg) {
  Channel* ch = Use(cindex);
  if (ch == nullptr || ch->Socket < 0) return CL_BAD_ARGUMENT;
  Receive r;
  if ((ch->Mode & CHN_RECV_SUSPENDED) != 0) {
    r.File = std::move(ch->RestartFile);
    r.Names = std::move(ch->RestartNames);
    r.Bytes = ch->RestartBytes;
    r.Mode = ch->RestartMode;
    r.LocalError = ch->RestartError;
    r.Shown = "?restart?";
    ch->Mode &= ~CHN_RECV_SUSPENDED;
  } else {
    if (path == nullptr || *path == '\0') return CL_BAD_ARGUMENT;
    r.Shown = path;
    r.BigBuffer = IsBlocking(*ch);
    if (TraceAny(TRACE_VERBOSE))
      TraceMesg("start RecvFile %s; m = %d; e = %d; fm = %s", path, static_cast<int>(ch->Mode),
                isTalkingAscii(cindex), "w");
    if (const int err = CreateTempFile(path, 0, r); err != 0) {
      TraceIf(TRACE_ERRORS, "failed to create file %s [%s]", path,
              SysGetErrorMessage(CL_OS_BASE + err));
      r.LocalError = err;
    }
  }
  msg.FileMode = r.Mode;
  int rc = ReadStream(cindex, r, msg);
  msg.FileMode = r.Mode;
  ch = Use(cindex);  // a receive that saw an illegal frame has released the channel
  if (rc == CL_WOULD_BLOCK && ch != nullptr && !IsBlocking(*ch)) {
    if (r.File) std::fflush(r.File.get());
    if (TraceAny(TRACE_PROTOCOL))
      TraceMesg("RecvFile(%s, 0x%p) would block", r.Shown, static_cast<void*>(r.File.get()));
    ch->RestartFile = std::move(r.File);
    ch->RestartNames = std::move(r.Names);
    ch->RestartBytes = r.Bytes;
    ch->RestartMode = r.Mode;
    ch->RestartError = r.LocalError;
    ch->Mode |= CHN_RECV_SUSPENDED;
    return CL_WOULD_BLOCK;
  }
  if (rc != CL_OK) return rc;  // the temporary file goes with `r`
  if (r.LocalError == 0) {
    if (const int err = r.File.Close(); err != 0) {
      TraceIf(TRACE_ERRORS, "RecvFile(%s) write failed [%s]", r.Shown,
              SysGetErrorMessage(CL_OS_BASE + err));
      r.LocalError = err;
    } else if (const int err2 = r.Names.Commit(); err2 != 0) {
      TraceIf(TRACE_ERRORS, "failed to create file %s [%s]", r.Names.Target().c_str(),
              SysGetErrorMessage(CL_OS_BASE + err2));
      r.LocalError = err2;
    }
  }
  return r.LocalError == 0 ? CL_OK : CL_OS_BASE + r.LocalError;
}

}  // namespace tak
