// The question repository: question definitions, repository lines, versions, uninstalling.
#include "manager/TAV_ReposFunc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc_internal.h"
#include "manager/TAV_Utils.h"
#include "os/ExtUtils.h"

namespace tak {

namespace repos_detail {

// Returns the text after the last '/', or all of `spec` when it has no slash; for example
// "g1/q1.xml" gives "q1.xml". The result is a view into `spec`, so it lives only as long as `spec`
// does.
std::string_view NamePart(std::string_view spec) {
  const std::size_t slash = spec.rfind('/');
  return slash == std::string_view::npos ? spec : spec.substr(slash + 1);
}

// Writes `content` to a new unique temporary file and leaves its full name in `path`. On either
// failure `path` ends empty and the OS cause is reported under `function`, with `info` as the
// error's info text.
bool WriteTempListFile(const char* function, const std::string& content, const std::string& info,
                       std::string& path, TAVError& rec) {
  OSError os;
  if (!CreateUniqueTempFile("", "", path, os)) {
    path.clear();
    return FailWithOSError(os, function, TAV_ERR_TOUCH_FILE, info.c_str(), rec);
  }
  if (!__SaveDataToFile(path.c_str(), content.data(), content.size(), os)) {
    // A failed delete is ignored, so the save error stays the one reported.
    OSError ignored;
    __DeleteFile(path.c_str(), ignored);
    path.clear();
    return FailWithOSError(os, function, TAV_ERR_SAVE_FILE, info.c_str(), rec);
  }
  return true;
}

}  // namespace repos_detail

namespace {

using repos_detail::NamePart;
using repos_detail::WriteTempListFile;

// Templates and types of a question are matched by the template module's list functions.
static_assert(kReposListSep == kTAVFieldSep);

constexpr const char* kDirMask = "*.*";
constexpr const char* kQuestionMask = "*.xml";

// Reads the values of one question definition out of its q_data element. Each read stops the
// whole reading at the first failure with the TAV error set.
class DefinitionReader {
 public:
  // Holds references only: `qData`, `spec` and `rec` must outlive the reader. Every failure is
  // reported under the name GetComponentInfo, with `spec` as the info text.
  DefinitionReader(const WhereList& qData, const char* spec, TAVError& rec)
      : qData_(qData), spec_(spec), rec_(rec) {}

  // The first value of path (kind as in the XML layer) into `out`; absent stays empty.
  bool One(const char* path, int kind, std::string& out) {
    // When the value is absent, `out` is left untouched, so it keeps the empty text that
    // InitInfoHeader gave it.
    std::optional<std::string> text;
    if (!Select(path, kind, text)) return false;
    if (text) out = std::move(*text);
    return true;
  }
  // The first present value of `preferred`, else of `fallback`.
  bool OneOf(const char* preferred, const char* fallback, int kind, std::string& out) {
    std::optional<std::string> text;
    if (!Select(preferred, kind, text)) return false;
    // The fallback is asked only when the preferred path yields no value. A preferred value that
    // is present but empty still wins.
    if (!text && !Select(fallback, kind, text)) return false;
    if (text) out = std::move(*text);
    return true;
  }
  // Every value of path, joined by `sep`. Each value is taken as it stands, so a value holding
  // the separator's line feed cannot split into two entries of the joined list.
  bool All(const char* path, int kind, char sep, std::string& out) {
    DataSelectList values;
    XMLError xerr;
    if (!SelectDo(qData_, path, kind, values, xerr)) return Fail(TAV_ERR_XML_SELECT, xerr);
    try {
      std::size_t length = 0;
      // Adds one extra byte per value, which is one more than the separators need, so the reserve
      // below is enough for the whole joined text.
      for (const auto& entry : values.Entries) length += entry.Value.size() + 1;
      out.clear();
      out.reserve(length);
      bool first = true;
      for (const auto& entry : values.Entries) {
        if (!first) out.push_back(sep);
        out += entry.Value;
        first = false;
      }
    } catch (const std::bad_alloc&) {
      out.clear();
      SetTAVError("GetComponentInfo", TAV_ERR_OUT_OF_MEMORY, spec_, rec_);
      return false;
    }
    return true;
  }

 private:
  // Wraps SelectOne, turning an XML failure into TAV error 35 through Fail.
  bool Select(const char* path, int kind, std::optional<std::string>& text) {
    XMLError xerr;
    if (SelectOne(qData_, path, kind, text, xerr)) return true;
    return Fail(TAV_ERR_XML_SELECT, xerr);
  }
  // The XML cause is copied into the record before the TAV number and info are set on it.
  bool Fail(int number, const XMLError& xerr) {
    CopyXMLErrorToTAVError(xerr, rec_);
    SetTAVError("GetComponentInfo", number, spec_, rec_);
    return false;
  }

  const WhereList& qData_;
  const char* spec_;
  TAVError& rec_;
};

// q_result_set: a decimal integer (leading blanks and sign allowed, what follows the digits
// ignored); values outside 32 bits are held at the nearest limit.
int32_t ParseResultSet(const std::string& text) {
  // Text without leading digits gives 0. For example, " -7x" gives -7 and "abc" gives 0.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Clamping matters where long is wider than 32 bits: "5000000000" becomes INT32_MAX.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool EqualsIgnoringCase(std::string_view text, char lower) {
  // Only a one-character text can match. With `lower` 'y', "y" and "Y" match, while "yes" does
  // not.
  return text.size() == 1 && (text[0] == lower || text[0] == lower - 'a' + 'A');
}

// The names of the group directories under TOP/Groups that have legal names, in listing order.
bool ListGroups(const char* function, std::vector<std::string>& groups, TAVError& rec) {
  std::string groupDir;
  BuildGroupDir(groupDir);
  TStrings dirs;
  OSError os;
  // Listed entries may carry their directory part, so only the name part is checked and kept
  // below.
  if (!__GenerateOneLevelDirListOk(groupDir.c_str(), kDirMask, dirs, os)) {
    return FailWithOSError(os, function, TAV_ERR_GENERATE_DIR_LIST, groupDir.c_str(), rec);
  }
  groups.clear();
  groups.reserve(static_cast<std::size_t>(dirs.Count()));
  for (const std::string& dir : dirs) {
    // A directory whose name is not a legal group name is skipped without an error.
    const std::string_view name = NamePart(dir);
    if (IsLegalGroupName(name)) groups.emplace_back(name);
  }
  return true;
}

// The full names of the "*.xml" files of one group, in listing order.
bool ListQuestions(const char* function, std::string_view group, TStrings& files, TAVError& rec) {
  std::string dir;
  // The group name is used to build the directory path here; callers check or filter it first.
  BuildGroupDirSpec(group, dir);
  OSError os;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), kQuestionMask, files, os)) {
    return FailWithOSError(os, function, TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  return true;
}

// Builds "A, B", for example "tpl, _ALL_", as the info text of errors that name two arguments.
std::string JoinInfo(std::string_view a, std::string_view b) {
  std::string info;
  info.reserve(a.size() + b.size() + 2);
  info.append(a).append(", ").append(b);
  return info;
}

// Runs `body`; memory exhaustion inside it becomes TAV error 36 with info "A, B" (nothing when
// both are empty) instead of an exception leaving the module.
template <class Body>
bool WithMemoryGuard(const char* function, std::string_view a, std::string_view b, TAVError& rec, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // When both parts are empty, no info text is built, so no allocation is needed while memory is
    // short.
    SetTAVError(function, TAV_ERR_OUT_OF_MEMORY, a.empty() && b.empty() ? "" : JoinInfo(a, b).c_str(), rec);
    return false;
  }
}

// Appends `field` to `out` with every 0x02 turned into ';'.
void AppendListField(std::string_view field, std::string& out) {
  // Only the part appended by this call is converted; earlier content of `out` is never touched.
  const std::size_t start = out.size();
  out.append(field);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == kReposListSep) out[i] = kRetrievedListSep;
  }
}

// Appends the repository line of one question to `out`.
void AppendRepositoryLine(const InfoHeader& h, std::string_view question, std::string_view group,
                          std::string& out) {
  const std::size_t start = out.size();
  // The order of this array is the repository line format that RepositoryFilter reads back. Field
  // 1 is Templates, field 2 is Types, and the constant format number is the sixth field.
  const std::string_view fields[] = {h.QTreeInfo, h.Templates, h.Types, question, h.QNr,
                                     kReposLineFormat, group, h.ShortDesc, h.QProgType};
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out.push_back(kReposFieldSep);
    out.append(field);
    first = false;
  }
  // One question is one line of the cache and of the retrieved list: a description written
  // over several lines must not split it.
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
}

// Selection of RetrieveRepository: the template test first; the type test only under a
// named template.
class RepositoryFilter {
 public:
  // Keeps views of `tmpl` and `type`, so both must outlive the filter. "_ALL_" for the template
  // skips both the template and the type test.
  RepositoryFilter(std::string_view tmpl, std::string_view type)
      : tmpl_(tmpl), type_(type), allTemplates_(tmpl == kReposAll), allTypes_(type == kReposAll) {}

  // Appends the retrieved form of one repository line to `out` when it is selected.
  void Take(std::string_view line, std::string& out) {
    // `fields_` is reused from line to line to keep its capacity. Its views point into `line` and
    // are valid only during this call.
    fields_.clear();
    ForEachField(kReposFieldSep, line, [this](std::string_view f) { fields_.push_back(f); });
    // A line with fewer than three fields has no Types field to test or convert, so it is never
    // selected.
    if (fields_.size() <= 2) return;
    if (!allTemplates_) {
      if (!TemplateMatches(tmpl_, fields_[1])) return;
      // For example, with tmpl "_ALL_" and type "X", every line is taken. With tmpl "T" and type
      // "_ALL_", only the template test applies.
      if (!allTypes_ && !TypeMatches(type_, fields_[2])) return;
    }
    // Output format: field 0 as is, fields 1 and 2 with 0x02 turned into ';', then the rest as is,
    // all joined by ':' and ended by a line feed.
    out.append(fields_[0]);
    out.push_back(kRetrievedFieldSep);
    AppendListField(fields_[1], out);
    out.push_back(kRetrievedFieldSep);
    AppendListField(fields_[2], out);
    for (std::size_t i = 3; i < fields_.size(); ++i) {
      out.push_back(kRetrievedFieldSep);
      out.append(fields_[i]);
    }
    out.push_back('\n');
  }

 private:
  std::string_view tmpl_;
  std::string_view type_;
  bool allTemplates_;
  bool allTypes_;
  std::vector<std::string_view> fields_;
};

}  // namespace

// ---- The info header ----

void InitInfoHeader(InfoHeader& header) {
  // Clearing keeps each string's storage. ClearInfoHeader instead assigns a fresh header, which
  // releases the storage. Both leave the same values.
  for (std::string* text : {&header.QNr, &header.QVersion, &header.QTreeInfo, &header.QProgType,
                            &header.OutUtfConv, &header.LogUtfConv, &header.ShortDesc, &header.LongDesc,
                            &header.Templates, &header.Types, &header.ProgName, &header.SubProgNames,
                            &header.ProgArg, &header.QuestArg, &header.OutName, &header.ErrName,
                            &header.ExitCode}) {
    text->clear();
  }
  header.BinaryOutput = 0;
  header.ResultSet = -1;
}

void ClearInfoHeader(InfoHeader& header) { header = InfoHeader{}; }

bool GetComponentInfo(const char* path, InfoHeader& header, TAVError& rec) {
  static constexpr const char* kFn = "GetComponentInfo";
  InitTAVError(rec);
  InitInfoHeader(header);
  // A null path is treated as empty text and goes through the same name check as any other path.
  const char* spec = path != nullptr ? path : "";
  if (!IsLegalQuestionName(NamePart(spec))) {
    SetTAVError(kFn, TAV_ERR_ILLEGAL_FILE_NAME, spec, rec);
    return false;
  }

  XMLError xerr;
  // ScopedXmlDoc closes the document whenever this function returns early. The explicit Close
  // below exists only to report a close failure.
  ScopedXmlDoc doc(OpenXml(spec, true, true, true, xerr));
  if (doc.Get() == nullptr) {
    CopyXMLErrorToTAVError(xerr, rec);
    SetTAVError(kFn, TAV_ERR_LOAD_FILE, spec, rec);
    return false;
  }
  WhereList qData;
  const XmlMatch anyElement;
  // A successful query that finds no node is treated like a failing one.
  if (!WhereOne(doc.Get(), false, "q_data", "", nullptr, anyElement, qData, xerr) || qData.Nodes.empty()) {
    // A definition without q_data describes no question: reading on would list it with
    // every field empty.
    CopyXMLErrorToTAVError(xerr, rec);
    SetTAVError(kFn, TAV_ERR_XML_WHERE, spec, rec);
    return false;
  }

  DefinitionReader read(qData, spec, rec);
  std::string binary;
  std::string resultSet;
  // The && chain stops at the first failing read. The fields that follow keep their initial
  // values, and the record holds that read's error.
  const bool ok =
      read.One("q_data.q_nr", XML_KIND_ATTRIBUTE, header.QNr) &&
      read.One("q_data.q_version", XML_KIND_ATTRIBUTE, header.QVersion) &&
      read.One("q_data.q_tree_info", XML_KIND_ATTRIBUTE, header.QTreeInfo) &&
      read.One("q_data.q_prog_type", XML_KIND_ATTRIBUTE, header.QProgType) &&
      read.One("q_data.q_binary_output", XML_KIND_ATTRIBUTE, binary) &&
      read.OneOf("q_data.q_out_utf_conv_ux", "q_data.q_out_utf_conv", XML_KIND_ATTRIBUTE, header.OutUtfConv) &&
      read.OneOf("q_data.q_log_utf_conv_ux", "q_data.q_log_utf_conv", XML_KIND_ATTRIBUTE, header.LogUtfConv) &&
      read.One("q_data.q_result_set", XML_KIND_ATTRIBUTE, resultSet) &&
      read.One("q_s_desc", XML_KIND_CDATA, header.ShortDesc) &&
      read.One("q_l_desc", XML_KIND_CDATA, header.LongDesc) &&
      read.All("q_template", XML_KIND_TEXT, kReposListSep, header.Templates) &&
      read.All("q_type", XML_KIND_TEXT, kReposListSep, header.Types) &&
      read.One("q_prog_name", XML_KIND_TEXT, header.ProgName) &&
      read.All("q_sub_prog_name", XML_KIND_TEXT, '\n', header.SubProgNames) &&
      read.One("q_prog_arg", XML_KIND_CDATA, header.ProgArg) &&
      read.One("q_quest_arg", XML_KIND_CDATA, header.QuestArg) &&
      read.One("q_out_name", XML_KIND_TEXT, header.OutName) &&
      read.One("q_err_name", XML_KIND_TEXT, header.ErrName) &&
      read.One("q_exit_code", XML_KIND_TEXT, header.ExitCode);
  // Freed before `ok` is tested, so the node list is released on both the success and the failure
  // path.
  WhereList__Free(qData);
  if (!ok) return false;  // the document is closed on the way out
  // The raw texts are converted only after every read succeeded.
  header.BinaryOutput = EqualsIgnoringCase(binary, 'y') ? 1 : 0;
  // An absent q_result_set gives -1; "12" gives 12; a non-numeric text gives 0.
  header.ResultSet = resultSet.empty() ? -1 : ParseResultSet(resultSet);

  // Close errors are reported as 53 even though every value was read.
  if (!doc.Close(xerr)) {
    CopyXMLErrorToTAVError(xerr, rec);
    SetTAVError(kFn, TAV_ERR_CLOSE_FILE, spec, rec);
    return false;
  }
  return true;
}

// ---- Names of groups and questions ----

bool IsLegalGroupName(std::string_view group) { return IsLegalFileName(group) && IsPlainFileName(group); }

bool IsLegalQuestionName(std::string_view question) {
  // Unlike group and program names, question names are not checked with IsPlainFileName here.
  if (!IsLegalFileName(question)) return false;
  std::string ext;
  GetExtension(question, ext);
  // The extension is compared exactly with "xml".
  return ext == "xml";
}

bool IsLegalProgramName(std::string_view program) {
  if (!IsLegalFileName(program) || !IsPlainFileName(program)) return false;
  std::string ext;
  GetExtension(program, ext);
  // Excluding "xml" keeps a question definition from ever being taken as a program, which
  // UnInstall relies on when it deletes one.
  return ext != "xml";
}

// ---- The repository ----

bool BuildRepository(TText& lines, TAVError& rec) {
  static constexpr const char* kFn = "BuildRepository";
  InitTAVError(rec);
  // The guard turns memory exhaustion anywhere in the build into error 36 with empty info.
  return WithMemoryGuard(kFn, "", "", rec, [&]() -> bool {
    if (!TText__Init(lines)) {
      SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, "", rec);
      return false;
    }
    std::vector<std::string> groups;
    if (!ListGroups(kFn, groups, rec)) return false;

    TStrings files;
    InfoHeader header;
    // A separate record per definition keeps `rec` free of the reset that GetComponentInfo
    // performs at entry. Only a failure is copied over, so the last skipped definition's error is
    // what remains.
    TAVError questionRec;
    std::string line;
    for (const std::string& group : groups) {
      // A group that cannot be listed aborts the whole build; the lines added so far stay in
      // `lines`.
      if (!ListQuestions(kFn, group, files, rec)) return false;
      for (const std::string& file : files) {
        if (!GetComponentInfo(file.c_str(), header, questionRec)) {
          CopyTAVError(questionRec, rec);  // skipped; the reason stays visible
          continue;
        }
        // One buffer is reused for every line to keep its capacity.
        line.clear();
        AppendRepositoryLine(header, NamePart(file), group, line);
        if (!TText__Add(lines, std::string_view(line))) {
          SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, file.c_str(), rec);
          return false;
        }
      }
    }
    return true;
  });
}

bool CreateRepositoryCache(TAVError& rec) {
  static constexpr const char* kFn = "CreateRepositoryCache";
  InitTAVError(rec);
  TText lines;
  if (!BuildRepository(lines, rec)) return false;
  OSError os;
  // The cache is written to the relative name, so it lands in the working directory of the
  // process.
  if (!TText__SaveToFile(lines, kRepositoryFile, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_SAVE_FILE, kRepositoryFile, rec);
  }
  return true;
}

bool RetrieveRepository(std::string_view tmpl, std::string_view type, int cache, std::string& path,
                        TAVError& rec) {
  static constexpr const char* kFn = "RetrieveRepository";
  InitTAVError(rec);
  path.clear();
  return WithMemoryGuard(kFn, tmpl, type, rec, [&]() -> bool {
    RepositoryFilter filter(tmpl, type);
    std::string out;
    // Only the value 1 reads the cache; any other value builds the repository afresh.
    if (cache == 1) {
      // Read whole and cut at line feeds: a repository line has no length limit.
      std::vector<char> data;
      std::size_t size = 0;
      OSError os;
      if (!__LoadDataFromFile(kRepositoryFile, data, size, os)) {
        return FailWithOSError(os, kFn, TAV_ERR_LOAD_FILE, kRepositoryFile, rec);
      }
      ForEachField('\n', std::string_view(data.data(), size), [&](std::string_view line) {
        // Drops a trailing CR, so a cache with CR LF line ends filters the same as one with LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        filter.Take(line, out);
      });
    } else {
      TText lines;
      if (!BuildRepository(lines, rec)) return false;
      for (int32_t i = 0; i < lines->Count; ++i) filter.Take((*lines)[i], out);
    }
    // An empty selection still produces an empty file and a true result.
    return WriteTempListFile(kFn, out, JoinInfo(tmpl, type), path, rec);
  });
}

// ---- Descriptions and versions ----

bool CheckGroupName(const char* function, std::string_view group, TAVError& rec) {
  if (IsLegalGroupName(group)) return true;
  // The view is copied into a string because the info text must be a terminated C string.
  SetTAVError(function, TAV_ERR_ILLEGAL_DIRECTORY_NAME, std::string(group).c_str(), rec);
  return false;
}

bool CheckQuestionNames(const char* function, std::string_view group, std::string_view question, TAVError& rec) {
  // The group is checked first, so with two bad names the group error (23) is the one reported.
  if (!CheckGroupName(function, group, rec)) return false;
  if (IsLegalQuestionName(question)) return true;
  SetTAVError(function, TAV_ERR_ILLEGAL_FILE_NAME, std::string(question).c_str(), rec);
  return false;
}

bool GetQuestionLongDescription(std::string_view group, std::string_view question, std::string& path,
                                TAVError& rec) {
  static constexpr const char* kFn = "GetQuestionLongDescription";
  InitTAVError(rec);
  path.clear();
  if (!CheckQuestionNames(kFn, group, question, rec)) return false;
  std::string spec;
  BuildQuestionFSpec(group, question, spec);
  InfoHeader header;
  if (!GetComponentInfo(spec.c_str(), header, rec)) return false;
  // Ends the file with a line break.
  header.LongDesc.push_back('\n');
  return WriteTempListFile(kFn, header.LongDesc, JoinInfo(group, question), path, rec);
}

bool GetAllVersions(std::string_view group, std::string_view question, std::string& path, TAVError& rec) {
  static constexpr const char* kFn = "GetAllVersions";
  InitTAVError(rec);
  path.clear();
  return WithMemoryGuard(kFn, group, question, rec, [&]() -> bool {
    const bool allGroups = group == kReposAll;
    // Group "_ALL_" implies every question, whatever `question` says.
    const bool allQuestions = allGroups || question == kReposAll;
    std::vector<std::string> groups;
    if (allGroups) {
      if (!ListGroups(kFn, groups, rec)) return false;
    } else {
      // When every question of a named group is wanted, `question` is "_ALL_" and is not checked
      // as a file name.
      const bool named = allQuestions ? CheckGroupName(kFn, group, rec) : CheckQuestionNames(kFn, group, question, rec);
      if (!named) return false;
      groups.emplace_back(group);
    }

    std::string out;
    TStrings files;
    InfoHeader header;
    TAVError questionRec;
    // Skipped definitions are collected apart from `rec`. This way, `rec` is written only at the
    // end and a failure while writing keeps its own error.
    TAVError lastSkipped;
    for (const std::string& g : groups) {
      if (allQuestions) {
        if (!ListQuestions(kFn, g, files, rec)) return false;
      } else {
        // For a single question, the list holds just its built path whether the file exists or
        // not. A missing file fails GetComponentInfo and is skipped like an unreadable one.
        std::string spec;
        BuildQuestionFSpec(g, question, spec);
        TStrings__Clear(files);
        TStrings__Add(files, std::move(spec));
      }
      for (const std::string& file : files) {
        if (!GetComponentInfo(file.c_str(), header, questionRec)) {
          CopyTAVError(questionRec, lastSkipped);
          continue;
        }
        // Writes a version line QUESTION:GROUP:VERSION, for example "q1.xml:g1:2.0".
        out.append(NamePart(file));
        out.push_back(kRetrievedFieldSep);
        out.append(g);
        out.push_back(kRetrievedFieldSep);
        out.append(header.QVersion);
        out.push_back('\n');
      }
    }
    if (!WriteTempListFile(kFn, out, JoinInfo(group, question), path, rec)) return false;
    // The error of the last skipped definition is copied into `rec` only after the file was
    // written.
    CopyTAVError(lastSkipped, rec);
    return true;
  });
}

// ---- Installation ----

bool UnInstall(std::string_view group, std::string_view question, TAVError& rec) {
  static constexpr const char* kFn = "UnInstall";
  InitTAVError(rec);
  if (!CheckQuestionNames(kFn, group, question, rec)) return false;
  std::string spec;
  BuildQuestionFSpec(group, question, spec);
  // Checking existence first gives error 60 with ENOENT, instead of the load error (64) that
  // GetComponentInfo would report.
  if (!__FileExists(spec.c_str())) return FailWithErrno(ENOENT, kFn, TAV_ERR_FILE_NOT_FOUND, spec.c_str(), rec);
  InfoHeader header;
  if (!GetComponentInfo(spec.c_str(), header, rec)) return false;

  OSError os;
  // The program name comes from the definition's content: only a program file of this very
  // group is removed, never a path elsewhere or another question's definition.
  if (IsLegalProgramName(header.ProgName)) {
    std::string prog;
    BuildQuestionFSpec(group, header.ProgName, prog);
    // A named program that does not exist is not an error; only a failing delete is.
    if (__FileExists(prog.c_str()) && !__DeleteFile(prog.c_str(), os)) {
      return FailWithOSError(os, kFn, TAV_ERR_DELETE_FILE, prog.c_str(), rec);
    }
  }
  if (!__DeleteFile(spec.c_str(), os)) {
    return FailWithOSError(os, kFn, TAV_ERR_DELETE_FILE, spec.c_str(), rec);
  }
  return true;
}

// ---- Time stamps ----

void GetQuestionDateTimeStr(std::string& text) {
  SystemTime now;
  __GetSystemTime(now);
  ConvertDateTimeFmtStr("%Y-%m-%d %H:%M:%S", static_cast<std::time_t>(now.Seconds), text);
  char ms[8];
  // The milliseconds are written in three digits; for example, 7 gives ".007".
  const int n = std::snprintf(ms, sizeof ms, ".%03ld", now.Milliseconds);
  // Nothing is appended when snprintf reports an error.
  if (n > 0) text.append(ms, static_cast<std::size_t>(n));
}

}  // namespace tak
