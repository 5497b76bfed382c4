// The manager library's start and end, and its table of open component-server connections.
#include "manager/TAV_CommLib.h"

#include <libxml/parser.h>

#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "commlib/trace.h"
#include "formats/ExtConvert.h"
#include "formats/ExtLibXml.h"
#include "base/TStrings.h"
#include "manager/TAV_FileFunc.h"

namespace tak {

namespace {

// Process-wide state of the manager library's connection side.
struct TAVCommLibState {
  TStringList Connections;  // one entry per profile with an open component-server connection
};

TAVCommLibState& State() {
  static TAVCommLibState state;
  return state;
}

constexpr const char* kExecCmdFn = "ExecCmd_OnTakServer";

// The fields of a counted field list joined by ",", for error infos and traces.
std::string DescribeCommandData(const void* data, int32_t length) {
  TStrings fields;
  std::string text;
  if (data != nullptr && length > 0 &&
      SeparateNullTermFields(static_cast<const char*>(data), static_cast<std::size_t>(length), fields)) {
    CombineAllFields(',', false, fields, text);
  }
  return text;
}

int FailCommand(unsigned trace, int result, const std::string& info, TAVError& rec) {
  SetCommLibError(result, rec);
  SetTAVError(kExecCmdFn, TAV_ERR_COMMLIB_FUNCTION, info.c_str(), rec);
  if (trace & TRACE_ERRORS) TraceMesg("%s: %s -> %s", kExecCmdFn, info.c_str(), SysGetErrorMessage(result));
  return result;
}

}  // namespace

TStringList& TAVConnectionTable() { return State().Connections; }

bool InitTAV(const char* top, const char* work, OSError& err) {
  InitOSError(err);
  if (!Init_TAV_Directories(top, work, err)) return false;
  TStringList__Clear(State().Connections);
  xmlInitParser();
  return __InitConversionLib(err);
}

int ExecCmd_OnTakServer(unsigned trace, uint32_t channel, int32_t command, const void* data, int32_t length,
                        std::size_t max, std::string& reply, TAVError& rec) {
  InitTAVError(rec);
  reply.clear();
  if (trace & TRACE_PROTOCOL) TraceMesg("%s: %s", kExecCmdFn, DecodeCmd(command));
  int rc = SendMesg(channel, command, length, data);
  if (rc != 0) {
    return FailCommand(trace, rc,
                       std::string("SendMesg (") + DecodeCmd(command) + ", " + DescribeCommandData(data, length) + ")",
                       rec);
  }
  RecvMesgInfo msg;
  rc = RecvAckMesg(channel, msg, command);
  if (rc == CL_NACK && msg.ErrDetails != nullptr && msg.ErrDetailsLen > 0) {
    ConvertTAVErrorMessIntoTAVError(std::string_view(msg.ErrDetails, static_cast<std::size_t>(msg.ErrDetailsLen)),
                                    rec);
    if (trace & TRACE_ERRORS) TraceMesg("%s: %s answered GEN_NACK", kExecCmdFn, DecodeCmd(command));
    return rc;
  }
  if (rc == CL_NACK) return FailCommand(trace, rc, std::to_string(msg.ErrNumber), rec);
  if (rc == 0 && msg.Cmd != GEN_ACK) rc = CL_PROTOCOL;
  if (rc != 0) return FailCommand(trace, rc, std::string("RecvAckMesg (") + DecodeCmd(command) + ")", rec);
  const std::size_t size = msg.Len > 0 ? static_cast<std::size_t>(msg.Len) : 0;
  if (size > max) return FailCommand(trace, CL_NO_MEMORY, std::string("RecvAckMesg (") + DecodeCmd(command) + ")", rec);
  if (size > 0 && msg.Data != nullptr) reply.assign(msg.Data, size);
  return 0;
}

bool ExitTAV() {
  TStringList__Clear(State().Connections);
  CloseAllXml();
  return true;
}

}  // namespace tak
