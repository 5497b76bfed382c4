// Sorted string lists: a TStrings kept in ascending byte order (strcmp order, case-sensitive,
// duplicates allowed), searched by bisection. Used for directory lists, names to look up and
// anything that is searched more often than it changes. The operations that do not depend on
// the order are the TStrings ones under the TStringList__ names. Single-threaded.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/TStrings.h"

namespace tak {

// The same owned list as TStrings; the TStringList__ operations keep it sorted.
using TStringList = TStrings;

// ---- Operations shared with TStrings ----
inline void TStringList__Create(TStringList& list) { TStrings__Create(list); }
inline void TStringList__Clear(TStringList& list) { TStrings__Clear(list); }
inline void TStringList__Destroy(TStringList& list) { TStrings__Destroy(list); }
inline void TStringList__Delete(TStringList& list, int32_t index) { TStrings__Delete(list, index); }
inline void TStringList__Print(const TStringList& list) { TStrings__Print(list); }
inline void TStringList__PrintFullInfo(const TStringList& list) { TStrings__PrintFullInfo(list); }
inline int32_t TStringList__IndexOf(const TStringList& list, const char* str) {
  return TStrings__IndexOf(list, str);
}
inline int32_t TStringList__iIndexOf(const TStringList& list, const char* str) {
  return TStrings__iIndexOf(list, str);
}
inline bool TStringList__IsItemAnywhereInList(const TStringList& list, const char* str, int32_t& index,
                                              int32_t& posInItem) {
  return TStrings__IsItemAnywhereInList(list, str, index, posInItem);
}
inline bool TStringList__SaveToFile(const TStringList& list, const char* fileSpec, OSError& err) {
  return TStrings__SaveToFile(list, fileSpec, err);
}
inline bool TStringList__AppendToFile(const TStringList& list, const char* fileSpec, OSError& err) {
  return TStrings__AppendToFile(list, fileSpec, err);
}

// ---- Sorted operations ----
// Inserts a copy at its sorted position (next to equal entries); a null Str is ignored.
void TStringList__Add(TStringList& list, const char* str);
void TStringList__Add(TStringList& list, std::string_view str);
// Appends without regard to order; call TStringList__Sort before searching again.
void TStringList__AddDoNotSort(TStringList& list, const char* str);
void TStringList__AddDoNotSort(TStringList& list, std::string_view str);
// Sorts the whole list in ascending strcmp order.
void TStringList__Sort(TStringList& list);
// Bisection search: true with the Index of an equal entry (any of several equal ones), or
// false with the Index at which Str would be inserted (0 for an empty list or a Str before
// the first entry, Count for a Str after the last). A null Str: false with Index -1.
bool TStringList__Find(const TStringList& list, std::string_view str, int32_t& index);
bool TStringList__Find(const TStringList& list, const char* str, int32_t& index);
// The bisection of Find over slots[0..count) of any container kept in ascending order.
bool FindInSortedSlots(const StringSlots& slots, int32_t count, std::string_view str, int32_t& index);
// True when Find finds Str; otherwise true when the entry at the insertion position exists
// and begins with Str (Index then names it); otherwise false.
bool TStringList__IsStringInList(const TStringList& list, const char* str, int32_t& index);
// Load as the TStrings operations, then sort.
bool TStringList__LoadFromFile(TStringList& list, const char* fileSpec, OSError& err);

}  // namespace tak
