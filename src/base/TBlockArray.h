// Block arrays: a list of owned text blocks (one joined record each, e.g. the rows that the
// XML query layer selects) whose block buffers are kept and reused across Clear and Delete.
// The array grows by a process-wide step (default 5000 entries). Operations return true (1) /
// false (0); memory exhaustion returns false and leaves the previous contents (a failed
// growth leaves the array only fit for TBlockArray__Destroy). Single-threaded: the creation
// properties are process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/TStrings.h"

namespace tak {

// ---- The record ----

// Blocks[0..Count-1] are in use; Blocks[Count..Capacity-1] keep buffers for reuse. Read-only
// outside this module.
struct TBlockArrayRec {
  StringSlots Blocks;  // Capacity entries; a spare entry may hold no buffer
  int32_t Count = 0;
  int32_t Capacity = 0;

  // Block `index` (0 <= index < Count).
  const std::string& operator[](int32_t index) const noexcept { return Blocks[static_cast<std::size_t>(index)]; }
};

// The handle: owns the record; absent until TBlockArray__Create or __Init. Converts to the
// record pointer the operations take.
struct TBlockArray {
  std::unique_ptr<TBlockArrayRec> Rec;

  operator TBlockArrayRec*() const noexcept { return Rec.get(); }
  TBlockArrayRec* operator->() const noexcept { return Rec.get(); }
  TBlockArrayRec& operator*() const noexcept { return *Rec; }
};

// ---- Process-wide creation properties (a value is taken only when > 0) ----
void TBlockArray__SetProperties(int32_t initialCapacity, int32_t growBy);
void TBlockArray__GetProperties(int32_t& initialCapacity, int32_t& growBy);
// Back to the defaults 5000 / 5000 (for tests).
void TBlockArray__ResetProperties();

// ---- Life cycle ----
bool TBlockArray__Create(TBlockArray& array);
// Clears an existing array or creates one.
bool TBlockArray__Init(TBlockArray& array);
// Count to 0; buffers stay for reuse.
void TBlockArray__Clear(TBlockArrayRec* array);
void TBlockArray__Destroy(TBlockArray& array);

// ---- Changing the array (absent array or null Str: false) ----
// Stores a copy at position Count, growing by GrowBy entries when full.
bool TBlockArray__Add(TBlockArrayRec* array, const char* str);
bool TBlockArray__Add(TBlockArrayRec* array, std::string_view str);
// Before Index when 0 <= Index < Count (the blocks from Index on move up by one), otherwise
// appends with TBlockArray__Add. The buffer of the first spare entry is the one reused.
bool TBlockArray__Insert(TBlockArrayRec* array, const char* str, int32_t index);
bool TBlockArray__Insert(TBlockArrayRec* array, std::string_view str, int32_t index);
// Removes block Index (out of range: false); its buffer moves to the first unused entry.
bool TBlockArray__Delete(TBlockArrayRec* array, int32_t index);
// Clears Target and adds every block of Source; false when Source or Target is absent or an
// add fails (Target is then cleared again).
bool TBlockArray__Copy(const TBlockArrayRec* source, TBlockArrayRec* target);
// True when both hold the same Count and equal blocks position by position (two absent
// arrays compare equal; one absent one does not).
bool TBlockArray__Compare(const TBlockArrayRec* a, const TBlockArrayRec* b);

// ---- Field functions ----
// As SeparateAllFields (TStrings.h) into the array, which is cleared first.
bool SeparateAllFieldsTBlockArray(char delim, std::string_view str, TBlockArrayRec* array, bool trim);
bool SeparateAllFieldsTBlockArray(char delim, const char* str, TBlockArrayRec* array, bool trim);
// As CombineAllFields; an absent array gives "".
void CombineAllFieldsTBlockArray(char delim, bool quote, const TBlockArrayRec* array, std::string& out);

}  // namespace tak
