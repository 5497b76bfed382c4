// Templates, types and the two relations files of the manager library.
#include "manager/TAV_Utils.h"

#include <regex.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "formats/ExtRegEx.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"

namespace tak {

namespace {

// ---- Names inside the relations files ----

constexpr const char* kRelationElem = "tc_relation";
// Every query in this file selects this path as an attribute, the tc_template of each tc_relation.
constexpr const char* kRelationTemplatePath = "tc_relation.tc_template";
constexpr const char* kTypeElem = "tc_q_type";
// kKeyPaths[i] and kKeyNames[i] describe the same key. The name serves as the error info when
// reading that key fails.
constexpr std::array<const char*, 4> kKeyPaths = {"tc_q_type.tc_key1", "tc_q_type.tc_key2", "tc_q_type.tc_key3",
                                                  "tc_q_type.tc_key4"};
constexpr std::array<const char*, 4> kKeyNames = {"tc_key1", "tc_key2", "tc_key3", "tc_key4"};
constexpr const char* kIptRelationElem = "ipt_relation";
// Matched against the interface's program name in lower case, as GetSupportedProgTypes builds it.
constexpr const char* kIptInterfacePath = "ipt_relation.ipt_interface";
constexpr const char* kProgTypeElem = "ipt_p_type";

// Key 1 of a type is matched against a version as a POSIX extended expression; the shipped
// patterns mean the same in basic syntax, as the component servers may read them.
constexpr int kVersionRegexFlags = REG_EXTENDED | REG_NOSUB;

// kByAttribute is used where the path names an attribute, kByText where the value is an element's
// text.
constexpr XmlMatch kByAttribute{0, XML_KIND_ATTRIBUTE, 0, 0};
constexpr XmlMatch kByText{0, XML_KIND_TEXT, 0, 0};

// ---- Small pieces ----

std::string Str(std::string_view view) { return std::string(view); }

// True when `name` is one of the `separator`-separated fields of `list`.
bool IsNameInFields(char separator, std::string_view name, std::string_view list) {
  // ForEachField visits every field with no early exit. The match is exact: with separator ',',
  // "y" is found in "x,y" but not in "x,yy".
  bool found = false;
  ForEachField(separator, list, [&](std::string_view field) { found = found || field == name; });
  return found;
}

bool TemplateFilesExist(std::string_view name) {
  // A name that fails IsPlainFileName counts as absent without touching the file system. Otherwise
  // both the interface part and the data part must exist.
  if (!IsPlainFileName(name)) return false;
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  return __FileExists(iSpec.c_str()) && __FileExists(dSpec.c_str());
}

// One round of queries on a relations file: opens it validated and scrambled, and raises the
// XML failures with the file as info and the XML cause in the record's DB part.
class RelationsQuery {
 public:
  // The flag chooses the file: the interface relations file (ipt_relations) or the template
  // relations file.
  RelationsQuery(std::string_view function, bool interfaceRelations) : function_(function) {
    if (interfaceRelations) {
      BuildIptRelationsFSpec(path_);
    } else {
      BuildRelationsFSpec(path_);
    }
  }

  // A failed open raises TAV_ERR_LOAD_FILE, with the relations file as info.
  bool Open(TAVError& rec) { return doc_.Open(path_.c_str(), true, true, true, xerr_) || Fail(TAV_ERR_LOAD_FILE, rec); }
  bool Close(TAVError& rec) { return doc_.Close(xerr_) || Fail(TAV_ERR_CLOSE_FILE, rec); }
  // Raises `number` with the relations file as info and the last XML error as cause.
  bool Fail(int number, TAVError& rec) { return FailWith(number, path_.c_str(), rec); }
  // The XML cause is copied first and SetTAVError then sets the number. Always returning false
  // lets callers chain it with `||`.
  bool FailWith(int number, const char* info, TAVError& rec) {
    CopyXMLErrorToTAVError(xerr_, rec);
    SetTAVError(function_, number, info, rec);
    return false;
  }

  // Every element `elem` (path/value as for Where; a null value accepts every element). A
  // failing query raises `failNumber` with `info` (default: TAV_ERR_XML_WHERE with the relations file).
  bool Where(const char* elem, const char* path, const char* value, const XmlMatch& match, WhereList& list,
             TAVError& rec, int failNumber = TAV_ERR_XML_WHERE, const char* info = nullptr) {
    return tak::Where(doc_.Get(), false, elem, path, value, match, list, xerr_) ||
           FailWith(failNumber, info ? info : path_.c_str(), rec);
  }
  bool WhereOne(const char* elem, const char* path, const char* value, const XmlMatch& match, WhereList& list,
                TAVError& rec) {
    // Callers treat an empty result as "no such relation", not as an error.
    return tak::WhereOne(doc_.Get(), false, elem, path, value, match, list, xerr_) || Fail(TAV_ERR_XML_WHERE, rec);
  }
  bool AndWhere(const WhereList& in, const char* elem, const char* path, const char* value, const XmlMatch& match,
                WhereList& out, TAVError& rec, int failNumber = TAV_ERR_XML_WHERE, const char* info = nullptr) {
    return tak::AndWhere(in, false, elem, path, value, match, out, xerr_) ||
           FailWith(failNumber, info ? info : path_.c_str(), rec);
  }
  // Every value of `path` under the elements of `list`, in document order, appended.
  bool SelectValues(const WhereList& list, const char* path, int kind, std::vector<std::string>& values,
                    TAVError& rec) {
    DataSelectList data;
    if (!SelectDo(list, path, kind, data, xerr_)) return Fail(TAV_ERR_XML_SELECT, rec);
    // Values are appended without clearing, so ExistingTypes can collect types across several
    // relations into one vector.
    for (DataSelectEntry& entry : data.Entries) values.push_back(std::move(entry.Value));
    return true;
  }
  // The first value of `path` under `list`; empty when there is none.
  bool SelectFirst(const WhereList& list, const char* path, int kind, std::string& value, TAVError& rec,
                   const char* info = nullptr) {
    std::optional<std::string> text;
    if (!SelectOne(list, path, kind, text, xerr_)) {
      return FailWith(TAV_ERR_XML_SELECT, info ? info : path_.c_str(), rec);
    }
    // A missing value yields "", not an error.
    value = text ? std::move(*text) : std::string();
    return true;
  }

 private:
  std::string function_;
  std::string path_;
  ScopedXmlDoc doc_;
  XMLError xerr_;
};

// A where list holding one element of another.
WhereList Single(const WhereList& list, std::size_t index) {
  WhereList one;
  one.Doc = list.Doc;
  one.Nodes.push_back(list.Nodes[index]);
  return one;
}

// The types (tc_q_type texts) of the first relation of `templateName`, in document order.
bool ReadTypesOfTemplate(RelationsQuery& query, std::string_view templateName, std::vector<std::string>& types,
                         TAVError& rec) {
  const std::string name = Str(templateName);
  WhereList relation;
  if (!query.WhereOne(kRelationElem, kRelationTemplatePath, name.c_str(), kByAttribute, relation, rec)) {
    return false;
  }
  // An unknown template is not an error: types stays as it was and the call succeeds.
  if (relation.Nodes.empty()) return true;
  return query.SelectValues(relation, kTypeElem, XML_KIND_TEXT, types, rec);
}

// Joins the lines of a text list with `separator`.
bool LoadJoinedLines(const std::string& spec, std::string& data, OSError& os) {
  TStrings lines;
  if (!TStrings__LoadFromBCryptedFile(lines, spec.c_str(), os)) return false;
  // Lines are always joined with kTAVListSep, the separator PutTemplate splits on.
  CombineAllFields(kTAVListSep, false, lines, data);
  return true;
}

}  // namespace

// ---- Name lists of the trees ----

void JoinSortedDistinct(std::vector<std::string>& names, char separator, std::string& out) {
  // Changes the caller's vector. For example, {"b","a","b"} with ',' gives "a,b", and an empty
  // vector gives "".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  out.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(names[i]);
  }
}

bool ListFileNames(std::string_view function, const std::string& dir, const char* mask, bool stripExtension,
                   std::vector<std::string>& names, TAVError& rec) {
  TStrings files;
  OSError os;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), mask, files, os)) {
    return FailWithOSError(os, function, TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  // Cleared only after a successful listing, so on failure the caller's vector keeps its earlier
  // content.
  names.clear();
  names.reserve(static_cast<std::size_t>(files.Count()));
  std::string name, bare;
  for (const std::string& spec : files) {
    ExtractProgName(spec, name);
    if (stripExtension) {
      // For example, with stripExtension the file "oracle.i_tmpl" gives "oracle".
      RemoveExtension(name, bare);
      names.push_back(bare);
    } else {
      names.push_back(name);
    }
  }
  return true;
}

// ---- Variable lines ----

bool SplitVariableLine(std::string_view line, VariableLine& fields) {
  // A line must hold exactly two field separators. With S for kTAVFieldSep, "mpSiSPASSWORD=" gives
  // attributes "mp", export type "i" and assignment "PASSWORD=". A separator inside the assignment
  // makes the line invalid.
  const std::size_t first = line.find(kTAVFieldSep);
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(kTAVFieldSep, first + 1);
  if (second == std::string_view::npos) return false;
  if (line.find(kTAVFieldSep, second + 1) != std::string_view::npos) return false;
  fields.Attributes = line.substr(0, first);
  fields.ExportType = line.substr(first + 1, second - first - 1);
  fields.Assignment = line.substr(second + 1);
  return true;
}

bool IsTemplateExportType(std::string_view exportType) {
  // Only these three one-letter types are accepted. An empty export type is rejected.
  return exportType == "e" || exportType == "i" || exportType == "u";
}

// ---- Templates and interfaces ----

bool TemplateExists(std::string_view caller, std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (TemplateFilesExist(name)) return true;
  SetTAVError(caller, TAV_ERR_TEMPLATE_NOT_FOUND, Str(name).c_str(), rec);
  return false;
}

bool InterfaceExists(std::string_view caller, std::string_view interfaceName, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildInterfaceFSpec(interfaceName, spec);
  // The spec is built first but used only when the name passes IsPlainFileName.
  if (IsPlainFileName(interfaceName) && __FileExists(spec.c_str())) return true;
  SetTAVError(caller, TAV_ERR_INTERFACE_NOT_FOUND, Str(interfaceName).c_str(), rec);
  return false;
}

bool ExistingInterfaces(std::string& list, TAVError& rec) {
  list.clear();
  std::string dir;
  BuildInterfaceDir(dir);
  std::vector<std::string> names;
  // The mask "*.*" keeps full file names, extensions included.
  if (!ListFileNames("ExistingInterfaces", dir, "*.*", false, names, rec)) return false;
  JoinSortedDistinct(names, kTAVListSep, list);
  return true;
}

bool ExistingTemplates(std::string& list, TAVError& rec) {
  InitTAVError(rec);
  list.clear();
  std::string dir;
  BuildTemplateDir(dir);
  std::vector<std::string> names;
  // Names come only from interface parts (".i_tmpl"). A template with just a data part is not
  // listed.
  if (!ListFileNames("ExistingTemplates", dir, "*.i_tmpl", true, names, rec)) return false;
  JoinSortedDistinct(names, kTAVListSep, list);
  return true;
}

// The order of checks decides the error: a missing interface first, then an illegal name, then an
// existing file.
bool CreateTemplate(std::string_view name, std::string_view interfaceName, TAVError& rec) {
  static constexpr const char* kFn = "CreateTemplate";
  InitTAVError(rec);
  if (!InterfaceExists(kFn, interfaceName, rec)) return false;
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  const std::string templateName = Str(name);
  if (!IsPlainFileName(name)) {
    SetTAVError(kFn, TAV_ERR_ILLEGAL_FILE_NAME, templateName.c_str(), rec);
    return false;
  }
  if (__FileExists(iSpec.c_str()) || __FileExists(dSpec.c_str())) {
    SetTAVError(kFn, TAV_ERR_FILE_ALREADY_EXISTS, templateName.c_str(), rec);
    return false;
  }
  TStrings interfacePart;
  // The interface part holds one line, the interface name. The data part starts empty.
  TStrings__Add(interfacePart, interfaceName);
  const TStrings dataPart;
  OSError os;
  if (!TStrings__SaveToBCryptedFile(interfacePart, iSpec.c_str(), os)) {
    return FailWithOSError(os, kFn, TAV_ERR_CREATE_TEMPLATE, templateName.c_str(), rec);
  }
  if (!TStrings__SaveToBCryptedFile(dataPart, dSpec.c_str(), os)) {
    OSError ignored;
    __DeleteFile(iSpec.c_str(), ignored);  // no half template is left behind
    return FailWithOSError(os, kFn, TAV_ERR_CREATE_TEMPLATE, templateName.c_str(), rec);
  }
  return true;
}

bool DeleteTemplate(std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!IsPlainFileName(name)) {
    SetTAVError("DeleteTemplate", TAV_ERR_ILLEGAL_FILE_NAME, Str(name).c_str(), rec);
    return false;
  }
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  OSError os;
  // The interface part is deleted first. If that fails, the data part is left alone. If only the
  // data part fails, the interface part is already gone.
  for (const std::string* spec : {&iSpec, &dSpec}) {
    if (!__DeleteFile(spec->c_str(), os)) {
      return FailWithOSError(os, "DeleteTemplate", TAV_ERR_DELETE_TEMPLATE, Str(name).c_str(), rec);
    }
  }
  return true;
}

bool GetTemplate(std::string_view name, std::string& data, TAVError& rec) {
  static constexpr const char* kFn = "GetTemplate";
  InitTAVError(rec);
  data.clear();
  if (!TemplateExists(kFn, name, rec)) return false;
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  OSError os;
  // The data part's lines come back joined by kTAVListSep, the format PutTemplate accepts.
  if (!LoadJoinedLines(dSpec, data, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_LOAD_FILE, dSpec.c_str(), rec);
  }
  return true;
}

// Every line is checked before anything is written, so one bad line leaves the stored data part
// untouched. A length of zero writes an empty template.
bool PutTemplate(std::string_view name, const char* data, std::size_t length, TAVError& rec) {
  static constexpr const char* kFn = "PutTemplate";
  InitTAVError(rec);
  if (!TemplateExists(kFn, name, rec)) return false;
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  const std::string templateName = Str(name);
  try {
    TStrings lines;
    if (length > 0) {
      if (data == nullptr) {
        SetTAVError(kFn, TAV_ERR_TEMPLATE_CORRUPT, templateName.c_str(), rec);
        return false;
      }
      bool corrupt = false;
      ForEachField(kTAVListSep, std::string_view(data, length), [&](std::string_view line) {
        VariableLine fields;
        // A line break or NUL inside a line would come back as another line from the file.
        if (corrupt || line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos ||
            !SplitVariableLine(line, fields) || !IsTemplateExportType(fields.ExportType)) {
          // Once one line is bad, the remaining fields are skipped.
          corrupt = true;
          return;
        }
        TStrings__Add(lines, line);
      });
      if (corrupt) {
        SetTAVError(kFn, TAV_ERR_TEMPLATE_CORRUPT, templateName.c_str(), rec);
        return false;
      }
    }
    OSError os;
    // Replaces the whole data part with the checked lines.
    if (!TStrings__SaveToBCryptedFile(lines, dSpec.c_str(), os)) {
      return FailWithOSError(os, kFn, TAV_ERR_SAVE_FILE, dSpec.c_str(), rec);
    }
  } catch (const std::bad_alloc&) {
    SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, templateName.c_str(), rec);
    return false;
  }
  return true;
}

// The three lists stay parallel: entry i of each comes from line i of the data part. Export types
// are not checked here, unlike in PutTemplate.
bool GetDataAttrEnvTypeFromTemplate(std::string_view name, TText& data, TText& attributes, TText& exportTypes,
                                    TAVError& rec) {
  static constexpr const char* kFn = "GetDataAttrEnvTypeFromTemplate";
  InitTAVError(rec);
  if (!TText__Init(data) || !TText__Init(attributes) || !TText__Init(exportTypes)) {
    SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, Str(name).c_str(), rec);
    return false;
  }
  // An illegal name reports "template not found", not "illegal file name".
  if (!IsPlainFileName(name)) {
    SetTAVError(kFn, TAV_ERR_TEMPLATE_NOT_FOUND, Str(name).c_str(), rec);
    return false;
  }
  std::string iSpec, dSpec;
  BuildTemplateFSpec(name, iSpec, dSpec);
  TStrings lines;
  OSError os;
  if (!TStrings__LoadFromBCryptedFile(lines, dSpec.c_str(), os)) {
    return FailWithOSError(os, kFn, TAV_ERR_LOAD_FILE, dSpec.c_str(), rec);
  }
  for (const std::string& line : lines) {
    VariableLine fields;
    if (!SplitVariableLine(line, fields)) {
      SetTAVError(kFn, TAV_ERR_TEMPLATE_CORRUPT, Str(name).c_str(), rec);
      return false;
    }
    if (!TText__Add(data, fields.Assignment) || !TText__Add(attributes, fields.Attributes) ||
        !TText__Add(exportTypes, fields.ExportType)) {
      SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, Str(name).c_str(), rec);
      return false;
    }
  }
  return true;
}

// ---- Types ----

bool ExistingTypes(std::string& list, TAVError& rec) {
  InitTAVError(rec);
  list.clear();
  RelationsQuery query("ExistingTypes", false);
  if (!query.Open(rec)) return false;
  WhereList relations;
  // A null value matches every tc_relation element.
  if (!query.Where(kRelationElem, "", nullptr, kByAttribute, relations, rec)) return false;
  std::vector<std::string> types;
  std::string templateName;
  for (std::size_t i = 0; i < relations.Nodes.size(); ++i) {
    const WhereList one = Single(relations, i);
    if (!query.SelectFirst(one, kRelationTemplatePath, XML_KIND_ATTRIBUTE, templateName, rec)) return false;
    // Relations whose template files are missing contribute no types.
    if (!TemplateFilesExist(templateName)) continue;
    if (!query.SelectValues(one, kTypeElem, XML_KIND_TEXT, types, rec)) return false;
  }
  if (!query.Close(rec)) return false;
  // Types listed under several templates appear once.
  JoinSortedDistinct(types, kTAVListSep, list);
  return true;
}

bool GetTemplatesByType(std::string_view type, std::string& list, TAVError& rec) {
  InitTAVError(rec);
  list.clear();
  RelationsQuery query("GetTemplatesByType", false);
  if (!query.Open(rec)) return false;
  const std::string typeName = Str(type);
  WhereList relations;
  // Selects each relation that has a tc_q_type whose text equals the type.
  if (!query.Where(kRelationElem, kTypeElem, typeName.c_str(), kByText, relations, rec)) return false;
  std::vector<std::string> templates;
  if (!query.SelectValues(relations, kRelationTemplatePath, XML_KIND_ATTRIBUTE, templates, rec)) return false;
  if (!query.Close(rec)) return false;
  // Drops templates whose files do not exist, before the list is joined.
  templates.erase(
      std::remove_if(templates.begin(), templates.end(), [](const std::string& t) { return !TemplateFilesExist(t); }),
      templates.end());
  JoinSortedDistinct(templates, kTAVListSep, list);
  return true;
}

bool GetSupportedTypes(std::string_view templateName, std::string& list, TAVError& rec) {
  static constexpr const char* kFn = "GetSupportedTypes";
  InitTAVError(rec);
  list.clear();
  if (!TemplateExists(kFn, templateName, rec)) return false;
  RelationsQuery query(kFn, false);
  if (!query.Open(rec)) return false;
  std::vector<std::string> types;
  if (!ReadTypesOfTemplate(query, templateName, types, rec)) return false;
  if (!query.Close(rec)) return false;
  JoinSortedDistinct(types, kTAVListSep, list);
  return true;
}

bool GetSupportedTypesByVersion(std::string_view templateName, const char* version, TText& lines, TAVError& rec) {
  static constexpr const char* kFn = "GetSupportedTypesByVersion";
  InitTAVError(rec);
  if (!TemplateExists(kFn, templateName, rec)) return false;
  if (version == nullptr || *version == '\0') {
    SetTAVError(kFn, TAV_ERR_VERSION_NOT_SUPPORTED, Str(templateName).c_str(), rec);
    return false;
  }
  // A caller's existing list is kept and extended. A new list is created only when `lines` has
  // none.
  if (!lines.Rec && !TText__Create(lines)) {
    SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, Str(templateName).c_str(), rec);
    return false;
  }
  RelationsQuery query(kFn, false);
  if (!query.Open(rec)) return false;
  const std::string name = Str(templateName);
  WhereList relation;
  if (!query.WhereOne(kRelationElem, kRelationTemplatePath, name.c_str(), kByAttribute, relation, rec)) {
    return false;
  }
  WhereList typeNodes;
  // An empty path with a null value takes every tc_q_type of the relation. With no relation,
  // typeNodes stays empty and the loop does nothing.
  if (!relation.Nodes.empty() && !query.AndWhere(relation, kTypeElem, "", nullptr, kByText, typeNodes, rec)) {
    return false;
  }
  std::string type, key1;
  for (std::size_t i = 0; i < typeNodes.Nodes.size(); ++i) {
    const WhereList one = Single(typeNodes, i);
    if (!query.SelectFirst(one, kKeyPaths[0], XML_KIND_ATTRIBUTE, key1, rec)) return false;
    if (key1.empty()) continue;  // a type without a version pattern is never chosen by version
    if (!query.SelectFirst(one, kTypeElem, XML_KIND_TEXT, type, rec)) return false;
    bool found = false;
    RegExError rerr;
    // key1 is the pattern and the version is the text searched. A pattern that fails to compile is
    // reported as TAV_ERR_VERSION_NOT_SUPPORTED with the version as info.
    if (!FindPattern(kVersionRegexFlags, kRegexModePosix, key1.c_str(), version, found, rerr)) {
      CopyRegExErrorToTAVError(rerr, rec);
      SetTAVError(kFn, TAV_ERR_VERSION_NOT_SUPPORTED, version, rec);
      return false;
    }
    // A type that matches is added only if it is not already present, so repeated calls do not
    // duplicate entries.
    if (found && TText__IndexOf(lines, type.c_str()) < 0 && !TText__Add(lines, type)) {
      SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, name.c_str(), rec);
      return false;
    }
  }
  return query.Close(rec);
}

bool IsTypeSupportedByTemplate(std::string_view caller, std::string_view templateName, std::string_view type,
                               TAVError& rec) {
  InitTAVError(rec);
  std::string types;
  if (!GetSupportedTypes(templateName, types, rec)) return false;
  // The same separator, kTAVListSep, is used both to join the list and to search it.
  if (IsNameInFields(kTAVListSep, type, types)) return true;
  const std::string info = Str(type) + ", " + Str(templateName);
  SetTAVError(caller, TAV_ERR_TYPE_NOT_SUPPORTED_BY_TEMPLATE, info.c_str(), rec);
  return false;
}

bool GetKeysFromTemplateAndType(const char* templateName, const char* type, std::string& key1, std::string& key2,
                                std::string& key3, std::string& key4, TAVError& rec) {
  static constexpr const char* kFn = "GetKeysFromTemplateAndType";
  InitTAVError(rec);
  std::array<std::string*, 4> keys = {&key1, &key2, &key3, &key4};
  for (std::string* key : keys) key->clear();
  // A null or empty argument is reported as "not in the relations file". For example, template "t"
  // with a null type gives the info "t,".
  if (templateName == nullptr || *templateName == '\0' || type == nullptr || *type == '\0') {
    const std::string info = std::string(templateName ? templateName : "") + "," + (type ? type : "");
    SetTAVError(kFn, TAV_ERR_TEMPLATE_NOT_IN_RELATIONS_FILE, info.c_str(), rec);
    return false;
  }
  RelationsQuery query(kFn, false);
  if (!query.Open(rec)) return false;
  WhereList relations;
  if (!query.Where(kRelationElem, kRelationTemplatePath, templateName, kByAttribute, relations, rec,
                   TAV_ERR_TEMPLATE_NOT_FOUND, templateName)) {
    return false;
  }
  if (relations.Nodes.empty()) {
    SetTAVError(kFn, TAV_ERR_TEMPLATE_NOT_FOUND, templateName, rec);
    return false;
  }
  WhereList typeNodes;
  if (!query.AndWhere(relations, kTypeElem, kTypeElem, type, kByText, typeNodes, rec,
                      TAV_ERR_TYPE_NOT_SUPPORTED_BY_TEMPLATE, type)) {
    return false;
  }
  if (typeNodes.Nodes.empty()) {
    SetTAVError(kFn, TAV_ERR_TYPE_NOT_SUPPORTED_BY_TEMPLATE, type, rec);
    return false;
  }
  // When the template lists the same type more than once, only the first occurrence supplies the
  // keys.
  const WhereList first = Single(typeNodes, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!query.SelectFirst(first, kKeyPaths[i], XML_KIND_ATTRIBUTE, *keys[i], rec, kKeyNames[i])) {
      // A failure clears all four keys, so the caller never gets a partial set.
      for (std::string* key : keys) key->clear();
      return false;
    }
  }
  if (!query.Close(rec)) {
    for (std::string* key : keys) key->clear();
    return false;
  }
  return true;
}

// ---- Program types ----

bool GetSupportedProgTypes(char separator, std::string_view interfaceName, std::string& list, TAVError& rec) {
  static constexpr const char* kFn = "GetSupportedProgTypes";
  InitTAVError(rec);
  list.clear();
  if (!InterfaceExists(kFn, interfaceName, rec)) return false;
  std::string program, lower;
  ExtractProgName(interfaceName, program);
  // Lower-cased so that it matches the ipt_interface attribute regardless of the case of the
  // interface name.
  LowerCase(program, lower);
  RelationsQuery query(kFn, true);
  if (!query.Open(rec)) return false;
  WhereList relation;
  if (!query.WhereOne(kIptRelationElem, kIptInterfacePath, lower.c_str(), kByAttribute, relation, rec)) {
    return false;
  }
  std::vector<std::string> progTypes;
  if (!relation.Nodes.empty() && !query.SelectValues(relation, kProgTypeElem, XML_KIND_TEXT, progTypes, rec)) {
    return false;
  }
  if (!query.Close(rec)) return false;
  // An interface with no relation, or with a relation that lists no program types, is an error
  // here, not an empty list.
  if (progTypes.empty()) {
    SetTAVError(kFn, TAV_ERR_NO_PROG_TYPES_SUPPORTED_BY_INTERFACE, Str(interfaceName).c_str(), rec);
    return false;
  }
  JoinSortedDistinct(progTypes, separator, list);
  return true;
}

bool IsProgTypeSupportedByInterface(std::string_view interfaceName, std::string_view progType, TAVError& rec) {
  InitTAVError(rec);
  std::string progTypes;
  // The list is joined and split with kTAVFieldSep, so the two steps agree.
  if (!GetSupportedProgTypes(kTAVFieldSep, interfaceName, progTypes, rec)) return false;
  if (IsNameInFields(kTAVFieldSep, progType, progTypes)) return true;
  const std::string info = Str(progType) + ", " + Str(interfaceName);
  SetTAVError("IsProgTypeSupportedByInterface", TAV_ERR_PROG_TYPE_NOT_SUPPORTED_BY_INTERFACE, info.c_str(), rec);
  return false;
}

// ---- Name lists ----

bool TemplateMatches(std::string_view templateName, std::string_view list) {
  return IsNameInFields(kTAVFieldSep, templateName, list);
}

bool TypeMatches(std::string_view type, std::string_view list) { return IsNameInFields(kTAVFieldSep, type, list); }

// ---- Default templates ----

namespace {

// One built-in template: its variable lines as "ATTRIBUTES EXPORTTYPE NAME" entries joined by
// ';' ('-' for no attributes).
struct DefaultTemplate {
  // The template name under which CreateTemplate stores the entry.
  const char* Name;
  const char* Interface;
  // ';'-separated entries of three words each, in the form that BuildDefaultTemplateData expects.
  const char* Lines;
  // When set, CreateDefaultTemplates creates the entry only when its `vorn` argument is true.
  bool Vorn;  // one of the ERP's templates, created only on request
};

// The variables of the two templates of the Vorn ERP are the environment the ERP's own
// installation sets for its administration user:
//   VORN_ROOT            installation directory of the ERP (mandatory directory)
//   VORN_SYSTEM          three-character system id of the installation
//   VORN_INSTANCE        two-digit instance number of the application server
//   VORN_CLIENT          client (tenant) number the questions log on to
//   VORN_HOST            host name of the central application server
//   LIBRARY_PATH, PATH   search paths added for the ERP's programs
//   VORN_HOME            home directory of the ERP's administration user
//   VORN_TRACE           YES/NO: the ERP's interface writes a trace of its calls
//   VORN_LANGUAGE        logon language (two letters)
//   VORN_CODEPAGE        code page of the installation
//   VORN_DB_TYPE         kind of database under the ERP
//   VORN_DB_HOST         host of that database
//   VORN_DB_NAME         name of that database
//   VORN_DB_SCHEMA       schema owner of the ERP's tables
//   VORN_PROFILE_DIR     directory of the instance profiles
//   VORN_GLOBAL_DIR      directory shared by all instances of the system
//   VORN_GATEWAY_SERVICE service name or port of the ERP's gateway
constexpr DefaultTemplate kDefaultTemplates[] = {
    {"oracle", "tak_oracle",
     "dP i LIBRARY_PATH;mD e ORACLE_HOME;d e ORACLE_SID;m i USERNAME;mp i PASSWORD;aP i PATH;a e TWO_TASK;"
     "aD e TNS_ADMIN",
     false},
    {"informix", "tak_informix",
     "dP i LIBRARY_PATH;mD u INFORMIXDIR;mD u INFORMIXDIR_ICONNECT;m e INFORMIXSERVER;d e ONCONFIG;"
     "m i DATABASE;aP i PATH;aF e INFORMIXSQLHOSTS;a i ROLE",
     false},
    {"db2", "tak_db2",
     "dP i LIBRARY_PATH;mD e DB2DIR;m e DB2INSTANCE;m i DATABASE;m i USERNAME;mp i PASSWORD;aP i PATH;"
     "aD e DB2CLIINIPATH",
     false},
    {"mysql", "tak_mysql",
     "dP i LIBRARY_PATH;mD e MYSQLDIR;a e MYSQL_HOST;a e MYSQL_TCP_PORT;a e MYSQL_UNIX_PORT;m i DATABASE;"
     "m i USERNAME;p i PASSWORD;aP i PATH",
     false},
    {"ingres", "tak_ingres",
     "dP i LIBRARY_PATH;mD e II_SYSTEM;d i VNODE;m i DATABASE;d i USERNAME;p i PASSWORD;aP i PATH", false},
    {"krtm_oracle", "tak_krtm_oracle",
     "dP i LIBRARY_PATH;mD e KRTM_ADMIN;mD e ORACLE_HOME;d e ORACLE_SID;m i USERNAME;mp i PASSWORD;aP i PATH;"
     "a e TWO_TASK;aD e TNS_ADMIN",
     false},
    {"open_database", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;a i HOST;a i SVT;a i DATABASE;a i OPTIONS;d i UID;p i PWD;"
     "a i READONLY;a i FBS",
     false},
    {"odbc_oracle", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;mD e ORACLE_HOME;d i UID;p i PWD;aP i PATH;aD e TNS_ADMIN", false},
    {"odbc_informix", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;mD u INFORMIXDIR;mD u INFORMIXDIR_ICONNECT;d e ONCONFIG;"
     "m i DATABASE;aP i PATH;a i UID;ap i PWD;a i ROLE",
     false},
    {"odbc_db2", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;mD e DB2DIR;m e DB2INSTANCE;d i UID;p i PWD;aP i PATH;"
     "aD e DB2CLIINIPATH",
     false},
    {"odbc_mysql", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;mD e MYSQLDIR;m i DATABASE;d i UID;p i PWD;aP i PATH", false},
    {"odbc_ingres", "tak_odbc",
     "dP i LIBRARY_PATH;mF e ODBCINI;m i DSN;mD e II_SYSTEM;m i DATABASE;d i UID;p i PWD;aP i PATH", false},
    {"vorn", "tak_vorn",
     "mD e VORN_ROOT;m e VORN_SYSTEM;m e VORN_INSTANCE;m e VORN_CLIENT;m e VORN_HOST;aP i LIBRARY_PATH;"
     "aP i PATH;aD e VORN_HOME;ab i VORN_TRACE;a e VORN_LANGUAGE;a e VORN_CODEPAGE;a e VORN_DB_TYPE;"
     "a e VORN_DB_HOST;a e VORN_DB_NAME;a e VORN_DB_SCHEMA;a e VORN_PROFILE_DIR;a e VORN_GLOBAL_DIR;"
     "a e VORN_GATEWAY_SERVICE",
     true},
    {"vorn_base", "tak_os", "mD e VORN_ROOT;aP i LIBRARY_PATH;aP i PATH", true},
    {kOsTemplateName, "tak_os", "aP i LIBRARY_PATH;aP i PATH", false},
    {"rexec", "tak_rexec", "aP i LIBRARY_PATH;m i HOSTNAME;d i USERNAME;p i PASSWORD", false},
    {"rsh", "tak_rsh", "aP i LIBRARY_PATH;m i HOSTNAME;d i USERNAME", false},
};

// Every template name the built-in set has ever used; deleted before a replacing run.
// clang-format off
constexpr const char* kRetiredAndDefaultTemplates[] = {
    "oracle", "informix", "db2", "mysql", "ingres", "sqlserver", "krtm_oracle", "krtm_informix", "krtm_db2",
    "open_database", "odbc_oracle", "odbc_informix", "odbc_db2", "odbc_mysql", "odbc_ingres", "odbc_sqlserver",
    "vorn", "vorn_base", "kelvo", kOsTemplateName, "rexec", "rsh"};
// clang-format on

// The variable lines of a table entry, joined by 0x01 as PutTemplate takes them.
std::string BuildDefaultTemplateData(const char* entries) {
  // For example, "mp i PASSWORD" becomes "mp", S, "i", S, "PASSWORD=" (S being kTAVFieldSep), and
  // entries are joined by kTAVListSep. The table's export types are e, i and u, which PutTemplate
  // accepts.
  std::string data;
  ForEachField(';', entries, [&](std::string_view entry) {
    std::vector<std::string_view> words;
    ForEachWord(entry, [&](std::string_view word) { words.push_back(word); });
    // An entry with other than three words is skipped without an error.
    if (words.size() != 3) return;
    if (!data.empty()) data.push_back(kTAVListSep);
    // "-" stands for an empty attribute field.
    if (words[0] != "-") data.append(words[0]);
    data.append(1, kTAVFieldSep).append(words[1]).append(1, kTAVFieldSep).append(words[2]).append(1, '=');
  });
  return data;
}

}  // namespace

// Always returns true. A template that fails to be created or filled is skipped silently.
bool CreateDefaultTemplates(bool vorn, bool replace) {
  TAVError rec;
  if (replace) {
    // Deletes every old and current built-in name, ignoring failures such as a template that does
    // not exist.
    for (const char* name : kRetiredAndDefaultTemplates) DeleteTemplate(name, rec);
  }
  for (const DefaultTemplate& entry : kDefaultTemplates) {
    if (entry.Vorn && !vorn) continue;
    if (!CreateTemplate(entry.Name, entry.Interface, rec)) continue;  // an existing one stays as it is
    const std::string data = BuildDefaultTemplateData(entry.Lines);
    PutTemplate(entry.Name, data.data(), data.size(), rec);
  }
  return true;
}

// ---- Shipped definitions ----

bool InstallSharedDefinitions(const char* shareDir, bool replace, TAVError& rec) {
  // Installs DTDs and the two relations files from shareDir. It stops at the first failure, and
  // files already installed stay.
  static constexpr const char* kFn = "InstallSharedDefinitions";
  InitTAVError(rec);
  if (shareDir == nullptr || *shareDir == '\0') {
    // A missing directory is reported as a file-list failure with empty info.
    SetTAVError(kFn, TAV_ERR_GENERATE_FILE_LIST, "", rec);
    return false;
  }
  // The DTDs go first: the relations files are checked against them on the way in.
  const std::string dtdDir = std::string(shareDir) + "/dtd";
  const std::string relationsDir = std::string(shareDir) + "/relations";
  std::vector<std::pair<std::string, std::string>> files;  // source, name
  std::vector<std::string> names;
  // ListFileNames clears `names` on each call, so the vector can be reused for the second
  // directory.
  if (!ListFileNames(kFn, dtdDir, "*.dtd", false, names, rec)) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files.emplace_back(dtdDir + "/" + name, name);
  if (!ListFileNames(kFn, relationsDir, "*.xml", false, names, rec)) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files.emplace_back(relationsDir + "/" + name, name);

  std::string relationsSpec, iptSpec;
  BuildRelationsFSpec(relationsSpec);
  BuildIptRelationsFSpec(iptSpec);
  for (const auto& [source, name] : files) {
    // A source is a DTD when its path starts with the DTD directory.
    const bool dtd = source.compare(0, dtdDir.size(), dtdDir) == 0;
    std::string target;
    if (dtd) {
      BuildDtdFSpec(name, target);
    } else if (name == "relations.xml") {
      target = relationsSpec;
    } else if (name == "ipt_relations.xml") {
      target = iptSpec;
    } else {
      continue;  // the manager keeps no other relations file
    }
    // Without replace, a target that already exists is kept as it is.
    if (!replace && __FileExists(target.c_str())) continue;
    std::vector<char> data;
    std::size_t size = 0;
    OSError os;
    if (!__LoadDataFromFile(source.c_str(), data, size, os)) {
      return FailWithOSError(os, kFn, TAV_ERR_LOAD_FILE, source.c_str(), rec);
    }
    // Line ends are converted to LF in the buffer before it is handed to the Put call.
    ReplaceCRLFbyLF(data.data(), size);
    bool put = false;
    if (dtd) {
      put = PutDtd(name, data.data(), size, rec);
    } else if (target == relationsSpec) {
      put = PutRelations(data.data(), size, rec);
    } else {
      put = PutIptRelations(data.data(), size, rec);
    }
    if (!put) return false;
  }
  return true;
}

}  // namespace tak
