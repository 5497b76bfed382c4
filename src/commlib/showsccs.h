// Version identification of the program's modules, printed by a program's -V option.
//
// Every module carries one ident string in SCCS form: the marker "@(#)", the module name, a
// tab, the version, a blank and the date, e.g. "@(#)trace.cpp\t1.4 2024-03-01". A module
// registers it once at start-up with one line at namespace scope of its .cpp:
//
//     TAK_IDENT(trace, "@(#)trace.cpp\t1.4 2024-03-01");
//
// and the program prints all registered idents with
// PrintIdents(stdout, "TAK_INFORMIX", RegisteredIdents()). A module's ident is registered
// when the module is linked into the program. Single-threaded after static initialisation.
#pragma once

#include <cstdio>

namespace tak {

// ---- Printing ----
// Prints one ident. With `program` first the header "Version information program %s:\n".
// Normal mode: "\t%-30s\t%8s\t%s\n" with name (at most 63 characters), date and version (at
// most 31 characters each); program mode: "%s version %s.\n\n" with name and version. An
// ident without a tab and a blank after the name is printed whole: "\t%s\n", in program mode
// "%s.\n\n". The marker is skipped when present. A null ident prints nothing.
void ShowSccsid(FILE* stream, const char* program, const char* ident, bool programMode);
// ShowSccsid for the first ident with the header of `program`, then for every further ident
// of the null-terminated list, then one closing line. A null or empty list prints the header
// and the closing line.
void PrintIdents(FILE* stream, const char* program, const char* const* idents);
// "%s %s %s %s %s %s\n" with the six build details on standard output (null prints as ""),
// then PrintIdents on standard output when `idents` is not null.
void PrintBuildDetails(const char* program, const char* version, const char* buildDate,
                       const char* buildTime, const char* system, const char* compiler,
                       const char* const* idents);

// ---- Registry of the linked modules' idents ----
// Adds one ident (not copied: it must live as long as the process, normally a literal).
// Returns true so it can initialise a static; a null ident is ignored.
bool RegisterIdent(const char* ident);
// The registered idents in registration order, null-terminated; valid until the next
// RegisterIdent.
const char* const* RegisteredIdents();

}  // namespace tak

// Registers `text` as the ident of the module that contains this line (at namespace scope).
#define TAK_IDENT(tag, text) \
  namespace {                \
  [[maybe_unused]] const bool tak_ident_##tag = ::tak::RegisterIdent(text); \
  }
