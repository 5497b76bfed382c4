// Channels and messages of the client/server protocol: the channel table, message frames,
// the identification handshake and waiting for input.
//
// A channel is the library's handle for one socket (a TCP connection, a listener or a UDP
// broadcast socket); callers pass its index, never a socket number. Messages travel as frames
// of a 4-byte header (command code and data length, both big-endian) and at most 2044 data
// bytes on a stream channel. Every operation returns a CommLib result code (sysfunc.h; 0 =
// success) and never throws. Each channel owns one buffer (receive half, then send half),
// allocated when the channel is taken; no message allocates. Single-threaded.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/Handles.h"

namespace tak {

// ---- Constants ----
inline constexpr uint32_t kNoChannel = 0xFFFFFFFFu;  // "no channel" in WaitForWork
inline constexpr uint32_t kHeaderSize = 4;           // command code + data length
inline constexpr uint32_t kStreamHalfSize = 2048;    // frame limit of a stream channel
inline constexpr uint32_t kSmallHalfSize = 32;       // frame limit of 'L' and 'B' channels
inline constexpr uint32_t kMaxFrameData = kStreamHalfSize - kHeaderSize;  // 2044
// Receive area of a stream channel: frames are cut from it as they come, so that one recv()
// brings many frames at once instead of one.
inline constexpr uint32_t kStreamRecvArea = 64 * 1024;
inline constexpr uint32_t kPeerNameMax = 31;         // PeerName characters without the NUL
inline constexpr std::size_t kIdentLength = 8;       // identification string bytes
inline constexpr unsigned char kProtocolVersion = 6;
inline constexpr long kLookUpDelayLimitMs = 2500;    // slower reverse look-ups switch it off
inline constexpr uint32_t kMaxWaitSlice = 2147483;   // seconds whose milliseconds fit 31 bits

// Mode bits of a channel.
inline constexpr uint32_t CHN_NOT_ASCII = 0x100;          // peer does not talk ASCII
inline constexpr uint32_t CHN_INHERIT = 0x400;            // connections may be handed over
inline constexpr uint32_t CHN_NO_SHUTDOWN = 0x2000;       // connection lives on elsewhere
inline constexpr uint32_t CHN_DATA_SENT = 0x4000;         // data has been sent
inline constexpr uint32_t CHN_LINE_MODE = 0x8000;         // text-stream line mode
inline constexpr uint32_t CHN_SEND_SUSPENDED = 0x10000;   // a file send is suspended
inline constexpr uint32_t CHN_RECV_SUSPENDED = 0x20000;   // a file receive is suspended
inline constexpr uint32_t CHN_BLOCKING = 0x80000;         // blocking socket
inline constexpr uint32_t CHN_PARTNER_LINK = 0x400000;    // partner link set
inline constexpr uint32_t CHN_BROADCAST = 0x800000;       // broadcast channel
inline constexpr uint32_t CHN_PARTNER_VALID = 0x1000000;  // Partner is valid
inline constexpr uint32_t CHN_CONNECTED = 0x4000000;
inline constexpr uint32_t CHN_CONNECTING = 0x8000000;     // connect in progress
inline constexpr uint32_t CHN_TYPE_OTHER = 0x10000000;    // type 'C'
inline constexpr uint32_t CHN_TYPE_STREAM = 0x20000000;   // type 'S' or 's'
inline constexpr uint32_t CHN_TYPE_LISTENER = 0x40000000; // type 'L'

// Events told to the select hook of a host that drives non-blocking channels.
inline constexpr int SELECT_WATCH_INPUT = 1;
inline constexpr int SELECT_STOP_WATCH = 2;
inline constexpr int SELECT_WATCH_OUTPUT = 5;

// ---- Records ----

// One received message. `Data` points into the channel's receive buffer and is valid until
// the next receive on that channel; it is not NUL-terminated by the library (the system's
// senders include the NUL of text data). `Data` is left unchanged when `Len` is 0.
struct RecvMesgInfo {
  uint32_t Cindex = 0;
  int32_t Cmd = 0;
  int32_t Len = 0;
  int32_t MorePending = 0;  // 1 when bytes of a following frame are already buffered
  int32_t FileMode = 0;     // file transfer: 0 text, 1 binary
  int32_t ErrNumber = -1;   // NACK: error number, -1 when none
  const char* ErrDetails = nullptr;  // NACK: details inside Data, or null
  char* Data = nullptr;
  // NACK: bytes of ErrDetails before its NUL or the end of the data. A peer need not send
  // the NUL, so readers of ErrDetails use this length rather than strlen.
  int32_t ErrDetailsLen = 0;
};

// A file held by a channel (an interrupted transfer), closed with the channel.
using ChannelFile = UniqueFile;

// The names of a file receive in progress: the temporary file the stream is written to, in
// the target's directory, and the target it is renamed onto once the stream is complete. The
// temporary file belongs to its owner and is removed with it, so a receive that fails, or a
// channel released while its receive is suspended, leaves no partial file behind.
class PartialFile {
 public:
  PartialFile() noexcept = default;
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { Remove(); }

  // Takes over the temporary file `temp`, which is to become `target`.
  void Own(std::string temp, std::string target);
  bool Owns() const noexcept { return !temp_.empty(); }
  const std::string& Temp() const noexcept { return temp_; }
  const std::string& Target() const noexcept { return target_; }
  // Removes the temporary file now (the target name is kept).
  void Remove() noexcept;
  // Renames the temporary file onto the target: 0, or the errno of the rename (the temporary
  // file stays owned and is removed later).
  int Commit() noexcept;

 private:
  std::string temp_;
  std::string target_;
};

using OnReleaseFunc = void (*)(uint32_t cindex, void* arg);

// One slot of the channel table. A slot whose HalfSize is 0 is free.
struct Channel {
  int32_t Socket = -1;
  uint32_t PeerPid = 0;        // peer process id; for a listener the own id
  int32_t Index = -1;          // own index, -1 after release
  char Type = 'D';             // 'L', 'S', 's', 'B', 'C'; 'D' after release
  uint32_t HalfSize = 0;       // frame limit: 32 for 'L' and 'B', 2048 otherwise; 0 = free
  uint32_t Mode = 0;           // CHN_ bits
  int32_t Partner = -1;
  int32_t LastCmd = 0;         // last command sent
  uint32_t ServiceMask = 0;    // listener: services admitted through it
  OnReleaseFunc OnRelease = nullptr;
  void* OnReleaseArg = nullptr;
  std::unique_ptr<unsigned char[]> Buffer;  // receive area (RecvSize), then send half (HalfSize)
  uint32_t RecvSize = 0;       // bytes of the receive area: HalfSize, or kStreamRecvArea
  int32_t PendingCount = 0;    // bytes buffered beyond the current frame
  int32_t PendingOffset = 0;   // where they start
  uint32_t LastError = 17;     // last result of a receive
  ChannelFile RestartFile;     // interrupted file receive
  int64_t RestartBytes = 0;
  int32_t RestartMode = 0;
  PartialFile RestartNames;    // its temporary file and target
  int32_t RestartError = 0;    // errno of its first local file failure, 0 = none
  int64_t SentBytes = 0;       // partial-send bookkeeping
  int64_t UnsentBytes = 0;
  int32_t UnsentCmd = 0;
  sockaddr_in BroadcastDest{};  // destination while a broadcast frame is sent
  bool HasBroadcastDest = false;
  ChannelFile PendingSendFile;  // interrupted file send
  int32_t PendingSendCmd = 0;   // command of its data frames
  in_addr PeerAddress{};       // TCP peers only; 0.0.0.0 for a Unix-domain peer
  bool UnixDomain = false;     // the socket is a Unix-domain (AF_UNIX) socket
  char PeerName[kPeerNameMax + 1] = {};
};

// ---- Channel table ----
// Sets up the table. total = `connections` with `noSocketMap`, else 2 x connections + base
// (with a socket-to-channel map of total + 16 entries). A second call replaces the table
// (releasing every channel); host address, client name and hooks stay. Returns 0 or 5.
int InitChannels(uint32_t base, uint32_t connections, uint32_t& total, bool noSocketMap,
                 bool suppressNameLookUp);
// Releases every channel and returns all process-wide state of this module (table, host
// address, cached names, client name, hooks, look-up switch) to its initial values. Tests.
void ResetChannels();
uint32_t GetMaxChannels();
// The record of a channel in use, or null for a bad index or a free slot.
Channel* GetChannelRecord(uint32_t cindex);
// Takes the first free slot: 0, 22 (table full), 5 (no memory).
int GetChannel(char type, bool blocking, uint32_t& cindex);
// Closes the channel's socket and frees the slot: 0, 2 (bad index), 6 (slot not in use).
int RelChannel(uint32_t cindex);
// Sends STS_TERM to the partner and releases it, then releases the channel itself.
void CloseChannel(uint32_t cindex);
// Binds a socket to a taken channel (left alone when it already has one); `peer` may be null.
int SetChannel(uint32_t cindex, int socket, const sockaddr_in* peer);
// TCP_NODELAY always, SO_KEEPALIVE when asked; failures are warnings only.
void SetSocketOptions(int socket, bool keepAlive);
int GetSocket(uint32_t cindex);
int ValidateSocket(int socket);
void SetOnRelease(uint32_t cindex, OnReleaseFunc func, void* arg);
// Links two channels as partners (CloseChannel of one terminates the other).
int SetPartner(uint32_t cindex, uint32_t partner);
char ChnType(uint32_t cindex);
// One trace line prefixed "%c#%u(%d, %lu) - " with type, index, socket and peer pid.
void TraceChannel(uint32_t cindex, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Host of a non-blocking host loop: told of channel events (SELECT_ constants).
using PrepareSelectFunc = void (*)(uint32_t cindex, int socket, int event);
void SetFuncPrepareSelect(PrepareSelectFunc func);

// ---- Connections ----
// Connects to `port` on `host` (null: the SetHostAddress address). Mode 1: blocking, then the
// handshake (expects GEN_IDNT, answers GEN_PID). Returns 0 or a result code; `cindex` is -1
// (all ones) after a failure.
int RemoteClientSocket(int port, int mode, uint32_t& cindex, const char* host);
// A TCP listener on any local address; `mask` is the service mask of the IP address filter.
int CreateListenSocket(int port, bool blocking, uint32_t& cindex, uint32_t mask);
// The same bound to one local IPv4 address (dotted; null or "" = any address) with a listen
// backlog of `backlog` connections (CreateListenSocket keeps 5). 13 when `address` is not a
// dotted IPv4 address, 20 when no interface of this host has it, 27 when the port is taken.
int CreateListenSocketOn(const char* address, int port, bool blocking, uint32_t& cindex,
                         uint32_t mask, int backlog);
// A listener on the Unix-domain stream socket at `path`, created with the permission bits
// `mode` (the process umask is set aside while the socket file is made). Its peers pass no
// IP address filter: who may connect is a matter of the file's permissions. A socket file
// left by an earlier process is replaced only when nothing listens on it any more; any
// other file at `path` is never removed (27, traced). 2 for a path that does not fit a
// socket address.
int CreateUnixListenSocket(const char* path, unsigned mode, bool blocking, int backlog,
                           uint32_t& cindex);
// Connects to the Unix-domain listener at `path` and runs the handshake of RemoteClientSocket
// mode 1 (blocking; expects GEN_IDNT, answers GEN_PID). 0 or a result code; `cindex` is -1
// (all ones) after a failure. 20 when nothing listens there.
int LocalClientSocket(const char* path, uint32_t& cindex);
// Who is at the other end of a Unix-domain channel, as the kernel recorded it when the
// peer connected (SO_PEERCRED). 0; 2 for a bad channel; 24 for a channel that is not a
// Unix-domain one; the mapped error of getsockopt.
int GetPeerCredentials(uint32_t cindex, pid_t& pid, uid_t& uid, gid_t& gid);
// Accepts one connection of `listener` into the prepared channel `newIndex`; with
// `sendIdent` sends GEN_IDNT, without it marks the socket for hand-over (never shut down).
// The socket is close-on-exec (see SetSocketInheritable); the new channel keeps CHN_INHERIT
// only when the listener has it. 29 when the address filter refuses the peer. A peer of a
// Unix-domain listener is named after the own host and passes no address filter.
int AcceptSocket(uint32_t listener, uint32_t newIndex, bool sendIdent);
// Takes over an inherited connected socket. The socket is made close-on-exec: the programs
// this process starts never hold its connection.
int SetSocket(uint32_t cindex, int socket);
// Clears close-on-exec on the channel's socket, so that the next program started inherits
// the connection. Every socket of the table is close-on-exec, accepted ones included; a
// process that hands a connection to a program it starts asks for that here, right before it
// starts the program (in the child between fork and exec, where other children cannot see
// it). 0; 2 for a bad channel; 4 for a channel without CHN_INHERIT (accepted through a
// non-blocking listener); the mapped fcntl error.
int SetSocketInheritable(uint32_t cindex);

// ---- Identification handshake ----
// Sends own pid, ";" and the identification bytes as GEN_IDNT (GEN_RECONN with `reconnect`).
int SendIdentString(uint32_t cindex, bool reconnect);
// Checks a received identification. Null on success (pid handed out), else the reason text.
// Reads only `len` bytes of `data`.
const char* CheckIdentString(int32_t cmd, int32_t len, const char* data, uint32_t& pid);
// The eight identification bytes; `length` = 8.
const unsigned char* GetIdentString(int32_t& length);
// Receives (when `msg` is null) and checks the peer's identification; answers GEN_PID when
// the message was given or was GEN_RECONN. Any failure closes the channel.
int CheckVersion(uint32_t cindex, RecvMesgInfo* msg, uint32_t& pid);
// GEN_PID: own pid (and the client name of SetSupportedClient).
int SendPidMesg(uint32_t cindex);
void SetSupportedClient(std::string_view name);
// A channel's PeerName, "IllArg" for a bad index.
const char* GetSupportedClient(uint32_t cindex);

// ---- Addresses and names ----
// Address used by RemoteClientSocket without a host; null means 127.0.0.1. 13 on failure.
int SetHostAddress(const char* host);
// By name, else as dotted address; 13 when neither works. Port is left 0.
int GetInetAddress(const char* host, sockaddr_in& addr);
// Own host name, lower-cased, at most 63 characters, cached; "<null>" when unreadable.
const char* GetNameOfServer(std::size_t& length);
void GetServerIpAddress(std::string& out);
void GetPeerIpAddress(uint32_t cindex, std::string& out);
// Called once when reverse name look-up is switched off.
void SetInformAboutDisable(void (*callback)());
bool IsNameLookUpEnabled();
// Reverse look-up used for peer names: fills `name` and returns 0, or returns the resolver
// status (HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA). Tests replace it; null restores
// the system resolver.
using ReverseLookUpFunc = int (*)(in_addr addr, std::string& name);
void SetReverseLookUp(ReverseLookUpFunc func);

// ---- Interrupts ----
// Blocking connects, sends and receives start again after a signal, except while `*flag` is
// set (a program's "interrupted" flag, set by its signal handler, which must be installed
// without SA_RESTART): then they fail with EINTR (result 256 + EINTR), so that a user's
// Ctrl-C ends a wait that no time-out bounds. Null: always start again (the default).
void SetInterruptFlag(const volatile std::sig_atomic_t* flag);

// ---- Frames ----
// Sends `len` bytes under `cmd`, cut into frames of at most HalfSize - 4 data bytes. `len` 0
// sends a header-only frame (data may be null). 2: bad channel, negative length, null data.
int SendMesg(uint32_t cindex, int32_t cmd, int32_t len, const void* data);
// Reads exactly one frame. 11 (channel released) for an illegal length field; 19 when the
// peer closed. Surplus bytes stay buffered for the next call (MorePending = 1).
int RecvMesg(uint32_t cindex, RecvMesgInfo& msg);
// Reads the reply to `sentCmd`: 0 for GEN_ACK (also GEN_PID/GEN_RECONN after GEN_IDNT or
// GEN_RECONN) and STS_TERM, 16 for GEN_NACK (details parsed), 15 for anything else (channel
// closed). A failed receive closes the channel (except 12).
int RecvAckMesg(uint32_t cindex, RecvMesgInfo& msg, int32_t sentCmd);
// GEN_NACK with the given details; none when `len` is 0 or `data` null.
int SendNackMesg(uint32_t cindex, int32_t len, const void* data);
// Parses NACK data: [0xED evt] [control char] number separator details. Never reads past
// msg.Len; ErrDetails/ErrDetailsLen point into msg.Data.
void ExtractErrorDetails(RecvMesgInfo& msg, uint32_t cindex, int32_t sentCmd);
// Raw bytes without a frame header; 0 or a result code.
int SendFunc(uint32_t cindex, const void* bytes, int32_t len);
// One raw recv: byte count, 0 when the peer closed, -1 on error or bad channel.
int RecvFunc(uint32_t cindex, void* buffer, int32_t size);
// Last result of a receive on the channel (initially 17); 2 for a bad index.
uint32_t GetLastErrorCode(uint32_t cindex);
int SetAsciiMode(uint32_t cindex, bool ascii);
// 1 when the peer talks ASCII (the default), also for an out-of-range index.
int isTalkingAscii(uint32_t cindex);

// ---- Text streams ----
// Hands back the text before the next `separator` (2 bytes, both set to NUL) and keeps the
// rest buffered; the channel enters line mode. A separator at the very start hands back the
// bytes after it at the buffer start with Len 0 and MorePending = their count. Before line
// mode, buffered bytes starting with a control character are handed back whole with 25.
// A full line buffer (2047 bytes) without a separator is handed back whole with result 1.
int RecvNext(uint32_t cindex, RecvMesgInfo& msg, const char* separator);
// Declares `count` bytes at the buffer start buffered again; 24 when bytes are buffered.
int UndoRecvNext(uint32_t cindex, int32_t count);
// size >= 0: hands back at most min(size, 2048) bytes, buffered ones first. size < 0:
// restores -size bytes at the buffer start (a count taken from MorePending) and acts as
// RecvNext.
int ReadChunk(uint32_t cindex, RecvMesgInfo& msg, const char* separator, int32_t size);

// ---- File transfer ----
// A file travels as an optional GEN_FILETYPE frame (one byte: 1 binary, 0 text), frames of at
// most 2044 data bytes under the sender's command (GEN_DATA in this system) and a closing
// GEN_ACK, which the caller of SendFile sends; GEN_NODATA or GEN_NACK may stand in place of
// the stream. The file type only selects the local open mode; bytes travel unchanged.

// Sends the file at `path` as data frames under `cmd`, after GEN_FILETYPE 1 when `binary`.
// The file is opened before anything is sent, so a missing file sends nothing. Does not send
// the closing GEN_ACK. Returns 0; 2 (bad channel or no path); 4 (a suspended send is pending
// on the channel); 12 (non-blocking channel: the send is suspended, ResumeSendFile goes on);
// the mapped error of opening or reading the file; or the first failing frame's result.
int SendFile(uint32_t cindex, const char* path, bool binary, int32_t cmd);
// Goes on with a send suspended by SendFile or an earlier ResumeSendFile: finishes the frame
// that would have blocked, then sends the rest of the file. Same results as SendFile; 21 when
// no send is suspended on the channel.
int ResumeSendFile(uint32_t cindex);
// Receives a file stream into `path`. The stream is written to a new temporary file in the
// directory of `path` and renamed onto `path` only when the stream ends with GEN_ACK after
// data, so `path` never holds half a file and a file already there is only replaced by a
// complete one. Returns 0 (file complete); 28 (no data: GEN_ACK, GEN_NODATA or an empty data
// frame before any data; no file); 16 (GEN_NACK: msg.ErrNumber and msg.ErrDetails hold its
// details); 15 (protocol violation); 24 (empty data frame after data); 12 (non-blocking
// channel: the receive is suspended and a later call continues it, `path` may then be null);
// 2 (bad channel, or no path when nothing is suspended); or the receive error. When the
// local file could not be created, written or put in place, the stream is still read to its
// end; a stream that would have given 0 then gives 256 + the errno of the failing file
// operation instead, so a local failure is never reported as success. On every result but 0
// and 12 the temporary file is removed and `path` is left as it was. msg.FileMode ends as the
// type of the file (0 text, 1 binary).
int RecvFile(uint32_t cindex, const char* path, RecvMesgInfo& msg);

// ---- Waiting ----
// Waits up to `msecs` (0: no limit) for input on `first` and/or `second` (kNoChannel for
// none). ready[0]/ready[1] = the index when that channel is ready, else -1; ready[2] = -1.
// 23 on time-out, 14 when poll fails or a listener reports an error (channel released).
int WaitForWork(int32_t msecs, uint32_t first, uint32_t second, std::array<int32_t, 3>& ready);
// The same in seconds (0: no limit), in slices of at most 2147483 seconds.
int WaitForWorkSeconds(uint32_t seconds, uint32_t first, uint32_t second,
                       std::array<int32_t, 3>& ready);
// Sleeps `msecs` (> 0, else 2). Returns 0.
int msleep(int32_t msecs);

// Called by AcceptKill when the client channel has input: reads the client's message into
// `buffer` and sets `kill` > 0 to abort the server's command. 15 ends the wait with a kill.
using KillHandler = int (*)(uint32_t client, RecvMesgInfo& buffer, int32_t cmd, int32_t& kill);
// Waits for the reply to `cmd` on `server` while `client` may ask to abort it. -2: the reply
// is in `message`; -1: TAV_KILLREPLY after a kill; -3: a reply, then TAV_KILLREPLY (the
// reply stays in `message`, its data copied to the server's send half); else a result code.
int AcceptKill(uint32_t seconds, uint32_t server, uint32_t client, RecvMesgInfo& message,
               int32_t cmd, KillHandler handler);

// ---- Broadcast ----
// UDP socket with SO_BROADCAST; scope 1: bound to 127.0.0.1:port, 2: any address, port 0,
// else any address and port.
int CreateBroadcastSocket(int port, int scope, uint32_t& cindex);
// One datagram per frame under `cmd` to `dest` (null: 255.255.255.255 and `port`).
int SendBroadcast(uint32_t cindex, int32_t len, const void* bytes, int port,
                  const sockaddr_in* dest, int32_t cmd);
// Receives one datagram into `buffer`; `nrbytes` its size, `sender` the dotted address.
int RecvBroadcast(uint32_t cindex, int32_t size, char* buffer, std::string& sender,
                  sockaddr_in& from, int32_t& nrbytes);

}  // namespace tak
