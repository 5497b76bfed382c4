// The component listener: accepts the manager's connections on the component port and starts
// one component server per connection, inetd style, with the connected socket inherited.
//
// A connection is admitted through the IP address filter (service TAK) and greeted with the
// identification; the peer answers GEN_PID and then asks for a component server with INTF_GET
// (output name, profile name). The listener checks both names, looks up the interface of the
// profile (TOP/Interfaces/INTERFACE, the program `tav setup` installs there) and starts it with
// "-s SOCKET -a OUTPUT -b PROFILE -p CONFIG -t LEVEL"; then it answers GEN_ACK and closes its
// own copy of the socket, so the connection belongs to the started program alone. Every
// refusal is a GEN_NACK with a TAV error message. Sessions are bounded in total and per peer
// address; children are reaped and each session is logged to the trace (peer, profile, pid,
// exit status). GEN_STOP from a local peer (127.0.0.1 or the own host address), SIGTERM or
// SIGINT ends the listener; the sessions it started keep running. Single-threaded: one poll
// loop over the listening socket, the connections still in their handshake and a signal
// descriptor.
#pragma once

#include <cstdint>
#include <string>

namespace tak {

// ---- Names and limits ----
inline constexpr const char* kListenerProgramName = "tak_listener";
inline constexpr char kListenerTraceType = 'L';
// Connections in their handshake at one time; more wait in the kernel's backlog.
inline constexpr uint32_t kListenerMaxPending = 16;
// Connections in their handshake from one peer address; more from it are closed at once, so
// that one peer cannot hold every handshake slot.
inline constexpr uint32_t kListenerMaxPendingPerSource = 4;
// Seconds a connection may take from its acceptance to its INTF_GET.
inline constexpr int kListenerHandshakeSeconds = 10;
// Environment settings of the session limits (like xinetd's `instances` and `per_source`).
// Unset: the configuration's MaxConnections in total, and that many per peer address.
inline constexpr const char* kListenerInstancesKey = "TAK_LISTENER_INSTANCES";
inline constexpr const char* kListenerPerSourceKey = "TAK_LISTENER_PER_SOURCE";

// Exit codes of the program.
inline constexpr int kListenerExitOk = 0;
inline constexpr int kListenerExitStartup = 1;

// ---- Settings ----
struct ListenerOptions {
  std::string ConfigFile = "config.txt";  // -p
  unsigned TraceLevel = 0x4000;           // -t, else the configuration's TraceLevel
  bool CmdLineTraceLevel = false;         // -t was given
  long Port = -1;                         // -P, else TAK_PortNr; 0 picks a free port
};

// ---- Running ----
// Parses "V?p:t:P:". Returns -1 to go on, else the exit code (usage 1, -V 0) after printing.
int ParseListenerOptions(int argc, char** argv, ListenerOptions& options);
// Starts up (trace, configuration, directory trees, listening socket) and serves until the
// listener is told to stop. Returns the process exit code.
int RunListener(const ListenerOptions& options);

// ---- Checks on what arrives from the wire ----
// A name that may become a path element and a program argument: 1 to 256 characters of A-Z,
// a-z, 0-9, "_", "." and blank, and neither "." nor "..".
bool IsLegalSessionName(const std::string& name);

// Returns the process-wide state to its initial values (tests).
void ResetListenerState();

}  // namespace tak
