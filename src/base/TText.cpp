// Line texts with reusable slots and line buffers.

#include "base/TText.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/ExtStrings.h"
#include "base/TStringList.h"
#include "base/Handles.h"

namespace tak {

namespace {

// ---- Process-wide state ----

// Creation properties of every text created from now on.
struct TTextState {
  // Slots a new text starts with; TText__Create reads this once, when the text is built.
  int32_t InitialCapacity = 1000;  // slots of a new text
  int32_t GrowBy = 1000;           // slots added when a full text grows
  int32_t InitialLineSize = 0;     // buffer bytes given to every new slot (0: none)
};

// One instance for the whole process, built on first use. TText__SetProperties changes it and
// TText__ResetProperties restores these defaults.
TTextState& State() {
  static TTextState state;
  return state;
}

// Gives slots [from, to) their initial buffers.
void InitSlots(TTextRec& text, std::size_t from, std::size_t to) {
  const int32_t lineSize = State().InitialLineSize;
  if (lineSize <= 0) return;
  // Ensure creates a string only in an empty slot, so slots that already hold one keep their
  // buffers. InitialLineSize 256 reserves 255 characters per slot.
  for (std::size_t i = from; i < to; ++i) text.Lines.Ensure(i, static_cast<std::size_t>(lineSize - 1));
}

// Makes sure a spare slot exists at position Count. Throws std::bad_alloc; the lines stay.
void EnsureSpare(TTextRec& text) {
  // Slots from Count up to Capacity are spare. They keep the buffers of earlier lines, ready to be
  // refilled.
  if (text.Count < text.Capacity) return;
  const std::size_t old = text.Lines.size();
  // GrowBy is read at growth time, so a changed property also affects existing texts. A full text
  // of 1000 slots with GrowBy 1000 grows to 2000, and slots 1000..1999 get initial buffers.
  text.Lines.Resize(old + static_cast<std::size_t>(State().GrowBy));
  text.Capacity = static_cast<int32_t>(text.Lines.size());
  InitSlots(text, old, text.Lines.size());
}

// Copies Str into the spare slot at position Count (its buffer grows only when too small).
void FillSpare(TTextRec& text, std::string_view str) {
  EnsureSpare(text);
  // assign reuses the slot's buffer when its capacity suffices. Adding lines again after a Clear
  // allocates nothing for lines no longer than the old ones.
  text.Lines.Ensure(static_cast<std::size_t>(text.Count)).assign(str);
}

// Puts the filled slot at position `from` (>= Count) in use at position `to` (<= Count).
void CommitSlot(TTextRec& text, int32_t from, int32_t to) {
  // With from equal to Count, slots to..Count-1 shift up by one. For example, lines [a,c] with the
  // new line filled at 2 and to 1 become [a,new,c].
  text.Lines.MoveSlot(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  text.TotalLength += static_cast<int32_t>(text[to].size());
  ++text.Count;
}

// The position where Str goes in a sorted text.
int32_t SortedPosition(const TTextRec& text, std::string_view str) {
  int32_t index = 0;
  // The return value is ignored; only the position left in index is used.
  FindInSortedSlots(text.Lines, text.Count, str, index);
  return index;
}

bool InsertLine(TTextRec* text, std::string_view str, int32_t index) {
  if (text == nullptr) return false;
  try {
    FillSpare(*text, str);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A sorted text ignores Index and keeps its order.
  if (text->Sorted != 0) {
    CommitSlot(*text, text->Count, SortedPosition(*text, str));
    return true;
  }
  // An Index out of range, including the -1 that TText__Add passes, appends. With Count 5 and
  // index 7 the line goes to position 5.
  const int32_t to = (index >= 0 && index < text->Count) ? index : text->Count;
  CommitSlot(*text, text->Count, to);
  text->Sorted = 0;
  return true;
}

void RemoveLine(TTextRec& text, int32_t index) {
  text.TotalLength -= static_cast<int32_t>(text[index].size());
  // The removed line's slot moves to the end of the used lines instead of being freed, so after
  // the decrement it is the spare at Count with its buffer kept.
  text.Lines.MoveSlot(static_cast<std::size_t>(index), static_cast<std::size_t>(text.Count - 1));
  --text.Count;
}

// The name as opened, or false with error 12 and the operation's name when the text or the
// name is absent.
bool CheckFileArgs(const TTextRec* text, const char* fileSpec, const char* operation, std::string& name,
                   OSError& err) {
  // The error record is reset at entry, so every file operation starts with a clean OSError.
  InitOSError(err);
  if (text == nullptr || fileSpec == nullptr || *fileSpec == '\0') {
    SetOSError(ENOMEM, operation, err);
    return false;
  }
  // The name is copied before RepairOsSlashes adjusts it, so the caller's fileSpec is left as
  // given.
  name = fileSpec;
  RepairOsSlashes(name);
  return true;
}

// Writes every line followed by SepaChar.
bool WriteLines(const TTextRec* text, const char* fileSpec, const char* mode, char sepa, const char* operation,
                OSError& err) {
  std::string name;
  if (!CheckFileArgs(text, fileSpec, operation, name, err)) return false;
  // Only the first Count slots are written; spare slots past Count are left out.
  return WriteSlotsToFile(text->Lines, static_cast<std::size_t>(text->Count), sepa, name, mode, err);
}

// Clears the text and adds one line per line piece of at most 8191 characters.
bool ReadLines(TTextRec* text, const char* fileSpec, const char* operation, OSError& err) {
  std::string name;
  if (!CheckFileArgs(text, fileSpec, operation, name, err)) return false;
  // The text is emptied before the open, so a file that cannot be opened leaves an empty text, not
  // the old lines.
  TText__Clear(text);
  UniqueFile file(std::fopen(name.c_str(), "r"));
  if (!file) {
    SetOSError(errno, name.c_str(), err);
    return false;
  }
  // The flag tells apart the two ways ReadLinePieces returns false. A stopped sink leaves err
  // untouched, while a read error has already filled it.
  struct Reader {
    TTextRec* text;
    bool addFailed = false;
  } reader{text, false};
  const LineSink sink = [](void* context, std::string_view line) {
    Reader& r = *static_cast<Reader*>(context);
    r.addFailed = !TText__Add(r.text, line);
    return !r.addFailed;
  };
  if (!ReadLinePieces(file.get(), name, sink, &reader, err)) {
    // A failed add is reported as ENOMEM with the file name. The lines read before it stay in the
    // text.
    if (reader.addFailed) SetOSError(ENOMEM, name.c_str(), err);
    return false;
  }
  // The close result is checked as well, so an error that shows only at close still fails the
  // load.
  if (const int e = file.Close(); e != 0) {
    SetOSError(e, name.c_str(), err);
    return false;
  }
  return true;
}

}  // namespace

// ---- Properties ----

void TText__SetProperties(int32_t initialCapacity, int32_t growBy, int32_t initialLineSize) {
  TTextState& s = State();
  // Non-positive counts and a negative line size are ignored, so passing -1 keeps that property.
  // InitialLineSize 0 is accepted and means no initial buffers.
  if (initialCapacity > 0) s.InitialCapacity = initialCapacity;
  if (growBy > 0) s.GrowBy = growBy;
  if (initialLineSize >= 0) s.InitialLineSize = initialLineSize;
}

void TText__GetProperties(int32_t& initialCapacity, int32_t& growBy, int32_t& initialLineSize) {
  const TTextState& s = State();
  initialCapacity = s.InitialCapacity;
  growBy = s.GrowBy;
  initialLineSize = s.InitialLineSize;
}

void TText__ResetProperties() { State() = TTextState(); }

// ---- Life cycle ----

bool TText__Create(TText& text) {
  try {
    // The record is built separately and moved into the handle only when complete, so a failed
    // allocation leaves no half-built record.
    auto rec = std::make_unique<TTextRec>();
    rec->Lines.Resize(static_cast<std::size_t>(State().InitialCapacity));
    rec->Capacity = State().InitialCapacity;
    InitSlots(*rec, 0, rec->Lines.size());
    text.Rec = std::move(rec);
  } catch (const std::bad_alloc&) {
    // On failure any record the handle held before is released too, leaving the handle empty.
    text.Rec.reset();
    return false;
  }
  return true;
}

bool TText__Init(TText& text) {
  // A handle without a record gets a new one. An existing record is only cleared, keeping its
  // slots and buffers.
  if (!text) return TText__Create(text);
  TText__Clear(text);
  return true;
}

void TText__Clear(TTextRec* text) {
  if (text == nullptr) return;
  // Only the counters reset, so slots and buffers stay for reuse. The Sorted flag is kept, so a
  // cleared sorted text goes on placing new lines in sorted order.
  text->Count = 0;
  text->TotalLength = 0;
}

void TText__Destroy(TText& text) { text.Rec.reset(); }

// ---- Changing the text ----

bool TText__Add(TTextRec* text, std::string_view str) { return InsertLine(text, str, -1); }

bool TText__Add(TTextRec* text, const char* str) {
  return str != nullptr && InsertLine(text, std::string_view(str), -1);
}

bool TText__Insert(TTextRec* text, std::string_view str, int32_t index) { return InsertLine(text, str, index); }

bool TText__Insert(TTextRec* text, const char* str, int32_t index) {
  return str != nullptr && InsertLine(text, std::string_view(str), index);
}

bool TText__Subst(TTextRec* text, int32_t index, const char* str) {
  if (text == nullptr || str == nullptr || index < 0 || index >= text->Count) return false;
  const std::string_view value(str);
  // In an unsorted text the line is overwritten in place, because its position does not depend on
  // its value.
  if (text->Sorted == 0) {
    std::string& line = text->Lines.Ensure(static_cast<std::size_t>(index));
    const std::size_t oldLen = line.size();
    try {
      // If assign throws, the old value remains and TotalLength is not touched.
      line.assign(value);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // TotalLength changes by the length difference; replacing "abc" with "hello" adds 2.
    text->TotalLength += static_cast<int32_t>(value.size()) - static_cast<int32_t>(oldLen);
    text->Sorted = 0;
    return true;
  }
  // Sorted: the new value is copied into the spare slot before the old line goes, so a
  // failed copy leaves the text as it was.
  try {
    FillSpare(*text, value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t filled = text->Count;
  RemoveLine(*text, index);  // the old slot becomes spare at Count, the new one sits after it
  // Take lines [a,c,e] and replace index 0 with "d". After RemoveLine the slots are [c,e,a,d] with
  // Count 2, and "d" sorts to position 1 among [c,e]. The commit then gives [c,d,e] with "a" as
  // the spare.
  CommitSlot(*text, filled, SortedPosition(*text, value));
  return true;
}

bool TText__Delete(TTextRec* text, int32_t index) {
  if (text == nullptr || index < 0 || index >= text->Count) return false;
  // The slot is not freed; it and its buffer become spare.
  RemoveLine(*text, index);
  return true;
}

void TText__Sort(TTextRec* text) {
  // A text already flagged sorted is not sorted again, and spare slots past Count are never
  // touched.
  if (text == nullptr || text->Sorted != 0) return;
  text->Lines.SortFirst(static_cast<std::size_t>(text->Count));
  text->Sorted = 1;
}

void TText__SetSorted(TTextRec* text, int32_t flag) {
  if (text == nullptr) return;
  // Clearing the flag keeps the current order, while setting it sorts at once.
  if (flag == 0) {
    text->Sorted = 0;
  } else {
    TText__Sort(text);
  }
}

// ---- Searching ----

int32_t TText__IndexOf(const TTextRec* text, const char* str) {
  if (text == nullptr || str == nullptr) return -1;
  return IndexOfInSlots(text->Lines, static_cast<std::size_t>(text->Count), str, false);
}

int32_t TText__iIndexOf(const TTextRec* text, const char* str) {
  if (text == nullptr || str == nullptr) return -1;
  return IndexOfInSlots(text->Lines, static_cast<std::size_t>(text->Count), str, true);
}

bool TText__Find(const TTextRec* text, const char* str, int32_t& index) {
  index = -1;
  if (text == nullptr || str == nullptr) return false;
  // A sorted text is searched through FindInSortedSlots, an unsorted one by the linear exact
  // search.
  if (text->Sorted != 0) return FindInSortedSlots(text->Lines, text->Count, str, index);
  index = TText__IndexOf(text, str);
  return index >= 0;
}

bool TText__IsStringInList(const TTextRec* text, const char* str, int32_t& index) {
  index = -1;
  if (text == nullptr || str == nullptr) return false;
  // An exact match is preferred. Only when there is none is the first line beginning with Str
  // taken.
  if (TText__Find(text, str, index)) return true;
  index = PrefixIndexInSlots(text->Lines, static_cast<std::size_t>(text->Count), str);
  return index >= 0;
}

bool TText__IsItemAnywhereInList(const TTextRec* text, const char* str, int32_t& index, int32_t& posInLine) {
  index = -1;
  posInLine = -1;
  if (text == nullptr || str == nullptr) return false;
  index = ContainingIndexInSlots(text->Lines, static_cast<std::size_t>(text->Count), str, posInLine);
  return index >= 0;
}

// ---- Output and files ----

void TText__Print(FILE* stream, const TTextRec* text) {
  if (stream == nullptr || text == nullptr) return;
  for (int32_t i = 0; i < text->Count; ++i) {
    // fwrite writes the line's full length, so bytes after an embedded NUL are printed too.
    std::fwrite((*text)[i].data(), 1, (*text)[i].size(), stream);
    std::fputc('\n', stream);
  }
}

bool TText__SaveToFileWithSepa(const TTextRec* text, const char* fileSpec, char sepaChar, OSError& err) {
  return WriteLines(text, fileSpec, "w", sepaChar, "TText__SaveToFileWithSepa", err);
}

bool TText__SaveToFile(const TTextRec* text, const char* fileSpec, OSError& err) {
  return WriteLines(text, fileSpec, "w", '\n', "TText__SaveToFile", err);
}

bool TText__AppendToFile(const TTextRec* text, const char* fileSpec, OSError& err) {
  return WriteLines(text, fileSpec, "a+", '\n', "TText__AppendToFile", err);
}

bool TText__LoadFromFile(TTextRec* text, const char* fileSpec, OSError& err) {
  return ReadLines(text, fileSpec, "TText__LoadFromFile", err);
}


// ---- Field functions ----

namespace {

// Clears the text and adds every field the scan yields; on a failed add the text is left
// empty.
template <class Scan>
bool FillText(TTextRec* text, Scan&& scan) {
  if (text == nullptr) return false;
  TText__Clear(text);
  bool ok = true;
  // ok short-circuits: after the first failed add the scan continues but adds nothing more.
  scan([&](std::string_view field) { ok = ok && TText__Add(text, field); });
  // The result is all or nothing, so a partial set of fields is dropped.
  if (!ok) TText__Clear(text);
  return ok;
}

}  // namespace

bool SeparateAllFieldsTText(char delim, std::string_view str, TTextRec* text, bool trim) {
  return FillText(text, [&](auto&& add) {
    // Trimming gives a narrower view of the same bytes; nothing is copied before TText__Add.
    ForEachField(delim, str, [&](std::string_view f) { add(trim ? TrimWhiteSpaceView(f) : f); });
  });
}

bool SeparateAllFieldsTText(char delim, const char* str, TTextRec* text, bool trim) {
  // A null Str counts as empty, so the text is cleared and receives no fields.
  return SeparateAllFieldsTText(delim, str != nullptr ? std::string_view(str) : std::string_view(), text, trim);
}

bool SeparateAllFieldsByWhiteSpaceTText(std::string_view str, TTextRec* text) {
  return FillText(text, [&](auto&& add) { ForEachWord(str, add); });
}

bool SeparateAllFieldsByDelimsTText(const TTextRec* delims, std::string_view str, TTextRec* text) {
  if (delims == nullptr) {
    // The text is still emptied before failing when there are no delimiters.
    TText__Clear(text);
    return false;
  }
  return FillText(text, [&](auto&& add) {
    ForEachDelimField(delims->Lines, static_cast<std::size_t>(delims->Count), str, add);
  });
}

void CombineAllFieldsTText(char delim, bool quote, const TTextRec* text, std::string& out) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  CombineFieldSlots(delim, quote, text->Lines, static_cast<std::size_t>(text->Count), out);
}

// ---- Conversions ----

bool CopyTTextToNullTermList(TTextRec* text, NullTermList& out) {
  if (text == nullptr) {
    out.clear();
    return false;
  }
  // The pointers point into the text's own strings, so the text must not change while the list is
  // in use.
  return CopySlotsToNullTermList(text->Lines, static_cast<std::size_t>(text->Count), out);
}

bool ConvertTextIntoTText(const char* str, TTextRec* text) {
  if (text == nullptr) return false;
  TText__Clear(text);
  if (str == nullptr) return true;
  // An empty Str gives one empty line while a null Str gives none. "a\n" gives "a" and an empty
  // line through the field split.
  if (*str == '\0') return TText__Add(text, std::string_view());
  return SeparateAllFieldsTText('\n', std::string_view(str), text, false);
}

bool ConvertTTextIntoText(const TTextRec* text, std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  if (text == nullptr) {
    SetOSError(ENOMEM, "ConvertTTextIntoText", err);
    return false;
  }
  try {
    // An allocation failure can leave partial output, which is discarded below.
    CombineFieldSlots('\n', false, text->Lines, static_cast<std::size_t>(text->Count), out);
  } catch (const std::bad_alloc&) {
    out.clear();
    SetOSError(ENOMEM, "ConvertTTextIntoText", err);
    return false;
  }
  return true;
}

bool ConvertTStringsIntoTText(const TStrings& list, TTextRec* text) {
  if (text == nullptr) return false;
  TText__Clear(text);
  // When the text is sorted, the lines land in sorted positions rather than in list order.
  for (const std::string& s : list) {
    // A failed add empties the text, so it never holds only part of the list.
    if (!TText__Add(text, std::string_view(s))) {
      TText__Clear(text);
      return false;
    }
  }
  return true;
}

bool ConvertTTextIntoTStrings(const TTextRec* text, TStrings& list) {
  // The list is cleared even when the text is absent.
  TStrings__Clear(list);
  if (text == nullptr) return false;
  for (int32_t i = 0; i < text->Count; ++i) TStrings__Add(list, std::string_view((*text)[i]));
  return true;
}

}  // namespace tak
