// The manager library's start and end, and its table of open component-server connections.
//
// InitTAV creates the top and work directory trees, an empty connection table, and starts the
// XML layer and the conversion library; ExitTAV undoes it. Both are called once per process,
// by the component server and the manager alike. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/TStringList.h"
#include "manager/TAV_Errors.h"

namespace tak {

// Creates the directory trees under `top` and `work` (relative names are taken from the working
// directory), the empty connection table, and initialises the XML layer and the conversion
// library. Returns the conversion library's result; `err` holds its failure.
bool InitTAV(const char* top, const char* work, OSError& err);
// Destroys the connection table and ends the XML layer; returns true.
bool ExitTAV();

// The connection table: entries PROFILE 0x01 CHANNEL 0x01 PID 0x01 CONNINDEX, sorted.
TStringList& TAVConnectionTable();

// ---- Commands to a component server ----
// Sends `command` with `data` on `channel` and waits for the reply. GEN_ACK: its data goes to
// `reply` (0 is returned) when it fits in `max` bytes, else 5. GEN_NACK: the server's TAV error
// message replaces `rec` and 16 is returned. Other failures: the CommLib result, with the
// CommLib cause and TAV error 400 in `rec`. `trace` is a trace mask: 0x2000 traces the
// command, 0x4000 the failure.
int ExecCmd_OnTakServer(unsigned trace, uint32_t channel, int32_t command, const void* data, int32_t length,
                        std::size_t max, std::string& reply, TAVError& rec);

}  // namespace tak
