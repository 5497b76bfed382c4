// The shared configuration file of all processes of the system: keyword=value lines parsed
// into one configuration record at start-up.
//
// Each process uses the keys it needs; the component server reads TraceLevel,
// SuppressNameLookUp, TAV_TopDir and TAV_WorkDir, the others are parsed and kept. Parsing
// never stops at a faulty line: every error is printed on standard error with its line
// number, prefixed with the program name, so one run reports all faulty lines.
#pragma once

#include <string>

namespace tak {

// ---- File and defaults ----
inline constexpr const char* kDefaultConfigFile = "config.txt";
inline constexpr long kNotGiven = -1;                    // port fields: key not in the file
inline constexpr long kDefaultOldLogAge = 7 * 86400;     // seconds
inline constexpr long kDefaultOldLogSize = 512 * 1024;   // bytes
inline constexpr long kDefaultMaxExecPlan = 1;
inline constexpr long kDefaultMaxConnections = 16;
// The component listener's own keys. It listens on loopback unless TAK_ListenAddress names
// another address ("none": no TCP socket, only TAK_ListenSocket), admits peers within
// TAK_HandshakeTime seconds of their connect, and serves at most
// TAK_MaxConnectionsPerSource sessions to one peer (default: a quarter of MaxConnections).
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
inline constexpr const char* kListenAddressNone = "none";
inline constexpr long kDefaultHandshakeTime = 5;  // seconds

// ---- The configuration record ----
// Text fields are empty when their key is not in the file (a key's value is never empty).
struct ConfigParams {
  long TraceLevel = 0;               // trace flags
  long OldLogAge = kDefaultOldLogAge;    // OldLogFiles: age in seconds
  long OldLogSize = kDefaultOldLogSize;  // OldLogFiles: size in bytes
  long DebugMode = 0;                // bits 0..6 when bit 0x8000 was given
  long DebugLevel = 1;               // bits 8..14 of DebugMode when bit 0x8000 was given
  long AllowCaching = 0;
  long SrvPort = kNotGiven;          // SRV_PortNr or LS_PortNr
  long LdfPort = kNotGiven;          // LDF_PortNr or PortNr
  long TavPort = kNotGiven;          // TAV_PortNr
  long TakPort = kNotGiven;          // TAK_PortNr
  long VornSupport = 0;
  long SuppressNameLookUp = 0;       // non-zero: no reverse name look-up of peers
  std::string WaitForListener;       // WaitForListener or WaitForTAV
  std::string MasterServer;          // host:port
  std::string LdfCommand;            // LDF_Command before its last ":"
  std::string LdfCommandArg;         // ... and after it
  std::string TavCommand;
  std::string TavCommandArg;
  std::string TakCommand;
  std::string TakCommandArg;
  long MaxExecPlan = kDefaultMaxExecPlan;
  long MaxConnections = kDefaultMaxConnections;
  long TakDisconnectTime = 0;
  long FailureLimit = 0;
  std::string TargetServer;
  std::string ReposFile;
  std::string ReposBuild;
  std::string WorkDir;
  std::string LdfTraceFile;
  std::string TavTopDir;             // top directory of the manager-side tree
  std::string TavWorkDir;            // work directory of the manager-side tree
  std::string TavToutOpen;
  std::string TavToutTerm;
  // The component listener (see the defaults above).
  std::string TakListenAddress;      // TAK_ListenAddress: IPv4 address or "none"; empty: loopback
  std::string TakListenSocket;       // TAK_ListenSocket: path of a Unix-domain socket; empty: none
  long TakAdmitOwnNetwork = 0;       // TAK_AdmitOwnNetwork: non-zero admits the own /24 always
  long TakNetworkStop = 0;           // TAK_NetworkStop: non-zero honours GEN_STOP from TCP peers
  long TakMaxPerSource = kDefaultMaxConnections / 4;  // TAK_MaxConnectionsPerSource
  long TakHandshakeTime = kDefaultHandshakeTime;  // TAK_HandshakeTime, seconds
};

// ---- Parsing ----
// Parses the file at `path` (null: "config.txt") into `params`, which is first reset to the defaults (also on
// failure, so a caller can go on with them). Returns 0 on success, 7 (CL_OPEN_FAILED) when the
// file cannot be opened, 8 (CL_PARSE_FAILED) when it has a hard error, or a soft error
// (duplicate or unknown keyword, MasterServer without port) while the file's own TraceLevel
// has bit 0x8000. Out-of-range values of keys that are only reported (TraceLevel,
// AllowCaching, VornSupport, SuppressNameLookUp, TAK_DisconnectTime, FailureLimit and the
// parts of OldLogFiles) leave the default in place and do not change the result; a
// MasterServer value without ":" is not stored.
int GetParams(const char* path, ConfigParams& params);

}  // namespace tak
