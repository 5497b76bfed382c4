// The state of the component server process.
#include "server/TAK_Process.h"

#include <unistd.h>

#include "commlib/trace.h"
#include "formats/ExtFiles.h"

namespace tak {

// ---- Process-wide state ----

TakProcess& Tak() {
  // Built on the first call and shared by every module that reads the process state.
  static TakProcess process;
  return process;
}

void ResetTakProcess() {
  TakProcess& p = Tak();
  // The wake pipe's descriptors are closed here and marked absent at the end, so the next
  // OpenWakePipe makes a new pipe instead of returning early.
  for (int fd : p.WakeFds) {
    if (fd >= 0) ::close(fd);
  }
  p.LogFp.reset();
  p.Interface = InterfaceInfo{};
  p.SrvSocket = 0;
  p.OutputName.clear();
  p.ProfileName.clear();
  // These match the member initialisers of TakProcess.
  p.ConfigFile = "config.txt";
  p.TraceLevel = 0x4000;
  p.CmdLine_TraceLevel = 0;
  p.sCindex = -1;
  ProgState() = PROG_STATE_NORMAL;
  p.ConnectionOpened = 0;
  p.ShutdownInProgress = 0;
  p.BreakPending = 0;
  p.TimeLimitExpired = 0;
  p.WakeFds[0] = p.WakeFds[1] = -1;
}

// ---- Component log ----

void LogStep(const char* text) {
  TakProcess& p = Tak();
  // A null text is logged as an empty line.
  if ((p.TraceLevel & TRACE_PROTOCOL) != 0 && p.LogFp) __WriteLineToLog(p.LogFp.get(), text ? text : "");
}

}  // namespace tak
