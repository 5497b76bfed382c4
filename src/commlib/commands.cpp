// Names of the protocol's command codes.
#include "commlib/commands.h"

#include <array>
#include <cstdio>

namespace tak {

namespace {

// One code paired with the text DecodeCmd returns for it; both members are constants, so the whole
// list and the table built from it can be evaluated at compile time.
struct NamedCmd {
  // Used directly as the index into kCmdNames, so it must lie in 0..kMaxNamedCmd.
  int32_t Code;
  // Points to a string literal with static storage, which DecodeCmd hands back as is.
  const char* Name;
};

// Every named code once; the lookup table below is built from this list at compile time.
constexpr NamedCmd kNamedCmds[] = {
    {GEN_ACK, "GEN_ACK"},
    {GEN_NACK, "GEN_NACK"},
    {GEN_IDNT, "GEN_IDNT"},
    {GEN_DATA, "GEN_DATA"},
    {GEN_PID, "GEN_PID"},
    {GEN_NODATA, "GEN_NODATA"},
    {GEN_STOP, "GEN_STOP"},
    {GEN_RECONN, "GEN_RECONN"},
    {GEN_FILETYPE, "GEN_FILETYPE"},
    {GEN_EVENT, "GEN_EVENT"},
    {GEN_TRANSP, "GEN_TRANSP"},
    {GEN_CLOSE, "GEN_CLOSE"},
    {GEN_RCMD, "GEN_RCMD"},
    {STS_REQUEST, "STS_REQUEST"},
    {STS_AREQUEST, "STS_AREQUEST"},
    {STS_TERM, "STS_TERM"},
    {STS_SHUTDOWN, "STS_SHUTDOWN"},
    {STS_BROADCAST, "STS_BROADCAST"},
    {PLN_OPEN, "PLN_OPEN"},
    {PLN_CHECK, "PLN_CHECK"},
    {PLN_CLEAN, "PLN_CLEAN"},
    {PLN_DELETE, "PLN_DELETE"},
    {PLN_EXTEND, "PLN_EXTEND"},
    {PLN_PUT, "PLN_PUT"},
    {PLN_GET, "PLN_GET"},
    {PLN_CLOSE, "PLN_CLOSE"},
    {PLN_LOGFILE, "PLN_LOGFILE"},
    {PLN_MOVE, "PLN_MOVE"},
    {PLN_LIMIT, "PLN_LIMIT"},
    {PLN_RENAME, "PLN_RENAME"},
    {PORT_ENABLE, "PORT_ENABLE"},
    {PLN_EXEC, "PLN_EXEC"},
    {PLN_PROGRESS, "PLN_PROGRESS"},
    {PLN_KILL, "PLN_KILL"},
    {PLN_RESET, "PLN_RESET"},
    {PLN_ACTIVE, "PLN_ACTIVE"},
    {PLN_EXISTING, "PLN_EXISTING"},
    {CON_OPEN, "CON_OPEN"},
    {CON_CLOSE, "CON_CLOSE"},
    {CON_EXISTING, "CON_EXISTING"},
    {REP_BUILD, "REP_BUILD"},
    {REP_RETRIEVE, "REP_RETRIEVE"},
    {REP_LONGDESCR, "REP_LONGDESCR"},
    {REP_BUILDTAV, "REP_BUILDTAV"},
    {PRF_PUT, "PRF_PUT"},
    {PRF_GET, "PRF_GET"},
    {PRF_TEST, "PRF_TEST"},
    {PRF_DELETE, "PRF_DELETE"},
    {PRF_EXISTING, "PRF_EXISTING"},
    {PRF_CREATE, "PRF_CREATE"},
    {PRF_INFO, "PRF_INFO"},
    {PRF_UPDATE, "PRF_UPDATE"},
    {PRF_RENAME, "PRF_RENAME"},
    {TPL_PUT, "TPL_PUT"},
    {TPL_GET, "TPL_GET"},
    {TPL_CREATE, "TPL_CREATE"},
    {TPL_DELETE, "TPL_DELETE"},
    {TPL_EXISTING, "TPL_EXISTING"},
    {TPL_BY_TYP, "TPL_BY_TYP"},
    {TPL_UPDATE, "TPL_UPDATE"},
    {TAV_STATE, "TAV_STATE"},
    {TAV_SHUTDOWN, "TAV_SHUTDOWN"},
    {TAV_EXEC, "TAV_EXEC"},
    {TAV_KILL, "TAV_KILL"},
    {TAV_KILLREPLY, "TAV_KILLREPLY"},
    {TAV_VERSIONS, "TAV_VERSIONS"},
    {TAV_RESULTS, "TAV_RESULTS"},
    {TAV_PUTXML, "TAV_PUTXML"},
    {OUT_CREATE, "OUT_CREATE"},
    {OUT_DELETE, "OUT_DELETE"},
    {OUT_GET, "OUT_GET"},
    {OUT_UNIQUE, "OUT_UNIQUE"},
    {OUT_EXISTING, "OUT_EXISTING"},
    {OUT_SIZE, "OUT_SIZE"},
    {OUT_STATUS, "OUT_STATUS"},
    {OUT_CLOSE, "OUT_CLOSE"},
    {OUT_OPEN, "OUT_OPEN"},
    {OUT_LATEST, "OUT_LATEST"},
    {OUT_PACK, "OUT_PACK"},
    {OUT_DISPLAY, "OUT_DISPLAY"},
    {OUT_XMLSTART, "OUT_XMLSTART"},
    {MSC_INSTALL, "MSC_INSTALL"},
    {MSC_UNINSTALL, "MSC_UNINSTALL"},
    {TYP_SUPPORTED, "TYP_SUPPORTED"},
    {TYP_EXISTING, "TYP_EXISTING"},
    {DTD_CREATE, "DTD_CREATE"},
    {DTD_DELETE, "DTD_DELETE"},
    {DTD_EXISTING, "DTD_EXISTING"},
    {DTD_GET, "DTD_GET"},
    {DTD_PUT, "DTD_PUT"},
    {GRP_CREATE, "GRP_CREATE"},
    {GRP_DELETE, "GRP_DELETE"},
    {GRP_EXISTING, "GRP_EXISTING"},
    {PRG_CREATE, "PRG_CREATE"},
    {PRG_DELETE, "PRG_DELETE"},
    {PRG_EXISTING, "PRG_EXISTING"},
    {PRG_GET, "PRG_GET"},
    {PRG_PUT, "PRG_PUT"},
    {QST_CREATE, "QST_CREATE"},
    {QST_DELETE, "QST_DELETE"},
    {QST_EXISTING, "QST_EXISTING"},
    {QST_GET, "QST_GET"},
    {QST_PUT, "QST_PUT"},
    {REL_GET, "REL_GET"},
    {REL_PUT, "REL_PUT"},
    {IPT_GET, "IPT_GET"},
    {IPT_PUT, "IPT_PUT"},
    {TSK_CREATE, "TSK_CREATE"},
    {TSK_MODIFY, "TSK_MODIFY"},
    {TSK_STATUS, "TSK_STATUS"},
    {TSK_EXISTING, "TSK_EXISTING"},
    {TSK_REPLY, "TSK_REPLY"},
    {TSK_CTL, "TSK_CTL"},
    {SYS_GET1, "SYS_GET1"},
    {SYS_GET2, "SYS_GET2"},
    {CTL_CMD, "CTL_CMD"},
    {CTL_DATA, "CTL_DATA"},
    {CTL_REPLY, "CTL_REPLY"},
    {Cmd_IDNT, "Cmd_IDNT"},
    {Cmd_TERM, "Cmd_TERM"},
    {Cmd_PID, "Cmd_PID"},
    {Cmd_CAT, "Cmd_CAT"},
    {Cmd_BSE, "Cmd_BSE"},
    {Cmd_PWD, "Cmd_PWD"},
    {Cmd_DIR, "Cmd_DIR"},
    {Cmd_KIDS, "Cmd_KIDS"},
    {Cmd_COMP, "Cmd_COMP"},
    {Cmd_ABOUT, "Cmd_ABOUT"},
    {Cmd_KILL, "Cmd_KILL"},
    {Cmd_STAT, "Cmd_STAT"},
    {Cmd_INFO, "Cmd_INFO"},
    {Cmd_VERS, "Cmd_VERS"},
    {Cmd_DIR_INTRN, "Cmd_DIR_INTRN"},
    {INTF_GET, "INTF_GET"},
    {USR_CREATE, "USR_CREATE"},
    {USR_LOGON, "USR_LOGON"},
    {USR_LOGOUT, "USR_LOGOUT"},
    {USR_LIST, "USR_LIST"},
    {USR_DELETE, "USR_DELETE"},
    {USR_CHANGE, "USR_CHANGE"},
    {USR_PASSWD, "USR_PASSWD"},
    {USR_PERMIT, "USR_PERMIT"},
    {USR_IDENT, "USR_IDENT"},
    {USR_RLOGON, "USR_RLOGON"},
    {USR_RESET, "USR_RESET"},
};

// Builds a dense array indexed by code. Every slot starts null through value-initialization, then
// each entry of kNamedCmds writes its name into the slot of its code. For example GEN_TRANSP = 13
// fills names[13], while names[11] and names[12] stay null. When two entries share a code, the
// later entry overwrites the earlier one.
constexpr std::array<const char*, kMaxNamedCmd + 1> BuildCmdNames() {
  std::array<const char*, kMaxNamedCmd + 1> names{};
  // Codes are not range-checked here, so each one in kNamedCmds must lie in 0..kMaxNamedCmd.
  for (const NamedCmd& c : kNamedCmds) names[static_cast<std::size_t>(c.Code)] = c.Name;
  return names;
}

// Computed at compile time: 523 pointers, most of them null. DecodeCmd therefore needs only one
// bounds check and one array read, with no search through kNamedCmds.
constexpr std::array<const char*, kMaxNamedCmd + 1> kCmdNames = BuildCmdNames();

// Text of the last code without a name ("%d"); overwritten by the next such call.
char g_unnamedCmd[16];

}  // namespace

// Returns either a string literal from kCmdNames, valid for the life of the program, or
// g_unnamedCmd, which the next call for an unnamed code rewrites. A caller that keeps the result
// across such calls must copy it.
const char* DecodeCmd(int32_t cmd) {
  // The bounds check runs first, so a negative code or one above 522 never indexes kCmdNames. A
  // null slot inside the range is a gap such as 11 and falls through to the decimal text, just
  // like an out-of-range code.
  if (cmd >= 0 && cmd <= kMaxNamedCmd && kCmdNames[static_cast<std::size_t>(cmd)] != nullptr)
    return kCmdNames[static_cast<std::size_t>(cmd)];
  // 16 bytes hold any int32 in decimal: -2147483648 is 11 characters, plus the terminator.
  std::snprintf(g_unnamedCmd, sizeof g_unnamedCmd, "%d", static_cast<int>(cmd));
  return g_unnamedCmd;
}

}  // namespace tak
