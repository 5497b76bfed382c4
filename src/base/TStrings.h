// Ordered lists of owned strings (TStrings) and the field functions around them: cutting one
// text into fields and joining fields back, the counted NUL-separated field list in which
// command data travels inside messages, null-terminated pointer lists, newline texts and
// arrays of line references. Almost every list of text in the system passes through here.
// Fallible operations return true (1) / false (0) and fill the OSError passed last, reset at
// entry. Single-threaded: the shared text-reference arrays are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ErrorRecord.h"

namespace tak {

// ---- Owned string slots ----

// An owning array of heap strings, the storage of all the containers here. A slot may be
// empty (null) and slots move as pointers, so inserting into or deleting from the middle of a
// large list is one memmove of the pointer array and the strings themselves never move (a
// string's buffer is reused for as long as it stays in its container). Copies are deep.
class StringSlots {
 public:
  class const_iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    explicit const_iterator(std::string* const* p) : p_(p) {}
    const std::string& operator*() const noexcept { return **p_; }
    const std::string* operator->() const noexcept { return *p_; }
    const_iterator& operator++() noexcept { ++p_; return *this; }
    const_iterator operator++(int) noexcept { const_iterator t = *this; ++p_; return t; }
    bool operator==(const const_iterator& o) const noexcept { return p_ == o.p_; }
   private:
    std::string* const* p_ = nullptr;
  };

  StringSlots() = default;
  ~StringSlots() { Clear(); }
  StringSlots(const StringSlots& other);
  StringSlots& operator=(const StringSlots& other);
  StringSlots(StringSlots&& other) noexcept;
  StringSlots& operator=(StringSlots&& other) noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  // The string of slot i (i < size), null when the slot holds none.
  std::string* get(std::size_t i) const noexcept { return data_[i]; }
  // The string of a slot that holds one.
  const std::string& operator[](std::size_t i) const noexcept { return *data_[i]; }
  const_iterator begin() const noexcept { return const_iterator(data_.get()); }
  const_iterator end() const noexcept { return const_iterator(data_.get() + size_); }

  // Slot i (i < size) holding a string, created empty with room for reserveBytes when the
  // slot had none. Throws std::bad_alloc.
  std::string& Ensure(std::size_t i, std::size_t reserveBytes = 0);
  // Room for n slots in the pointer array (grows at least geometrically). Throws.
  void Reserve(std::size_t n);
  // n slots; new ones are null, dropped ones are freed. Throws.
  void Resize(std::size_t n);
  // Inserts a new slot holding `str` before pos (pos <= size). Throws; nothing changes then.
  void Insert(std::size_t pos, std::string&& str);
  // Frees slot pos and closes the gap.
  void Erase(std::size_t pos) noexcept;
  // Takes the slot at `from` out and puts it back at `to`; the slots between shift by one.
  void MoveSlot(std::size_t from, std::size_t to) noexcept;
  // Sorts the first n slots (all holding strings) in ascending byte order.
  void SortFirst(std::size_t n);
  // Frees every string and the pointer array.
  void Clear() noexcept;

 private:
  std::unique_ptr<std::string*[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// ---- The list ----

// An ordered list of owned strings. The empty state (no strings, Count() 0) is the state of
// a freshly constructed list; destruction frees everything. Read it through Count(), [] and
// iteration; change it through the operations below (TStringList callers rely on its order).
struct TStrings {
  StringSlots Strings;

  int32_t Count() const noexcept { return static_cast<int32_t>(Strings.size()); }
  bool empty() const noexcept { return Strings.empty(); }
  const std::string& operator[](int32_t index) const noexcept { return Strings[static_cast<std::size_t>(index)]; }
  StringSlots::const_iterator begin() const noexcept { return Strings.begin(); }
  StringSlots::const_iterator end() const noexcept { return Strings.end(); }
};

// ---- Life cycle ----
void TStrings__Create(TStrings& list);
void TStrings__Clear(TStrings& list);
void TStrings__Destroy(TStrings& list);

// ---- Changing the list ----
// Appends a copy; a null Str is ignored. Memory exhaustion ends the process (as every add).
void TStrings__Add(TStrings& list, const char* str);
void TStrings__Add(TStrings& list, std::string_view str);
void TStrings__Add(TStrings& list, std::string&& str);
// Inserts a copy before Index when 0 <= Index < Count, otherwise appends; null Str ignored.
void TStrings__Insert(TStrings& list, const char* str, int32_t index);
void TStrings__Insert(TStrings& list, std::string_view str, int32_t index);
// Removes the string at Index; an out-of-range Index is ignored.
void TStrings__Delete(TStrings& list, int32_t index);

// ---- Searching (null Str: not found) ----
// First position holding exactly Str (iIndexOf: equal ignoring ASCII case), or -1.
int32_t TStrings__IndexOf(const TStrings& list, const char* str);
int32_t TStrings__iIndexOf(const TStrings& list, const char* str);
// True with Index of the first exact match; else true with Index of the first string that
// begins with Str; else false with Index -1.
bool TStrings__IsStringInList(const TStrings& list, const char* str, int32_t& index);
// Index and PosInItem start at -1; true with the first string containing Str and the byte
// position of Str in it.
bool TStrings__IsItemAnywhereInList(const TStrings& list, const char* str, int32_t& index,
                                    int32_t& posInItem);

// ---- Printing to standard output ----
void TStrings__Print(const TStrings& list);
// "%ld : %p %p %s\n": index, entry address, string address, string.
void TStrings__PrintFullInfo(const TStrings& list);

// ---- Files (names have their backslashes turned into "/" first) ----

// Writes the strings of slots 0..count-1, each followed by `sepa`, to the file `name` opened
// with the fopen `mode`: the common writer of the list and text files. False with the open,
// write or close error and the name.
bool WriteSlotsToFile(const StringSlots& slots, std::size_t count, char sepa, const std::string& name,
                      const char* mode, OSError& err);
// Every string followed by "\n"; SaveToFile truncates, AppendToFile opens with "a+".
// A failed write gives its system error (ENOSPC on a full file system; EIO when none is
// known) and the file name.
bool TStrings__SaveToFile(const TStrings& list, const char* fileSpec, OSError& err);
bool TStrings__AppendToFile(const TStrings& list, const char* fileSpec, OSError& err);
// Clears the list, then adds one entry per line piece: lines are read in pieces of at most
// 8191 characters; one trailing "\n" and then one trailing "\r" are cut from each piece;
// empty pieces are entries too. An absent or empty name fails with the current errno.
bool TStrings__LoadFromFile(TStrings& list, const char* fileSpec, OSError& err);
// Clears the list, then adds the entries TStrings__LoadFromFile adds for a file holding Text.
// Failures: ENOMEM.
bool TStrings__LoadFromText(TStrings& list, std::string_view text, OSError& err);

// ---- Field functions (Delim is one byte; Trim strips white space from both ends of every
// field; Quote wraps every field in double quotes, without escaping) ----

// Calls fn(std::string_view field) for every Delim-separated field of Str, in order, without
// copying: the rest after the last Delim is always one more field ("a,,b," has four), there
// is no quoting, and an empty Str has no fields. Linear in the length of Str.
template <class Fn>
void ForEachField(char delim, std::string_view str, Fn&& fn) {
  if (str.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = str.find(delim, start);
    if (hit == std::string_view::npos) {
      fn(str.substr(start));
      return;
    }
    fn(str.substr(start, hit - start));
    start = hit + 1;
  }
}

// Field without leading and trailing white space (space, tab, newline, vertical tab, form
// feed, carriage return); a view into the same bytes.
std::string_view TrimWhiteSpaceView(std::string_view field) noexcept;

// Building blocks that the TStrings, TText and TBlockArray forms share. A sink receives every
// field as a view into Str, in order; the scans are linear in the length of Str.
using FieldSink = void (*)(void* context, std::string_view field);
// The white-space separated words of Str.
void ScanWhiteSpaceWords(std::string_view str, FieldSink sink, void* context);
// The fields of Str at the named delimiters delims[0..delimCount) (SeparateAllFieldsByDelims).
void ScanDelimFields(const StringSlots& delims, std::size_t delimCount, std::string_view str,
                     FieldSink sink, void* context);
template <class Fn>
void ForEachWord(std::string_view str, Fn&& fn) {
  ScanWhiteSpaceWords(
      str, [](void* c, std::string_view f) { (*static_cast<std::remove_reference_t<Fn>*>(c))(f); }, &fn);
}
template <class Fn>
void ForEachDelimField(const StringSlots& delims, std::size_t delimCount, std::string_view str, Fn&& fn) {
  ScanDelimFields(
      delims, delimCount, str,
      [](void* c, std::string_view f) { (*static_cast<std::remove_reference_t<Fn>*>(c))(f); }, &fn);
}
// Searches over slots[0..count): the first slot equal to Str (ignoring ASCII case when
// asked), beginning with Str, or containing Str (PosInItem then holds the position); -1 when
// there is none.
int32_t IndexOfInSlots(const StringSlots& slots, std::size_t count, std::string_view str, bool ignoreCase);
int32_t PrefixIndexInSlots(const StringSlots& slots, std::size_t count, std::string_view str);
int32_t ContainingIndexInSlots(const StringSlots& slots, std::size_t count, const char* str, int32_t& posInItem);
// Reads the open file as line pieces of at most 8191 characters, cuts one trailing "\n" and
// then one trailing "\r" from each, and hands every piece to `sink` until it returns false
// (then this returns false with `err` untouched). A read error fills `err` with `name`.
using LineSink = bool (*)(void* context, std::string_view line);
bool ReadLinePieces(FILE* file, const std::string& name, LineSink sink, void* context, OSError& err);
// Out := slots[0..count) joined as CombineAllFields joins (length computed first, one
// allocation at most).
void CombineFieldSlots(char delim, bool quote, const StringSlots& slots, std::size_t count, std::string& out);

// The list is cleared, then receives the fields of Str (rules of ForEachField); a null Str
// counts as empty. Always true.
bool SeparateAllFields(char delim, std::string_view str, TStrings& list, bool trim);
bool SeparateAllFields(char delim, const char* str, TStrings& list, bool trim);
// The maximal runs of non-white-space characters; no empty words.
bool SeparateAllFieldsByWhiteSpace(std::string_view str, TStrings& list);
// Splits at named delimiters: "SPACETAB" (a run of spaces and tabs), "SPACES" (a run of
// spaces), "TABS" (a run of tabs) or any other entry as a literal string. The earliest match
// wins, at equal positions the longest; the text before it is a field (untrimmed); the rest
// after the last match is the last field. An empty Str gives no fields; empty delimiter
// entries are skipped.
bool SeparateAllFieldsByDelims(const TStrings& delims, std::string_view str, TStrings& list);

// Out := the fields joined with Delim (none after the last), each quoted when Quote; an
// empty list gives "". The length is computed first and Out allocated once.
void CombineAllFields(char delim, bool quote, const TStrings& list, std::string& out);
// Every Delim-separated field of Str loses its enclosing double quotes (all nested pairs,
// as RemoveStringQuotes); with Trim the field is stripped of white space first.
void RemoveStringQuotesFromFields(char delim, std::string& str, bool trim);
// True when Str equals one field of FieldsStr exactly (no trimming). Null arguments: false.
bool IsStringInFields(char delim, const char* str, const char* fieldsStr);
// Dst := Src re-joined with ToDelim. ";" is the one delimiter with quoting: with FromDelim ";"
// double quotes protect ";" inside a field and enclosing quotes are removed; with ToDelim ";"
// every field is wrapped in double quotes. A Src ending in FromDelim gives a Dst ending in
// ToDelim. A null Src gives an empty Dst and success.
bool ChangeDelimiters(char fromDelim, char toDelim, const char* src, std::string& dst, OSError& err);
// Field FieldNr (counted from 1, split as ForEachField, untrimmed) into Out. False (and Out
// empty) for FieldNr < 1, a null Str or too few fields; an empty Str has one empty field.
bool GetOneField(char delim, const char* str, int32_t fieldNr, std::string& out);
// The same into a buffer the caller keeps across calls: its storage is reused whenever it
// is large enough, so a loop over many fields allocates only for the longest one.
bool GetOneField2(char delim, const char* str, int32_t fieldNr, std::string& buf);

// ---- Counted NUL-separated field list: count byte N, then N fields each ending in NUL ----

// Highest field count the list can carry (the count byte is read as a signed number).
inline constexpr int32_t kMaxNullTermFields = 127;

// Reads `bufferLen` bytes at Buffer (never more). The list is cleared; bufferLen 0 gives an
// empty list. Fields are taken while their NUL lies inside the buffer; when the number taken
// differs from the count byte (read as signed), the buffer is read again from offset 0 as
// plain NUL-terminated strings (count byte included), again only those whose NUL lies inside.
// Always true.
bool SeparateNullTermFields(const char* buffer, std::size_t bufferLen, TStrings& list);
// Buffer := the counted list of the strings (Len = buffer.size() = 1 + sum(length + 1)).
// More than 127 strings cannot be carried: false and an empty Buffer.
bool CombineNullTermFields(const TStrings& list, std::string& buffer);
// True with the only field in Dst when the list holds exactly one field; else false, Dst "".
bool SeparateOneNullTermField(const char* buffer, std::size_t bufferLen, std::string& dst);
// Buffer := byte 1, Str, NUL (length of Str + 2).
void CombineOneNullTermField(std::string_view str, std::string& buffer);

// ---- Null-terminated pointer lists ----

// Pointers to the strings of a container with one null entry after the last. The vector is
// the caller's; the strings still belong to the container, which must outlive the list and
// not change while it is used (the pointers suit execve-style interfaces).
using NullTermList = std::vector<char*>;
bool CopyTStringsToNullTermList(TStrings& list, NullTermList& out);
// The same over slots[0..count) of any container.
bool CopySlotsToNullTermList(StringSlots& slots, std::size_t count, NullTermList& out);
// Frees the pointer array only; the list becomes empty.
void DestroyNullTermList(NullTermList& list);

// ---- Newline texts ----

// A null Text gives an empty list; "" gives one empty entry; otherwise the fields at "\n"
// (a Text ending in "\n" gives a last empty entry).
bool ConvertTextIntoTStrings(const char* text, TStrings& list);
// Text := the strings joined with "\n" (none after the last), allocated once; an empty list
// gives "" (no text).
bool ConvertTStringsIntoText(const TStrings& list, std::string& text, OSError& err);

// ---- Arrays of line references ----

// A text copied into a work buffer whose "\n" became NUL, and a pointer to every piece (the
// piece after the last "\n" included). Refs stay valid until the next build into the same
// array. The work buffer and the pointer array are reused across builds.
struct TextRefArray {
  std::vector<char> WorkBuf;
  std::vector<const char*> Refs;
  int32_t Count() const noexcept { return static_cast<int32_t>(Refs.size()); }
};
// A null Text gives Count 0 and success.
bool BuildTextRefArray(const char* text, TextRefArray& array, OSError& err);
// The same into one of three process-wide arrays, so that three splits can be held at once;
// Array and Count describe the result until the next build into the same set.
bool BuildSharedTextRefArray1(const char* text, const char* const*& array, int32_t& count, OSError& err);
bool BuildSharedTextRefArray2(const char* text, const char* const*& array, int32_t& count, OSError& err);
bool BuildSharedTextRefArray3(const char* text, const char* const*& array, int32_t& count, OSError& err);
// Releases the storage of the three shared arrays (for tests).
void ResetSharedTextRefArrays();
// First entry exactly equal to Str, or -1 (null Str: -1).
int32_t TextRefArray__IndexOf(const char* const* array, int32_t count, const char* str);

}  // namespace tak
