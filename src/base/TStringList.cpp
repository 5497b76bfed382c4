// Sorted string lists: bisection search and sorted insertion over a TStrings.

#include "base/TStringList.h"

#include <string>

namespace tak {

bool FindInSortedSlots(const StringSlots& list, int32_t count, std::string_view str, int32_t& index) {
  index = 0;
  // These checks settle a Str outside the range of the list without bisection: before the first
  // entry gives 0, after the last gives Count.
  if (count <= 0 || str < std::string_view(list[0])) return false;
  if (str > std::string_view(list[count - 1])) {
    index = count;
    return false;
  }
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t last = 0;
  int cmp = 0;
  // Example: for b d f and Str "e", mid 1 ("d") moves lo to 2, mid 2 ("f") moves hi to 1; the last
  // compare was below "f", so Index is 2.
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    // string_view comparison is byte-wise, the same order that SortFirst uses through std::string
    // comparison.
    cmp = str.compare(list[mid]);
    last = mid;
    if (cmp == 0) {
      index = mid;
      return true;
    }
    if (cmp < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // The last entry compared decides: Str goes before it or right after it.
  index = cmp < 0 ? last : last + 1;
  return false;
}

bool TStringList__Find(const TStringList& list, std::string_view str, int32_t& index) {
  return FindInSortedSlots(list.Strings, list.Count(), str, index);
}

bool TStringList__Find(const TStringList& list, const char* str, int32_t& index) {
  if (str == nullptr) {
    index = -1;
    return false;
  }
  return TStringList__Find(list, std::string_view(str), index);
}

void TStringList__Add(TStringList& list, std::string_view str) {
  int32_t index = 0;
  TStringList__Find(list, str, index);
  // TStrings__Insert appends when Index equals Count, which covers a Str after the last entry.
  TStrings__Insert(list, str, index);
}

void TStringList__Add(TStringList& list, const char* str) {
  if (str != nullptr) TStringList__Add(list, std::string_view(str));
}

void TStringList__AddDoNotSort(TStringList& list, const char* str) { TStrings__Add(list, str); }

void TStringList__AddDoNotSort(TStringList& list, std::string_view str) { TStrings__Add(list, str); }

void TStringList__Sort(TStringList& list) { list.Strings.SortFirst(list.Strings.size()); }

bool TStringList__IsStringInList(const TStringList& list, const char* str, int32_t& index) {
  if (TStringList__Find(list, str, index)) return true;
  if (str == nullptr) return false;
  // In sorted order every entry that begins with Str sorts at or after Str, so the first such
  // entry sits at the insertion position; for apple banana and "ban" that is 1.
  if (index >= 0 && index < list.Count() && std::string_view(list[index]).starts_with(str)) return true;
  return false;
}

bool TStringList__LoadFromFile(TStringList& list, const char* fileSpec, OSError& err) {
  if (!TStrings__LoadFromFile(list, fileSpec, err)) return false;
  // On a failed load the list is returned as the load left it, without sorting.
  TStringList__Sort(list);
  return true;
}

}  // namespace tak
