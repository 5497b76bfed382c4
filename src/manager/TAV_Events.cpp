// Events: filling, filtering and clearing the event record.
#include "manager/TAV_Events.h"

#include <cstdio>
#include <map>

#include "base/ExtStrings.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "os/ExtUtils.h"

namespace tak {

namespace {

// Process-wide state of the events.
struct EventState {
  bool hostLooked = false;                 // the host name is looked up once per process
  std::string hostName;                    // "Unknown" when the look-up failed
  std::map<long, std::string> connStamps;  // connection index -> time stamp of the service writer
};

EventState& State() {
  static EventState state;
  return state;
}

const std::string& HostName() {
  EventState& s = State();
  // The look-up runs only on the first call; a failure or an empty name becomes kEventUnknownHost,
  // and hostLooked is set either way, so a failed look-up is never retried.
  if (!s.hostLooked) {
    OSError os;
    if (!__GetHostName(s.hostName, os) || s.hostName.empty()) s.hostName = kEventUnknownHost;
    s.hostLooked = true;
  }
  return s.hostName;
}

template <class F>
void ForEachText(TAVEvent& e, F f) {
  // The list holds all fourteen texts of TAVEvent; a text added to the struct but not here is
  // skipped by FilterTAVEvent.
  for (auto* t : {&e.Program, &e.ConnCode, &e.ConnProfile, &e.HostName, &e.Date, &e.Time, &e.OsUser,
                  &e.User, &e.Quest, &e.QDesc, &e.EDesc, &e.DDesc, &e.EventType, &e.RefFile}) {
    f(*t);
  }
}

}  // namespace

void InitEvent(TAVEvent& event) { event = TAVEvent{}; }

void ClearEvent(TAVEvent& event) { InitEvent(event); }

void FilterTAVEvent(TAVEvent& event) {
  ForEachText(event, [](std::optional<std::string>& t) {
    if (t) RemoveControlChars(*t);
  });
}

void BuildEventErrorDescription(const TAVError& rec, std::string& out) {
  out = rec.Mess;
  const std::string* detail = nullptr;
  if (!rec.APP.Mess.empty()) {
    detail = &rec.APP.Mess;
  } else if (!rec.DB.Mess.empty()) {
    detail = &rec.DB.Mess;
  } else if (!rec.OS.Mess.empty()) {
    detail = &rec.OS.Mess;
  }
  // Example: Mess "Open failed", empty APP.Mess and DB.Mess "no table" give "Open failed[no
  // table]"; with no detail the text is Mess alone.
  if (detail) ((out += '[') += *detail) += ']';
}

void SetTAVEvent(const char* profile, long connection, const char* quest, const char* group,
                 const char* question, const TAVError& rec, TAVEvent& event) {
  InitEvent(event);
  event.Program = kEventProgram;
  event.HostName = HostName();
  // `text` is a scratch buffer reused for date, time and both descriptions; each assignment copies
  // it into the optional, so reusing it does not alter earlier fields.
  std::string text;
  GetDateStr(text);
  event.Date = text;
  GetTimeStr(text);
  event.Time = text;
  UserProperties user;
  OSError os;
  // When the user look-up fails, OsUser stays absent.
  if (__GetUserProperties(user, os)) {
    event.OsUser = user.UserName + ';' + std::to_string(user.UserId);
  }
  if (quest) event.Quest = quest;
  if (group && question) {
    std::string spec;
    BuildQuestionFSpec(group, question, spec);
    InfoHeader header;
    // The read's own error is discarded; QDesc is set only when the read succeeds and the short
    // description is not empty.
    TAVError ignored;
    if (GetComponentInfo(spec.c_str(), header, ignored) && !header.ShortDesc.empty()) {
      event.QDesc = header.ShortDesc;
    }
  }
  BuildEventErrorDescription(rec, text);
  event.EDesc = text;
  ConvertTAVErrorIntoTAVErrorMess(';', rec, text);
  event.DDesc = text;
  event.EventType = kEventTypeWarning;
  if (profile) {
    event.ConnProfile = profile;
    if (connection == -1) {
      event.ConnCode = kEventNotAvailable;
    } else {
      std::string stamp;
      GetConnectionTimeStamp(connection, stamp);
      char buf[1024];
      // Example: host "h1" and connection 3 with no recorded stamp give "_h1_NA_3"; anything past
      // 1023 characters is cut by snprintf.
      std::snprintf(buf, sizeof buf, "_%s_%s_%ld", HostName().c_str(), stamp.c_str(), connection);
      event.ConnCode = buf;
    }
  }
}

void SetConnectionTimeStamp(long connection, std::string_view stamp) {
  State().connStamps[connection] = std::string(stamp);
}

void GetConnectionTimeStamp(long connection, std::string& stamp) {
  const auto it = State().connStamps.find(connection);
  // InitEvent and ClearEvent never touch this map; only ClearConnectionTimeStamps empties it, and
  // setting an index twice keeps the later stamp.
  stamp = it == State().connStamps.end() ? kEventNotAvailable : it->second;
}

void ClearConnectionTimeStamps() { State().connStamps.clear(); }

}  // namespace tak
