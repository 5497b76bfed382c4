// Profiles: the stored description of one connection to a component.
//
// A profile NAME is TOP/Profiles/NAME.i_prof (three lines: interface, template, type) and
// NAME.d_prof (one variable line ATTRIBUTES 0x02 EXPORTTYPE 0x02 NAME=VALUE per variable, in
// template order), both scrambled. The manager creates profiles from templates, stores and
// checks their values and brings them in line with changed templates; a component server reads
// the same files to build its environment. Values of variables with the attribute 'p' are
// secret: no operation here puts them into an error record, a log or a document. Operations
// return true (1) / false (0) and fill the TAV error record passed last, reset at entry.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/TStrings.h"
#include "base/TText.h"
#include "manager/TAV_Errors.h"

namespace tak {

// ---- Names ----

// Profile argument of GetProfileInfo and UpdateProfile that stands for every profile.
inline constexpr const char* kAllProfiles = "_ALL_";
// What an error message shows in place of a secret value.
inline constexpr const char* kSecretValueMask = "*****";

// The one rule for profile names: 1 to 256 of A-Z a-z 0-9 "_" "." blank, not "." or ".." (the
// rule of output names). Every operation here that writes a profile under a name refuses any
// other name with 22 before it writes anything, and the component listener admits only such
// names, so a profile that can be made can also be used. Names outside the rule that already
// exist can still be read, renamed to a legal name and deleted.
bool IsLegalProfileName(std::string_view name);

// ---- Existence and listing ----

// Both files exist; else 85 "Profile not found" (name as info) in caller's name.
bool ProfileExists(std::string_view caller, std::string_view name, TAVError& rec);
// The names of TOP/Profiles/*.i_prof without extension, sorted, joined by 0x01 ("" when
// none). Listing failure: 50 with the directory.
bool ExistingProfiles(std::string& list, TAVError& rec);

// ---- Life cycle ----

// A new profile from a template: the name must be legal (22, IsLegalProfileName), the
// template must exist (66) and support the type (86); neither profile file may exist (61). The interface part is the template's interface line,
// the template and the type; the data part the template's lines, values empty. Template load
// failures: 66; save failures: 104 (nothing is left behind).
bool CreateProfile(std::string_view name, std::string_view templateName, std::string_view type, TAVError& rec);
// Deletes NAME.i_prof, then NAME.d_prof; the first failure is 67 with the OS error.
bool DeleteProfile(std::string_view name, TAVError& rec);
// Copies the profile to a new name, then deletes the old one. The old must exist (85), the new
// must be legal (22, IsLegalProfileName) and must not exist (61 with the new name); 64 (old name) on load, 65 (new name) on save, 67 when the old
// one cannot be deleted. A failed load, save or delete of the old interface part removes what
// was copied, so the old profile stays whole and nothing is left under the new name; only when
// the old data part cannot be deleted after its interface part was, the new profile is whole
// and the old data part stays behind (67).
bool RenameProfile(std::string_view oldName, std::string_view newName, TAVError& rec);

// ---- The data part ----

// The data part's lines joined by 0x01 (85, 64).
bool GetProfile(std::string_view name, std::string& data, TAVError& rec);
// Replaces the data part with the first `length` bytes of `data` split at 0x01, after
// CheckProfileData accepted them; `length` 0 saves an empty data part. Errors 22 (a name
// outside IsLegalProfileName), 85, 36, the check's errors, 65; on failure the old data part
// stays.
bool PutProfile(std::string_view name, const char* data, std::size_t length, TAVError& rec);
// Loads the data part and checks it with CheckProfileData in caller's name (85, 64, ...).
bool CheckProfile(std::string_view caller, std::string_view name, TAVError& rec);
// Checks variable lines in order; the first failure ends the check, raised in caller's name:
// 97 (not three fields, or no '=' in field 3; profile name as info), 40 'm' with an empty
// value (NAME as info), 38 'D' no such directory, 60 'F' no such file, 39 'P' an element that
// is no directory, 108 'b' neither "YES" nor "NO" (the offending value or path element as
// info). For 40..108 the message becomes "TEXT [NAME:VALUE]" (VALUE empty for 40, the path
// element for 39). The value of a 'p' variable is shown as kSecretValueMask in both places.
bool CheckProfileData(std::string_view caller, std::string_view name, const TStrings& lines, TAVError& rec);

// ---- Reading a profile ----

// The three lines of the interface part (outputs emptied first). Errors 85, 64, 90.
bool GetTemplateTypeInterfaceFromProfile(std::string_view name, std::string& templateName, std::string& type,
                                         std::string& interfaceName, TAVError& rec);
// Field 3 (NAME=VALUE), field 1 (attributes) or field 2 (export type) of every data line, in
// line order; `list` is created when absent and cleared first. Errors 85, 64, 97.
bool GetDataFromProfile(std::string_view name, TText& list, TAVError& rec);
bool GetAttrFromProfile(std::string_view name, TText& list, TAVError& rec);
bool GetEnvTypeFromProfile(std::string_view name, TText& list, TAVError& rec);
// In the first `count` entries of a NAME=VALUE list: the first entry equal to `key`, else the
// first that begins with `key` (keys such as "PATH="); value := the text after the first
// occurrence of `key` in it, blanks trimmed. False with an empty value when none matches (or
// the list is absent).
bool GetVarContentsFromProfile(const TTextRec* list, int32_t count, std::string_view key, std::string& value);

// ---- Reports and maintenance ----

// Writes the information lines PROFILE 0x01 TEMPLATE 0x01 TYPE 0x01 PROGTYPES (program types
// joined by 0x02), sorted, to a new unique file in WORK/Temp and returns its path. `name` is a
// profile or kAllProfiles (then profiles that cannot be read are skipped). Errors 56, 65 (the
// file is deleted), and for one profile the errors of its reads.
bool GetProfileInfo(std::string_view name, std::string& path, TAVError& rec);
// Brings the data part in line with the current template: template order, attributes and
// export types, values kept by name, new variables empty, removed ones dropped. With
// kAllProfiles every profile is updated; the result is false with the first failure's error
// when any failed. A profile whose name is outside IsLegalProfileName is not written (22).
bool UpdateProfile(std::string_view name, TAVError& rec);

}  // namespace tak
