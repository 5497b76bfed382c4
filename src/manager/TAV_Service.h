// The service document of a collection run: one XML document (root user_service) per run in
// the output directory that records each connection, each question result and each event,
// and the file latest_kw_service that names the newest one.
//
// Every writer appends to the document by writing its new text beside it and renaming it into
// place once complete and synced, so a writer that fails (a full file system) leaves the
// previous content intact and readable. Texts are escaped (attributes and plain elements) or
// put into CDATA sections, so every document is well-formed. Profile variables marked secret
// (attribute "p") never reach a document. Operations return true (1) / false (0) and fill the
// record passed last, reset at entry. Single-threaded: the writer's state is process-wide.
#pragma once

#include <string>
#include <string_view>

#include "formats/RunRecords.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_Events.h"

namespace tak {

inline constexpr const char* kServiceFilePrefix = "kw_service_";
inline constexpr const char* kEventConnectionCode = "event";

// The question whose result is written.
struct ServiceQuestion {
  std::string Group;
  std::string Question;  // file name of the definition in the group
  std::string Number;
};

// ---- Life cycle ----

// Creates / forgets the writer's lists.
void InitXML();
void ExitXML();

// Starts a new service document "kw_service_<stamp>_NNN.xml" in WORK/Output/NAME, names it in
// latest_kw_service and writes its head. Failures: 92 with the OS error.
bool OpenXMLOutput(std::string_view output, TAVError& rec);
// Ends the open document: the open elements closed, the additional documents referenced.
// 16 when no output is open, 93 on a write failure; the document is forgotten either way.
bool CloseXMLOutput(TAVError& rec);
// The full name of the open service document ("" when none).
const std::string& CurrentServiceFSpec();

// ---- Writers ----

// Appends the connection of `profile` once per distinct profile and profile data; `index` is
// its position in the document (the same for the same key). Failures: the profile's read
// errors, 95 on a write failure.
bool WriteXML_ConnectionInfo(std::string_view profile, long& index, TAVError& rec);
// Appends the result of one question. The question definition is copied unscrambled into
// the output once per document (q_link); later results refer to it (q_link_ref).
bool WriteXML_TakExecuteResults(long index, const ServiceQuestion& question, const ExecuteResults& results,
                                OSError& err);
// Appends an event (filtered first); the first event of a document is preceded by the
// placeholder connection "event". 16 when no output is open, 95 on a write failure.
bool WriteXML_Event(TAVEvent& event, TAVError& rec);
// Remembers an additional document for CloseXMLOutput.
void AddAdditionalXmlFile(std::string_view name);
// Adds a reference to the newest closed service document of the output, extracting
// Output.tar first when the output has been packed. Failures: 99, 60, 25, 52, 65.
bool AppendAdditionalXmlFile(std::string_view output, std::string_view href, TAVError& rec);

// ---- Pieces ----

// WORK/Output/NAME/latest_kw_service.
void BuildLatestKWServiceNameFSpec(std::string_view output, std::string& spec);
// The profile's NAME=value lines, each in double quotes, joined by ";"; secret variables
// (attribute "p") left out. A profile of the interface tak_odbc first gets the key=value
// pairs of the ODBC data source named by its DSN= and ODBCINI= values, password keys (PWD,
// PASSWORD) left out; a data source that cannot be read is 256.
bool BuildProfileData(std::string_view profile, std::string& data, TAVError& rec);
// "_HOST_STAMP_INDEX" of a written connection, "NA" for -1.
void BuildConnectionCode(long index, std::string& code);

}  // namespace tak
