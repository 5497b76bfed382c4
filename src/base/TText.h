// Line texts: a list of lines whose slots and line buffers belong to the text and are reused
// across Clear, Delete and Subst, so that a text loaded again and again (files, query results)
// stops allocating once its buffers are large enough. A text may be flagged sorted; it then
// keeps ascending strcmp order on every insert and is searched by bisection. Operations
// return true (1) / false (0); memory exhaustion returns false and leaves the previous
// contents (a failed growth leaves the text only fit for TText__Destroy). Single-threaded:
// the creation properties are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/TStrings.h"
#include "base/ErrorRecord.h"

namespace tak {

// ---- The record ----

// Lines[0..Count-1] are the lines in use; Lines[Count..Capacity-1] are spare slots whose
// buffers (the strings' storage) are kept for reuse. Read-only outside this module.
struct TTextRec {
  StringSlots Lines;  // Capacity slots; a spare slot may hold no string yet
  int32_t Count = 0;
  int32_t Capacity = 0;
  int32_t TotalLength = 0;  // sum of the lengths of the lines in use
  int32_t Sorted = 0;       // 1: lines known to be in ascending strcmp order

  // Line `index` (0 <= index < Count).
  const std::string& operator[](int32_t index) const noexcept { return Lines[static_cast<std::size_t>(index)]; }
};

// The handle: owns the record; absent (null) until TText__Create or TText__Init. Converts
// to the record pointer that the operations take, so `TText__Add(text, "x")` reads as the
// handle passed by value.
struct TText {
  std::unique_ptr<TTextRec> Rec;

  operator TTextRec*() const noexcept { return Rec.get(); }
  TTextRec* operator->() const noexcept { return Rec.get(); }
  TTextRec& operator*() const noexcept { return *Rec; }
};

// ---- Process-wide creation properties ----
// A value is taken only when > 0 (InitialLineSize: when >= 0). Defaults 1000, 1000, 0.
// With InitialLineSize > 0 every new slot gets a buffer of that size at once.
void TText__SetProperties(int32_t initialCapacity, int32_t growBy, int32_t initialLineSize);
void TText__GetProperties(int32_t& initialCapacity, int32_t& growBy, int32_t& initialLineSize);
// Back to the defaults (for tests).
void TText__ResetProperties();

// ---- Life cycle ----
// A new record with InitialCapacity slots (replacing whatever the handle held).
bool TText__Create(TText& text);
// Clears an existing text or creates one when the handle is absent.
bool TText__Init(TText& text);
// Count and TotalLength to 0; slots, buffers and the Sorted flag stay.
void TText__Clear(TTextRec* text);
// Frees everything; the handle becomes absent.
void TText__Destroy(TText& text);

// ---- Changing the text (an absent text or a null Str: false) ----
// Sorted text: inserts at the sorted position; otherwise appends.
bool TText__Add(TTextRec* text, const char* str);
bool TText__Add(TTextRec* text, std::string_view str);
// Sorted text: as Add (Index ignored); otherwise before Index, appending when Index is out
// of range. An unsorted insert clears the Sorted flag.
bool TText__Insert(TTextRec* text, const char* str, int32_t index);
bool TText__Insert(TTextRec* text, std::string_view str, int32_t index);
// Replaces line Index (out of range: false). Sorted text: delete plus sorted insert; otherwise
// in place, clearing the Sorted flag.
bool TText__Subst(TTextRec* text, int32_t index, const char* str);
// Removes line Index (out of range: false); its slot and buffer become the first spare one.
// The Sorted flag is not changed.
bool TText__Delete(TTextRec* text, int32_t index);
// Flag 0 clears the Sorted flag; non-zero sorts the text unless it is flagged sorted.
void TText__SetSorted(TTextRec* text, int32_t flag);
// Sorts in ascending strcmp order and sets the flag, unless already flagged sorted.
void TText__Sort(TTextRec* text);

// ---- Searching (absent text or null Str: not found) ----
int32_t TText__IndexOf(const TTextRec* text, const char* str);
int32_t TText__iIndexOf(const TTextRec* text, const char* str);
// Sorted text: bisection as TStringList__Find (false gives the insertion Index); unsorted:
// TText__IndexOf, Index -1 when absent.
bool TText__Find(const TTextRec* text, const char* str, int32_t& index);
// Index starts at -1; true when Find finds Str, otherwise true with the first line that
// begins with Str.
bool TText__IsStringInList(const TTextRec* text, const char* str, int32_t& index);
// Index and PosInLine start at -1; true with the first line containing Str and the position.
bool TText__IsItemAnywhereInList(const TTextRec* text, const char* str, int32_t& index, int32_t& posInLine);

// ---- Output and files (names have their backslashes turned into "/" first) ----
// Each line and "\n" to the stream.
void TText__Print(FILE* stream, const TTextRec* text);
// Every line followed by the one character SepaChar (SaveToFile: "\n"; AppendToFile: "\n",
// opened "a+"). An absent text or an absent or empty name: error 12 (ENOMEM) with the
// operation's name in place of the file name.
bool TText__SaveToFileWithSepa(const TTextRec* text, const char* fileSpec, char sepaChar, OSError& err);
bool TText__SaveToFile(const TTextRec* text, const char* fileSpec, OSError& err);
bool TText__AppendToFile(const TTextRec* text, const char* fileSpec, OSError& err);
// Clears the text, then adds one line per line piece (pieces of at most 8191 characters; one
// trailing "\n", then one trailing "\r" cut). Same argument errors as the saves.
bool TText__LoadFromFile(TTextRec* text, const char* fileSpec, OSError& err);

// ---- Field functions into and out of a text ----
// As SeparateAllFields and friends (TStrings.h); the text is cleared first. False only for an
// absent text or memory exhaustion (the text is then left empty).
bool SeparateAllFieldsTText(char delim, std::string_view str, TTextRec* text, bool trim);
bool SeparateAllFieldsTText(char delim, const char* str, TTextRec* text, bool trim);
bool SeparateAllFieldsByWhiteSpaceTText(std::string_view str, TTextRec* text);
bool SeparateAllFieldsByDelimsTText(const TTextRec* delims, std::string_view str, TTextRec* text);
// As CombineAllFields; an absent text gives "".
void CombineAllFieldsTText(char delim, bool quote, const TTextRec* text, std::string& out);

// ---- Conversions ----
bool CopyTTextToNullTermList(TTextRec* text, NullTermList& out);
// A null Text gives an empty text; "" one empty line; otherwise the fields at "\n".
bool ConvertTextIntoTText(const char* str, TTextRec* text);
// Lines joined with "\n" (room TotalLength + Count, allocated once); no lines give "".
bool ConvertTTextIntoText(const TTextRec* text, std::string& out, OSError& err);
// Copies every string; the target is cleared first.
bool ConvertTStringsIntoTText(const TStrings& list, TTextRec* text);
bool ConvertTTextIntoTStrings(const TTextRec* text, TStrings& list);

}  // namespace tak
