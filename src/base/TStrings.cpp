// Ordered lists of owned strings, the field functions and the counted field lists.

#include "base/TStrings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ExtStrings.h"
#include "base/Handles.h"

namespace tak {

namespace {

// ---- Process-wide state ----

// The three work sets of BuildSharedTextRefArray1..3: each holds the copy of the last text
// split into it and the pointers into that copy, valid until the next split into the same set.
struct TStringsState {
  // Indexed 0..2 by BuildShared for the sets 1..3.
  TextRefArray Shared[3];
};

// Built on first use; ResetSharedTextRefArrays replaces it with a fresh one.
TStringsState& State() {
  static TStringsState state;
  return state;
}

// Memory exhaustion while a list grows is not something a caller can recover from: the
// process ends with the assertion text of the step that failed.
[[noreturn]] void AddFailed(const char* expression) {
  // The message is flushed before abort, since abort need not flush open streams.
  std::fprintf(stderr, "TStrings: Assertion `%s' failed.\n", expression);
  std::fflush(stderr);
  std::abort();
}

// The file name as it is opened: a copy with its backslashes turned into "/".
std::string RepairedName(const char* fileSpec) {
  std::string name = fileSpec != nullptr ? fileSpec : "";
  RepairOsSlashes(name);
  return name;
}

// Space plus the control characters from tab to carriage return: tab, line feed, vertical tab,
// form feed and carriage return.
bool IsWhite(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Makes room for one more entry; the whole list is lost otherwise.
void ReserveOneMore(TStrings& list) {
  // With room left there is nothing to allocate; otherwise Reserve grows the slots geometrically,
  // so this step seldom allocates.
  if (list.Strings.size() < list.Strings.capacity()) return;
  try {
    list.Strings.Reserve(list.Strings.size() + 1);
  } catch (const std::bad_alloc&) {
    AddFailed("(*Strings) != NULL");
  }
}

// The copy is made before the list is touched, so a failed copy ends the process with the list
// unchanged.
std::string CopyItem(std::string_view str) {
  try {
    return std::string(str);
  } catch (const std::bad_alloc&) {
    AddFailed("NewItem != NULL");
  }
}

// Reserving first leaves the Insert only the allocation of the string object itself that can still
// fail.
void AppendOwned(TStrings& list, std::string&& str) {
  ReserveOneMore(list);
  try {
    list.Strings.Insert(list.Strings.size(), std::move(str));
  } catch (const std::bad_alloc&) {
    AddFailed("NewItem != NULL");
  }
}

void InsertOwned(TStrings& list, std::string&& str, std::size_t pos) {
  ReserveOneMore(list);
  try {
    list.Strings.Insert(pos, std::move(str));
  } catch (const std::bad_alloc&) {
    AddFailed("NewItem != NULL");
  }
}

// Lengths must match; then each byte pair must be equal or equal after std::tolower, which follows
// the current C locale.
bool EqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Always true, so every line of the stream is read.
bool AddLineToList(void* context, std::string_view line) {
  TStrings__Add(*static_cast<TStrings*>(context), line);
  return true;
}

// Writes every string followed by "\n" to a file opened with `mode`.
bool WriteListToFile(const TStrings& list, const char* fileSpec, const char* mode, OSError& err) {
  // err is reset first, so after success it holds no earlier error.
  InitOSError(err);
  return WriteSlotsToFile(list.Strings, list.Strings.size(), '\n', RepairedName(fileSpec), mode, err);
}

// The field FieldNr (from 1) of Str split at every Delim; false when there are fewer.
bool FindField(char delim, const char* str, int32_t fieldNr, std::string_view& field) {
  // A fieldNr below 1 names no field.
  if (str == nullptr || fieldNr < 1) return false;
  const std::string_view text(str);
  std::size_t start = 0;
  // Each round skips one delimiter. Example: "a,b,c" with ',' and field 2 skips to offset 2 and
  // gives "b"; field 4 runs out of delimiters and gives false; "a," field 2 gives an empty field.
  for (int32_t k = 1; k < fieldNr; ++k) {
    const std::size_t hit = text.find(delim, start);
    if (hit == std::string_view::npos) return false;
    start = hit + 1;
  }
  const std::size_t end = text.find(delim, start);
  field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return true;
}

// One named delimiter of SeparateAllFieldsByDelims.
enum class DelimKind { SpaceTab, Spaces, Tabs, Literal };

struct DelimMatcher {
  DelimKind kind = DelimKind::Literal;
  std::string_view literal;
  std::size_t pos = 0;  // start of the next match at or after the offset it was searched from
  std::size_t len = 0;  // 0: no further match in the text
  bool searched = false;

  // Literal delimiters never form runs; they match only their exact text.
  bool InRun(char c) const noexcept {
    switch (kind) {
      case DelimKind::SpaceTab: return c == ' ' || c == '\t';
      case DelimKind::Spaces: return c == ' ';
      case DelimKind::Tabs: return c == '\t';
      case DelimKind::Literal: break;
    }
    return false;
  }

  // The first match at or after `from`. A match found earlier from a smaller offset is still
  // the first one when it starts at or after `from`, so each delimiter scans the text once.
  void Update(std::string_view text, std::size_t from) {
    // Example: with delimiters "," and ";" over "a,b,c;d", ";" is found at 5 once and kept while
    // the offset moves to 2 and then 4; a matcher with len 0 has no match left and is never
    // scanned again.
    if (searched && (len == 0 || pos >= from)) return;
    searched = true;
    len = 0;
    if (kind == DelimKind::Literal) {
      const std::size_t hit = text.find(literal, from);
      if (hit != std::string_view::npos) {
        pos = hit;
        len = literal.size();
      }
      return;
    }
    // A whole run counts as one delimiter, so SPACES over "a   b" gives two fields, not four.
    std::size_t i = from;
    while (i < text.size() && !InRun(text[i])) ++i;
    if (i == text.size()) return;
    pos = i;
    while (i < text.size() && InRun(text[i])) ++i;
    len = i - pos;
  }
};

void AddToList(void* context, std::string_view field) { TStrings__Add(*static_cast<TStrings*>(context), field); }

}  // namespace

// ---- Owned string slots ----

StringSlots::StringSlots(const StringSlots& other) {
  // size_ counts only the slots copied so far; a slot without a string stays without one in the
  // copy.
  Reserve(other.size_);
  for (std::size_t i = 0; i < other.size_; ++i) {
    data_[i] = other.data_[i] != nullptr ? new std::string(*other.data_[i]) : nullptr;
    size_ = i + 1;
  }
}

StringSlots& StringSlots::operator=(const StringSlots& other) {
  if (this != &other) {
    // The copy is made first, so a failed allocation leaves this object unchanged.
    StringSlots copy(other);
    *this = std::move(copy);
  }
  return *this;
}

StringSlots::StringSlots(StringSlots&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), cap_(other.cap_) {
  // The source is left with no slots and zero capacity.
  other.size_ = 0;
  other.cap_ = 0;
}

StringSlots& StringSlots::operator=(StringSlots&& other) noexcept {
  if (this != &other) {
    // The strings owned here are freed before the source's slots are taken over.
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    cap_ = other.cap_;
    other.size_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

std::string& StringSlots::Ensure(std::size_t i, std::size_t reserveBytes) {
  // A slot gets its string only on first use; reserveBytes applies only to a string made here, and
  // i is not checked.
  if (data_[i] == nullptr) {
    auto fresh = std::make_unique<std::string>();
    if (reserveBytes > 0) fresh->reserve(reserveBytes);
    data_[i] = fresh.release();
  }
  return *data_[i];
}

void StringSlots::Reserve(std::size_t n) {
  if (n <= cap_) return;
  // Geometric growth keeps a list of a million entries linear to build.
  const std::size_t newCap = std::max({n, cap_ + cap_ / 2, std::size_t{16}});
  // The new pointer array is allocated before anything changes, so a throw leaves the slots as
  // they were.
  std::unique_ptr<std::string*[]> fresh(new std::string*[newCap]);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(std::string*));
  // Slots past size_ start out null, so Ensure sees them as holding no string.
  std::fill(fresh.get() + size_, fresh.get() + newCap, nullptr);
  data_ = std::move(fresh);
  cap_ = newCap;
}

void StringSlots::Resize(std::size_t n) {
  if (n > cap_) Reserve(n);
  // Shrinking frees the strings past n; growing adds null slots.
  for (std::size_t i = n; i < size_; ++i) {
    delete data_[i];
    data_[i] = nullptr;
  }
  for (std::size_t i = size_; i < n; ++i) data_[i] = nullptr;
  size_ = n;
}

void StringSlots::Insert(std::size_t pos, std::string&& str) {
  // The string is moved into its heap object before Reserve, and the pointer goes in only after
  // both succeed; pos must be at most size_.
  auto fresh = std::make_unique<std::string>(std::move(str));
  Reserve(size_ + 1);
  // Shifts the pointers from pos on up by one; no string is copied.
  std::memmove(data_.get() + pos + 1, data_.get() + pos, (size_ - pos) * sizeof(std::string*));
  data_[pos] = fresh.release();
  ++size_;
}

void StringSlots::Erase(std::size_t pos) noexcept {
  delete data_[pos];
  std::memmove(data_.get() + pos, data_.get() + pos + 1, (size_ - pos - 1) * sizeof(std::string*));
  --size_;
  // The freed last slot is set null, so the slots past size_ stay empty.
  data_[size_] = nullptr;
}

void StringSlots::MoveSlot(std::size_t from, std::size_t to) noexcept {
  if (from == to) return;
  // Example: in A B C D, MoveSlot(3, 1) gives A D B C and MoveSlot(1, 3) gives A C D B; every
  // pointer keeps its string.
  std::string* moving = data_[from];
  if (from > to) {
    std::memmove(data_.get() + to + 1, data_.get() + to, (from - to) * sizeof(std::string*));
  } else {
    std::memmove(data_.get() + from, data_.get() + from + 1, (to - from) * sizeof(std::string*));
  }
  data_[to] = moving;
}

void StringSlots::SortFirst(std::size_t n) {
  // Sorts the pointers by the strings they point to; the first n slots must all hold strings, and
  // equal strings may change order.
  std::sort(data_.get(), data_.get() + n, [](const std::string* a, const std::string* b) { return *a < *b; });
}

void StringSlots::Clear() noexcept {
  // Frees the pointer array as well, so capacity returns to zero.
  for (std::size_t i = 0; i < size_; ++i) delete data_[i];
  data_.reset();
  size_ = 0;
  cap_ = 0;
}

// ---- Life cycle ----

void TStrings__Create(TStrings& list) { list.Strings.Clear(); }
// Releases the pointer array too, so Clear and Destroy leave the list in the same state.
void TStrings__Clear(TStrings& list) { list.Strings.Clear(); }
void TStrings__Destroy(TStrings& list) { list.Strings.Clear(); }

// ---- Changing the list ----

void TStrings__Add(TStrings& list, const char* str) {
  // A null Str adds nothing.
  if (str != nullptr) AppendOwned(list, CopyItem(str));
}

void TStrings__Add(TStrings& list, std::string_view str) { AppendOwned(list, CopyItem(str)); }

// Takes the string as it is, with no copy.
void TStrings__Add(TStrings& list, std::string&& str) { AppendOwned(list, std::move(str)); }

void TStrings__Insert(TStrings& list, std::string_view str, int32_t index) {
  const int32_t count = list.Count();
  // An index outside 0..Count-1 appends: with Count 3, index 7 or -1 inserts at 3.
  const std::size_t pos = (index >= 0 && index < count) ? static_cast<std::size_t>(index) : list.Strings.size();
  InsertOwned(list, CopyItem(str), pos);
}

void TStrings__Insert(TStrings& list, const char* str, int32_t index) {
  if (str != nullptr) TStrings__Insert(list, std::string_view(str), index);
}

void TStrings__Delete(TStrings& list, int32_t index) {
  // An index out of range is ignored.
  if (index >= 0 && index < list.Count()) list.Strings.Erase(static_cast<std::size_t>(index));
}

// ---- Searching ----

int32_t IndexOfInSlots(const StringSlots& slots, std::size_t count, std::string_view str, bool ignoreCase) {
  for (std::size_t i = 0; i < count; ++i) {
    // Linear scan; the first equal entry wins.
    if (ignoreCase ? EqualIgnoringCase(slots[i], str) : slots[i] == str) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t PrefixIndexInSlots(const StringSlots& slots, std::size_t count, std::string_view str) {
  for (std::size_t i = 0; i < count; ++i) {
    // An empty Str matches the first entry.
    if (std::string_view(slots[i]).starts_with(str)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t ContainingIndexInSlots(const StringSlots& slots, std::size_t count, const char* str, int32_t& posInItem) {
  posInItem = -1;
  for (std::size_t i = 0; i < count; ++i) {
    // A negative position from Pos counts as no hit; the first entry with a hit wins.
    const int pos = Pos(slots[i].c_str(), str);
    if (pos >= 0) {
      posInItem = pos;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t TStrings__IndexOf(const TStrings& list, const char* str) {
  return str != nullptr ? IndexOfInSlots(list.Strings, list.Strings.size(), str, false) : -1;
}

int32_t TStrings__iIndexOf(const TStrings& list, const char* str) {
  return str != nullptr ? IndexOfInSlots(list.Strings, list.Strings.size(), str, true) : -1;
}

bool TStrings__IsStringInList(const TStrings& list, const char* str, int32_t& index) {
  index = TStrings__IndexOf(list, str);
  // An exact match anywhere is preferred; only then is the first entry that begins with Str taken.
  if (index < 0 && str != nullptr) index = PrefixIndexInSlots(list.Strings, list.Strings.size(), str);
  return index >= 0;
}

bool TStrings__IsItemAnywhereInList(const TStrings& list, const char* str, int32_t& index, int32_t& posInItem) {
  index = -1;
  posInItem = -1;
  if (str == nullptr) return false;
  index = ContainingIndexInSlots(list.Strings, list.Strings.size(), str, posInItem);
  return index >= 0;
}

// ---- Printing ----

void TStrings__Print(const TStrings& list) {
  for (const std::string& s : list) {
    // fwrite takes the full size, so bytes after an embedded NUL are printed too.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
  }
}

void TStrings__PrintFullInfo(const TStrings& list) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    // Prints the index, the address of the slot's string object, the address of its text and the
    // text.
    std::printf("%ld : %p %p %s\n", static_cast<long>(i), static_cast<const void*>(list.Strings.get(i)),
                static_cast<const void*>(list[i].c_str()), list[i].c_str());
  }
}

// ---- Files ----

bool WriteSlotsToFile(const StringSlots& slots, std::size_t count, char sepa, const std::string& name,
                      const char* mode, OSError& err) {
  // UniqueFile closes the file on every return below.
  UniqueFile file(std::fopen(name.c_str(), mode));
  if (!file) {
    SetOSError(errno, name.c_str(), err);
    return false;
  }
  // errno is cleared so that a write failure is not reported with an older code; EIO is reported
  // when the library set none.
  errno = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& s = slots[i];
    if (std::fwrite(s.data(), 1, s.size(), file.get()) != s.size() || std::fputc(sepa, file.get()) == EOF) {
      SetOSError(errno != 0 ? errno : EIO, name.c_str(), err);
      return false;
    }
  }
  // Buffered data is written at close, so a close error also fails the write.
  if (const int e = file.Close(); e != 0) {
    SetOSError(e, name.c_str(), err);
    return false;
  }
  return true;
}

bool TStrings__SaveToFile(const TStrings& list, const char* fileSpec, OSError& err) {
  // Mode "w" truncates an existing file.
  return WriteListToFile(list, fileSpec, "w", err);
}

bool TStrings__AppendToFile(const TStrings& list, const char* fileSpec, OSError& err) {
  // Mode "a+" creates a missing file and writes at its end.
  return WriteListToFile(list, fileSpec, "a+", err);
}

bool TStrings__LoadFromFile(TStrings& list, const char* fileSpec, OSError& err) {
  InitOSError(err);
  // The list is cleared before any check, so a failed load leaves it empty or holding the lines
  // read before the error.
  TStrings__Clear(list);
  const std::string name = RepairedName(fileSpec);
  // A null fileSpec becomes an empty name and fails here without opening anything.
  if (name.empty()) {
    SetOSError(errno != 0 ? errno : ENOENT, name.c_str(), err);
    return false;
  }
  UniqueFile file(std::fopen(name.c_str(), "r"));
  if (!file) {
    SetOSError(errno, name.c_str(), err);
    return false;
  }
  if (!ReadLinePieces(file.get(), name, AddLineToList, &list, err)) return false;
  if (const int e = file.Close(); e != 0) {
    SetOSError(e, name.c_str(), err);
    return false;
  }
  return true;
}

bool TStrings__LoadFromText(TStrings& list, std::string_view text, OSError& err) {
  InitOSError(err);
  TStrings__Clear(list);
  // Empty text gives an empty list without opening a stream.
  if (text.empty()) return true;
  // Read through a stream over the text, so that the pieces are exactly those of a file.
  UniqueFile file(::fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
  if (!file) {
    SetOSError(errno != 0 ? errno : ENOMEM, "TStrings__LoadFromText", err);
    return false;
  }
  return ReadLinePieces(file.get(), "TStrings__LoadFromText", AddLineToList, &list, err);
}

bool ReadLinePieces(FILE* file, const std::string& name, LineSink sink, void* context, OSError& err) {
  // A physical line longer than the buffer arrives as several pieces, each one entry.
  char piece[8192];
  // fgets reads at most 8191 bytes per piece, so a 10000-byte line gives two entries of 8191 and
  // 1809 bytes.
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    std::size_t len = std::strlen(piece);
    // One "\n" and then one "\r" are removed, so "abc\r\n" gives "abc"; a last line without a
    // newline is kept as it is.
    if (len > 0 && piece[len - 1] == '\n') --len;
    if (len > 0 && piece[len - 1] == '\r') --len;
    // A sink that returns false stops the read with false and leaves err as it was.
    if (!sink(context, std::string_view(piece, len))) return false;
  }
  if (std::ferror(file)) {
    SetOSError(errno != 0 ? errno : EIO, name.c_str(), err);
    return false;
  }
  return true;
}

// ---- Field functions ----

std::string_view TrimWhiteSpaceView(std::string_view field) noexcept {
  std::size_t b = 0;
  std::size_t e = field.size();
  while (b < e && IsWhite(static_cast<unsigned char>(field[b]))) ++b;
  while (e > b && IsWhite(static_cast<unsigned char>(field[e - 1]))) --e;
  // The view points into the same text; an all-white field gives an empty view.
  return field.substr(b, e - b);
}

void ScanWhiteSpaceWords(std::string_view str, FieldSink sink, void* context) {
  std::size_t i = 0;
  const std::size_t n = str.size();
  // Runs of white space separate words and white space at either end gives no empty words: "  a\tb
  // " gives "a" and "b", and an all-white text gives nothing.
  while (i < n) {
    while (i < n && IsWhite(static_cast<unsigned char>(str[i]))) ++i;
    if (i == n) break;
    const std::size_t start = i;
    while (i < n && !IsWhite(static_cast<unsigned char>(str[i]))) ++i;
    sink(context, str.substr(start, i - start));
  }
}

void ScanDelimFields(const StringSlots& delims, std::size_t delimCount, std::string_view str, FieldSink sink,
                     void* context) {
  // An empty text gives no fields at all; any other text gives one more field than there are
  // matches.
  if (str.empty()) return;
  std::vector<DelimMatcher> matchers;
  matchers.reserve(delimCount);
  for (std::size_t d = 0; d < delimCount; ++d) {
    const std::string* name = delims.get(d);
    if (name == nullptr || name->empty()) continue;  // an empty delimiter would never advance
    DelimMatcher m;
    if (*name == "SPACETAB") {
      m.kind = DelimKind::SpaceTab;
    } else if (*name == "SPACES") {
      m.kind = DelimKind::Spaces;
    } else if (*name == "TABS") {
      m.kind = DelimKind::Tabs;
    } else {
      // m.literal views the delimiter's string inside delims, which stays unchanged during the
      // scan.
      m.literal = *name;
    }
    matchers.push_back(m);
  }
  std::size_t offset = 0;
  for (;;) {
    const DelimMatcher* best = nullptr;
    for (DelimMatcher& m : matchers) {
      m.Update(str, offset);
      if (m.len == 0) continue;
      // The earliest match wins, and at the same start the longest: with "," and ",," over "a,,b"
      // the fields are "a" and "b".
      if (best == nullptr || m.pos < best->pos || (m.pos == best->pos && m.len > best->len)) best = &m;
    }
    if (best == nullptr) break;
    // Adjacent delimiters give an empty field between them.
    sink(context, str.substr(offset, best->pos - offset));
    offset = best->pos + best->len;
  }
  // The rest after the last match is always a field, so a trailing delimiter gives an empty last
  // field.
  sink(context, str.substr(offset));
}

bool SeparateAllFields(char delim, std::string_view str, TStrings& list, bool trim) {
  TStrings__Clear(list);
  ForEachField(delim, str, [&](std::string_view field) {
    TStrings__Add(list, trim ? TrimWhiteSpaceView(field) : field);
  });
  return true;
}

bool SeparateAllFields(char delim, const char* str, TStrings& list, bool trim) {
  // A null Str is split as an empty text.
  return SeparateAllFields(delim, str != nullptr ? std::string_view(str) : std::string_view(), list, trim);
}

bool SeparateAllFieldsByWhiteSpace(std::string_view str, TStrings& list) {
  TStrings__Clear(list);
  ScanWhiteSpaceWords(str, AddToList, &list);
  return true;
}

bool SeparateAllFieldsByDelims(const TStrings& delims, std::string_view str, TStrings& list) {
  TStrings__Clear(list);
  ScanDelimFields(delims.Strings, delims.Strings.size(), str, AddToList, &list);
  return true;
}

void CombineFieldSlots(char delim, bool quote, const StringSlots& slots, std::size_t count, std::string& out) {
  out.clear();
  if (count == 0) return;
  // count-1 delimiters plus the text, plus two quotes per field when quoting: "ab" and "c" quoted
  // need 1 + 3 + 4 = 8 bytes.
  std::size_t total = count - 1;
  for (std::size_t i = 0; i < count; ++i) total += slots[i].size();
  if (quote) total += 2 * count;
  out.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(delim);
    if (quote) out.push_back('"');
    // Field text is appended unchanged, quotes inside it included.
    out.append(slots[i]);
    if (quote) out.push_back('"');
  }
}

void CombineAllFields(char delim, bool quote, const TStrings& list, std::string& out) {
  CombineFieldSlots(delim, quote, list.Strings, list.Strings.size(), out);
}

void RemoveStringQuotesFromFields(char delim, std::string& str, bool trim) {
  std::string result;
  result.reserve(str.size());
  std::string field;
  bool first = true;
  ForEachField(delim, str, [&](std::string_view f) {
    field.assign(trim ? TrimWhiteSpaceView(f) : f);
    RemoveStringQuotes(field);
    if (!first) result.push_back(delim);
    first = false;
    result.append(field);
  });
  // str is left alone while its fields are read and takes the rebuilt text only at the end.
  str.swap(result);
}

bool IsStringInFields(char delim, const char* str, const char* fieldsStr) {
  if (str == nullptr || fieldsStr == nullptr) return false;
  const std::string_view key(str);
  bool found = false;
  // Exact, case-sensitive compare; after a hit the short-circuit skips further compares.
  ForEachField(delim, fieldsStr, [&](std::string_view f) { found = found || f == key; });
  return found;
}

bool ChangeDelimiters(char fromDelim, char toDelim, const char* src, std::string& dst, OSError& err) {
  InitOSError(err);
  dst.clear();
  if (src == nullptr) return true;
  const std::string_view text(src);
  // Three times the size when quotes may be added for ';', otherwise the size plus one.
  dst.reserve(toDelim == ';' ? 3 * text.size() + 1 : text.size() + 1);
  std::string field;
  const auto emit = [&](std::string_view raw) {
    field.assign(raw);
    if (fromDelim == ';') RemoveStringQuotes(field);
    if (toDelim == ';') AddStringQuotes(field);
    dst.append(field);
  };
  bool inQuotes = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a ';' source has quoted fields: a ';' between quotes belongs to the field, so x;"a;b"
    // splits into x and "a;b".
    if (fromDelim == ';' && c == '"') {
      inQuotes = !inQuotes;
    } else if (c == fromDelim && !inQuotes) {
      emit(text.substr(start, i - start));
      dst.push_back(toDelim);
      start = i + 1;
    }
  }
  // Text after the last delimiter is emitted only when non-empty, so a trailing delimiter is
  // copied with no field after it.
  if (start < text.size()) emit(text.substr(start));
  // Asks to release the reserved space that the result did not use; the request is non-binding.
  dst.shrink_to_fit();
  return true;
}

bool GetOneField2(char delim, const char* str, int32_t fieldNr, std::string& buf) {
  std::string_view field;
  if (!FindField(delim, str, fieldNr, field)) {
    // buf is emptied on failure, so it never holds an earlier field.
    buf.clear();
    return false;
  }
  buf.assign(field);
  return true;
}

// A std::string out-parameter already is a buffer the caller owns, so the two forms share
// one body.
bool GetOneField(char delim, const char* str, int32_t fieldNr, std::string& out) {
  return GetOneField2(delim, str, fieldNr, out);
}

// ---- Counted NUL-separated field lists ----

bool SeparateNullTermFields(const char* buffer, std::size_t bufferLen, TStrings& list) {
  TStrings__Clear(list);
  // An absent or empty buffer gives an empty list.
  if (buffer == nullptr || bufferLen == 0) return true;
  // Takes the NUL-terminated string at `offset` when its NUL lies inside the buffer.
  const auto next = [&](std::size_t& offset) -> bool {
    if (offset >= bufferLen) return false;
    const void* nul = std::memchr(buffer + offset, '\0', bufferLen - offset);
    if (nul == nullptr) return false;
    const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - (buffer + offset));
    TStrings__Add(list, std::string_view(buffer + offset, len));
    offset += len + 1;
    return true;
  };
  // The first byte is the count, read as signed, so a byte of 0x80 or above gives a negative
  // count; a count byte of 0 gives an empty list.
  const int count = static_cast<int8_t>(buffer[0]);
  std::size_t offset = 1;
  int taken = 0;
  while (taken < count && next(offset)) ++taken;
  // When the counted read does not yield exactly count strings, the buffer is read again from
  // offset 0 as plain NUL-terminated strings. Example: "\2ab\0c\0" gives "ab" and "c"; "ab\0cd\0"
  // reads count 97 from 'a', finds two strings and is reread as "ab" and "cd". Text after the last
  // NUL is dropped in both reads.
  if (taken != count) {
    TStrings__Clear(list);
    offset = 0;
    while (next(offset)) {
    }
  }
  return true;
}

bool CombineNullTermFields(const TStrings& list, std::string& buffer) {
  buffer.clear();
  // Only the low byte of the count is stored, so lists longer than kMaxNullTermFields are refused.
  if (list.Count() > kMaxNullTermFields) return false;
  // One count byte plus each string and its NUL.
  std::size_t total = 1;
  for (const std::string& s : list) total += s.size() + 1;
  buffer.reserve(total);
  buffer.push_back(static_cast<char>(list.Count() & 0xFF));
  for (const std::string& s : list) {
    buffer.append(s);
    buffer.push_back('\0');
  }
  return true;
}

bool SeparateOneNullTermField(const char* buffer, std::size_t bufferLen, std::string& dst) {
  TStrings fields;
  SeparateNullTermFields(buffer, bufferLen, fields);
  // Anything but exactly one field fails and empties dst.
  if (fields.Count() != 1) {
    dst.clear();
    return false;
  }
  dst = fields[0];
  return true;
}

void CombineOneNullTermField(std::string_view str, std::string& buffer) {
  buffer.clear();
  buffer.reserve(str.size() + 2);
  // A count of one, so SeparateOneNullTermField reads the text back when it holds no NUL.
  buffer.push_back('\1');
  buffer.append(str);
  buffer.push_back('\0');
}

// ---- Null-terminated pointer lists ----

bool CopySlotsToNullTermList(StringSlots& slots, std::size_t count, NullTermList& out) {
  out.clear();
  out.reserve(count + 1);
  // The pointers point into the list's own strings and stay valid while those strings are
  // unchanged; each slot must hold a string.
  for (std::size_t i = 0; i < count; ++i) out.push_back(slots.get(i)->data());
  // A null pointer ends the list.
  out.push_back(nullptr);
  return true;
}

bool CopyTStringsToNullTermList(TStrings& list, NullTermList& out) {
  return CopySlotsToNullTermList(list.Strings, list.Strings.size(), out);
}

void DestroyNullTermList(NullTermList& list) {
  list.clear();
  // Releases the pointer storage; the strings pointed to are not touched.
  list.shrink_to_fit();
}

// ---- Newline texts ----

bool ConvertTextIntoTStrings(const char* text, TStrings& list) {
  TStrings__Clear(list);
  // A null text gives an empty list, while "" gives one empty line.
  if (text == nullptr) return true;
  if (*text == '\0') {
    TStrings__Add(list, std::string_view());
    return true;
  }
  // Split at '\n' without trimming.
  return SeparateAllFields('\n', std::string_view(text), list, false);
}

bool ConvertTStringsIntoText(const TStrings& list, std::string& text, OSError& err) {
  InitOSError(err);
  try {
    // Lines are joined with '\n' and get no final newline; a failed allocation empties text and
    // reports ENOMEM.
    CombineFieldSlots('\n', false, list.Strings, list.Strings.size(), text);
  } catch (const std::bad_alloc&) {
    text.clear();
    SetOSError(ENOMEM, "ConvertTStringsIntoText", err);
    return false;
  }
  return true;
}

// ---- Arrays of line references ----

bool BuildTextRefArray(const char* text, TextRefArray& array, OSError& err) {
  InitOSError(err);
  array.Refs.clear();
  // A null text gives no lines; WorkBuf keeps its earlier copy.
  if (text == nullptr) return true;
  try {
    const std::size_t len = std::strlen(text);
    // The copy includes the terminating NUL, so the last line ends inside WorkBuf.
    array.WorkBuf.assign(text, text + len + 1);
    char* p = array.WorkBuf.data();
    char* const end = p + len;
    // The pointers point into WorkBuf, so they stay valid until the next build into the same
    // array.
    array.Refs.push_back(p);
    // Each '\n' becomes a NUL and the next line starts after it. Example: "a\nb\n" gives "a", "b"
    // and "", since a trailing newline yields an empty last line.
    while ((p = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      *p++ = '\0';
      array.Refs.push_back(p);
    }
  } catch (const std::bad_alloc&) {
    array.Refs.clear();
    array.Refs.shrink_to_fit();
    SetOSError(ENOMEM, "BuildTextRefArray", err);
    return false;
  }
  return true;
}

namespace {

bool BuildShared(int set, const char* text, const char* const*& array, int32_t& count, OSError& err) {
  TextRefArray& shared = State().Shared[set];
  const bool ok = BuildTextRefArray(text, shared, err);
  // The pointer is null when no line was produced, for a null text or a failed build.
  array = shared.Refs.empty() ? nullptr : shared.Refs.data();
  count = shared.Count();
  return ok;
}

}  // namespace

bool BuildSharedTextRefArray1(const char* text, const char* const*& array, int32_t& count, OSError& err) {
  // Set 1; the sets are independent, so up to three splits can be in use at once, and a new split
  // into a set invalidates the pointers of its previous one.
  return BuildShared(0, text, array, count, err);
}

bool BuildSharedTextRefArray2(const char* text, const char* const*& array, int32_t& count, OSError& err) {
  // Set 2.
  return BuildShared(1, text, array, count, err);
}

bool BuildSharedTextRefArray3(const char* text, const char* const*& array, int32_t& count, OSError& err) {
  // Set 3.
  return BuildShared(2, text, array, count, err);
}

// Frees all three sets, which invalidates every pointer they handed out.
void ResetSharedTextRefArrays() { State() = TStringsState(); }

int32_t TextRefArray__IndexOf(const char* const* array, int32_t count, const char* str) {
  if (array == nullptr || str == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    // Linear scan by strcmp; null entries are skipped and the first equal line wins.
    if (array[i] != nullptr && std::strcmp(array[i], str) == 0) return i;
  }
  return -1;
}

}  // namespace tak
