// The component listener: accepts the manager's connections and starts one component server
// per connection, inetd style, with the connected socket inherited.
//
// Where it listens: TCP on 127.0.0.1 and the component port (TAK_PortNr, -P), unless -L or
// TAK_ListenAddress names another local IPv4 address ("none": no TCP socket); and, when
// TAK_ListenSocket names a path, on a Unix-domain socket there (mode 0660, group of the
// listener's user). A TCP peer is admitted through the IP address filter (service TAK; the
// own network only when TAK_AdmitOwnNetwork is set); a Unix-domain peer through the socket
// file's permissions, and the kernel tells its user and process id, which its log lines name.
//
// A connection is greeted with the identification; the peer answers GEN_PID and then asks
// for a component server with INTF_GET (output name, profile name) within TAK_HandshakeTime
// seconds (default 5). The listener checks both names, looks up the interface of the profile
// (TOP/Interfaces/INTERFACE, the program `tav setup` installs there), refuses a program or
// program directory that anyone but root and the listener's own user could change, and starts
// it as the leader of a session of its own with "-s SOCKET -a OUTPUT -b PROFILE -p CONFIG -t
// LEVEL"; then it answers GEN_ACK and closes its own copy of the socket, so the connection
// belongs to the started program alone. Every refusal is a GEN_NACK with a TAV error message.
//
// Bounds: sessions in total (MaxConnections) and per peer (TAK_MaxConnectionsPerSource,
// default a quarter of the total; a Unix-domain peer counts by user id), or the environment's
// TAK_LISTENER_INSTANCES and TAK_LISTENER_PER_SOURCE; a session's lifetime (TAK_DisconnectTime
// seconds, 0 = none), after which its whole process tree is ended. Connections in their
// handshake are bounded by the descriptors the process may hold; when the table, or one
// peer's share of it, is full, the oldest connection of that peer (of the peer holding most,
// when the table is full) is closed to make room, so idle connections never keep a real
// client out. No reverse name look-up is ever made: peers are logged by address.
//
// Stopping: SIGTERM or SIGINT; GEN_STOP over the Unix-domain socket from root or the
// listener's own user; GEN_STOP over TCP only when TAK_NetworkStop is set, and then only from
// 127.0.0.1 or the own host address. The sessions it started keep running. Exit status 0 for
// a requested stop, 1 for a failed start-up, 2 for a fatal error while serving.
//
// Root: started as root it refuses to run unless -u names the user to run as; it binds its
// sockets, hands the trace log and the socket file to that user and then drops to it for
// good (supplementary groups, group, user), checking that root cannot be regained.
//
// Single-threaded: one poll loop over the listening sockets, the connections still in their
// handshake and a signal descriptor; ending a session's process tree runs in a helper process
// so that the loop never waits for it.
#pragma once

#include <cstdint>
#include <string>

namespace tak {

// ---- Names and limits ----
inline constexpr const char* kListenerProgramName = "tak_listener";
inline constexpr char kListenerTraceType = 'L';
// Connections in their handshake at one time: as many as the descriptor limit (raised to its
// hard limit at start-up) leaves beside kListenerReservedFds, but at most this many.
inline constexpr uint32_t kListenerMaxPendingCap = 512;
inline constexpr uint32_t kListenerMinPending = 16;
inline constexpr uint32_t kListenerReservedFds = 32;
// One peer's share of the handshake table: a quarter of it, at least this many.
inline constexpr uint32_t kListenerMinPendingPerPeer = 4;
// Permission bits of the Unix-domain socket file.
inline constexpr unsigned kListenerSocketMode = 0660;
// Environment settings of the session limits (like xinetd's `instances` and `per_source`).
// Unset: the configuration's MaxConnections in total and TAK_MaxConnectionsPerSource per peer.
inline constexpr const char* kListenerInstancesKey = "TAK_LISTENER_INSTANCES";
inline constexpr const char* kListenerPerSourceKey = "TAK_LISTENER_PER_SOURCE";

// Exit codes of the program.
inline constexpr int kListenerExitOk = 0;       // -V, or a requested stop
inline constexpr int kListenerExitStartup = 1;  // usage, or the start-up failed
inline constexpr int kListenerExitFatal = 2;    // a fatal error while serving

// ---- Settings ----
struct ListenerOptions {
  std::string ConfigFile = "config.txt";  // -p
  unsigned TraceLevel = 0x4000;           // -t, else the configuration's TraceLevel
  bool CmdLineTraceLevel = false;         // -t was given
  long Port = -1;                         // -P, else TAK_PortNr; 0 picks a free port
  std::string ListenAddress;              // -L, else TAK_ListenAddress, else 127.0.0.1
  std::string User;                       // -u: the user to run as after binding (root only)
};

// ---- Running ----
// Parses "V?p:t:P:L:u:". Returns -1 to go on, else the exit code (usage 1, -V 0) after printing.
int ParseListenerOptions(int argc, char** argv, ListenerOptions& options);
// Starts up (trace, configuration, directory trees, listening socket) and serves until the
// listener is told to stop. Returns the process exit code.
int RunListener(const ListenerOptions& options);

// Returns the process-wide state to its initial values (tests).
void ResetListenerState();

}  // namespace tak
