// Profiles: the stored description of one connection to a component.
#include "manager/TAV_ProfileFunc.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_Utils.h"
#include "formats/ExtCrypt.h"

namespace tak {

namespace {

// Copies a view into an owned string so that c_str() gives the NUL-terminated text the C-style
// calls below need; a string_view need not end in NUL.
std::string Str(std::string_view view) { return std::string(view); }

// Both file specs of one profile, built once from the name, so every operation addresses the same
// pair: the interface part and the data part.
struct ProfileFiles {
  std::string Interface;  // NAME.i_prof
  std::string Data;       // NAME.d_prof
  explicit ProfileFiles(std::string_view name) { BuildProfileFSpec(name, Interface, Data); }
};

// Refuses a name that would lead out of the profile directory: 22 with the name. Enough for
// removing a profile; writing one needs CheckWrittenName.
bool CheckPlainName(std::string_view function, std::string_view name, TAVError& rec) {
  // IsPlainFileName only keeps the name from leading out of the profile directory, so existing
  // profiles whose names are outside IsLegalProfileName can still be reached and removed.
  if (IsPlainFileName(name)) return true;
  SetTAVError(function, TAV_ERR_ILLEGAL_FILE_NAME, std::string(name).c_str(), rec);
  return false;
}

// Refuses a name under which no profile may be written: 22, with the problem in the message.
bool CheckWrittenName(std::string_view function, std::string_view name, TAVError& rec) {
  if (IsLegalProfileName(name)) return true;
  // A refused name may hold line breaks or other control bytes: the record shows them as '?'.
  SetTAVError(function, TAV_ERR_ILLEGAL_FILE_NAME, PrintableName(name).c_str(), rec);
  // The table text is extended with the naming rule, so the caller learns why the name was refused
  // and not only that it was.
  OverruleTAVErrMess((std::string(GetTAVErrorText(TAV_ERR_ILLEGAL_FILE_NAME)) +
                      " [profile names are 1 to 256 of A-Z a-z 0-9 _ . and blank, not . or ..]")
                         .c_str(),
                     rec);
  return false;
}

bool ProfileFilesExist(const ProfileFiles& files) {
  // Both parts are required; a lone interface or data part left behind counts as no profile here.
  return __FileExists(files.Interface.c_str()) && __FileExists(files.Data.c_str());
}

// Loads one scrambled part; 64 with the file as info on failure.
bool LoadPart(std::string_view function, const std::string& spec, TStrings& lines, TAVError& rec) {
  OSError os;
  if (TStrings__LoadFromBCryptedFile(lines, spec.c_str(), os)) return true;
  // FailWithOSError records 64 with the file spec and the OS cause, and its false result is handed
  // back unchanged.
  return FailWithOSError(os, function, TAV_ERR_LOAD_FILE, spec.c_str(), rec);
}

// Saves one scrambled part; `number` with `info` on failure.
bool SavePart(std::string_view function, const std::string& spec, const TStrings& lines, int number, const char* info,
              TAVError& rec) {
  OSError os;
  if (TStrings__SaveToBCryptedFile(lines, spec.c_str(), os)) return true;
  return FailWithOSError(os, function, number, info, rec);
}

void DeleteQuietly(const std::string& spec) {
  // Used only on clean-up paths where the real error is already in the record, so a failed delete
  // must not overwrite it.
  OSError ignored;
  __DeleteFile(spec.c_str(), ignored);
}

// The index of the first entry equal to `key`, else of the first one beginning with it; -1.
int32_t FindVarEntry(const TTextRec& list, int32_t count, std::string_view key) {
  // Bounding by list.Count keeps a `count` larger than the list from reading past its end.
  const int32_t n = std::min(count, list.Count);
  // The exact pass covers every entry first, so an entry equal to the key wins over an earlier one
  // that merely begins with it; e.g. key "A" with entries "AB", "A" gives 1.
  for (int32_t i = 0; i < n; ++i) {
    if (list[i] == key) return i;
  }
  for (int32_t i = 0; i < n; ++i) {
    // substr clamps to the entry's length, so an entry shorter than the key never matches.
    if (std::string_view(list[i]).substr(0, key.size()) == key) return i;
  }
  return -1;
}

// Splits the first `length` bytes of `data` at 0x01 into `lines`. False when a line holds a
// line break or NUL: it would come back from the file as more than one line.
bool SplitDataLines(const char* data, std::size_t length, TStrings& lines) {
  bool ok = true;
  // Every field is still visited after a failure; `ok` only stops further adds, e.g.
  // "X=1\x01Y=2\nZ" adds "X=1" and returns false.
  ForEachField(kTAVListSep, std::string_view(data, length), [&](std::string_view line) {
    if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) ok = false;
    if (ok) TStrings__Add(lines, line);
  });
  return ok;
}

// Which field of the variable lines a reader wants.
enum class VarField { Assignment, Attributes, ExportType };

bool GetFieldFromProfile(std::string_view function, std::string_view name, VarField field, TText& list, TAVError& rec) {
  InitTAVError(rec);
  // The list is set up before any check, so even on 85 or 64 the caller holds an empty list rather
  // than stale contents.
  if (!TText__Init(list)) {
    SetTAVError(function, TAV_ERR_OUT_OF_MEMORY, Str(name).c_str(), rec);
    return false;
  }
  if (!ProfileExists(function, name, rec)) return false;
  const ProfileFiles files(name);
  TStrings lines;
  if (!LoadPart(function, files.Data, lines, rec)) return false;
  for (const std::string& line : lines) {
    VariableLine fields;
    if (!SplitVariableLine(line, fields)) {
      // A corrupt line empties the list again, so the lines before it never reach the caller as a
      // partial result.
      TText__Clear(list);
      SetTAVError(function, TAV_ERR_PROFILE_CORRUPT, Str(name).c_str(), rec);
      return false;
    }
    const std::string_view value = field == VarField::Assignment   ? fields.Assignment
                                   : field == VarField::Attributes ? fields.Attributes
                                                                   : fields.ExportType;
    if (!TText__Add(list, value)) {
      SetTAVError(function, TAV_ERR_OUT_OF_MEMORY, Str(name).c_str(), rec);
      return false;
    }
  }
  return true;
}

// One failure of the value checks: `info` as the object and the table text followed by
// " [NAME:VALUE]" as the message.
bool FailValueCheck(std::string_view caller, int number, std::string_view info, std::string_view varName,
                    std::string_view shown, TAVError& rec) {
  SetTAVError(caller, number, std::string(info).c_str(), rec);
  std::string mess = GetTAVErrorText(number);
  // E.g. number 38 with varName WORKDIR and shown value /tmp/x gives the table text followed by "
  // [WORKDIR:/tmp/x]", with /tmp/x as info.
  mess.append(" [").append(varName).append(":").append(shown).append("]");
  OverruleTAVErrMess(mess.c_str(), rec);
  return false;
}

// The single-profile step of UpdateProfile.
bool UpdateOneProfile(std::string_view name, TAVError& rec) {
  // Errors are raised in the name of the public call, whether it runs for one profile or for each
  // one under kAllProfiles.
  static constexpr const char* kFn = "UpdateProfile";
  // Checked before anything is read, so a profile whose name is outside the rule is refused with
  // 22 and never rewritten.
  if (!CheckWrittenName(kFn, name, rec)) return false;
  std::string templateName, type, interfaceName;
  if (!GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec)) return false;
  TText names, attributes, exportTypes, values;
  if (!GetDataAttrEnvTypeFromTemplate(templateName, names, attributes, exportTypes, rec)) return false;
  if (!GetDataFromProfile(name, values, rec)) return false;
  TStrings lines;
  std::string line;
  // Template order drives the loop, and names, attributes and exportTypes are indexed alike, so
  // the three template lists must be equally long; old variables absent from the template are
  // dropped because nothing iterates them.
  for (int32_t i = 0; i < names->Count; ++i) {
    const std::string& entry = (*names)[i];
    // Attributes and export type come from the template, not from the stored line, so changed
    // attributes take effect.
    line.assign((*attributes)[i]).append(1, kTAVFieldSep).append((*exportTypes)[i]).append(1, kTAVFieldSep);
    line.append(entry);
    // The stored NAME=VALUE lines are searched for the template entry, exact match first; e.g. a
    // template entry HOST= and a stored HOST=srv1 yield a line ending in HOST=srv1.
    const int32_t found = FindVarEntry(*values, values->Count, entry);
    if (found >= 0) {
      const std::string& old = (*values)[found];
      const std::size_t eq = old.find('=');
      // Everything after the first '=' of the old line is kept verbatim, so a value that itself
      // contains '=' survives whole.
      if (eq != std::string::npos) line.append(old, eq + 1, std::string::npos);
    }
    // A variable with no stored line keeps just the template entry, that is, an empty value.
    TStrings__Add(lines, line);
  }
  const ProfileFiles files(name);
  // Only the data part is rewritten; the interface part stays as it was, and the new lines are
  // saved without a CheckProfileData run.
  return SavePart(kFn, files.Data, lines, TAV_ERR_SAVE_FILE, files.Data.c_str(), rec);
}

// The information line of one profile.
bool BuildProfileInfoLine(std::string_view name, std::string& line, TAVError& rec) {
  std::string templateName, type, interfaceName, progTypes;
  if (!GetTemplateTypeInterfaceFromProfile(name, templateName, type, interfaceName, rec)) return false;
  // Program types are joined by kTAVFieldSep inside the last field, so they do not clash with the
  // 0x01 separators between the four fields.
  if (!GetSupportedProgTypes(kTAVFieldSep, interfaceName, progTypes, rec)) return false;
  line.assign(name).append(1, kTAVListSep).append(templateName).append(1, kTAVListSep).append(type);
  line.append(1, kTAVListSep).append(progTypes);
  return true;
}

// The profile names of a 0x01-joined list.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  ForEachField(kTAVListSep, list, [&](std::string_view n) { names.emplace_back(n); });
  return names;
}

}  // namespace

// ---- Names ----

bool IsLegalProfileName(std::string_view name) { return IsLegalOutputName(name); }

// ---- Existence and listing ----

bool ProfileExists(std::string_view caller, std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  // The plain-name test short-circuits, so a name with directory parts is refused before any path
  // is built from it.
  if (IsPlainFileName(name) && ProfileFilesExist(ProfileFiles(name))) return true;
  SetTAVError(caller, TAV_ERR_PROFILE_NOT_FOUND, Str(name).c_str(), rec);
  return false;
}

bool ExistingProfiles(std::string& list, TAVError& rec) {
  InitTAVError(rec);
  list.clear();
  std::string dir;
  BuildProfileDir(dir);
  std::vector<std::string> names;
  // Profiles are listed by their interface part only, so a data part left behind on its own does
  // not appear.
  if (!ListFileNames("ExistingProfiles", dir, "*.i_prof", true, names, rec)) return false;
  JoinSortedDistinct(names, kTAVListSep, list);
  return true;
}

// ---- Life cycle ----

bool CreateProfile(std::string_view name, std::string_view templateName, std::string_view type, TAVError& rec) {
  static constexpr const char* kFn = "CreateProfile";
  InitTAVError(rec);
  if (!CheckWrittenName(kFn, name, rec)) return false;
  if (!TemplateExists(kFn, templateName, rec)) return false;
  if (!IsTypeSupportedByTemplate(kFn, templateName, type, rec)) return false;
  const std::string profileName = Str(name);
  const ProfileFiles files(name);
  // Refuses when either part exists, stricter than ProfileExists, so a half profile left over is
  // never silently overwritten.
  if (__FileExists(files.Interface.c_str()) || __FileExists(files.Data.c_str())) {
    SetTAVError(kFn, TAV_ERR_FILE_ALREADY_EXISTS, profileName.c_str(), rec);
    return false;
  }
  std::string iTmpl, dTmpl;
  BuildTemplateFSpec(templateName, iTmpl, dTmpl);
  TStrings interfacePart, dataPart;
  OSError os;
  // The template's interface part is one line, the interface name.
  if (!TStrings__LoadFromBCryptedFile(interfacePart, iTmpl.c_str(), os) || interfacePart.Count() != 1 ||
      !TStrings__LoadFromBCryptedFile(dataPart, dTmpl.c_str(), os)) {
    return FailWithOSError(os, kFn, TAV_ERR_TEMPLATE_NOT_FOUND, Str(templateName).c_str(), rec);
  }
  // Appending the template and the type after the interface line gives the order interface,
  // template, type that GetTemplateTypeInterfaceFromProfile reads back.
  TStrings__Add(interfacePart, templateName);
  TStrings__Add(interfacePart, type);
  if (!SavePart(kFn, files.Interface, interfacePart, TAV_ERR_CREATE_PROFILE, profileName.c_str(), rec)) {
    // A failed save may leave a partial file, so it is removed and nothing of the new profile
    // remains.
    DeleteQuietly(files.Interface);
    return false;
  }
  if (!SavePart(kFn, files.Data, dataPart, TAV_ERR_CREATE_PROFILE, profileName.c_str(), rec)) {
    // The interface part already saved goes as well, since a profile without its data part would
    // be half made.
    DeleteQuietly(files.Interface);
    DeleteQuietly(files.Data);
    return false;
  }
  return true;
}

bool DeleteProfile(std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckPlainName("DeleteProfile", name, rec)) return false;
  const ProfileFiles files(name);
  OSError os;
  // Interface part first: if the data part then cannot be deleted, the profile has already dropped
  // out of ExistingProfiles, which lists interface parts.
  for (const std::string* spec : {&files.Interface, &files.Data}) {
    if (!__DeleteFile(spec->c_str(), os)) {
      return FailWithOSError(os, "DeleteProfile", TAV_ERR_DELETE_PROFILE, Str(name).c_str(), rec);
    }
  }
  return true;
}

bool RenameProfile(std::string_view oldName, std::string_view newName, TAVError& rec) {
  static constexpr const char* kFn = "RenameProfile";
  InitTAVError(rec);
  if (!ProfileExists(kFn, oldName, rec)) return false;
  const std::string target = Str(newName);
  // The old profile is checked first, so a missing source reports 85 even when the new name is
  // illegal too.
  if (!CheckWrittenName(kFn, newName, rec)) return false;
  // Only a complete profile under the new name refuses the rename.
  if (ProfileFilesExist(ProfileFiles(newName))) {
    SetTAVError(kFn, TAV_ERR_FILE_ALREADY_EXISTS, target.c_str(), rec);
    return false;
  }
  const ProfileFiles from(oldName);
  const ProfileFiles to(newName);
  const std::string source = Str(oldName);
  TStrings interfacePart, dataPart;
  if (!LoadPart(kFn, from.Interface, interfacePart, rec)) {
    // Replaces the info LoadPart recorded, the file spec, with the old profile name.
    SetTAVError(kFn, TAV_ERR_LOAD_FILE, source.c_str(), rec);
    return false;
  }
  // The interface part is copied before the data part is even loaded; each later failure removes
  // to.Interface again.
  if (!SavePart(kFn, to.Interface, interfacePart, TAV_ERR_SAVE_FILE, target.c_str(), rec)) {
    DeleteQuietly(to.Interface);
    return false;
  }
  // From here on a failure takes the new interface part away again: the old profile is intact.
  if (!LoadPart(kFn, from.Data, dataPart, rec)) {
    SetTAVError(kFn, TAV_ERR_LOAD_FILE, source.c_str(), rec);
    DeleteQuietly(to.Interface);
    return false;
  }
  if (!SavePart(kFn, to.Data, dataPart, TAV_ERR_SAVE_FILE, target.c_str(), rec)) {
    DeleteQuietly(to.Interface);
    DeleteQuietly(to.Data);
    return false;
  }
  OSError os;
  if (!__DeleteFile(from.Interface.c_str(), os)) {
    // The old profile is still whole: the new copy goes, so that exactly one remains.
    DeleteQuietly(to.Interface);
    DeleteQuietly(to.Data);
    return FailWithOSError(os, kFn, TAV_ERR_DELETE_PROFILE, source.c_str(), rec);
  }
  if (!__DeleteFile(from.Data.c_str(), os)) {
    // The new profile is whole and the old one no longer exists; its data part stays behind.
    return FailWithOSError(os, kFn, TAV_ERR_DELETE_PROFILE, source.c_str(), rec);
  }
  return true;
}

// ---- The data part ----

bool GetProfile(std::string_view name, std::string& data, TAVError& rec) {
  static constexpr const char* kFn = "GetProfile";
  InitTAVError(rec);
  // Cleared first so every failure returns an empty string.
  data.clear();
  if (!ProfileExists(kFn, name, rec)) return false;
  const ProfileFiles files(name);
  TStrings lines;
  if (!LoadPart(kFn, files.Data, lines, rec)) return false;
  // Joined with 0x01, the separator PutProfile splits at, so the result has the form PutProfile
  // takes.
  CombineAllFields(kTAVListSep, false, lines, data);
  return true;
}

bool PutProfile(std::string_view name, const char* data, std::size_t length, TAVError& rec) {
  static constexpr const char* kFn = "PutProfile";
  InitTAVError(rec);
  // The name rule comes before existence, so an existing profile with an illegal name gets 22 and
  // its data part is not replaced.
  if (!CheckWrittenName(kFn, name, rec)) return false;
  if (!ProfileExists(kFn, name, rec)) return false;
  const std::string profileName = Str(name);
  try {
    TStrings lines;
    // Length 0 skips splitting and leaves no lines, which CheckProfileData accepts, so an empty
    // data part is saved; a null pointer with a nonzero length counts as corrupt data.
    if (length > 0 && (data == nullptr || !SplitDataLines(data, length, lines))) {
      SetTAVError(kFn, TAV_ERR_PROFILE_CORRUPT, profileName.c_str(), rec);
      return false;
    }
    // The check runs on the new lines before the save, so rejected data leaves the old data part
    // untouched.
    if (!CheckProfileData(kFn, name, lines, rec)) return false;
    const ProfileFiles files(name);
    return SavePart(kFn, files.Data, lines, TAV_ERR_SAVE_FILE, files.Data.c_str(), rec);
  } catch (const std::bad_alloc&) {
    // Growing the line list or copying strings may throw bad_alloc, which becomes the
    // out-of-memory error instead of leaving the call.
    SetTAVError(kFn, TAV_ERR_OUT_OF_MEMORY, profileName.c_str(), rec);
    return false;
  }
}

bool CheckProfile(std::string_view caller, std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!ProfileExists(caller, name, rec)) return false;
  const ProfileFiles files(name);
  TStrings lines;
  if (!LoadPart(caller, files.Data, lines, rec)) return false;
  return CheckProfileData(caller, name, lines, rec);
}

bool CheckProfileData(std::string_view caller, std::string_view name, const TStrings& lines, TAVError& rec) {
  InitTAVError(rec);
  const std::string profileName = Str(name);
  std::string value, element;
  for (const std::string& line : lines) {
    VariableLine fields;
    // Each line needs three fields and an '=' in the assignment; only the first '=' divides name
    // from value, so a value may contain '='.
    if (!SplitVariableLine(line, fields) || fields.Assignment.find('=') == std::string_view::npos) {
      SetTAVError(caller, TAV_ERR_PROFILE_CORRUPT, profileName.c_str(), rec);
      return false;
    }
    const std::string_view attrs = fields.Attributes;
    const std::size_t at = fields.Assignment.find('=');
    const std::string_view varName = fields.Assignment.substr(0, at);
    // The value is trimmed before any test, so a value of blanks counts as empty.
    LRTrim(fields.Assignment.substr(at + 1), value);
    // Attribute letters are case-sensitive: 'p' marks a secret value, while 'P' asks for a path
    // list.
    const bool secret = attrs.find('p') != std::string_view::npos;
    // What an error may show of a value: nothing of a secret one.
    const auto shown = [secret](std::string_view v) { return secret ? std::string_view(kSecretValueMask) : v; };
    const auto has = [attrs](char letter) { return attrs.find(letter) != std::string_view::npos; };

    // The mandatory test comes before the empty-value skip; an empty optional value passes every
    // other test.
    if (has('m') && value.empty()) {
      return FailValueCheck(caller, TAV_ERR_MANDATORY_FIELD_NOT_FILLED, varName, varName, "", rec);
    }
    if (value.empty()) continue;
    // Several attributes may apply to one value; the first failing test in the order D, F, P, b is
    // the one reported.
    if (has('D') && !__DirExists(value.c_str())) {
      return FailValueCheck(caller, TAV_ERR_DIRECTORY_NOT_FOUND, shown(value), varName, shown(value), rec);
    }
    if (has('F') && !__FileExists(value.c_str())) {
      return FailValueCheck(caller, TAV_ERR_FILE_NOT_FOUND, shown(value), varName, shown(value), rec);
    }
    if (has('P')) {
      bool failed = false;
      // The value is split at ':', each element trimmed and empty ones ignored; e.g. "/usr/bin:
      // :/nope" fails on "/nope", and the early return keeps `element` on that element while
      // ForEachField calls on.
      ForEachField(':', value, [&](std::string_view raw) {
        if (failed) return;
        LRTrim(raw, element);
        if (!element.empty() && !__DirExists(element.c_str())) failed = true;
      });
      if (failed) return FailValueCheck(caller, TAV_ERR_PATH_NOT_FOUND, shown(element), varName, shown(element), rec);
    }
    // Compared after trimming and case-sensitively, so "yes" fails.
    if (has('b') && value != "YES" && value != "NO") {
      return FailValueCheck(caller, TAV_ERR_INVALID_INPUT, shown(value), varName, shown(value), rec);
    }
  }
  return true;
}

// ---- Reading a profile ----

bool GetTemplateTypeInterfaceFromProfile(std::string_view name, std::string& templateName, std::string& type,
                                         std::string& interfaceName, TAVError& rec) {
  static constexpr const char* kFn = "GetTemplateTypeInterfaceFromProfile";
  InitTAVError(rec);
  templateName.clear();
  type.clear();
  interfaceName.clear();
  if (!ProfileExists(kFn, name, rec)) return false;
  const ProfileFiles files(name);
  TStrings lines;
  if (!LoadPart(kFn, files.Interface, lines, rec)) return false;
  // Exactly the three lines CreateProfile writes; any other count is 90.
  if (lines.Count() != 3) {
    SetTAVError(kFn, TAV_ERR_PROFILE_INTERFACE_CORRUPT, Str(name).c_str(), rec);
    return false;
  }
  // The stored order is interface, template, type, unlike the order of the parameters.
  interfaceName = lines[0];
  templateName = lines[1];
  type = lines[2];
  return true;
}

bool GetDataFromProfile(std::string_view name, TText& list, TAVError& rec) {
  return GetFieldFromProfile("GetDataFromProfile", name, VarField::Assignment, list, rec);
}

bool GetAttrFromProfile(std::string_view name, TText& list, TAVError& rec) {
  return GetFieldFromProfile("GetAttrFromProfile", name, VarField::Attributes, list, rec);
}

bool GetEnvTypeFromProfile(std::string_view name, TText& list, TAVError& rec) {
  return GetFieldFromProfile("GetEnvTypeFromProfile", name, VarField::ExportType, list, rec);
}

bool GetVarContentsFromProfile(const TTextRec* list, int32_t count, std::string_view key, std::string& value) {
  value.clear();
  // An empty key is refused because it would match every entry by prefix.
  if (list == nullptr || key.empty()) return false;
  const int32_t found = FindVarEntry(*list, count, key);
  if (found < 0) return false;
  const std::string& entry = (*list)[found];
  // The matched entry equals the key or begins with it, so the value is the rest of the entry;
  // e.g. key "PATH=" and entry "PATH= /bin:/usr " give "/bin:/usr".
  LRTrim(std::string_view(entry).substr(entry.find(key) + key.size()), value);
  return true;
}

// ---- Reports and maintenance ----

bool GetProfileInfo(std::string_view name, std::string& path, TAVError& rec) {
  static constexpr const char* kFn = "GetProfileInfo";
  InitTAVError(rec);
  path.clear();
  std::vector<std::string> infoLines;
  std::string line;
  if (name == kAllProfiles) {
    std::string list;
    if (!ExistingProfiles(list, rec)) return false;
    // Failures of single profiles go into a discarded record, so rec stays clear and unreadable
    // profiles are just left out.
    TAVError skipped;
    for (const std::string& profile : SplitNames(list)) {
      if (BuildProfileInfoLine(profile, line, skipped)) infoLines.push_back(line);
    }
  } else {
    if (!BuildProfileInfoLine(name, line, rec)) return false;
    infoLines.push_back(line);
  }
  // Each line begins with its profile name, so sorting orders the report by name.
  std::sort(infoLines.begin(), infoLines.end());
  TStrings sortedLines;
  for (std::string& l : infoLines) TStrings__Add(sortedLines, std::move(l));

  std::string temp;
  OSError os;
  // On failure the Temp directory, not a file, is the info, since no file name exists yet.
  if (!CreateUniqueTempFile("", "", temp, os)) {
    std::string dir;
    BuildTempDir(dir);
    return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, dir.c_str(), rec);
  }
  if (!TStrings__SaveToFile(sortedLines, temp.c_str(), os)) {
    // The temporary file already exists, so a failed save removes it instead of leaving an empty
    // or partial report behind.
    DeleteQuietly(temp);
    return FailWithOSError(os, kFn, TAV_ERR_SAVE_FILE, temp.c_str(), rec);
  }
  path = temp;
  return true;
}

bool UpdateProfile(std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  // Any other name goes straight to the single step, its errors landing in rec.
  if (name != kAllProfiles) return UpdateOneProfile(name, rec);
  std::string list;
  if (!ExistingProfiles(list, rec)) return false;
  bool allDone = true;
  TAVError one;
  // The loop goes on after a failure so every profile is tried; only the first failure's record is
  // copied, later ones are dropped.
  for (const std::string& profile : SplitNames(list)) {
    if (UpdateOneProfile(profile, one)) continue;
    if (allDone) CopyTAVError(one, rec);
    allDone = false;
  }
  return allDone;
}

}  // namespace tak
