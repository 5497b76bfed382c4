// The service-document writer.
#include "manager/TAV_Service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "base/TText.h"
#include "commlib/ls_tar.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/TAV_XML.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ProfileFunc.h"
#include "os/ExtUtils.h"

namespace tak {

namespace {

// Process-wide state of the writer; valid for one service document.
struct ServiceState {
  // Empty means no document is open: AppendToDocument then fails with ENOENT. Only OpenXMLOutput
  // sets it, and only after the head and latest_kw_service have both been written.
  std::string spec;                           // the open document ("" when none)
  // OpenXMLOutput sets these three flags together and ForgetDocument clears them together.
  // CloseXMLOutput writes an end tag only for each flag that is set, innermost element first.
  bool serviceOpen = false;                   // <service> written and not yet closed
  bool outputOpen = false;                    // <service_output> likewise
  bool connectionsOpen = false;               // <connections> likewise
  // Zero means the next event is the document's first, so WriteXML_Event writes the placeholder
  // connection before it. It rises only after a successful append.
  int events = 0;                             // events written (e_seqnr)
  // The next q_seqnr is this value plus one. A failed append leaves it unchanged, so the number is
  // reused.
  int questions = 0;                          // question results written (q_seqnr)
  // Each key is the profile name, the byte 0x01, then the profile data. A key's position in the
  // vector is the connection index that WriteXML_ConnectionInfo returns.
  std::vector<std::string> connKeys;          // PROFILE 0x01 PROFILE DATA, by connection index
  // The key is the source spec of the question definition. Only its presence is tested, to choose
  // between q_link and q_link_ref.
  std::map<std::string, std::string> copies;  // question definition -> its copy in the output
  std::vector<std::string> additional;        // additional documents for CloseXMLOutput
  // ForgetDocument leaves this value alone, so the host is looked up once per process until
  // ExitXML clears it.
  std::string host;                           // cached host name
};

// A function-local static, built on first use and shared by every writer in this file.
ServiceState& State() {
  static ServiceState state;
  return state;
}

// Resets everything except the cached host. It also clears the connection time stamps, which
// BuildConnectionCode reads by index.
void ForgetDocument() {
  ServiceState& s = State();
  s.spec.clear();
  s.serviceOpen = s.outputOpen = s.connectionsOpen = false;
  s.events = s.questions = 0;
  s.connKeys.clear();
  s.copies.clear();
  s.additional.clear();
  ClearConnectionTimeStamps();
}

// Caches the name on first success. After a failed lookup the cache is cleared, so the next call
// asks the system again rather than using a partial name.
bool HostName(std::string& host, OSError& err) {
  if (State().host.empty() && !__GetHostName(State().host, err)) {
    State().host.clear();
    return false;
  }
  host = State().host;
  return true;
}

// For example, "/w/Output/x/kw_service_1.xml" gives "kw_service_1.xml". A spec with no slash comes
// back whole.
std::string BareName(const std::string& spec) {
  const auto slash = spec.rfind('/');
  return slash == std::string::npos ? spec : spec.substr(slash + 1);
}

// Writes `data` to `spec` whole: into "spec.part" first, synced, then renamed over `spec`.
// On failure the part file is removed and `spec` keeps its previous content.
bool ReplaceFileWhole(const std::string& spec, std::string_view data, OSError& err) {
  // The part file sits beside the target, so the rename at the end stays within one directory.
  const std::string part = spec + ".part";
  bool ok = false;
  {
    // O_TRUNC discards any part file left over from an earlier failed attempt.
    UniqueFd fd(OpenFd(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    if (!fd.valid()) {
      SetOSError(errno, part.c_str(), err);
      return false;
    }
    // If the failing call left errno at zero, EIO is recorded instead, so the error record never
    // carries code 0.
    if (!WriteAll(fd.get(), data.data(), data.size()) || fsync(fd.get()) != 0) {
      SetOSError(errno ? errno : EIO, part.c_str(), err);
    } else {
      ok = true;
    }
    if (ok) {
      // A failing close counts as a failed write, so rename never installs content whose close
      // reported an error.
      const int closeErr = fd.Close();
      if (closeErr != 0) {
        SetOSError(closeErr, part.c_str(), err);
        ok = false;
      }
    }
  }
  // Runs only after the descriptor's scope has ended, so the part file is closed. rename replaces
  // spec in one step, and readers see either the old content or the new.
  if (ok && rename(part.c_str(), spec.c_str()) != 0) {
    SetOSError(errno, spec.c_str(), err);
    ok = false;
  }
  // Any failure, including a failed rename, removes the part file and leaves spec as it was.
  if (!ok) unlink(part.c_str());
  return ok;
}

// Appends `text` to the open document without ever leaving it half written.
bool AppendToDocument(std::string_view text, OSError& err) {
  const std::string& spec = State().spec;
  if (spec.empty()) {
    SetOSError(ENOENT, "service document", err);
    return false;
  }
  std::vector<char> data;
  std::size_t size = 0;
  // Each append reads the whole document and writes it back through ReplaceFileWhole, so the cost
  // of one append grows with the document's size.
  if (!__LoadDataFromFile(spec.c_str(), data, size, err)) return false;
  std::string whole(data.data(), size);
  whole += text;
  return ReplaceFileWhole(spec, whole, err);
}

// Removes a file this writer created, when it did create one.
void RemoveCreated(const std::string& spec) {
  // An empty spec means no file was created, so there is nothing to delete. Deletion errors are
  // dropped.
  if (spec.empty()) return;
  OSError ignored;
  __DeleteFile(spec.c_str(), ignored);
}

void Line(std::string& out, std::string_view text) { (out += text) += '\n'; }

// <tag>text</tag> with the text escaped.
void Plain(std::string& out, const char* tag, std::string_view text) {
  ((out += '<') += tag) += '>';
  AppendXMLText(out, text);
  ((out += "</") += tag) += ">\n";
}

// <tag><![CDATA[text]]></tag>
void CData(std::string& out, const char* tag, std::string_view text) {
  ((out += '<') += tag) += '>';
  AppendXMLCData(out, text);
  ((out += "</") += tag) += ">\n";
}

// Opens `<tag a1="v1" ...>`; with `empty` the end tag follows on the same line.
void Tag(std::string& out, const char* tag, std::initializer_list<std::pair<const char*, std::string_view>> attrs,
         bool empty) {
  (out += '<') += tag;
  for (const auto& [name, value] : attrs) {
    ((out += ' ') += name) += "=\"";
    AppendXMLAttrValue(out, value);
    out += '"';
  }
  out += '>';
  // With `empty` the output is "<tag a="v"></tag>" on one line, not the self-closing form.
  if (empty) ((out += "</") += tag) += '>';
  out += '\n';
}

// Writes one complete connection element, closed in place. It serves both real connections and the
// "event" placeholder that WriteXML_Event writes.
void ConnData(std::string& out, std::string_view code, std::string_view host, std::string_view profile,
              std::string_view data, std::string_view iface, std::string_view templ, std::string_view type) {
  Line(out, "<connection>");
  Line(out, "<conninfo>");
  Tag(out, "conndata", {{"c_code", code}}, false);
  Plain(out, "c_hostname", host);
  Plain(out, "c_profile_name", profile);
  CData(out, "c_profile", data);
  Plain(out, "c_interface", iface);
  Plain(out, "c_template", templ);
  Plain(out, "c_type", type);
  Line(out, "</conndata>");
  Line(out, "</conninfo>");
  Line(out, "</connection>");
}

// Returns a reference to a function-local static for a missing or empty text, so the result
// outlives the call.
const std::string& OrNA(const std::optional<std::string>& text) {
  static const std::string na = kEventNotAvailable;
  return text && !text->empty() ? *text : na;
}

}  // namespace

// ---- Life cycle ----

void InitXML() { ForgetDocument(); }

// Unlike InitXML, this also drops the cached host name.
void ExitXML() {
  ForgetDocument();
  State().host.clear();
}

const std::string& CurrentServiceFSpec() { return State().spec; }

void BuildLatestKWServiceNameFSpec(std::string_view output, std::string& spec) {
  BuildOutputFSpec(output, kLatestKWServiceFile, spec);
}

// The code has the same form as the c_code that WriteXML_ConnectionInfo writes. For example, host
// "srv", stamp S and index 2 give "_srv_S_2". It reads the cached host, so the two codes match
// only when the host name was read.
void BuildConnectionCode(long index, std::string& code) {
  if (index < 0) {
    code = kEventNotAvailable;
    return;
  }
  std::string stamp;
  GetConnectionTimeStamp(index, stamp);
  code = "_" + State().host + "_" + stamp + "_" + std::to_string(index);
}

// Forgets any earlier document first. The state is set only after every step has succeeded, so a
// failure leaves no document open.
bool OpenXMLOutput(std::string_view output, TAVError& rec) {
  InitTAVError(rec);
  ForgetDocument();
  OSError os;
  std::string host, dir, spec, head, dtdDir, latest;
  if (!HostName(host, os)) return FailWithOSError(os, "OpenXMLOutput", TAV_ERR_OPENING_XML_OUTPUT, "", rec);
  BuildTotalOutputDirSpec(output, dir);
  BuildDtdDir(dtdDir);
  if (!BuildXMLDocumentHead(dtdDir, kKWServiceRoot, kKWServiceDtdName, head, os)) {
    return FailWithOSError(os, "OpenXMLOutput", TAV_ERR_OPENING_XML_OUTPUT, dtdDir.c_str(), rec);
  }
  if (!__CreateUniqueFileSpec(dir.c_str(), kServiceFilePrefix, ".xml", spec, os)) {
    return FailWithOSError(os, "OpenXMLOutput", TAV_ERR_OPENING_XML_OUTPUT, dir.c_str(), rec);
  }
  // These four elements stay open while the run writes. CloseXMLOutput closes them in reverse
  // order.
  Line(head, "<user_service>");
  Line(head, "<service>");
  Line(head, "<service_output>");
  Line(head, "<connections>");
  BuildLatestKWServiceNameFSpec(output, latest);
  // If the document is written but latest_kw_service is not, the new document is deleted, so
  // latest never names a missing file and no unnamed document remains.
  if (!ReplaceFileWhole(spec, head, os) || !ReplaceFileWhole(latest, BareName(spec) + "\n", os)) {
    OSError ignored;
    __DeleteFile(spec.c_str(), ignored);
    return FailWithOSError(os, "OpenXMLOutput", TAV_ERR_OPENING_XML_OUTPUT, spec.c_str(), rec);
  }
  ServiceState& s = State();
  s.spec = spec;
  s.serviceOpen = s.outputOpen = s.connectionsOpen = true;
  return true;
}

bool CloseXMLOutput(TAVError& rec) {
  InitTAVError(rec);
  // Without an open output directory nothing is written, but the document state is still dropped.
  if (!OutputDirOpened()) {
    SetTAVError("CloseXMLOutput", TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, "", rec);
    ForgetDocument();
    return false;
  }
  ServiceState& s = State();
  std::string text;
  if (s.connectionsOpen) Line(text, "</connections>");
  if (s.outputOpen) Line(text, "</service_output>");
  if (s.serviceOpen) Line(text, "</service>");
  // The additional_info elements follow </service>, inside the root element.
  for (const auto& name : s.additional) Tag(text, "additional_info", {{"href", name}}, true);
  Line(text, "</user_service>");
  OSError os;
  const bool ok = AppendToDocument(text, os);
  // Copied before ForgetDocument clears the state, so the error record can still name the file.
  const std::string spec = s.spec;
  ForgetDocument();
  if (!ok) return FailWithOSError(os, "CloseXMLOutput", TAV_ERR_CLOSING_XML_OUTPUT, spec.c_str(), rec);
  return true;
}

// ---- Writers ----

namespace {

// The interface program whose connections carry their ODBC data source's settings.
constexpr const char* kOdbcInterface = "tak_odbc";

// Keys of an ODBC data source that hold a password: never written.
bool IsSecretOdbcKey(std::string_view key) {
  // The comparison ignores case: "Pwd" becomes "PWD" and matches.
  std::string upper(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "PWD" || upper == "PASSWORD";
}

// Puts ';' only between items. For example, "" plus A gives "\"A\"", and a second item B then
// gives "\"A\";\"B\"".
void AddQuoted(std::string& data, std::string_view item) {
  if (!data.empty()) data += ';';
  ((data += '"') += item) += '"';
}

// The key=value pairs of the data source named by the profile's DSN= and ODBCINI= values.
bool AddOdbcSettings(const TText& vars, std::string& data, TAVError& rec) {
  std::string dsn, ini;
  GetVarContentsFromProfile(vars, vars->Count, "DSN=", dsn);
  GetVarContentsFromProfile(vars, vars->Count, "ODBCINI=", ini);
  TText keys, values;
  OSError os;
  if (!TText__Create(keys) || !TText__Create(values) ||
      !__GetAllKeyValuesForDSN(ini.c_str(), dsn.c_str(), keys, values, os)) {
    return FailWithOSError(os, "BuildProfileData", TAV_ERR_GET_ODBC_INFORMATION, dsn.c_str(), rec);
  }
  // A key with no matching value gets an empty value, for example "KEY=".
  for (int32_t i = 0; i < keys->Count; ++i) {
    const std::string key((*keys)[i]);
    if (IsSecretOdbcKey(key)) continue;
    AddQuoted(data, key + "=" + (i < values->Count ? std::string((*values)[i]) : std::string()));
  }
  return true;
}

}  // namespace

// For the ODBC interface the data source pairs come first, then the profile's own variables, all
// in one ';'-joined string.
bool BuildProfileData(std::string_view profile, std::string& data, TAVError& rec) {
  InitTAVError(rec);
  data.clear();
  std::string templ, type, iface, program;
  TText vars, attrs;
  if (!GetTemplateTypeInterfaceFromProfile(profile, templ, type, iface, rec) ||
      !GetDataFromProfile(profile, vars, rec) || !GetAttrFromProfile(profile, attrs, rec)) {
    return false;
  }
  ExtractTruncedProgName(iface, program);
  if (program == kOdbcInterface && !AddOdbcSettings(vars, data, rec)) {
    // Clears data so that pairs already added by AddOdbcSettings are not returned with the error.
    data.clear();
    return false;
  }
  for (int32_t i = 0; i < vars->Count; ++i) {
    // A variable with no matching attribute entry is treated as having no attributes, so it is
    // written.
    const std::string attr = i < attrs->Count ? std::string((*attrs)[i]) : std::string();
    // Any attribute string that contains 'p', such as "mp" or "ap", hides the variable.
    if (attr.find('p') != std::string::npos) continue;  // secret: never written
    AddQuoted(data, (*vars)[i]);
  }
  return true;
}

// Writes a connection only for a new key. A repeated profile with unchanged data returns the
// earlier index and writes nothing.
bool WriteXML_ConnectionInfo(std::string_view profile, long& index, TAVError& rec) {
  InitTAVError(rec);
  index = -1;
  OSError os;
  std::string host;
  // A failed host lookup does not stop the write: the connection is recorded under
  // kEventUnknownHost.
  if (!HostName(host, os)) host = kEventUnknownHost;
  std::string templ, type, iface, data;
  if (!GetTemplateTypeInterfaceFromProfile(profile, templ, type, iface, rec)) return false;
  if (!BuildProfileData(profile, data, rec)) return false;
  ServiceState& s = State();
  std::string key(profile);
  (key += '\x01') += data;
  // A linear search. The match makes the result stable: the same key always yields the index it
  // first received.
  for (std::size_t i = 0; i < s.connKeys.size(); ++i) {
    if (s.connKeys[i] == key) {
      index = static_cast<long>(i);
      return true;
    }
  }
  // The new index equals the number of connections already recorded, so indexes run 0, 1, 2, … in
  // document order.
  const long next = static_cast<long>(s.connKeys.size());
  std::string stamp, code, text;
  GetDateTimeStrForFileNames(stamp);
  SetConnectionTimeStamp(next, stamp);
  code = "_" + host + "_" + stamp + "_" + std::to_string(next);
  ConnData(text, code, host, profile, data, iface, templ, type);
  if (!AppendToDocument(text, os)) {
    return FailWithOSError(os, "WriteXML_ConnectionInfo", TAV_ERR_WRITING_TO_XML_FILE, "", rec);
  }
  // Recorded only after the append succeeds, so a failed write can be retried under the same
  // index.
  s.connKeys.push_back(std::move(key));
  index = next;
  return true;
}

bool WriteXML_TakExecuteResults(long index, const ServiceQuestion& question, const ExecuteResults& results,
                                OSError& err) {
  InitOSError(err);
  ServiceState& s = State();
  std::string code, text, source;
  // A negative index gives kEventNotAvailable as the c_code.
  BuildConnectionCode(index, code);
  const int seq = s.questions + 1;
  Line(text, "<connection>");
  Line(text, "<conninfo>");
  Tag(text, "connref", {{"c_code", code}}, true);
  Line(text, "</conninfo>");
  Line(text, "<questions>");
  Tag(text, "question", {{"q_seqnr", std::to_string(seq)}}, false);
  Line(text, "<q_info>");
  BuildQuestionFSpec(question.Group, question.Question, source);
  // For example, Number "7" gives the id "Q7". A q_link_ref carries the current question's id, not
  // the id stored with the copy.
  const std::string id = "Q" + question.Number;
  std::string copy;
  const auto known = s.copies.find(source);
  if (known != s.copies.end()) {
    Tag(text, "q_link_ref", {{"q_nr_idref", id}}, true);
  } else {
    std::string dir;
    GetCurrentOutputDirSpec(dir);
    // The copy gets a unique name with no prefix in the current output directory. Only its bare
    // name goes into the document.
    if (!__CreateUniqueFileSpec(dir.c_str(), "", ".xml", copy, err)) return false;
    TAVError copyRec;
    if (!CopyBDecryptFile(0, source.c_str(), copy.c_str(), copyRec)) {
      RemoveCreated(copy);
      // The OS code is preferred over the TAV number. The OS message is added in brackets, for
      // example "copy failed [No space left on device]".
      err.Code = copyRec.OS.Code ? copyRec.OS.Code : copyRec.Number;
      err.Info = copyRec.Info;
      err.Mess = copyRec.Mess + (copyRec.OS.Mess.empty() ? "" : " [" + copyRec.OS.Mess + "]");
      return false;
    }
    Tag(text, "q_link", {{"q_nr_id", id}, {"href", BareName(copy)}}, true);
  }
  Line(text, "</q_info>");
  Tag(text, "data_instance",
      {{"s_dt", results.StartTime}, {"e_dt", results.EndTime}, {"exitcode", std::to_string(results.Status)}},
      false);
  // Only bare names are written, so the result files must sit in the same directory as the
  // document. data_bin_out is written only when a binary reference file exists.
  Tag(text, "data_out", {{"href", BareName(results.OutXmlFile)}}, true);
  if (!results.BinRefFile.empty()) Tag(text, "data_bin_out", {{"bref", BareName(results.BinRefFile)}}, true);
  Tag(text, "data_log", {{"href", BareName(results.LogXmlFile)}}, true);
  Line(text, "</data_instance>");
  Line(text, "</question>");
  Line(text, "</questions>");
  Line(text, "</connection>");
  if (!AppendToDocument(text, err)) {
    // After a failed append the copy is removed and copies stays unchanged, so the next result for
    // this question makes the copy again.
    RemoveCreated(copy);
    return false;
  }
  // Only a newly made copy is recorded. A q_link_ref result leaves copy empty.
  if (!copy.empty()) s.copies.emplace(source, copy);
  s.questions = seq;
  return true;
}

bool WriteXML_Event(TAVEvent& event, TAVError& rec) {
  InitTAVError(rec);
  // Filtering runs before the output check, so the caller's event is changed even when the write
  // is refused.
  FilterTAVEvent(event);
  if (!OutputDirOpened()) {
    SetTAVError("WriteXML_Event", TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, "", rec);
    return false;
  }
  ServiceState& s = State();
  std::string text;
  // The placeholder goes into the same append as the first event. If that append fails, events
  // stays 0, so the next event writes the placeholder again.
  if (s.events == 0) {
    ConnData(text, kEventConnectionCode, kEventNotAvailable, kEventNotAvailable, kEventNotAvailable,
             kEventNotAvailable, kEventNotAvailable, kEventNotAvailable);
  }
  const int seq = s.events + 1;
  Line(text, "<connection>");
  Line(text, "<conninfo>");
  Tag(text, "connref", {{"c_code", kEventConnectionCode}}, true);
  Line(text, "</conninfo>");
  OSError os;
  std::string ref;
  if (event.RefFile && !event.RefFile->empty()) {
    std::string dir;
    GetCurrentOutputDirSpec(dir);
    // The reference file is copied under a unique ".eref" name. If either step fails, the partly
    // made copy is removed.
    if (!__CreateUniqueFileSpec(dir.c_str(), "", ".eref", ref, os) || !__CopyFile(event.RefFile->c_str(), ref.c_str(), os)) {
      RemoveCreated(ref);
      return FailWithOSError(os, "WriteXML_Event", TAV_ERR_WRITING_TO_XML_FILE, "", rec);
    }
  }
  Tag(text, "event",
      {{"e_program", OrNA(event.Program)},
       {"e_c_code", OrNA(event.ConnCode)},
       {"e_c_profile_name", OrNA(event.ConnProfile)},
       {"e_type", OrNA(event.EventType)},
       {"e_seqnr", std::to_string(seq)}},
      false);
  Plain(text, "e_hostname", OrNA(event.HostName));
  Plain(text, "e_date", OrNA(event.Date));
  Plain(text, "e_time", OrNA(event.Time));
  Plain(text, "e_os_user", OrNA(event.OsUser));
  Plain(text, "e_user", OrNA(event.User));
  Plain(text, "e_quest", OrNA(event.Quest));
  CData(text, "e_qdesc", OrNA(event.QDesc));
  CData(text, "e_edesc", OrNA(event.EDesc));
  CData(text, "e_ddesc", OrNA(event.DDesc));
  Plain(text, "e_href", ref.empty() ? std::string(kEventNotAvailable) : BareName(ref));
  Line(text, "</event>");
  Line(text, "</connection>");
  if (!AppendToDocument(text, os)) {
    RemoveCreated(ref);
    return FailWithOSError(os, "WriteXML_Event", TAV_ERR_WRITING_TO_XML_FILE, "", rec);
  }
  // The caller's reference file is deleted only once the document names its copy. Copy then delete
  // amounts to a move.
  if (!ref.empty()) {
    OSError ignored;
    __DeleteFile(event.RefFile->c_str(), ignored);  // moved into the output
  }
  s.events = seq;
  return true;
}

// Names gather until CloseXMLOutput. OpenXMLOutput calls ForgetDocument, so names added before it
// are dropped.
void AddAdditionalXmlFile(std::string_view name) { State().additional.emplace_back(name); }

// Works on the newest document named by latest_kw_service, not on the writer's state. It can
// therefore edit a document that is already closed.
bool AppendAdditionalXmlFile(std::string_view output, std::string_view href, TAVError& rec) {
  InitTAVError(rec);
  std::string name, spec, dir, tar;
  if (!GetLatestKWServiceName(output, name, false, rec)) return false;
  BuildOutputFSpec(output, name, spec);
  BuildTotalOutputDirSpec(output, dir);
  // The document may have been packed into the tar file. After a successful extraction the tar
  // file is deleted.
  if (!__FileExists(spec.c_str())) {
    BuildOutputFSpec(output, kOutputTarFile, tar);
    if (!__FileExists(tar.c_str())) {
      SetTAVError("AppendAdditionalXmlFile", TAV_ERR_FILE_NOT_FOUND, tar.c_str(), rec);
      return false;
    }
    const int code = TarExtract(tar.c_str(), 1, dir.c_str());
    if (code != 0) {
      char info[1024];
      // snprintf cuts the info text to fit the 1024-byte buffer.
      std::snprintf(info, sizeof info, "TarError:%d [%s, %s]", code, dir.c_str(), tar.c_str());
      SetTAVError("AppendAdditionalXmlFile", TAV_ERR_TAR_FILES, info, rec);
      return false;
    }
    OSError ignored;
    __DeleteFile(tar.c_str(), ignored);
  }
  OSError os;
  std::vector<char> data;
  std::size_t size = 0;
  if (!__LoadDataFromFile(spec.c_str(), data, size, os)) {
    return FailWithOSError(os, "AppendAdditionalXmlFile", TAV_ERR_OPEN_FILE, dir.c_str(), rec);
  }
  std::string text(data.data(), size);
  // Before the last line: the end tag of the root.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  const std::size_t lastLine = text.rfind('\n', end == 0 ? 0 : end - 1);
  // With no newline, or an empty text, the element is inserted at the very start.
  const std::size_t at = lastLine == std::string::npos ? 0 : lastLine + 1;
  std::string element;
  Tag(element, "additional_info", {{"href", href}}, true);
  text.insert(at, element);
  if (!ReplaceFileWhole(spec, text, os)) {
    return FailWithOSError(os, "AppendAdditionalXmlFile", TAV_ERR_SAVE_FILE, dir.c_str(), rec);
  }
  return true;
}

}  // namespace tak
