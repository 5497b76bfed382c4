// Templates, types and the two relations files of the manager library.
//
// A template is the blueprint of a profile: TOP/Templates/NAME.i_tmpl names the interface (the
// component server program) and NAME.d_tmpl lists the variable lines without values. Which
// types a template serves (with up to four keys per type) is read from TOP/Relations/
// relations.xml, which program types an interface runs from TOP/Relations/ipt_relations.xml;
// both are opened validated and scrambled through the XML query layer. Operations return true
// (1) / false (0) and fill the TAV error record passed last, reset at entry (ExistingInterfaces
// excepted). Lists of names travel joined by 0x01, sorted and free of duplicates.
// Single-threaded (the XML layer's open document list is process-wide).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/TText.h"
#include "manager/TAV_Errors.h"

namespace tak {

// ---- Separators ----

inline constexpr char kTAVListSep = '\x01';   // joins names of a list and the lines of a data part
inline constexpr char kTAVFieldSep = '\x02';  // fields of a variable line; 0x02-separated name lists

// ---- Names ----

// The operating-system template carries the platform's name.
inline constexpr const char* kOsTemplateName = "os_sun";

// ---- Name lists of the trees (shared with profiles) ----

// names := the file names in `dir` matching `mask` (one level, directory removed; the
// extension too when `stripExtension`), in listing order. A listing failure raises 50 with
// the directory and the OS error in `function`'s name.
bool ListFileNames(std::string_view function, const std::string& dir, const char* mask, bool stripExtension,
                   std::vector<std::string>& names, TAVError& rec);
// Sorts, drops duplicates and joins with `separator` into `out`.
void JoinSortedDistinct(std::vector<std::string>& names, char separator, std::string& out);

// ---- Variable lines (shared with profiles) ----

// One variable line, ATTRIBUTES 0x02 EXPORTTYPE 0x02 NAME=VALUE, cut into its fields. False
// (fields untouched) when the line does not hold exactly three fields.
struct VariableLine {
  std::string_view Attributes;
  std::string_view ExportType;
  std::string_view Assignment;  // NAME=VALUE (NAME= in a template)
};
bool SplitVariableLine(std::string_view line, VariableLine& fields);
// Export types a template may carry: "e" (exported), "i" (internal), "u" (exported with "__").
bool IsTemplateExportType(std::string_view exportType);

// ---- Templates and interfaces ----

// Both template files exist; else 66 "Template not found" (template as info) in caller's name.
bool TemplateExists(std::string_view caller, std::string_view name, TAVError& rec);
// TOP/Interfaces/INTERFACE exists; else 62 "Interface not found" in caller's name.
bool InterfaceExists(std::string_view caller, std::string_view interfaceName, TAVError& rec);
// The program names of the files in TOP/Interfaces, sorted, joined by 0x01. Listing failure: 50.
// Leaves the record as it is on success (it is not reset at entry).
bool ExistingInterfaces(std::string& list, TAVError& rec);
// The names of TOP/Templates/*.i_tmpl without extension, sorted, joined by 0x01 (50).
bool ExistingTemplates(std::string& list, TAVError& rec);
// A new template: the interface must exist (62); neither file may exist (61); writes the
// interface part (one line) and an empty data part (103 on either failure).
bool CreateTemplate(std::string_view name, std::string_view interfaceName, TAVError& rec);
// Deletes the interface part, then the data part; the first failure is 63.
bool DeleteTemplate(std::string_view name, TAVError& rec);
// The data part's lines joined by 0x01 (66 missing, 64 unreadable).
bool GetTemplate(std::string_view name, std::string& data, TAVError& rec);
// Replaces the data part with the first `length` bytes of `data` split at 0x01; every line
// must hold three fields with export type "e", "i" or "u" (else 96, nothing written). A
// `length` of 0 empties the data part. Errors 66, 96, 36, 65.
bool PutTemplate(std::string_view name, const char* data, std::size_t length, TAVError& rec);
// The data part as three parallel lists: NAME= entries, attributes, export types (each text
// created when absent and cleared first). A line without three fields: 96; load failure: 64.
bool GetDataAttrEnvTypeFromTemplate(std::string_view name, TText& data, TText& attributes, TText& exportTypes,
                                    TAVError& rec);

// ---- Types (relations.xml) ----
// XML failures are copied into the record's DB part and raised as 64 (open), 34 (where),
// 35 (select) or 53 (close) with the relations file as info.

// Every type some existing template supports; relations of missing templates are skipped.
bool ExistingTypes(std::string& list, TAVError& rec);
// The existing templates whose relation lists `type`.
bool GetTemplatesByType(std::string_view type, std::string& list, TAVError& rec);
// The types of the template's first relation (66 when the template does not exist).
bool GetSupportedTypes(std::string_view templateName, std::string& list, TAVError& rec);
// Adds to `lines` (created when absent; not cleared) every type of the template's first
// relation, in document order and each once, whose non-empty key 1, as a POSIX extended
// regular expression, matches `version` anywhere. A null or empty version: 107. A pattern
// failure is copied into the OS part and ends the call with false (107, version as info).
bool GetSupportedTypesByVersion(std::string_view templateName, const char* version, TText& lines, TAVError& rec);
// `type` is among GetSupportedTypes(template); else 86 "Type not supported by template" with
// info "TYPE, TEMPLATE", raised in caller's name.
bool IsTypeSupportedByTemplate(std::string_view caller, std::string_view templateName, std::string_view type,
                               TAVError& rec);
// The four keys (attributes tc_key1..tc_key4) of `type` within the template's relation, each
// empty when absent. A null or empty template or type: 89; no relation for the template: 66;
// the type not in it: 86; the keys are empty after any failure.
bool GetKeysFromTemplateAndType(const char* templateName, const char* type, std::string& key1, std::string& key2,
                                std::string& key3, std::string& key4, TAVError& rec);

// ---- Program types (ipt_relations.xml) ----

// The program types of the interface (its program name in lower case selects the first
// relation), sorted, distinct, joined by `separator` (0x01 or 0x02). 62 when the interface
// does not exist, 105 when it supports none.
bool GetSupportedProgTypes(char separator, std::string_view interfaceName, std::string& list, TAVError& rec);
// `progType` is among the interface's program types; else 102 with info "PROGTYPE, INTERFACE".
bool IsProgTypeSupportedByInterface(std::string_view interfaceName, std::string_view progType, TAVError& rec);

// ---- Name lists ----

// True when the name is one of the 0x02-separated fields of `list`.
bool TemplateMatches(std::string_view templateName, std::string_view list);
bool TypeMatches(std::string_view type, std::string_view list);

// ---- Default templates ----

// Creates the built-in templates (the two vorn templates only when `vorn`); an existing
// template is left untouched. With `replace`, every template of the built-in set (and of its
// retired names) is deleted first. Returns true: failures of single templates are skipped.
bool CreateDefaultTemplates(bool vorn, bool replace);

// ---- Shipped definitions ----

// Installs the definitions shipped as plain text with the system into the top directory
// through the maintenance operations (PutDtd, PutRelations, PutIptRelations), so they are
// stored scrambled and the relations files pass their DTD check: every SHARE/dtd/*.dtd into
// TOP/Dtd, SHARE/relations/relations.xml and ipt_relations.xml into TOP/Relations (CR LF
// turned into LF). Without `replace` a file already installed is kept (the relations files
// are edited in place by the manager). Errors: 50 a source directory cannot be listed; 64 a
// source cannot be read; the errors of the put operations.
bool InstallSharedDefinitions(const char* shareDir, bool replace, TAVError& rec);

}  // namespace tak
