// Block arrays with reusable block buffers.

#include "base/TBlockArray.h"

#include <new>

namespace tak {

namespace {

// ---- Process-wide state ----

// Creation properties of every array created from now on.
struct TBlockArrayState {
  // Read only by TBlockArray__Create, which copies it into the new record's Capacity, so a later
  // change leaves existing arrays at their size.
  int32_t InitialCapacity = 5000;  // entries of a new array
  // Read at each growth by FillSpare, so a change also applies to arrays that already exist.
  int32_t GrowBy = 5000;           // entries added when a full array grows
};

// A function-local static built on first use, so the properties exist before any array is created.
TBlockArrayState& State() {
  static TBlockArrayState state;
  return state;
}

// Copies Str into the entry at position Count, growing the array when it is full. Throws
// std::bad_alloc; the blocks in use stay.
void FillSpare(TBlockArrayRec& array, std::string_view str) {
  // Count equals Capacity when every entry is in use; with the default step, the 5001st add grows
  // the slots from 5000 to 10000 entries.
  if (array.Count >= array.Capacity) {
    array.Blocks.Resize(array.Blocks.size() + static_cast<std::size_t>(State().GrowBy));
    array.Capacity = static_cast<int32_t>(array.Blocks.size());
  }
  // Ensure gives the slot a buffer when it has none; a slot left over from a Clear or Delete keeps
  // its old buffer, and assign reuses it.
  array.Blocks.Ensure(static_cast<std::size_t>(array.Count)).assign(str);
}

}  // namespace

// ---- Properties ----

void TBlockArray__SetProperties(int32_t initialCapacity, int32_t growBy) {
  // Non-positive values are ignored, so SetProperties(0, 100) keeps the initial capacity and
  // changes only the step.
  if (initialCapacity > 0) State().InitialCapacity = initialCapacity;
  if (growBy > 0) State().GrowBy = growBy;
}

void TBlockArray__GetProperties(int32_t& initialCapacity, int32_t& growBy) {
  initialCapacity = State().InitialCapacity;
  growBy = State().GrowBy;
}

void TBlockArray__ResetProperties() { State() = TBlockArrayState(); }

// ---- Life cycle ----

bool TBlockArray__Create(TBlockArray& array) {
  try {
    // The record is built completely before it is stored; on failure the handle is emptied,
    // including a record it held before.
    auto rec = std::make_unique<TBlockArrayRec>();
    rec->Blocks.Resize(static_cast<std::size_t>(State().InitialCapacity));
    rec->Capacity = State().InitialCapacity;
    // Replacing Rec frees any record the handle already held.
    array.Rec = std::move(rec);
  } catch (const std::bad_alloc&) {
    array.Rec.reset();
    return false;
  }
  return true;
}

bool TBlockArray__Init(TBlockArray& array) {
  // The handle converts to its record pointer, so this tests whether a record exists.
  if (!array) return TBlockArray__Create(array);
  TBlockArray__Clear(array);
  return true;
}

void TBlockArray__Clear(TBlockArrayRec* array) {
  if (array != nullptr) array->Count = 0;
}

void TBlockArray__Destroy(TBlockArray& array) { array.Rec.reset(); }

// ---- Changing the array ----

bool TBlockArray__Add(TBlockArrayRec* array, std::string_view str) {
  if (array == nullptr) return false;
  try {
    FillSpare(*array, str);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Count rises only after the copy succeeded, so a failed add leaves the array as it was.
  ++array->Count;
  return true;
}

bool TBlockArray__Add(TBlockArrayRec* array, const char* str) {
  return str != nullptr && TBlockArray__Add(array, std::string_view(str));
}

bool TBlockArray__Insert(TBlockArrayRec* array, std::string_view str, int32_t index) {
  if (array == nullptr) return false;
  // An index equal to Count also appends, which is the same position.
  if (index < 0 || index >= array->Count) return TBlockArray__Add(array, str);
  try {
    FillSpare(*array, str);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Example: with A B C in use, inserting X at 1 first puts X in slot 3, then MoveSlot gives A X B
  // C.
  array->Blocks.MoveSlot(static_cast<std::size_t>(array->Count), static_cast<std::size_t>(index));
  ++array->Count;
  return true;
}

bool TBlockArray__Insert(TBlockArrayRec* array, const char* str, int32_t index) {
  return str != nullptr && TBlockArray__Insert(array, std::string_view(str), index);
}

bool TBlockArray__Delete(TBlockArrayRec* array, int32_t index) {
  if (array == nullptr || index < 0 || index >= array->Count) return false;
  // Example: deleting 1 from A B C D gives A C D B; B's buffer sits at the new Count of 3 and is
  // reused by the next add.
  array->Blocks.MoveSlot(static_cast<std::size_t>(index), static_cast<std::size_t>(array->Count - 1));
  --array->Count;
  return true;
}

bool TBlockArray__Copy(const TBlockArrayRec* source, TBlockArrayRec* target) {
  if (target == nullptr) return false;
  // Target is cleared before the source check, so an absent source leaves Target empty.
  TBlockArray__Clear(target);
  if (source == nullptr) return false;
  for (int32_t i = 0; i < source->Count; ++i) {
    if (!TBlockArray__Add(target, std::string_view((*source)[i]))) {
      TBlockArray__Clear(target);
      return false;
    }
  }
  return true;
}

bool TBlockArray__Compare(const TBlockArrayRec* a, const TBlockArrayRec* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Count != b->Count) return false;
  for (int32_t i = 0; i < a->Count; ++i) {
    if ((*a)[i] != (*b)[i]) return false;
  }
  return true;
}

// ---- Field functions ----

bool SeparateAllFieldsTBlockArray(char delim, std::string_view str, TBlockArrayRec* array, bool trim) {
  if (array == nullptr) return false;
  TBlockArray__Clear(array);
  bool ok = true;
  ForEachField(delim, str, [&](std::string_view f) {
    // After a failed add the short-circuit skips the remaining adds, and the array is then
    // cleared.
    ok = ok && TBlockArray__Add(array, trim ? TrimWhiteSpaceView(f) : f);
  });
  if (!ok) TBlockArray__Clear(array);
  return ok;
}

bool SeparateAllFieldsTBlockArray(char delim, const char* str, TBlockArrayRec* array, bool trim) {
  return SeparateAllFieldsTBlockArray(delim, str != nullptr ? std::string_view(str) : std::string_view(), array,
                                      trim);
}

void CombineAllFieldsTBlockArray(char delim, bool quote, const TBlockArrayRec* array, std::string& out) {
  if (array == nullptr) {
    out.clear();
    return;
  }
  // Only the first Count slots are joined; spare slots holding old text are left out.
  CombineFieldSlots(delim, quote, array->Blocks, static_cast<std::size_t>(array->Count), out);
}

}  // namespace tak
