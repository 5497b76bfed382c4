// The manager library's start and end, and the manager's connection client.
#include "manager/TAV_CommLib.h"

#include <signal.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtConvert.h"
#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "formats/RunRecords.h"
#include "manager/TAV_Events.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "manager/TAV_Service.h"
#include "os/ExtProcess.h"

namespace tak {

namespace {

// Process-wide state of the manager library's connection side.
struct TAVCommLibState {
  // One entry per open connection, "profile", then channel, pid and connection index, all
  // separated by kEntrySep. AddConnectionEntry writes the entries, GetConnectionEntry parses them
  // and RemoveConnectionEntry deletes them. OpenConnection refuses a profile that already has an
  // entry, so each profile appears at most once.
  TStringList Connections;  // one entry per profile with an open component-server connection
  // Volatile sig_atomic_t so that a signal handler may write it. Once it holds BREAK, TERM_COMMAND
  // or LOST, GetActiveTimeout shortens every later wait.
  volatile std::sig_atomic_t ProgState = PROG_STATE_NORMAL;  // see GetProgState
  // Reset at the start of each ExecuteQuestion and by ResetConnectionClient. Filled only when
  // WriteExecuteResultsToXMLOutput converts a TAV_RESULTS reply.
  ExecuteResults LastResults;  // of the last ExecuteQuestion, for the caller's report
  // Used only when OpenConnection is called with port kListenerSocketPort. While it is empty, such
  // an open fails with CL_BAD_ARGUMENT before any socket is made.
  std::string ListenerSocket;  // the listener's Unix-domain socket for kListenerSocketPort
};

// The component servers of this process's open connections whose process ids were checked
// against the connection itself, for EndStartedServersNow: read by a signal handler, so
// lock-free slots (0 = free) outside the state above.
constexpr std::size_t kStartedServerSlots = 64;
// Each slot holds a process id or 0. A pid that does not fit sig_atomic_t would be stored
// truncated, so the slots hold exactly what RememberStartedServer was given after the cast.
volatile std::sig_atomic_t g_startedServers[kStartedServerSlots] = {};

// Takes the first free slot. When all 64 slots are in use the pid is not kept, and
// EndStartedServersNow will not signal that server.
void RememberStartedServer(uint32_t pid) {
  for (volatile std::sig_atomic_t& slot : g_startedServers) {
    if (slot == 0) {
      slot = static_cast<std::sig_atomic_t>(pid);
      return;
    }
  }
}

// Clears every slot that holds the pid, so a pid remembered twice is fully forgotten. Pid 0
// matches nothing, so free slots are never touched.
void ForgetStartedServer(uint32_t pid) {
  for (volatile std::sig_atomic_t& slot : g_startedServers) {
    if (pid != 0 && slot == static_cast<std::sig_atomic_t>(pid)) slot = 0;
  }
}

// At namespace scope rather than inside State(): the termination handler of the component
// server reads ProgState, and a signal handler must not run a first-use initialisation.
TAVCommLibState g_commLibState;

// Every function of this file reaches the state through here, so it is the single instance defined
// just above.
TAVCommLibState& State() { return g_commLibState; }

// Function names used as the source of TAV errors and in trace lines.
constexpr const char* kExecCmdFn = "ExecCmd_OnTakServer";
constexpr const char* kNonBlockingFn = "ExecCmd_OnTakServerNonBlocking";
constexpr const char* kOpenFn = "OpenConnection";
constexpr const char* kCloseFn = "CloseConnection";
constexpr const char* kTestFn = "TestProfile";
constexpr const char* kExecuteFn = "ExecuteQuestion";
constexpr const char* kStatusFn = "GetConnectionStatus";
// Ends the profile part of an entry as well as separating its numbers. Without it the prefix "A"
// would also match an entry for profile "AB"; with it, "A\x01" does not match "AB\x01…".
constexpr char kEntrySep = '\x01';

// The fields of a counted field list joined by ",", for error infos and traces.
std::string DescribeCommandData(const void* data, int32_t length) {
  // Returns empty text when data is null, the length is 0 or less, or the bytes do not split into
  // NUL-terminated fields.
  TStrings fields;
  std::string text;
  if (data != nullptr && length > 0 &&
      SeparateNullTermFields(static_cast<const char*>(data), static_cast<std::size_t>(length),
                             fields)) {
    CombineAllFields(',', false, fields, text);
  }
  return text;
}

// For example "SendMesg (CON_OPEN, prof1)" for a one-field list: the command's decoded name, then
// its fields joined by ",".
std::string SendInfo(int32_t command, const void* data, int32_t length) {
  return std::string("SendMesg (") + DecodeCmd(command) + ", " + DescribeCommandData(data, length) +
         ")";
}

// A CommLib failure of `fn`: the CommLib cause and TAV error 400 with `info`.
int FailCommand(const char* fn, unsigned trace, int result, const std::string& info,
                TAVError& rec) {
  // The CommLib cause goes in first and TAV error 400 is set on top of it. The result is returned
  // unchanged, so callers can write "return FailCommand(...)".
  SetCommLibError(result, rec);
  SetTAVError(fn, TAV_ERR_COMMLIB_FUNCTION, info.c_str(), rec);
  if (trace & TRACE_ERRORS) TraceMesg("%s: %s -> %s", fn, info.c_str(), SysGetErrorMessage(result));
  return result;
}

// Receives the reply to `command` for `fn`: 0 with the data in `reply`; 16 with the server's
// TAV error message in `rec`; 5 for a reply over `max`; another CommLib result.
int ReceiveReply(const char* fn, unsigned trace, uint32_t channel, int32_t command, std::size_t max,
                 std::string& reply, TAVError& rec) {
  // Blocking: there is no time limit here. Callers that need one first wait on the channel with
  // WaitForWorkSeconds.
  RecvMesgInfo msg;
  int rc = RecvAckMesg(channel, msg, command);
  // A NACK that carries details holds the server's own TAV error message. That message becomes
  // `rec` as it is, and no 400 is added on top.
  if (rc == CL_NACK && msg.ErrDetails != nullptr && msg.ErrDetailsLen > 0) {
    ConvertTAVErrorMessIntoTAVError(
        std::string_view(msg.ErrDetails, static_cast<std::size_t>(msg.ErrDetailsLen)), rec);
    if (trace & TRACE_ERRORS) TraceMesg("%s: %s answered GEN_NACK", fn, DecodeCmd(command));
    return rc;
  }
  // A NACK without details is still a CommLib failure; its error number becomes the info of error
  // 400.
  if (rc == CL_NACK) return FailCommand(fn, trace, rc, std::to_string(msg.ErrNumber), rec);
  // Any acknowledgement other than GEN_ACK is counted as a protocol error.
  if (rc == 0 && msg.Cmd != GEN_ACK) rc = CL_PROTOCOL;
  if (rc != 0)
    return FailCommand(fn, trace, rc, std::string("RecvAckMesg (") + DecodeCmd(command) + ")", rec);
  // A negative length counts as no data.
  const std::size_t size = msg.Len > 0 ? static_cast<std::size_t>(msg.Len) : 0;
  // An oversized reply is refused as CL_NO_MEMORY and `reply` stays empty. The server's data has
  // already been read, so the channel itself stays usable.
  if (size > max)
    return FailCommand(fn, trace, CL_NO_MEMORY,
                       std::string("RecvAckMesg (") + DecodeCmd(command) + ")", rec);
  // With no data the reply stays as the caller cleared it, so an empty reply still means success.
  if (size > 0 && msg.Data != nullptr) reply.assign(msg.Data, size);
  return 0;
}

// A channel counts as open while CommLib still has a record for it. Once it has been released, or
// lost inside CommLib, the lookup finds nothing.
bool ChannelOpen(uint32_t channel) { return GetChannelRecord(channel) != nullptr; }

void ReleaseChannel(uint32_t channel) {
  // Releasing only an open channel means that a second release of the same channel does nothing.
  if (ChannelOpen(channel)) RelChannel(channel);
}

// Releases the upstream channel (when it is still there) and forgets it.
void DropUpstream(int32_t& upstream) {
  // A negative upstream means there is none. Setting it to -1 makes later waits pass kNoChannel in
  // its place.
  if (upstream >= 0) ReleaseChannel(static_cast<uint32_t>(upstream));
  upstream = -1;
}

// What an order on the upstream channel asks for.
enum class UpstreamOrder { Kill, Term, Lost, Other };

// Reads the message waiting on the upstream channel. Kill: 84 with the command's name and the
// kill flag set. Term (STS_TERM, GEN_STOP): the process is ending, the channel closed, 100.
// Lost: the process is ending, the channel forgotten, the CommLib cause with `info` as 400's
// info. Other: `info` describes the unexpected command; nothing is raised.
UpstreamOrder ReadUpstreamOrder(const char* fn, unsigned trace, uint32_t channel, int32_t command,
                                int32_t& upstream, int& killed, std::string& info, TAVError& rec) {
  RecvMesgInfo msg;
  const uint32_t up = static_cast<uint32_t>(upstream);
  // Exactly one message is read. It is the one that made WaitForWorkSeconds report the upstream
  // channel as ready.
  const int rc = RecvMesg(up, msg);
  if (rc != 0) {
    // A receive failure leaves nothing to read orders from: the process has lost its caller.
    ProgState() = PROG_STATE_LOST;
    DropUpstream(upstream);
    SetCommLibError(rc, rec);
    SetTAVError(fn, TAV_ERR_COMMLIB_FUNCTION, "WaitForWorkSeconds", rec);
    return UpstreamOrder::Lost;
  }
  // Longer texts are cut at 255 characters by snprintf.
  char text[256];
  // A kill leaves the upstream channel open and ProgState unchanged. Ending the server is left to
  // the caller, which always terminates it for every order except Other.
  if (msg.Cmd == TAV_KILL) {
    std::snprintf(text, sizeof text, "Kill command received (%s, %u, %u) -> %s", DecodeCmd(msg.Cmd),
                  up, channel, DecodeCmd(command));
    TraceIf(trace & (TRACE_PROTOCOL | TRACE_ERRORS), "%s", text);
    SetTAVError(fn, TAV_ERR_TAV_KILL_RECEIVED, DecodeCmd(msg.Cmd), rec);
    killed = 1;
    return UpstreamOrder::Kill;
  }
  // Both STS_TERM and GEN_STOP end the whole process: ProgState changes, so every later wait is
  // cut to kEndingTimeout.
  if (msg.Cmd == STS_TERM || msg.Cmd == GEN_STOP) {
    std::snprintf(text, sizeof text, "Term command received (%s, %u, %u) -> %s", DecodeCmd(msg.Cmd),
                  up, channel, DecodeCmd(command));
    TraceIf(trace & (TRACE_PROTOCOL | TRACE_ERRORS), "%s", text);
    ProgState() = PROG_STATE_TERM_COMMAND;
    SetTAVError(fn, TAV_ERR_TERMINATION_RECEIVED, DecodeCmd(msg.Cmd), rec);
    DropUpstream(upstream);
    return UpstreamOrder::Term;
  }
  // `rec` is not touched here. The caller turns `info` into error 400.
  std::snprintf(text, sizeof text, "RecvMesg, unexpected command (%s, %u, %u) -> %s",
                DecodeCmd(msg.Cmd), up, channel, DecodeCmd(command));
  info = text;
  return UpstreamOrder::Other;
}

// Waits for input from the server `channel` or the upstream channel for at most `seconds`.
int WaitForServerOrUpstream(unsigned long seconds, uint32_t channel, int32_t upstream,
                            std::array<int32_t, 3>& ready) {
  // Without an upstream channel, kNoChannel takes its place and only the server's channel is
  // watched.
  const uint32_t second = upstream >= 0 ? static_cast<uint32_t>(upstream) : kNoChannel;
  // Clamps a 64-bit count into 32 bits; for example 5000000000 seconds becomes UINT32_MAX.
  const uint32_t bounded = seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
  // The callers read ready[0] as the server channel and ready[1] as the upstream channel. Each is
  // compared with its channel number to see which one has input.
  return WaitForWorkSeconds(bounded, channel, second, ready);
}

std::string TimeoutInfo(unsigned long seconds) {
  // For example 30 gives "Timeout exceeded = 30 [sec]".
  return "Timeout exceeded = " + std::to_string(seconds) + " [sec]";
}

// Waits up to `ms` for the process to end, looking every 10 ms: a server told to stop
// normally ends within a few milliseconds, and every close of a connection waits for it.
bool WaitForEnd(pid_t pid, long ms) {
  // The steady clock keeps the deadline fixed even if the wall clock is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The check comes before the first sleep, so a process that has already ended returns true at
  // once. A 500 ms limit gives about 50 checks.
  while (!__HasProcessTerminated(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    __Sleep(10);
  }
  return true;
}

// ---- The connection table ----

std::string EntryPrefix(std::string_view profile) {
  // For profile "P" this gives "P\x01", the part that every lookup compares.
  std::string prefix(profile);
  prefix.push_back(kEntrySep);
  return prefix;
}

// Does not check for duplicates; OpenConnection looks the profile up before it gets here.
void AddConnectionEntry(std::string_view profile, uint32_t channel, uint32_t pid, long connIndex) {
  char tail[96];
  // Profile "P", channel 3, pid 1200 and index 5 give "P\x013\x011200\x015".
  std::snprintf(tail, sizeof tail, "%d%c%lu%c%ld", static_cast<int>(channel), kEntrySep,
                static_cast<unsigned long>(pid), kEntrySep, connIndex);
  TStringList__Add(State().Connections, EntryPrefix(profile) + tail);
}

// Only the entry found by GetConnectionEntry is deleted. An unknown profile leaves the table
// unchanged.
void RemoveConnectionEntry(std::string_view profile) {
  uint32_t channel = 0, pid = 0;
  long index = -1;
  int32_t position = -1;
  if (GetConnectionEntry(profile, channel, pid, index, position))
    TStringList__Delete(State().Connections, position);
}

// ---- Events ----

void WriteConnectionEvent(std::string_view profile, long connIndex, const TStrings* question,
                          const TAVError& rec) {
  // The event's question fields are the record's fields 1 to 3 (number, group, question, as
  // BuildQuestionRecord orders them). They are taken only when the record has at least 4 fields;
  // otherwise null is passed.
  const std::string name(profile);
  const bool hasQuestion = question != nullptr && question->Count() >= 4;
  TAVEvent event;
  SetTAVEvent(name.c_str(), connIndex, hasQuestion ? (*question)[1].c_str() : nullptr,
              hasQuestion ? (*question)[2].c_str() : nullptr,
              hasQuestion ? (*question)[3].c_str() : nullptr, rec, event);
  // A failure to write the event is not reported, so that it cannot replace the error the event
  // describes.
  TAVError ignored;
  WriteXML_Event(event, ignored);
}

}  // namespace

TStringList& TAVConnectionTable() { return State().Connections; }

// Hands out the volatile flag itself, so a handler and the waits share one value.
volatile std::sig_atomic_t& ProgState() { return State().ProgState; }

// Gives text for a ProgState value; any value not listed gives "unknown".
const char* GetProgState(int state) {
  switch (state) {
    case PROG_STATE_NORMAL:
      return "normal";
    case PROG_STATE_BREAK:
      return "caused by break signal";
    case PROG_STATE_TERM_COMMAND:
      return "caused by term command";
    case PROG_STATE_NORMAL_END:
      return "normal termination";
    case PROG_STATE_LOST:
      return "caused by lost connection";
    case PROG_STATE_PROTOCOL:
      return "caused by protocol error";
    default:
      return "unknown";
  }
}

bool InitTAV(const char* top, const char* work, OSError& err) {
  InitOSError(err);
  // When the directories fail, the table is not cleared and neither the XML parser nor the
  // conversion library is started.
  if (!Init_TAV_Directories(top, work, err)) return false;
  TStringList__Clear(State().Connections);
  xmlInitParser();
  // The result of starting the conversion library is the result of the whole start.
  return __InitConversionLib(err);
}

bool ExitTAV() {
  // Only forgets the entries; no server is told to stop. ShutdownAllConnections is the function
  // that closes connections.
  TStringList__Clear(State().Connections);
  CloseAllXml();
  return true;
}

void ResetConnectionClient() {
  // The listener socket and the started-server slots are kept.
  TStringList__Clear(State().Connections);
  InitExecuteResults(State().LastResults);
  State().ProgState = PROG_STATE_NORMAL;
}

void SetListenerSocket(std::string_view path) { State().ListenerSocket.assign(path); }

const std::string& ListenerSocket() { return State().ListenerSocket; }

bool GetConnectionEntry(std::string_view profile, uint32_t& channel, uint32_t& pid, long& connIndex,
                        int32_t& position) {
  // The outputs are reset first, so a miss leaves channel 0, pid 0, index -1 and position -1.
  channel = 0;
  pid = 0;
  connIndex = -1;
  position = -1;
  const std::string prefix = EntryPrefix(profile);
  const TStringList& table = State().Connections;
  int32_t at = -1;
  // The position found is accepted only when the entry there really begins with the prefix, which
  // is checked next.
  TStringList__Find(table, prefix, at);
  if (at < 0 || at >= table.Count() || table[at].compare(0, prefix.size(), prefix) != 0)
    return false;
  TStrings fields;
  // The fields come from the text after the prefix, in the order AddConnectionEntry wrote them.
  SeparateAllFields(kEntrySep, std::string_view(table[at]).substr(prefix.size()), fields, false);
  // An entry that does not have exactly three fields counts as not found.
  if (fields.Count() != 3) return false;
  // Text that is not a number parses as 0, for example an empty channel field.
  channel = static_cast<uint32_t>(std::strtol(fields[0].c_str(), nullptr, 10));
  pid = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
  connIndex = std::strtol(fields[2].c_str(), nullptr, 10);
  position = at;
  return true;
}

// While the process is ending, no wait is longer than kEndingTimeout. For example a timeout of 0,
// or one above the cap, becomes kEndingTimeout, and a shorter one is kept. In any other state the
// timeout passes unchanged.
unsigned long GetActiveTimeout(unsigned long timeout) {
  const int state = ProgState();
  if (state == PROG_STATE_BREAK || state == PROG_STATE_TERM_COMMAND || state == PROG_STATE_LOST)
    return timeout == 0 || timeout > kEndingTimeout ? kEndingTimeout : timeout;
  return timeout;
}

bool TerminateTakProcess(uint32_t channel, uint32_t pid, OSError& cause) {
  InitOSError(cause);
  const pid_t target = static_cast<pid_t>(pid);
  // Pid 0 or 1, or this process's own id, is never waited for or signalled. Only the channel is
  // closed, and the result is true.
  const bool someone = pid > 1 && target != ::getpid();
  // The id comes from the peer (GEN_PID): it is only acted on when that process really holds
  // the other end of this connection, which can be seen only while the channel is open.
  bool verified = false;
  // Whether the pid holds the peer end can only be asked while the socket exists, so the check
  // comes before STS_TERM and before the release. The result of the send is not checked.
  if (ChannelOpen(channel)) {
    const int socket = GetSocket(channel);
    verified = someone && socket >= 0 && __IsPeerProcess(socket, target);
    SendMesg(channel, STS_TERM, 0, nullptr);
  }
  // The channel is released on every path before any wait.
  ReleaseChannel(channel);
  // The server stays in the emergency list until it is known to be gone or given up on, so
  // that a second signal during the wait below still reaches it.
  struct Forget {
    // The destructor runs on every return below, so the pid leaves the emergency slots only after
    // the wait or kill has finished.
    uint32_t Pid;
    ~Forget() { ForgetStartedServer(Pid); }
  } forget{pid};
  if (!someone) return true;
  // A server that obeys STS_TERM ends here within kTerminateWaitMs.
  if (WaitForEnd(target, kTerminateWaitMs)) return true;
  if (verified) {
    TraceIf(TRACE_PROTOCOL,
            "TerminateTakProcess: process %lu did not end, its process tree is killed",
            static_cast<unsigned long>(pid));
    OSError err;
    // Only a verified process has its whole tree killed. A kill that succeeds counts as ended.
    if (__KillProcessTreeTopDown(target, err)) return true;
    SetOSError(err.Code, ("process tree of " + std::to_string(pid) + ": " + err.Info).c_str(), cause);
  } else {
    // A server of another user (its descriptors cannot be read, so it cannot be verified)
    // ends itself shortly after its question's time limit: it is given a little longer.
    if (WaitForEnd(target, kUnverifiedEndWaitMs)) return true;
    // kill() with signal 0 only probes. When it succeeds the process still exists, and EPERM is
    // recorded as the cause; ESRCH means it is gone; any other errno is kept as the cause.
    const int why = ::kill(target, 0) == 0 ? EPERM : errno;
    if (why == ESRCH) return true;
    SetOSError(why,
               ("process " + std::to_string(pid) +
                " (not verified as the holder of the connection, so not killed)")
                   .c_str(),
               cause);
  }
  // Traced whatever the trace flags are, because a server left running is reported on every such
  // failure.
  TraceMesg("TerminateTakProcess: the component server did not end: %s [%s]", cause.Mess.c_str(),
            cause.Info.c_str());
  return false;
}

// Uses only the slot array and kill(), as a signal handler needs. Slots are not cleared. A pid
// that is already gone (ESRCH) does not make the result false.
bool EndStartedServersNow() {
  bool all = true;
  for (const volatile std::sig_atomic_t& slot : g_startedServers) {
    const pid_t pid = static_cast<pid_t>(slot);
    if (pid > 1 && ::kill(pid, SIGTERM) != 0 && errno != ESRCH) all = false;
  }
  return all;
}

// Field 0 is the timeout, then number, group, question and profile, and optionally the arguments.
// ExecuteQuestion relies on this order: it reads the timeout from field 0 and the profile from
// field 4.
bool BuildQuestionRecord(unsigned long timeout, std::string_view number, std::string_view group,
                         std::string_view question, std::string_view profile,
                         const std::string* arguments, TStrings& record, std::string& data) {
  TStrings__Clear(record);
  TStrings__Add(record, std::to_string(timeout));
  TStrings__Add(record, number);
  TStrings__Add(record, group);
  TStrings__Add(record, question);
  TStrings__Add(record, profile);
  if (arguments != nullptr) TStrings__Add(record, *arguments);
  // The result is whether the fields could be combined into `data`.
  return CombineNullTermFields(record, data);
}

namespace {

// Terminates the server after `rec` was filled with why; when the server cannot be ended, the
// record says so too: its OS part is the cause and its info names the process.
void TerminateAndReport(uint32_t channel, uint32_t pid, TAVError& rec) {
  OSError cause;
  // When the server ends, `rec` keeps only the reason it was filled with before.
  if (TerminateTakProcess(channel, pid, cause)) return;
  CopyOSErrorToTAVError(cause, rec);
  // Appended after any existing info with "; " and cut to kErrInfoMax. For example "Timeout
  // exceeded = 30 [sec]; the component server was not ended: …".
  std::string info = rec.Info;
  if (!info.empty()) info += "; ";
  info += "the component server was not ended: " + cause.Mess + " [" + cause.Info + "]";
  rec.Info = info.substr(0, kErrInfoMax);
}

}  // namespace

// ---- Commands to a component server ----

int ExecCmd_OnTakServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                        int32_t length, std::size_t max, std::string& reply, TAVError& rec) {
  // Blocking, with no time limit. It is used only for INTF_GET to the listener, before a server
  // process exists.
  InitTAVError(rec);
  reply.clear();
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s", kExecCmdFn, DecodeCmd(command));
  const int rc = SendMesg(channel, command, length, data);
  if (rc != 0) return FailCommand(kExecCmdFn, trace, rc, SendInfo(command, data, length), rec);
  return ReceiveReply(kExecCmdFn, trace, channel, command, max, reply, rec);
}

int ExecCmd_OnTakServerNonBlocking(unsigned trace, unsigned long timeout, uint32_t channel,
                                   uint32_t pid, int32_t command, const void* data, int32_t length,
                                   std::size_t max, std::string& reply, int32_t& upstream,
                                   int& killed, TAVError& rec) {
  InitTAVError(rec);
  reply.clear();
  // `killed` is reset so that the caller sees 1 only for a kill order read during this call.
  killed = 0;
  const unsigned long active = GetActiveTimeout(timeout);
  if (trace & TRACE_PROTOCOL) {
    TraceMesg("%s: %s", kNonBlockingFn, DecodeCmd(command));
    TraceMesg("ActiveTimeout = %lu", active);
  }
  std::string info;
  // The time limit covers only the wait for the reply, not the send.
  int rc = SendMesg(channel, command, length, data);
  if (rc != 0) {
    SetCommLibError(rc, rec);
    info = SendInfo(command, data, length);
  } else {
    std::array<int32_t, 3> ready{};
    rc = WaitForServerOrUpstream(active, channel, upstream, ready);
    // When the time runs out the server is always ended and the connection is treated as lost.
    // Callers react to CL_CONN_LOST by dropping the table entry.
    if (rc == CL_TIMEOUT) {
      SetTAVError(kNonBlockingFn, TAV_ERR_TIMEOUT_EXCEEDED, TimeoutInfo(active).c_str(), rec);
      if (trace & TRACE_ERRORS)
        TraceMesg("%s: %s (%s)", kNonBlockingFn, TimeoutInfo(active).c_str(), DecodeCmd(command));
      TerminateAndReport(channel, pid, rec);
      return CL_CONN_LOST;
    }
    if (rc != 0) {
      SetCommLibError(rc, rec);
      info = "WaitForWorkSeconds";
    } else if (upstream >= 0 && ready[1] == upstream) {
      const UpstreamOrder order =
          ReadUpstreamOrder(kNonBlockingFn, trace, channel, command, upstream, killed, info, rec);
      // Only Other goes on to the common failure below, which raises 400 with the order's
      // description.
      if (order != UpstreamOrder::Other) {
        TerminateAndReport(channel, pid, rec);
        return CL_CONN_LOST;
      }
    } else if (ready[0] == static_cast<int32_t>(channel)) {
      rc = ReceiveReply(kNonBlockingFn, trace, channel, command, max, reply, rec);
      // A refusal or a reply out of bounds leaves the connection standing; a receive that
      // lost or released the channel does not.
      if (rc == 0 || (rc != CL_CONN_LOST && ChannelOpen(channel))) return rc;
      TerminateAndReport(channel, pid, rec);
      return CL_CONN_LOST;
    } else {
      info = "WaitForWorkSeconds";
    }
  }
  // Every failure that reaches here ends the server and returns CL_CONN_LOST. Only refusals and
  // oversized replies return another code, and those leave the connection standing.
  SetTAVError(kNonBlockingFn, TAV_ERR_COMMLIB_FUNCTION, info.c_str(), rec);
  if (trace & TRACE_ERRORS) TraceMesg("%s: %s", kNonBlockingFn, info.c_str());
  TerminateAndReport(channel, pid, rec);
  return CL_CONN_LOST;
}

// ---- Connections ----

namespace {

// Stops a component server whose identification never came: its pid is looked up from the
// connection itself (the process at the other end), so that its whole tree can be ended.
void StopUnidentifiedServer(unsigned trace, uint32_t channel, const std::string& interfaceName,
                            TAVError& rec) {
  TraceIf(trace & (TRACE_PROTOCOL | TRACE_ERRORS), "Trying to stop tak process:%s",
          interfaceName.c_str());
  std::string status, title;
  // Any window with that title is closed; the status and title it reports are not used.
  __CloseWindowByTitle(interfaceName.c_str(), status, title);
  TraceIf(trace & (TRACE_PROTOCOL | TRACE_ERRORS), "Window not found");
  pid_t pid = 0;
  // When no peer is found the pid stays 0, and TerminateTakProcess then only closes the channel.
  if (ChannelOpen(channel)) __FindPeerProcess(GetSocket(channel), pid);
  TerminateAndReport(channel, pid > 0 ? static_cast<uint32_t>(pid) : 0, rec);
}

// The steps of OpenConnection after its checks; false with `rec` filled. `stopInWait` is set
// when the failure happened while waiting for the started server to identify itself.
bool OpenConnectionSteps(unsigned trace, unsigned long timeout, int port, const std::string& name,
                         std::string& interfaceName, int32_t& upstream, int& killed,
                         uint32_t& channel, bool& stopInWait, TAVError& rec) {
  // Reset first, because only the waits after SendIdentString set it.
  stopInWait = false;
  std::string templateName, type;
  if (!CheckProfile(kOpenFn, name, rec)) return false;
  if (!GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec))
    return false;

  // The listener on this machine: by TCP on its port, or by its Unix-domain socket.
  const std::string& socketPath = State().ListenerSocket;
  // Any other port is a TCP connection to that port. An empty socket path with kListenerSocketPort
  // fails with CL_BAD_ARGUMENT.
  int rc = port != kListenerSocketPort ? RemoteClientSocket(port, 1, channel, nullptr)
           : socketPath.empty()        ? CL_BAD_ARGUMENT
                                       : LocalClientSocket(socketPath.c_str(), channel);
  if (rc != 0) {
    SetCommLibError(rc, rec);
    SetTAVError(kOpenFn, TAV_ERR_OPENING_CONNECTION, "CreateClientSocket", rec);
    TraceIf(trace & TRACE_ERRORS, "can't create client channel [%s]", SysGetErrorMessage(rc));
    return false;
  }
  TraceIf(trace & TRACE_PROTOCOL, "c#%u - new client", channel);

  // The listener starts the profile's interface program and hands this connection to it.
  std::string output, data, reply;
  // The listener receives two fields: the current output name and the profile.
  GetCurrentOutputName(output);
  TStrings fields;
  TStrings__Add(fields, output);
  TStrings__Add(fields, name);
  CombineNullTermFields(fields, data);
  rc = ExecCmd_OnTakServer(trace, channel, INTF_GET, data.data(), static_cast<int32_t>(data.size()),
                           kTakReplyMax, reply, rec);
  if (rc != 0) {
    // With pid 0, TerminateAndReport only sends STS_TERM and releases the channel. A lost channel
    // needs no more than its release.
    if (rc != CL_CONN_LOST) {
      TerminateAndReport(channel, 0, rec);
    } else {
      ReleaseChannel(channel);
    }
    return false;
  }

  rc = SendIdentString(channel, true);
  if (rc != 0) {
    SetCommLibError(rc, rec);
    SetTAVError(kOpenFn, TAV_ERR_OPENING_CONNECTION, "SendIdentString", rec);
    if (rc != CL_CONN_LOST) {
      TerminateAndReport(channel, 0, rec);
    } else {
      ReleaseChannel(channel);
    }
    return false;
  }

  // A break or termination already received shortens this wait too.
  const unsigned long active = GetActiveTimeout(timeout);
  std::array<int32_t, 3> ready{};
  rc = WaitForServerOrUpstream(active, channel, upstream, ready);
  if (rc == CL_TIMEOUT) {
    SetTAVError(kOpenFn, TAV_ERR_TIMEOUT_EXCEEDED, TimeoutInfo(active).c_str(), rec);
    stopInWait = true;
    return false;
  }
  if (rc != 0) {
    SetCommLibError(rc, rec);
    SetTAVError(kOpenFn, TAV_ERR_OPENING_CONNECTION, "WaitForWorkSeconds", rec);
    TraceIf(trace & TRACE_ERRORS, "WaitForWork failed (%u, %d) -> %s", channel, upstream,
            SysGetErrorMessage(rc));
    stopInWait = true;
    return false;
  }
  // Term and Lost have already filled `rec`; a kill's info is replaced by a fixed text, and an
  // unexpected command becomes 400. In every case the caller stops the server that was started.
  if (upstream >= 0 && ready[1] == upstream) {
    std::string info;
    const UpstreamOrder order =
        ReadUpstreamOrder(kOpenFn, trace, channel, INTF_GET, upstream, killed, info, rec);
    if (order == UpstreamOrder::Kill) rec.Info = "Kill command received";
    if (order == UpstreamOrder::Other)
      SetTAVError(kOpenFn, TAV_ERR_COMMLIB_FUNCTION, info.c_str(), rec);
    stopInWait = true;
    return false;
  }

  uint32_t pid = 0;
  // The version check is where the started server gives its process id.
  rc = CheckVersion(channel, nullptr, pid);
  if (rc != 0) {
    SetCommLibError(rc, rec);
    // The lost channel is only released: there is no server left to stop.
    if (rc == CL_CONN_LOST) {
      // The started program ended before it could answer: typically it could not be loaded.
      SetTAVError(kOpenFn, TAV_ERR_LOADING_SHARED_LIBRARIES, "CheckVersion", rec);
      ReleaseChannel(channel);
    } else {
      SetTAVError(kOpenFn, TAV_ERR_OPENING_CONNECTION, "CheckVersion", rec);
      StopUnidentifiedServer(trace, channel, interfaceName, rec);
    }
    return false;
  }

  // CON_OPEN carries the profile name alone, as one NUL-terminated field.
  CombineOneNullTermField(name, data);
  rc = ExecCmd_OnTakServerNonBlocking(trace, timeout, channel, pid, CON_OPEN, data.data(),
                                      static_cast<int32_t>(data.size()), kTakReplyMax, reply,
                                      upstream, killed, rec);
  if (rc != 0) {
    // A CL_CONN_LOST result has already ended the server inside the call.
    if (rc != CL_CONN_LOST) TerminateAndReport(channel, pid, rec);
    return false;
  }
  long index = -1;
  // The connection's index in the XML output comes from here and is stored in the table entry.
  if (!WriteXML_ConnectionInfo(name, index, rec)) {
    TerminateAndReport(channel, pid, rec);
    return false;
  }
  // The connection counts as open only from this point; every earlier failure leaves the table
  // without an entry.
  AddConnectionEntry(name, channel, pid, index);
  // Only a process that holds this connection may be signalled on an emergency end.
  if (__IsPeerProcess(GetSocket(channel), static_cast<pid_t>(pid))) RememberStartedServer(pid);
  return true;
}

}  // namespace

bool OpenConnection(unsigned trace, unsigned long timeout, int port, std::string_view profile,
                    int32_t& upstream, int& killed, TAVError& rec) {
  InitTAVError(rec);
  killed = 0;
  if (!OutputDirOpened()) {
    SetTAVError(kOpenFn, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, std::string(profile).c_str(), rec);
    return false;
  }
  const std::string name(profile);
  uint32_t channel = 0, pid = 0;
  long index = -1;
  int32_t position = -1;
  // A profile with an entry is refused before any socket is made.
  if (GetConnectionEntry(name, channel, pid, index, position)) {
    SetTAVError(kOpenFn, TAV_ERR_CONNECTION_ALREADY_OPEN, name.c_str(), rec);
    return false;
  }
  std::string interfaceName;
  bool stopInWait = false;
  // The channel starts as kNoChannel, so a failure before the socket exists has no real channel to
  // name.
  channel = kNoChannel;
  if (OpenConnectionSteps(trace, timeout, port, name, interfaceName, upstream, killed, channel,
                          stopInWait, rec))
    return true;
  // Set only for failures during the wait for identification, when a server may have started
  // without giving its pid.
  if (stopInWait) StopUnidentifiedServer(trace, channel, interfaceName, rec);
  TAVError ignored;
  index = -1;
  // A failed open is still written to the output, with its own index, and that index goes into the
  // event.
  WriteXML_ConnectionInfo(name, index, ignored);
  WriteConnectionEvent(name, index, nullptr, rec);
  return false;
}

bool CloseConnection(unsigned trace, unsigned long timeout, std::string_view profile,
                     int32_t& upstream, int& killed, TAVError& rec) {
  InitTAVError(rec);
  killed = 0;
  const std::string name(profile);
  if (!OutputDirOpened()) {
    SetTAVError(kCloseFn, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, name.c_str(), rec);
    return false;
  }
  uint32_t channel = 0, pid = 0;
  long index = -1;
  int32_t position = -1;
  if (!GetConnectionEntry(name, channel, pid, index, position)) {
    SetTAVError(kCloseFn, TAV_ERR_CONNECTION_NOT_OPEN, name.c_str(), rec);
    return false;
  }
  std::string data, reply;
  CombineOneNullTermField(name, data);
  // CON_CLOSE carries the profile alone, limited by the caller's timeout, which a break or term
  // order shortens.
  const int rc = ExecCmd_OnTakServerNonBlocking(trace, timeout, channel, pid, CON_CLOSE,
                                                data.data(), static_cast<int32_t>(data.size()),
                                                kTakReplyMax, reply, upstream, killed, rec);
  // Even after a successful close the server is told STS_TERM and waited for. Each connection has
  // its own process, and the process ends with the connection.
  if (rc != CL_CONN_LOST) TerminateAndReport(channel, pid, rec);
  // The entry goes on every outcome once it was found, so a failed close is not tried again by
  // ShutdownAllConnections.
  RemoveConnectionEntry(name);
  if (rc == 0) return true;
  WriteConnectionEvent(name, index, nullptr, rec);
  return false;
}

bool TestProfile(unsigned trace, int port, std::string_view profile, int32_t& upstream, int& killed,
                 TAVError& rec) {
  InitTAVError(rec);
  killed = 0;
  // The test creates and removes its own output, so it refuses to run while an output is open.
  if (OutputDirOpened()) {
    SetTAVError(kTestFn, TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED, std::string(profile).c_str(),
                rec);
    return false;
  }
  std::string output;
  if (!CreateUniqueOutput(output, rec) || !OpenOutput(output, rec)) return false;
  // Open and close both use the test timeout, not the connection timeout.
  const unsigned long timeout = GetTestConnectionTimeout();
  // The steps stop at the first failure; that failure's record is what `rec` holds.
  bool ok = OpenXMLOutput(output, rec) &&
            OpenConnection(trace, timeout, port, profile, upstream, killed, rec) &&
            CloseConnection(trace, timeout, profile, upstream, killed, rec);
  // The throw-away output goes on every path; its own failures do not hide the first one.
  TAVError later;
  if (!CloseXMLOutput(later) && ok) {
    CopyTAVError(later, rec);
    ok = false;
  }
  if (!CloseOutput(output, later) && ok) {
    CopyTAVError(later, rec);
    ok = false;
  }
  if (!DeleteOutput(output, later) && ok) {
    CopyTAVError(later, rec);
    ok = false;
  }
  return ok;
}

namespace {

// TAV_RESULTS, and the execute results written into the service document.
bool WriteExecuteResultsToXMLOutput(unsigned trace, const std::string& profile, uint32_t channel,
                                    uint32_t pid, long index, const TStrings& question,
                                    int32_t& upstream, int& killed, TAVError& rec) {
  // TAV_RESULTS carries no data and runs under the connection timeout, not the question's.
  std::string reply;
  const int rc =
      ExecCmd_OnTakServerNonBlocking(trace, GetConnectionTimeout(), channel, pid, TAV_RESULTS,
                                     nullptr, 0, kTakReplyMax, reply, upstream, killed, rec);
  // A lost server also loses its table entry here, so the connection is no longer listed.
  if (rc == CL_CONN_LOST) RemoveConnectionEntry(profile);
  if (rc != 0) return false;
  ExecuteResults& results = State().LastResults;
  // A reply that does not convert gives error EXECUTE_RESULTS_CORRUPT, with the question's name as
  // info.
  if (!ConvertMessageIntoExecuteResults(reply, results)) {
    SetTAVError(kExecuteFn, TAV_ERR_EXECUTE_RESULTS_CORRUPT, question[3].c_str(), rec);
    return false;
  }
  // Built from the record's group, question and number fields: fields 2, 3 and 1 as
  // BuildQuestionRecord lays them out.
  ServiceQuestion q{question[2], question[3], question[1]};
  OSError os;
  if (!WriteXML_TakExecuteResults(index, q, results, os)) {
    CopyOSErrorToTAVError(os, rec);
    SetTAVError(kExecuteFn, TAV_ERR_WRITING_TO_XML_FILE, question[3].c_str(), rec);
    return false;
  }
  return true;
}

// Removes the question's programs, which the component server unpacked into the output.
void DeleteQuestionPrograms(const TStrings& question) {
  // The component is looked up from the question's group and name.
  std::string spec, dir;
  BuildQuestionFSpec(question[2], question[3], spec);
  InfoHeader header;
  TAVError ignored;
  // When either the component or the output directory is not found, nothing is deleted.
  if (!GetComponentInfo(spec.c_str(), header, ignored) || !GetCurrentOutputDirSpec(dir)) return;
  TStrings names;
  // The sub-program names are one per line; empty lines are dropped, and the main program is added
  // after them.
  SeparateAllFields('\n', header.SubProgNames, names, true);
  TStrings__Add(names, header.ProgName);
  for (int32_t i = 0; i < names.Count(); ++i) {
    // Only plain file names: a definition never reaches outside the output directory.
    if (names[i].empty() || !IsLegalProgramName(names[i])) continue;
    OSError os;
    // A failed delete is ignored and the next name is tried.
    __DeleteFile((dir + "/" + names[i]).c_str(), os);
  }
}

}  // namespace

bool ExecuteQuestion(unsigned trace, const TStrings& question, const void* data, int32_t length,
                     int32_t& upstream, int& killed, TAVError& rec) {
  InitTAVError(rec);
  killed = 0;
  // Cleared before any check, so that LastExecuteResults never shows an earlier question's results
  // after a failure.
  InitExecuteResults(State().LastResults);
  // Five fields are needed: the indexes 0 to 4 used below are the ones BuildQuestionRecord fills.
  if (question.Count() < 5) {
    SetTAVError(kExecuteFn, TAV_ERR_INVALID_INPUT, "question record", rec);
    return false;
  }
  if (!OutputDirOpened()) {
    SetTAVError(kExecuteFn, TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, question[3].c_str(), rec);
    return false;
  }
  const std::string& profile = question[4];
  uint32_t channel = 0, pid = 0;
  long index = -1;
  int32_t position = -1;
  // Even a question for a profile that is not connected leaves an event, with index -1.
  if (!GetConnectionEntry(profile, channel, pid, index, position)) {
    SetTAVError(kExecuteFn, TAV_ERR_CONNECTION_NOT_OPEN, profile.c_str(), rec);
    WriteConnectionEvent(profile, index, &question, rec);
    return false;
  }
  // Text that is not a number gives 0. GetActiveTimeout passes 0 on unchanged unless the process
  // is ending.
  const unsigned long timeout = std::strtoul(question[0].c_str(), nullptr, 10);
  std::string reply;
  // The caller's data goes to the server as it is; the record is used only on this side.
  const int rc = ExecCmd_OnTakServerNonBlocking(trace, timeout, channel, pid, TAV_EXEC, data,
                                                length, kTakReplyMax, reply, upstream, killed, rec);
  bool ok = rc == 0;
  // A lost server has no results to fetch; its entry is dropped.
  if (rc == CL_CONN_LOST) {
    RemoveConnectionEntry(profile);
  } else if (ok) {
    ok = WriteExecuteResultsToXMLOutput(trace, profile, channel, pid, index, question, upstream,
                                        killed, rec);
  } else {
    // A refused run still has results (its log document); `rec` keeps the refusal.
    TAVError later;
    // A kill received while fetching the results of a refused run is passed to the caller, while
    // `later` is not.
    int laterKilled = 0;
    WriteExecuteResultsToXMLOutput(trace, profile, channel, pid, index, question, upstream,
                                   laterKilled, later);
    if (laterKilled) killed = 1;
  }
  // The unpacked programs are removed on every path after the entry was found, including a lost
  // connection.
  DeleteQuestionPrograms(question);
  if (!ok) WriteConnectionEvent(profile, index, &question, rec);
  return ok;
}

const ExecuteResults& LastExecuteResults() { return State().LastResults; }

// The caller gets the path of a new temporary file holding one line per table entry, and the file
// is left for the caller.
bool GetConnectionStatus(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  path.clear();
  OSError os;
  if (!CreateUniqueTempFile("con_", ".txt", path, os)) {
    CopyOSErrorToTAVError(os, rec);
    SetTAVError(kStatusFn, TAV_ERR_TOUCH_FILE, path.c_str(), rec);
    return false;
  }
  if (!TStringList__SaveToFile(State().Connections, path.c_str(), os)) {
    CopyOSErrorToTAVError(os, rec);
    SetTAVError(kStatusFn, TAV_ERR_SAVE_FILE, path.c_str(), rec);
    OSError ignored;
    // On a failed save the half-written file is removed and the path emptied, so a failure never
    // names a file.
    __DeleteFile(path.c_str(), ignored);
    path.clear();
    return false;
  }
  return true;
}

// Closes the first entry over and over until the table is empty. Each close that finds its entry
// also removes it, so the loop moves on even when closes fail.
bool ShutdownAllConnections(unsigned trace, int32_t& upstream, int& killed) {
  killed = 0;
  TStringList& table = State().Connections;
  while (table.Count() > 0) {
    const std::string entry = table[0];
    // The profile is the text before the first separator.
    const std::string profile = entry.substr(0, entry.find(kEntrySep));
    TAVError rec;
    int closeKilled = 0;
    if (!CloseConnection(trace, GetConnectionTimeout(), profile, upstream, closeKilled, rec)) {
      // A kill order stops the shutdown at once, leaving the remaining connections in the table.
      if (closeKilled) {
        killed = 1;
        return false;
      }
      // A close that could not even remove its entry (no output open) would be tried forever.
      if (table.Count() > 0 && table[0] == entry) return false;
    }
  }
  return true;
}

// ---- Generic client commands ----

namespace {

// The error list of one line of class "COM" describing this side's failure.
int ClientFailure(const char* fn, unsigned trace, int result, const std::string& text,
                  std::string& errors) {
  // The error list holds one error line of class "COM", packed as NUL-terminated fields.
  std::string line;
  BuildVimraIntErrLine("COM", result, text.c_str(), line);
  TStrings lines;
  TStrings__Add(lines, line);
  CombineNullTermFields(lines, errors);
  if (trace & TRACE_ERRORS) TraceMesg("%s: %s", fn, text.c_str());
  return result;
}

// The server's own NACK data, returned unchanged.
int ServerRefusal(const char* fn, unsigned trace, const RecvMesgInfo& msg, std::string& errors) {
  // The server's NACK data is passed on as the error list; with no data the list keeps what it
  // held.
  if (msg.Data != nullptr && msg.Len > 0)
    errors.assign(msg.Data, static_cast<std::size_t>(msg.Len));
  if (trace & TRACE_ERRORS) TraceMesg("%s: %s answered GEN_NACK", fn, DecodeCmd(msg.Cmd));
  return CL_NACK;
}

// For example "RecvFile (GEN_DATA) -> " followed by the CommLib message for the result.
std::string StepFailure(const char* step, int32_t command, int result) {
  return std::string(step) + " (" + DecodeCmd(command) + ") -> " + SysGetErrorMessage(result);
}

// Every generic command starts with `errors` holding a single NUL byte. Success leaves it so,
// except where the server's final acknowledgement brings data.
void StartErrorList(std::string& errors) { errors.assign(1, '\0'); }

// Sends the command and reads its acknowledgement; 0 or the failure already described.
int SendAndAcknowledge(const char* fn, unsigned trace, uint32_t channel, int32_t command,
                       const void* data, int32_t length, RecvMesgInfo& msg, std::string& errors) {
  // Used by every generic command that expects a GEN_ACK to its command before doing more. The
  // acknowledgement stays in `msg` for the caller.
  int rc = SendMesg(channel, command, length, data);
  if (rc != 0) {
    return ClientFailure(fn, trace, rc,
                         SendInfo(command, data, length) + " -> " + SysGetErrorMessage(rc), errors);
  }
  rc = RecvAckMesg(channel, msg, command);
  if (rc == CL_NACK) return ServerRefusal(fn, trace, msg, errors);
  // An acknowledgement other than GEN_ACK is a protocol error, as in ReceiveReply.
  if (rc == 0 && msg.Cmd != GEN_ACK) rc = CL_PROTOCOL;
  if (rc != 0) return ClientFailure(fn, trace, rc, StepFailure("RecvAckMesg", msg.Cmd, rc), errors);
  return 0;
}

}  // namespace

// Only the acknowledgement counts; any data it carries is dropped.
int ExecCmd_OnServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                     int32_t length, std::string& errors) {
  constexpr const char* fn = "ExecCmd_OnServer";
  StartErrorList(errors);
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s", fn, DecodeCmd(command));
  RecvMesgInfo msg;
  return SendAndAcknowledge(fn, trace, channel, command, data, length, msg, errors);
}

int ExecCmd_ReceiveFileFromServer(unsigned trace, uint32_t channel, int32_t command,
                                  const void* data, int32_t length, const char* file,
                                  std::string& errors) {
  constexpr const char* fn = "ExecCmd_ReceiveFileFromServer";
  StartErrorList(errors);
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s, %s", fn, DecodeCmd(command), file ? file : "");
  OSError ignored;
  // An old copy of the file is deleted first, so that a failed receive cannot leave it in place.
  if (file != nullptr) __DeleteFile(file, ignored);
  int rc = SendMesg(channel, command, length, data);
  if (rc != 0) {
    return ClientFailure(fn, trace, rc,
                         SendInfo(command, data, length) + " -> " + SysGetErrorMessage(rc), errors);
  }
  RecvMesgInfo msg;
  rc = RecvFile(channel, file, msg);
  // A result of CL_TEMP_REMOVED is also taken as success.
  if (rc == 0 || rc == CL_TEMP_REMOVED) return 0;
  if (rc == CL_NACK) return ServerRefusal(fn, trace, msg, errors);
  return ClientFailure(fn, trace, rc, StepFailure("RecvFile", msg.Cmd, rc), errors);
}

int ExecCmd_ReceiveMessageFromServer(unsigned trace, uint32_t channel, int32_t command,
                                     const void* data, int32_t length, bool stream, std::size_t max,
                                     std::string& reply, std::string& errors) {
  constexpr const char* fn = "ExecCmd_ReceiveMessageServer";
  StartErrorList(errors);
  reply.clear();
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s", fn, DecodeCmd(command));
  RecvMesgInfo msg;
  // In this mode the whole reply is the data of the GEN_ACK itself.
  if (!stream) {
    const int rc = SendAndAcknowledge(fn, trace, channel, command, data, length, msg, errors);
    if (rc != 0) return rc;
    const std::size_t size = msg.Len > 0 ? static_cast<std::size_t>(msg.Len) : 0;
    // As in ReceiveReply, an oversized acknowledgement gives CL_NO_MEMORY and an empty reply.
    if (size > max)
      return ClientFailure(fn, trace, CL_NO_MEMORY,
                           StepFailure("RecvAckMesg", msg.Cmd, CL_NO_MEMORY), errors);
    if (size > 0 && msg.Data != nullptr) reply.assign(msg.Data, size);
    return 0;
  }
  int rc = SendMesg(channel, command, length, data);
  if (rc != 0) {
    return ClientFailure(fn, trace, rc,
                         SendInfo(command, data, length) + " -> " + SysGetErrorMessage(rc), errors);
  }
  bool overflow = false;
  // In stream mode the server sends GEN_DATA pieces until a GEN_ACK ends them. A GEN_NACK or any
  // other command ends the call early.
  for (;;) {
    rc = RecvMesg(channel, msg);
    if (rc != 0) return ClientFailure(fn, trace, rc, StepFailure("RecvMesg", msg.Cmd, rc), errors);
    if (msg.Cmd == GEN_NACK) {
      // The NACK's error details are extracted before its data becomes the error list.
      ExtractErrorDetails(msg, channel, command);
      return ServerRefusal(fn, trace, msg, errors);
    }
    if (msg.Cmd == GEN_ACK) break;
    if (msg.Cmd != GEN_DATA)
      return ClientFailure(fn, trace, CL_PROTOCOL, StepFailure("RecvMesg", msg.Cmd, CL_PROTOCOL),
                           errors);
    // Data beyond `max` is still read, so the stream ends cleanly, but dropped.
    const std::size_t size = msg.Len > 0 ? static_cast<std::size_t>(msg.Len) : 0;
    // With max 10 and 8 bytes held, a piece of 4 bytes is dropped. The call then ends with
    // CL_NO_MEMORY once the GEN_ACK has been read.
    if (reply.size() + size > max) {
      overflow = true;
    } else if (size > 0 && msg.Data != nullptr) {
      reply.append(msg.Data, size);
    }
  }
  if (overflow)
    return ClientFailure(fn, trace, CL_NO_MEMORY, StepFailure("RecvMesg", GEN_ACK, CL_NO_MEMORY),
                         errors);
  return 0;
}

// The exchange runs in this order: the command and its acknowledgement, the file streamed as
// GEN_DATA, then GEN_ACK, then the server's final acknowledgement.
int ExecCmd_SendFileToServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                             int32_t length, const char* file, int filetype, std::string& errors) {
  constexpr const char* fn = "ExecCmd_SendFileToServer";
  StartErrorList(errors);
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s, %s", fn, DecodeCmd(command), file ? file : "");
  RecvMesgInfo msg;
  int rc = SendAndAcknowledge(fn, trace, channel, command, data, length, msg, errors);
  if (rc != 0) return rc;
  // Every filetype other than 1 passes false to SendFile.
  rc = SendFile(channel, file, filetype == 1, GEN_DATA);
  if (rc != 0) {
    char text[1024];
    std::snprintf(text, sizeof text, "Error %d during SendFile() [%s, %s]", rc, file ? file : "",
                  DecodeCmd(command));
    ClientFailure(fn, trace, rc, text, errors);
    // The server is waiting for the stream: it learns why none comes.
    SendNackMesg(channel, static_cast<int32_t>(errors.size()), errors.data());
    return rc;
  }
  rc = SendMesg(channel, GEN_ACK, 0, nullptr);
  if (rc != 0) {
    return ClientFailure(fn, trace, rc,
                         std::string("Error sending ACK message -> ") + SysGetErrorMessage(rc),
                         errors);
  }
  // The final acknowledgement answers the file, and its data, when there is some, becomes the
  // error list even on success.
  rc = RecvAckMesg(channel, msg, GEN_ACK);
  if (rc == CL_NACK) return ServerRefusal(fn, trace, msg, errors);
  if (rc == 0 && msg.Cmd != GEN_ACK) rc = CL_PROTOCOL;
  if (rc != 0) return ClientFailure(fn, trace, rc, StepFailure("RecvAckMesg", msg.Cmd, rc), errors);
  if (msg.Data != nullptr && msg.Len > 0)
    errors.assign(msg.Data, static_cast<std::size_t>(msg.Len));
  return 0;
}

// The command and its acknowledgement, then at most one GEN_DATA with the message, then GEN_ACK.
// No answer to that last GEN_ACK is read.
int ExecCmd_SendMessageToServer(unsigned trace, uint32_t channel, int32_t command, const void* data,
                                int32_t length, std::string_view message, std::string& errors) {
  constexpr const char* fn = "ExecCmd_SendMessageToServer";
  StartErrorList(errors);
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s", fn, DecodeCmd(command));
  RecvMesgInfo msg;
  int rc = SendAndAcknowledge(fn, trace, channel, command, data, length, msg, errors);
  if (rc != 0) return rc;
  // An empty message sends no GEN_DATA, only the closing GEN_ACK.
  if (!message.empty()) {
    rc = SendMesg(channel, GEN_DATA, static_cast<int32_t>(message.size()), message.data());
    if (rc != 0) {
      return ClientFailure(fn, trace, rc,
                           std::string("SendMesg (GEN_DATA) -> ") + SysGetErrorMessage(rc), errors);
    }
  }
  rc = SendMesg(channel, GEN_ACK, 0, nullptr);
  if (rc != 0) {
    return ClientFailure(fn, trace, rc,
                         std::string("Error sending ACK message -> ") + SysGetErrorMessage(rc),
                         errors);
  }
  return 0;
}

}  // namespace tak
