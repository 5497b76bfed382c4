// Events: the record of a manager-side operation on a component connection (opening,
// closing, executing a question) or on an output that went wrong, filled from the operation's
// TAV error and written as an event element of the output's service document.
//
// The component server does not raise events, but the record sits on the manager floor so
// that both the manager and the server see it. Every text is absent or an owned copy; an
// absent text is written as "NA". Single-threaded: the host name and the connection time
// stamps are process-wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manager/TAV_Errors.h"

namespace tak {

inline constexpr const char* kEventProgram = "TAV";
inline constexpr const char* kEventTypeWarning = "w";
inline constexpr const char* kEventUnknownHost = "Unknown";
inline constexpr const char* kEventNotAvailable = "NA";

// The fourteen texts in document order (the XML element names in brackets).
struct TAVEvent {
  std::optional<std::string> Program;      // "TAV" (e_program)
  std::optional<std::string> ConnCode;     // connection code, only with a profile (e_c_code)
  std::optional<std::string> ConnProfile;  // profile of the connection (e_c_profile_name)
  std::optional<std::string> HostName;     // this host, "Unknown" when not found (e_hostname)
  std::optional<std::string> Date;         // "%Y-%m-%d" (e_date)
  std::optional<std::string> Time;         // "%H:%M:%S" (e_time)
  std::optional<std::string> OsUser;       // "NAME;UID", absent when neither is known (e_os_user)
  std::optional<std::string> User;         // always absent (e_user)
  std::optional<std::string> Quest;        // question number (e_quest)
  std::optional<std::string> QDesc;        // q_s_desc of the question definition (e_qdesc)
  std::optional<std::string> EDesc;        // Mess, then "[" detail "]" (e_edesc)
  std::optional<std::string> DDesc;        // the whole TAV error message, ";"-separated (e_ddesc)
  std::optional<std::string> EventType;    // "w" (e_type)
  std::optional<std::string> RefFile;      // always absent from SetTAVEvent
};

// ---- The record ----

// Every text absent.
void InitEvent(TAVEvent& event);
// Frees every text and re-initialises.
void ClearEvent(TAVEvent& event);
// Control characters removed from every present text.
void FilterTAVEvent(TAVEvent& event);
// Fills `event` (cleared first) from `rec`. `profile` null: no ConnCode and ConnProfile.
// `connection` is the index of the connection in the service document (-1: ConnCode "NA").
// `quest` null: no Quest. With `group` and `question` the question definition is read for
// its short description; a failed read leaves QDesc absent.
void SetTAVEvent(const char* profile, long connection, const char* quest, const char* group,
                 const char* question, const TAVError& rec, TAVEvent& event);

// The detail of EDesc: the APP message when not empty, else the DB one, else the OS one.
void BuildEventErrorDescription(const TAVError& rec, std::string& out);

// ---- Connection time stamps ----
// The service-document writer records the time stamp of each connection it writes; the
// connection code of an event names it. An index without a stamp gives "NA".
void SetConnectionTimeStamp(long connection, std::string_view stamp);
void GetConnectionTimeStamp(long connection, std::string& stamp);
void ClearConnectionTimeStamps();

}  // namespace tak
