// What the files of the channel module share: the process-wide state record and its
// accessor, and the helpers that more than one file calls. Internal to the module; its users
// include cs_comm.h.
#pragma once

#include <cerrno>
#include <csignal>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commlib/cs_comm.h"
#include "commlib/trace.h"

namespace tak::comm_detail {

// ---- Process-wide state ----

// The system resolver's reverse look-up; the one in use until a test replaces it.
int SystemReverseLookUp(in_addr addr, std::string& name);

struct CommState {
  // The channel table; a slot whose HalfSize is 0 is free.
  std::unique_ptr<Channel[]> Channels;
  // Number of slots in Channels.
  uint32_t MaxChannels = 0;
  // Socket number -> channel index (-1 free) for hosts driving non-blocking channels through
  // the select hook; empty when the table was set up without it.
  std::vector<int32_t> Socket2Cindex;
  // The select hook of such a host, told of channel events; null for blocking users.
  PrepareSelectFunc FuncPrepareSelect = nullptr;
  // Reverse name look-up of peers: on until suppressed or switched off after a slow resolver.
  bool NameLookUp = true;
  // Called once when NameLookUp is switched off.
  void (*InformAboutDisable)() = nullptr;
  // The reverse look-up in use (the system resolver unless a test replaced it).
  ReverseLookUpFunc ReverseLookUp = SystemReverseLookUp;
  // Address RemoteClientSocket connects to when no host is given.
  in_addr HostAddress{htonl(INADDR_LOOPBACK)};
  // Client name sent with GEN_PID (SetSupportedClient); empty for none.
  std::string SupportedClient;
  // Own host name, lower-cased, once read.
  std::string ServerName;
  bool ServerNameRead = false;
  // The identification bytes, check byte computed on first use.
  std::array<unsigned char, kIdentLength> Ident{};
  bool IdentReady = false;
  // While the flag it points to is set, a blocking connect, send or receive that a signal
  // interrupts returns instead of starting again (SetInterruptFlag); null: always again.
  const volatile std::sig_atomic_t* InterruptFlag = nullptr;
};

// The one state record of the process (defined in cs_comm.cpp).
CommState& Comm();

// Calls `fn` again while it fails with EINTR, unless the process's interrupt flag is set:
// then the failure (errno EINTR) is returned, so that the caller's wait ends.
template <typename Fn>
auto RetryUnlessInterrupted(Fn&& fn) {
  for (;;) {
    auto rc = fn();
    if (rc != -1 || errno != EINTR) return rc;
    const volatile std::sig_atomic_t* flag = Comm().InterruptFlag;
    if (flag != nullptr && *flag != 0) return rc;
  }
}

// ---- Small helpers ----

// Traces a failed system call `op` with its result code, when errors are traced.
void TraceSysError(const char* op, int code);

// The record of a channel in use, or null for a bad index or a free slot.
Channel* Use(uint32_t cindex);

inline bool IsBlocking(const Channel& ch) { return (ch.Mode & CHN_BLOCKING) != 0; }

// Tells the select hook of a host driving non-blocking channels about a channel event.
void TellSelect(const Channel& ch, int event);

// Stores `name` as the channel's PeerName, cut to kPeerNameMax characters.
void SetPeerName(Channel& ch, std::string_view name);

// The dotted form of an IPv4 address ("?" when it cannot be formatted).
void FormatDotted(in_addr addr, std::string& out);

// ---- Sending ----

// Finishes a frame whose send would have blocked, when the whole frame (header and data) sits
// at the start of the channel's send half: sends its last UnsentBytes bytes. 0, 12 when it
// would block again (UnsentBytes updated), or the send's result.
int SendUnsentFrame(Channel& ch);

// ---- Setting up channels ----

// Closes the channel (CloseChannel) unless it was already released.
void ReleaseIfUsed(uint32_t cindex);

// Ends setting up channel idx after the system call `op` failed: traced, the channel released
// (closing its socket, if it has one) and the result code returned.
int ReleaseAfterFailure(uint32_t idx, const char* op);

// Opens an IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM) for channel idx, with `peer` as its
// peer address (null: none). On failure the channel is released.
int OpenChannelSocket(uint32_t idx, int type, const sockaddr_in* peer, int& sock);
// Opens a Unix-domain stream socket for channel idx, whose peer is on this host. On failure
// the channel is released.
int OpenUnixChannelSocket(uint32_t idx, int& sock);

// Binds channel idx's socket to `host` (host byte order) and `port`. On failure the channel is
// released; an address in use or a refusal is not traced, since callers answer those themselves.
int BindChannelSocket(uint32_t idx, int sock, uint32_t host, int port);

// ---- IP address filter ----
// Listeners admit peers through the IP address filter (the "enabled.txt" service table).
// These two functions are the only places where channels meet the filter: a listener loads
// the table for its service mask, AcceptSocket asks it about every peer (ipfilter.h).
void LoadIPFilterForListener(uint32_t serviceMask);
int CheckIPFilterForPeer(uint32_t serviceMask, in_addr peer);

// ---- Peer names ----

// Names the peer of a channel: the own host for a loopback peer, else the reverse look-up
// (switched off for good when the resolver is slow or broken), else the dotted address.
void StorePeerName(Channel& ch, const sockaddr_in& peer);

// Stores the pid (and client name) of GEN_PID/GEN_RECONN data. A first byte below 32 is the
// offset of a client name; an offset outside the data is ignored.
void StorePeerPid(Channel& ch, const char* data, int32_t len);

}  // namespace tak::comm_detail
