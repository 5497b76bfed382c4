// The manager library's start and end, and the manager's connection client: the table of
// open component-server connections and the operations that start a component server through
// the component listener, open its database connection, run questions on it, collect their
// results into the current output's service document, and close and terminate it again.
//
// InitTAV creates the top and work directory trees, an empty connection table, and starts the
// XML layer and the conversion library; ExitTAV undoes it. Both are called once per process,
// by the component server and the manager alike.
//
// Every wait for a component server is bounded by a time-out and also watches the caller's
// upstream channel (the channel on which this process receives its own orders; -1 for none):
// TAV_KILL there aborts the wait (84, `killed` set), STS_TERM or GEN_STOP ends it (100, the
// program state becomes "caused by term command" and the channel is closed), a lost upstream
// channel likewise (400, "caused by lost connection"). While the process is ending (program
// state 2, 3 or 5) every wait lasts at most 5 seconds. A command that gives up on a component
// server terminates it (STS_TERM, 3 s, then its process tree when that process holds the
// connection) and returns 19: the connection is gone; a server that could not be ended is
// named, with the cause, in the command's record. Failures of the connection operations also write an event into the service
// document. Connection operations return true (1) / false (0) and fill the TAV error record
// passed last, reset at entry; command operations return a CommLib result code (0 = success).
// Single-threaded; waits use WaitForWorkSeconds over two channels, never threads.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/TStringList.h"
#include "base/TStrings.h"
#include "formats/RunRecords.h"
#include "manager/TAV_Errors.h"

namespace tak {

// ---- Program state (shared by the component server and the manager) ----
inline constexpr int PROG_STATE_NORMAL = 1;
inline constexpr int PROG_STATE_BREAK = 2;         // "caused by break signal"
inline constexpr int PROG_STATE_TERM_COMMAND = 3;  // "caused by term command"
inline constexpr int PROG_STATE_NORMAL_END = 4;    // "normal termination"
inline constexpr int PROG_STATE_LOST = 5;          // "caused by lost connection"
inline constexpr int PROG_STATE_PROTOCOL = 6;      // "caused by protocol error"

// The process's state; written by signal handlers too, hence sig_atomic_t.
volatile std::sig_atomic_t& ProgState();
// "normal", "caused by break signal", ... for a state value; "unknown" for others.
const char* GetProgState(int state);

// ---- Limits ----
inline constexpr std::size_t kTakReplyMax = 8192;   // replies of a component server
inline constexpr long kTerminateWaitMs = 3000;      // from STS_TERM to killing the process tree
inline constexpr long kUnverifiedEndWaitMs = 2000;  // more for a server that cannot be killed
inline constexpr unsigned long kEndingTimeout = 5;  // seconds a wait lasts while ending

// Creates the directory trees under `top` and `work` (relative names are taken from the working
// directory), the empty connection table, and initialises the XML layer and the conversion
// library. Returns the conversion library's result; `err` holds its failure.
bool InitTAV(const char* top, const char* work, OSError& err);
// Destroys the connection table and ends the XML layer; returns true.
bool ExitTAV();

// The connection table: entries PROFILE 0x01 CHANNEL 0x01 PID 0x01 CONNINDEX, sorted.
TStringList& TAVConnectionTable();
// The entry of `profile`: true with its channel, process id, connection index and table
// position; false with 0, 0, -1 and -1 when the profile has none.
bool GetConnectionEntry(std::string_view profile, uint32_t& channel, uint32_t& pid, long& connIndex,
                        int32_t& position);
// Empties the table and returns the program state to normal (tests).
void ResetConnectionClient();

// The time-out a wait uses: `timeout`, but at most 5 seconds (also for 0, "no limit") while
// the program state is 2, 3 or 5.
unsigned long GetActiveTimeout(unsigned long timeout);

// Ends a component server: STS_TERM on `channel` (when it is open; the channel is released),
// up to 3000 ms for process `pid` to end, then its process tree is killed top-down. The id is
// the peer's own claim (GEN_PID), so the process is only killed when it really holds the other
// end of the channel (__IsPeerProcess, checked while the channel is still open). A process
// that cannot be verified (another user's, when this process is not root) is never killed: it
// is given kUnverifiedEndWaitMs more to end by itself, as a component server does shortly
// after its question's time limit. pid 0 (or this process): nothing to wait for. True when the
// process is known to be gone (or there was none to end); false with `cause` naming the
// process and why it is still there (the failed kill's error, or EPERM for a process that was
// not verified and so not killed).
bool TerminateTakProcess(uint32_t channel, uint32_t pid, OSError& cause);
// SIGTERM to the component server of every open connection whose process id was verified
// when it was opened: the last resort of a program that must end at once. Async-signal-safe.
// True when every signal could be sent.
bool EndStartedServersNow();

// ---- Question records ----
// The question record of one question: time-out in seconds (decimal text), question number,
// group, question file, profile and, when `arguments` is not null, the extra arguments; and
// the TAV_EXEC payload built from it (a counted field list). False when a field is too long
// for the list.
bool BuildQuestionRecord(unsigned long timeout, std::string_view number, std::string_view group,
                         std::string_view question, std::string_view profile,
                         const std::string* arguments, TStrings& record, std::string& data);

// ---- Commands to a component server ----
// Sends `command` with `data` on `channel` and waits for the reply. GEN_ACK: its data goes to
// `reply` (0 is returned) when it fits in `max` bytes, else 5. GEN_NACK: the server's TAV error
// message replaces `rec` and 16 is returned. Other failures: the CommLib result, with the
// CommLib cause and TAV error 400 in `rec`. `trace` is a trace mask: 0x2000 traces the
// command, 0x4000 the failure.
int ExecCmd_OnTakServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                        int32_t length, std::size_t max, std::string& reply, TAVError& rec);
// The same while watching `upstream` for at most the active time-out. Time-out: 83 and the
// server terminated. Upstream orders as described at the top. A GEN_NACK (16), a reply too
// large (5) or another failure that leaves the connection standing is returned with the
// server still connected; everything else terminates the server and returns 19.
int ExecCmd_OnTakServerNonBlocking(unsigned trace, unsigned long timeout, uint32_t channel,
                                   uint32_t pid, int32_t command, const void* data, int32_t length,
                                   std::size_t max, std::string& reply, int32_t& upstream,
                                   int& killed, TAVError& rec);

// ---- Connections ----
// The port value of OpenConnection and TestProfile that means: the listener's Unix-domain
// socket set with SetListenerSocket, not a TCP port.
inline constexpr int kListenerSocketPort = 0;
// The path of the listener's Unix-domain socket for kListenerSocketPort (empty: none set).
// Kept for the process (also across ResetConnectionClient); an empty path forgets it.
void SetListenerSocket(std::string_view path);
const std::string& ListenerSocket();
// Starts the profile's component server through the listener on `port` of this machine (or
// on its Unix-domain socket for kListenerSocketPort; 79 when none is set) and
// opens its database connection; the connection is written into the service document and
// entered in the table. Failures: 16, 69 (nothing else happens then), the profile's errors,
// 79, 83, 84, 100, 405, the server's refusal of CON_OPEN, 95; every failure after the first
// checks writes the profile's connection and an event, and leaves no server running.
bool OpenConnection(unsigned trace, unsigned long timeout, int port, std::string_view profile,
                    int32_t& upstream, int& killed, TAVError& rec);
// CON_CLOSE to the profile's server, which is then terminated; the entry is removed on every
// path but 16 and 68.
bool CloseConnection(unsigned trace, unsigned long timeout, std::string_view profile,
                     int32_t& upstream, int& killed, TAVError& rec);
// Opens and closes a connection for the profile inside a throw-away output (the profile-test
// time-out). 15 when an output is open. The output is deleted again; `rec` keeps the first
// failure.
bool TestProfile(unsigned trace, int port, std::string_view profile, int32_t& upstream, int& killed,
                 TAVError& rec);
// Runs one question (record and payload of BuildQuestionRecord) on its profile's connection
// and writes its execute results into the service document; the question's programs are
// removed from the output afterwards. Failures: 16, 68, the server's refusal, 83, 84, 100,
// 400, 94, 95; each writes an event.
bool ExecuteQuestion(unsigned trace, const TStrings& question, const void* data, int32_t length,
                     int32_t& upstream, int& killed, TAVError& rec);
// The execute results of the last ExecuteQuestion as the server reported them (a fresh
// record when none came).
const ExecuteResults& LastExecuteResults();
// The connection table, one entry a line, in a new unique file of WORK/Temp. 56, 65.
bool GetConnectionStatus(std::string& path, TAVError& rec);
// Closes every open connection with the connection time-out. A kill ends it with false; so
// does a close that leaves its entry in place (it would be tried forever). True when the
// table is empty at the end.
bool ShutdownAllConnections(unsigned trace, int32_t& upstream, int& killed);

// ---- Generic client commands ----
// Each returns 0 or a CommLib result code; on failure `errors` holds an error-line list (a
// counted field list of Vimra internal error lines, class "COM" for this side's failures, or
// the server's own NACK data unchanged). On entry `errors` is the empty list (one byte 0).
int ExecCmd_OnServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                     int32_t length, std::string& errors);
// The local file is deleted first; "no data" (28) is success without a file.
int ExecCmd_ReceiveFileFromServer(unsigned trace, uint32_t channel, int32_t command,
                                  const void* data, int32_t length, const char* file,
                                  std::string& errors);
// stream: GEN_DATA frames until GEN_ACK, appended to `reply` (data beyond `max` is read and
// dropped, result 5); otherwise one reply whose data goes to `reply`.
int ExecCmd_ReceiveMessageFromServer(unsigned trace, uint32_t channel, int32_t command,
                                     const void* data, int32_t length, bool stream, std::size_t max,
                                     std::string& reply, std::string& errors);
// After the command's GEN_ACK the file stream and GEN_ACK; the final reply's data is
// returned in `errors`. A failed send also sends the error list as GEN_NACK.
int ExecCmd_SendFileToServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                             int32_t length, const char* file, int filetype, std::string& errors);
// After the command's GEN_ACK, `message` as GEN_DATA (when not empty) and GEN_ACK.
int ExecCmd_SendMessageToServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                                int32_t length, std::string_view message, std::string& errors);

}  // namespace tak
