// Command codes of the client/server protocol and their names.
//
// Every CommLib frame carries one of these codes in its first two bytes. The names are used in
// traces and error texts; DecodeCmd turns a code back into its name. Single-threaded: codes
// without a name are printed into one static buffer.
#pragma once

#include <cstdint>

namespace tak {

// ---- General protocol ----
inline constexpr int32_t GEN_ACK = 1;
// Each code in this file also needs an entry in kNamedCmds in commands.cpp. Without one, DecodeCmd
// prints the code as a decimal number instead of its name.
inline constexpr int32_t GEN_NACK = 2;
inline constexpr int32_t GEN_IDNT = 3;
inline constexpr int32_t GEN_DATA = 4;
inline constexpr int32_t GEN_PID = 5;
inline constexpr int32_t GEN_NODATA = 6;
inline constexpr int32_t GEN_STOP = 7;
inline constexpr int32_t GEN_RECONN = 8;
inline constexpr int32_t GEN_FILETYPE = 9;
inline constexpr int32_t GEN_EVENT = 10;
// Codes 11 and 12 have no name, so DecodeCmd gives "11" and "12" for them.
inline constexpr int32_t GEN_TRANSP = 13;
inline constexpr int32_t GEN_CLOSE = 14;
inline constexpr int32_t GEN_RCMD = 15;

// ---- Status ----
inline constexpr int32_t STS_REQUEST = 16;
// The status codes run from 16 to 20. Codes 21 to 31 are unnamed and decode to their decimal text.
inline constexpr int32_t STS_AREQUEST = 17;
inline constexpr int32_t STS_TERM = 18;
inline constexpr int32_t STS_SHUTDOWN = 19;
inline constexpr int32_t STS_BROADCAST = 20;

// ---- Execution plans ----
inline constexpr int32_t PLN_OPEN = 32;
inline constexpr int32_t PLN_CHECK = 33;
inline constexpr int32_t PLN_CLEAN = 34;
inline constexpr int32_t PLN_DELETE = 35;
inline constexpr int32_t PLN_EXTEND = 36;
inline constexpr int32_t PLN_PUT = 37;
inline constexpr int32_t PLN_GET = 38;
inline constexpr int32_t PLN_CLOSE = 39;
inline constexpr int32_t PLN_LOGFILE = 40;
inline constexpr int32_t PLN_MOVE = 41;
inline constexpr int32_t PLN_LIMIT = 42;
inline constexpr int32_t PLN_RENAME = 43;
// PORT_ENABLE = 44 sits inside the PLN numbering, between PLN_RENAME and PLN_EXEC. Codes 45 to 47
// and 49 are unnamed.
inline constexpr int32_t PORT_ENABLE = 44;
inline constexpr int32_t PLN_EXEC = 48;
inline constexpr int32_t PLN_PROGRESS = 50;
inline constexpr int32_t PLN_KILL = 51;
inline constexpr int32_t PLN_RESET = 52;
inline constexpr int32_t PLN_ACTIVE = 53;
inline constexpr int32_t PLN_EXISTING = 54;

// ---- Connections ----
inline constexpr int32_t CON_OPEN = 56;
// Code 55, between PLN_EXISTING and CON_OPEN, has no name.
inline constexpr int32_t CON_CLOSE = 57;
inline constexpr int32_t CON_EXISTING = 58;

// ---- Repository ----
inline constexpr int32_t REP_BUILD = 65;
// Codes 59 to 64 and 69 to 79 have no name.
inline constexpr int32_t REP_RETRIEVE = 66;
inline constexpr int32_t REP_LONGDESCR = 67;
inline constexpr int32_t REP_BUILDTAV = 68;

// ---- Profiles ----
inline constexpr int32_t PRF_PUT = 80;
inline constexpr int32_t PRF_GET = 81;
inline constexpr int32_t PRF_TEST = 82;
inline constexpr int32_t PRF_DELETE = 83;
inline constexpr int32_t PRF_EXISTING = 84;
inline constexpr int32_t PRF_CREATE = 85;
inline constexpr int32_t PRF_INFO = 86;
inline constexpr int32_t PRF_UPDATE = 87;
// PRF_RENAME = 94 comes right after the template codes 88 to 93, not next to the other profile
// codes, and 95 is unnamed. A new code must not reuse 94, because a code listed twice in
// kNamedCmds keeps only the later entry's name.
inline constexpr int32_t PRF_RENAME = 94;

// ---- Templates ----
inline constexpr int32_t TPL_PUT = 88;
inline constexpr int32_t TPL_GET = 89;
inline constexpr int32_t TPL_CREATE = 90;
inline constexpr int32_t TPL_DELETE = 91;
inline constexpr int32_t TPL_EXISTING = 92;
inline constexpr int32_t TPL_BY_TYP = 93;
// TPL_UPDATE = 105 comes after TAV_PUTXML = 104 in numeric order. Code 103 between them is
// unnamed.
inline constexpr int32_t TPL_UPDATE = 105;

// ---- Manager ----
inline constexpr int32_t TAV_STATE = 96;
inline constexpr int32_t TAV_SHUTDOWN = 97;
inline constexpr int32_t TAV_EXEC = 98;
inline constexpr int32_t TAV_KILL = 99;
inline constexpr int32_t TAV_KILLREPLY = 100;
inline constexpr int32_t TAV_VERSIONS = 101;
inline constexpr int32_t TAV_RESULTS = 102;
inline constexpr int32_t TAV_PUTXML = 104;

// ---- Outputs ----
inline constexpr int32_t OUT_CREATE = 112;
inline constexpr int32_t OUT_DELETE = 113;
inline constexpr int32_t OUT_GET = 114;
inline constexpr int32_t OUT_UNIQUE = 115;
inline constexpr int32_t OUT_EXISTING = 116;
inline constexpr int32_t OUT_SIZE = 117;
inline constexpr int32_t OUT_STATUS = 118;
inline constexpr int32_t OUT_CLOSE = 119;
inline constexpr int32_t OUT_OPEN = 120;
inline constexpr int32_t OUT_LATEST = 121;
inline constexpr int32_t OUT_PACK = 122;
inline constexpr int32_t OUT_DISPLAY = 123;
inline constexpr int32_t OUT_XMLSTART = 124;

// ---- Installation ----
inline constexpr int32_t MSC_INSTALL = 128;
// The MSC codes are 128 and 129. Codes 125 to 127 and 130 to 135 are unnamed.
inline constexpr int32_t MSC_UNINSTALL = 129;

// ---- Types ----
inline constexpr int32_t TYP_SUPPORTED = 136;
inline constexpr int32_t TYP_EXISTING = 137;

// ---- DTDs, groups, programs, questions, relations, IP tables ----
inline constexpr int32_t DTD_CREATE = 160;
inline constexpr int32_t DTD_DELETE = 161;
inline constexpr int32_t DTD_EXISTING = 162;
inline constexpr int32_t DTD_GET = 163;
inline constexpr int32_t DTD_PUT = 164;
// The DTD, GRP, PRG, QST, REL and IPT codes form one unbroken run from 160 to 181.
inline constexpr int32_t GRP_CREATE = 165;
inline constexpr int32_t GRP_DELETE = 166;
inline constexpr int32_t GRP_EXISTING = 167;
inline constexpr int32_t PRG_CREATE = 168;
inline constexpr int32_t PRG_DELETE = 169;
inline constexpr int32_t PRG_EXISTING = 170;
inline constexpr int32_t PRG_GET = 171;
inline constexpr int32_t PRG_PUT = 172;
inline constexpr int32_t QST_CREATE = 173;
inline constexpr int32_t QST_DELETE = 174;
inline constexpr int32_t QST_EXISTING = 175;
inline constexpr int32_t QST_GET = 176;
inline constexpr int32_t QST_PUT = 177;
inline constexpr int32_t REL_GET = 178;
inline constexpr int32_t REL_PUT = 179;
inline constexpr int32_t IPT_GET = 180;
inline constexpr int32_t IPT_PUT = 181;

// ---- Tasks and system ----
inline constexpr int32_t TSK_CREATE = 192;
inline constexpr int32_t TSK_MODIFY = 193;
inline constexpr int32_t TSK_STATUS = 194;
inline constexpr int32_t TSK_EXISTING = 195;
inline constexpr int32_t TSK_REPLY = 196;
inline constexpr int32_t TSK_CTL = 197;
// Task codes end at 197. Codes 198 to 207 and 210 to 255 are unnamed.
inline constexpr int32_t SYS_GET1 = 208;
inline constexpr int32_t SYS_GET2 = 209;

// ---- Control and remote commands ----
inline constexpr int32_t CTL_CMD = 256;
inline constexpr int32_t CTL_DATA = 257;
inline constexpr int32_t CTL_REPLY = 258;
// The CTL and Cmd codes run from 256 to 274, with only 261 unnamed. All of them are above 255, so
// none fits in a single byte.
inline constexpr int32_t Cmd_IDNT = 259;
inline constexpr int32_t Cmd_TERM = 260;
inline constexpr int32_t Cmd_PID = 262;
inline constexpr int32_t Cmd_CAT = 263;
inline constexpr int32_t Cmd_BSE = 264;
inline constexpr int32_t Cmd_PWD = 265;
inline constexpr int32_t Cmd_DIR = 266;
inline constexpr int32_t Cmd_KIDS = 267;
inline constexpr int32_t Cmd_COMP = 268;
inline constexpr int32_t Cmd_ABOUT = 269;
inline constexpr int32_t Cmd_KILL = 270;
inline constexpr int32_t Cmd_STAT = 271;
inline constexpr int32_t Cmd_INFO = 272;
inline constexpr int32_t Cmd_VERS = 273;
inline constexpr int32_t Cmd_DIR_INTRN = 274;

// ---- Interfaces and users ----
inline constexpr int32_t INTF_GET = 288;
// Codes 289 to 511 are unnamed. The user codes start at 512.
inline constexpr int32_t USR_CREATE = 512;
inline constexpr int32_t USR_LOGON = 513;
inline constexpr int32_t USR_LOGOUT = 514;
inline constexpr int32_t USR_LIST = 515;
inline constexpr int32_t USR_DELETE = 516;
inline constexpr int32_t USR_CHANGE = 517;
inline constexpr int32_t USR_PASSWD = 518;
inline constexpr int32_t USR_PERMIT = 519;
inline constexpr int32_t USR_IDENT = 520;
inline constexpr int32_t USR_RLOGON = 521;
// USR_RESET is the highest named code. kMaxNamedCmd must not be lower than it, because
// BuildCmdNames stores each name at its code's index in an array of kMaxNamedCmd + 1 slots.
inline constexpr int32_t USR_RESET = 522;

// The highest code that can have a name.
inline constexpr int32_t kMaxNamedCmd = 522;

// ---- Names ----
// The name of a code ("GEN_ACK"). A code without a name, negative or above 522, is printed in
// decimal into one static buffer that the next such call overwrites. Never null.
const char* DecodeCmd(int32_t cmd);

}  // namespace tak
