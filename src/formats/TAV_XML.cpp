// The XML result documents: common head, data_out and data_log documents and their
// conversion to UTF-8. See TAV_XML.h.

#include "formats/TAV_XML.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "formats/ExtConvert.h"
#include "formats/TAV_Convert.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "formats/ExtCrypt.h"

namespace tak {

namespace {

// ---- Byte classes ----

// How the streaming writers treat one source byte.
enum ByteClass : uint8_t {
  kPlain = 0,      // copied as it is
  kDrop = 1,       // left out: a byte XML 1.0 cannot carry, or a carriage return
  kGreater = 2,    // ">": may close "]]>" and then needs a section split
  kRecordEnd = 3,  // data file: end of a record
  kFieldSep = 4,   // data file: next field
};

constexpr bool IsXmlForbiddenByte(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Classes for the text of header values: forbidden bytes dropped, carriage returns kept.
constexpr std::array<uint8_t, 256> MakeTextClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsXmlForbiddenByte(static_cast<unsigned char>(c)) ? kDrop : kPlain;
  t['>'] = kGreater;
  return t;
}
// Classes for the log file: carriage returns are removed as well.
constexpr std::array<uint8_t, 256> MakeLogClasses() {
  std::array<uint8_t, 256> t = MakeTextClasses();
  t['\r'] = kDrop;
  return t;
}
// Classes for the data file: records and fields are cut at 0x01 and 0x02.
constexpr std::array<uint8_t, 256> MakeDataClasses() {
  std::array<uint8_t, 256> t = MakeLogClasses();
  t[static_cast<unsigned char>(kDataRecordEnd)] = kRecordEnd;
  t[static_cast<unsigned char>(kDataFieldSep)] = kFieldSep;
  return t;
}
constexpr std::array<uint8_t, 256> kTextClasses = MakeTextClasses();
constexpr std::array<uint8_t, 256> kLogClasses = MakeLogClasses();
constexpr std::array<uint8_t, 256> kDataClasses = MakeDataClasses();

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";
// Written in front of a ">" that follows "]]" inside a section: ends the section after the
// brackets and opens a new one for the ">", so the text a parser reads is unchanged.
constexpr std::string_view kCDataSplit = "]]><![CDATA[";

// Number of "]" (at most 2) that end the section's text after `run` is appended to a text
// that already ended in `prev` of them.
inline int TrailingBrackets(const char* run, std::size_t n, int prev) {
  std::size_t k = 0;
  while (k < n && k < 2 && run[n - 1 - k] == ']') ++k;
  if (k == n) return std::min<int>(2, prev + static_cast<int>(k));
  return static_cast<int>(k);
}

// True when the 8 bytes of x hold one below 0x20 or a ">": the only bytes that can be other
// than plain in any class table (bytes below 0x20 may still be plain: tab, line feed).
inline bool MayHoldSpecial(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
  const uint64_t y = x ^ (kOnes * '>');
  const uint64_t greater = (y - kOnes) & ~y & kHighs;
  return (below | greater) != 0;
}

// The end of the run of plain bytes at the start of [p, end). Whole words without a
// candidate byte are skipped at once; a word with one is looked at byte by byte.
inline const char* SkipPlain(const std::array<uint8_t, 256>& classes, const char* p, const char* end) {
  for (;;) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, sizeof x);
      if (MayHoldSpecial(x)) break;
      p += 8;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    while (p < stop && classes[static_cast<unsigned char>(*p)] == kPlain) ++p;
    if (p < stop || p == end) return p;
  }
}

// ---- Output: a buffered descriptor ----

// Whether a document can be written as an unnamed file and linked under its name when
// complete: the link goes through /proc, which must be there.
bool g_unnamedFilesRefused = false;  // by a test
bool UnnamedFilesUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable && !g_unnamedFilesRefused;
}

// The document being written. Writes go through one fixed buffer; the first failed write
// is remembered and every later write is skipped, so callers check Failed() at the points
// where the document is meant to stop. With a converter the text is converted to UTF-8 on its
// way out, a run of whole lines at a time, so that no pass over the finished document is
// needed.
class DocumentWriter {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  DocumentWriter() : buf_(new char[kBufferSize]) {}
  // A document that was not completed leaves nothing: neither its partial text nor the name
  // reserved for it.
  ~DocumentWriter() { Discard(); }
  // Removes an uncompleted document at once, so that its space is free for what follows.
  void Discard() {
    if (committed_) return;
    fd_.reset();  // an unnamed file is gone with its descriptor
    if (!part_.empty()) ::unlink(part_.c_str());
    if (!spec_.empty()) ::unlink(spec_.c_str());
    part_.clear();
    spec_.clear();
  }

  // Starts a new document that takes the unique name "<stamp>_NNN<suffix>" in `dir` (Name()
  // once it is closed), so that the name holds a complete document or nothing. Where the file
  // system has unnamed files, the text goes to one that gets its name only when complete;
  // elsewhere the name is reserved now (an empty file) and the text goes to a partial file
  // beside it, renamed onto the name when complete.
  bool OpenUnique(const std::string& dir, const std::string& suffix, OSError& err) {
    dir_ = dir;
    suffix_ = suffix;
    if (UnnamedFilesUsable()) {
      fd_.reset(OpenFd(dir.c_str(), O_TMPFILE | O_WRONLY, 0666));
      if (fd_.valid()) {
        unnamed_ = true;
        return true;
      }
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        errno_ = errno;
        Report(err);
        return false;
      }
    }
    std::string spec;
    if (!__CreateUniqueFileSpec(dir.c_str(), nullptr, suffix.c_str(), spec, err)) {
      errno_ = err.Code != 0 ? static_cast<int>(err.Code) : EIO;
      return false;
    }
    spec_ = spec;
    part_ = spec + ".part";
    fd_.reset(OpenFd(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!fd_.valid()) {
      errno_ = errno;
      part_.clear();
      Report(err);
      return false;
    }
    return true;
  }

  // The document's name once it is complete.
  const std::string& Name() const { return spec_; }
  // What errors name: the document, or "<dir>/(new)<suffix>" while an unnamed document has
  // no name yet.
  std::string Label() const { return spec_.empty() ? dir_ + "/(new)" + suffix_ : spec_; }

  // Converts everything put from now on with `converter` (opened by the caller).
  void ConvertWith(Utf8LineConverter* converter) { converter_ = converter; }

  void Put(const char* p, std::size_t n) {
    if (errno_ != 0) return;
    if (n > kBufferSize - used_) {
      Flush();
      if (errno_ != 0) return;
      if (n >= kBufferSize && converter_ == nullptr) {
        WriteOut(p, n);
        return;
      }
      while (n >= kBufferSize && errno_ == 0) {  // through the converter in buffer-sized runs
        std::memcpy(buf_.get(), p, kBufferSize);
        used_ = kBufferSize;
        p += kBufferSize;
        n -= kBufferSize;
        Flush();
      }
      if (errno_ != 0) return;
    }
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  void Put(char c) {
    if (errno_ != 0) return;
    if (used_ == kBufferSize) Flush();
    if (errno_ == 0) buf_[used_++] = c;
  }

  void Flush() {
    if (errno_ == 0 && used_ > 0) {
      if (converter_ != nullptr) {
        ConvertLines(std::string_view(buf_.get(), used_));
      } else {
        WriteOut(buf_.get(), used_);
      }
    }
    used_ = 0;
  }

  // Flushes, closes and puts the document under its name; false when anything failed since
  // Open (the document is then removed when the writer goes).
  bool Close() {
    if (!fd_.valid()) return committed_ || errno_ == 0;
    Flush();
    if (converter_ != nullptr && errno_ == 0) {
      OSError err;
      const bool converted = (unfinished_.empty() || converter_->Convert(unfinished_, true, err)) &&
                             converter_->Finish(err);
      unfinished_.clear();
      WriteConverted(converted, err);
    }
    if (unnamed_) {
      OSError err;
      if (errno_ == 0 && !LinkUniqueFileSpec(fd_.get(), dir_.c_str(), nullptr, suffix_.c_str(), spec_, err)) {
        errno_ = err.Code != 0 ? static_cast<int>(err.Code) : EIO;
      }
      if (const int e = fd_.Close(); e != 0 && errno_ == 0) errno_ = e;
    } else {
      if (const int e = fd_.Close(); e != 0 && errno_ == 0) errno_ = e;
      if (errno_ == 0 && ::rename(part_.c_str(), spec_.c_str()) != 0) errno_ = errno;
    }
    committed_ = errno_ == 0;
    return committed_;
  }

  bool Failed() const { return errno_ != 0; }
  // True when the failure was the conversion's (the text is not valid in its encoding).
  bool ConversionFailed() const { return conversionFailed_; }
  // The error of the first failure: the converter's, or the system's naming the document.
  void Report(OSError& err) const {
    if (conversionFailed_) {
      err = conversionErr_;
      return;
    }
    SetOSError(errno_ != 0 ? errno_ : EIO, Label().c_str(), err);
  }

 private:
  void WriteOut(const char* p, std::size_t n) {
    if (!tak::WriteAll(fd_.get(), p, n)) errno_ = errno;
  }

  // Converts the whole lines of `text` (with the start of a line held back from before) and
  // holds back what follows the last line end.
  void ConvertLines(std::string_view text) {
    const void* nl = ::memrchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      unfinished_.append(text);
      return;
    }
    const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    OSError err;
    bool converted;
    if (unfinished_.empty()) {
      converted = converter_->Convert(text.substr(0, whole), false, err);
    } else {
      unfinished_.append(text.substr(0, whole));
      converted = converter_->Convert(unfinished_, false, err);
      unfinished_.clear();
    }
    unfinished_.append(text.substr(whole));
    WriteConverted(converted, err);
  }

  void WriteConverted(bool converted, const OSError& err) {
    if (!converted) {
      conversionFailed_ = true;
      conversionErr_ = err;
      errno_ = err.Code != 0 ? static_cast<int>(err.Code) : EILSEQ;
      return;
    }
    const std::string_view out = converter_->Output();
    if (!out.empty()) WriteOut(out.data(), out.size());
    converter_->ClearOutput();
  }

  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  UniqueFd fd_;
  int errno_ = 0;
  bool committed_ = false;  // the complete document is under its name
  std::string dir_;         // where the document is made
  std::string suffix_;      // the end of its name
  bool unnamed_ = false;    // written to an unnamed file, linked under its name when complete
  std::string spec_;        // the document's name
  std::string part_;        // the partial file while a named document is written
  Utf8LineConverter* converter_ = nullptr;
  std::string unfinished_;  // with a converter: the start of a line not yet converted
  bool conversionFailed_ = false;
  OSError conversionErr_;
};

// ---- Input: a source file read in pieces ----

class SourceReader {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  SourceReader() : buf_(new char[kBufferSize]) {}

  bool Open(const std::string& spec) {
    fd_.reset(OpenFd(spec.c_str(), O_RDONLY));
    return fd_.valid();
  }
  // Next piece into Data(); 0 at the end, -1 on a read error (errno set).
  ssize_t Read() { return ReadSome(fd_.get(), buf_.get(), kBufferSize); }
  const char* Data() const { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
  UniqueFd fd_;
};

// ---- CDATA text from a stream ----

// Writes [p, end) as the body of a CDATA section, piece by piece: plain bytes as they are,
// dropped bytes left out, a ">" after "]]" behind a section split. `brackets` carries the
// number of "]" that end the text written so far from one piece to the next. Stops at the
// first byte of another class (a record end or field separator of the data file) and
// returns where it stopped, or `end`.
inline const char* FeedCData(const std::array<uint8_t, 256>& classes, const char* p, const char* end,
                             int& brackets, DocumentWriter& w) {
  while (p < end) {
    const char* q = SkipPlain(classes, p, end);
    if (q > p) {
      w.Put(p, static_cast<std::size_t>(q - p));
      brackets = TrailingBrackets(p, static_cast<std::size_t>(q - p), brackets);
      p = q;
      if (p == end) break;
    }
    const uint8_t cls = classes[static_cast<unsigned char>(*p)];
    if (cls == kGreater) {
      if (brackets >= 2) w.Put(kCDataSplit);
      w.Put('>');
      brackets = 0;
    } else if (cls != kDrop) {
      return p;
    }
    ++p;
  }
  return end;
}

// Hands every piece of SrcFile to onPiece(begin, end) in order. A missing file (or an empty
// name) gives no pieces; a file that exists but cannot be read stops with its error after
// the pieces read so far. A failed document write stops early with success: the caller
// reports the writer's error.
template <class OnPiece>
bool ForEachSourcePiece(const std::string& srcFile, DocumentWriter& w, OSError& err, OnPiece&& onPiece) {
  if (srcFile.empty() || !__FileExists(srcFile.c_str())) return true;
  SourceReader in;
  if (!in.Open(srcFile)) {
    SetOSError(errno, srcFile.c_str(), err);
    return false;
  }
  for (;;) {
    const ssize_t n = in.Read();
    if (n < 0) {
      SetOSError(errno, srcFile.c_str(), err);
      return false;
    }
    if (n == 0 || w.Failed()) return true;
    onPiece(in.Data(), in.Data() + n);
  }
}

// Streams the log file into the log document's CDATA section.
bool StreamLogText(const std::string& srcFile, DocumentWriter& w, OSError& err) {
  int brackets = 0;
  return ForEachSourcePiece(srcFile, w, err, [&](const char* p, const char* end) {
    FeedCData(kLogClasses, p, end, brackets, w);
  });
}

// Turns text in the form of a data file into o_r / o_f elements, piece by piece. Records end
// at 0x01 (a last record without it counts), fields are separated by 0x02, carriage returns
// are removed, and a record without fields gets one empty o_f.
class RecordEncoder {
 public:
  void Feed(const char* p, const char* end, DocumentWriter& w) {
    while (p < end) {
      if (!inRecord_) {
        w.Put(kRecordOpen);
        inRecord_ = true;
        brackets_ = 0;
      }
      p = FeedCData(kDataClasses, p, end, brackets_, w);
      if (p == end) break;
      if (*p == kDataRecordEnd) {
        w.Put(kRecordClose);
        inRecord_ = false;
      } else {  // field separator
        w.Put(kFieldNext);
        brackets_ = 0;
      }
      ++p;
    }
  }
  // Closes a last record that had no end.
  void End(DocumentWriter& w) {
    if (inRecord_) w.Put(kRecordClose);
    inRecord_ = false;
  }

 private:
  static constexpr std::string_view kRecordOpen = "<o_r>\n<o_f><![CDATA[";
  static constexpr std::string_view kFieldNext = "]]></o_f>\n<o_f><![CDATA[";
  static constexpr std::string_view kRecordClose = "]]></o_f>\n</o_r>\n";
  bool inRecord_ = false;
  int brackets_ = 0;
};

// Ends a document whose head is written: streams the source file with `stream`, writes
// `tail` and closes. A source that cannot be read still gets its tail; its error is
// reported once the document is closed.
bool FinishDocument(DocumentWriter& w, const std::string& srcFile,
                    bool (*stream)(const std::string&, DocumentWriter&, OSError&), std::string_view tail,
                    OSError& err) {
  if (w.Failed()) {
    w.Report(err);
    return false;
  }
  OSError readErr;
  const bool readOk = stream(srcFile, w, readErr);
  w.Put(tail);
  if (!w.Close()) {
    w.Report(err);
    return false;
  }
  if (!readOk) {
    err = readErr;
    return false;
  }
  return true;
}

// ---- The data header ----

// Keys of the per-column header values, in the order of the index below.
enum ColumnKey { kColName = 0, kColDesc, kColDescs, kColFormat, kColFormatOrg, kColumnKeyCount };
constexpr std::string_view kColumnKeyPrefixes[kColumnKeyCount] = {"COL_NAME_", "COL_DESC_", "COL_DESCS_",
                                                                   "COL_FORMAT_", "COL_FORMAT_ORG_"};

// The header lines, indexed once: for every key the first line that begins with it. A key
// is the prefix, the column number written "%ld" and "=".
class DataHeader {
 public:
  explicit DataHeader(const TStrings& lines) : lines_(lines) {
    for (int32_t i = 0; i < lines.Count(); ++i) Index(i, lines[i]);
  }

  long ColumnCount() const { return columnCount_; }

  // The value of "ENCODING=", trimmed; "" when absent.
  std::string Encoding() const { return ValueOf(encodingLine_, sizeof("ENCODING=") - 1); }

  // The value of the key of `kind` for column n, trimmed; "" when absent.
  std::string Column(ColumnKey kind, long n) const {
    const auto it = columns_.find(n);
    if (it == columns_.end()) return {};
    const Entry& e = it->second[kind];
    return ValueOf(e.line, e.valueOffset);
  }

 private:
  struct Entry {
    int32_t line = -1;
    std::size_t valueOffset = 0;
  };

  void Index(int32_t i, std::string_view line) {
    if (encodingLine_ < 0 && line.starts_with("ENCODING=")) encodingLine_ = i;
    if (!line.starts_with("COL_")) return;
    for (int kind = 0; kind < kColumnKeyCount; ++kind) {
      const std::string_view prefix = kColumnKeyPrefixes[kind];
      if (!line.starts_with(prefix)) continue;
      const std::string_view rest = line.substr(prefix.size());
      const std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos) continue;
      // The column number: the digits up to the "=". Numbers beyond 32 bits are no column.
      long n = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + eq, n);
      if (ec != std::errc() || ptr == rest.data() || n < 1 || n > INT32_MAX) continue;
      if (kind == kColName) columnCount_ = std::max(columnCount_, n);
      // Only the canonical spelling ("%ld") is the key of column n.
      if (ptr != rest.data() + eq || rest[0] == '0') continue;
      Entry& e = columns_[n][kind];
      if (e.line < 0) e = Entry{i, prefix.size() + eq + 1};
    }
  }

  std::string ValueOf(int32_t line, std::size_t offset) const {
    if (line < 0) return {};
    return std::string(TrimWhiteSpaceView(std::string_view(lines_[line]).substr(offset)));
  }

  const TStrings& lines_;
  int32_t encodingLine_ = -1;
  long columnCount_ = 0;
  std::unordered_map<long, std::array<Entry, kColumnKeyCount>> columns_;
};

// ---- Document pieces ----

void AppendNumber(std::string& out, long n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// One line "<tag><![CDATA[text]]></tag>".
void AppendCDataElement(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  AppendXMLCData(out, text);
  out += "</";
  out += tag;
  out += ">\n";
}

// One nested format description of `level` for `entry` (see the header); fails with OS error
// 12 when a fifth level would be needed.
bool AppendFormatLevel(std::string& out, int level, std::string_view entry, const std::string& docSpec,
                       OSError& err) {
  if (level > 4) {
    SetOSError(12, docSpec.c_str(), err);
    OverruleOSErrMess("max nr of header sepa's exceeded", err);
    return false;
  }
  std::vector<std::string_view> parts;
  ForEachField(kXmlFormatSeps[level - 1], entry, [&](std::string_view part) { parts.push_back(part); });
  if (parts.empty()) return true;
  std::string tag = "o_col_kl";
  AppendNumber(tag, level);
  out += '<';
  out += tag;
  out += ' ';
  out += tag;
  out += "_name=\"";
  AppendXMLAttrValue(out, parts[0]);
  out += "\">\n";
  AppendCDataElement(out, tag + "_value", parts.size() > 1 ? parts[1] : std::string_view());
  for (std::size_t i = 2; i < parts.size(); ++i)
    if (!AppendFormatLevel(out, level + 1, parts[i], docSpec, err)) return false;
  out += "</";
  out += tag;
  out += ">\n";
  return true;
}

// The encoding list of the document (entries NAME 0x03 value joined by 0x02).
std::string BuildEncodingList(const InterfaceInfo& iface, const ComponentExecuteInfo& exec, const DataHeader& hdr) {
  std::string list = hdr.Encoding();
  std::string unquoted = list;
  RemoveStringQuotes(unquoted);
  if (!unquoted.empty()) return list;
  if (exec.OutConversion == 0) return iface.OsEncodings;
  std::string kwEntry = kKWEncoding;  // "KW_ENCODING" 0x03: the entry of the method
  kwEntry += kEncodingNameValueSep;
  std::string out;
  ForEachField(kXmlListSep, iface.OsEncodings, [&](std::string_view entry) {
    if (entry.starts_with(kwEntry)) return;
    out.append(entry);
    out += kXmlListSep;
  });
  out += kwEntry;
  out += GetUtf8ConversionMethodName(exec.OutConversion);
  return out;
}

// The o_encoding element; sets the code page from a non-empty KW_ENCODING entry.
void AppendEncodings(std::string& out, std::string_view list, ExecuteResults& results) {
  if (list.empty()) return;
  out += "<o_encoding>\n";
  ForEachField(kXmlListSep, list, [&](std::string_view entry) {
    const std::size_t sep = entry.find(kXmlNameValueSep);
    if (sep == std::string_view::npos) return;
    const std::string_view name = entry.substr(0, sep);
    const std::string_view value = entry.substr(sep + 1);
    if (value.find(kXmlNameValueSep) != std::string_view::npos) return;  // not exactly two parts
    out += "<o_enc_value o_enc_name=\"";
    AppendXMLAttrValue(out, name);
    out += "\">";
    AppendXMLCData(out, value);
    out += "</o_enc_value>\n";
    if (name == kKWEncoding && !value.empty()) results.ConvCodePage.assign(value);
  });
  out += "</o_encoding>\n";
}

// One o_column element.
bool AppendColumn(std::string& out, const DataHeader& hdr, long n, const std::string& docSpec, OSError& err) {
  out += "<o_column o_col_nr=\"";
  AppendNumber(out, n);
  out += "\">\n";
  std::string name = hdr.Column(kColName, n);
  RemoveStringQuotes(name);
  AppendCDataElement(out, "o_col_name", name);
  std::string format = hdr.Column(kColFormat, n);
  RemoveStringQuotes(format);
  out += "<o_col_format>";
  AppendXMLText(out, format);
  out += "</o_col_format>\n";
  AppendCDataElement(out, "o_col_desc", hdr.Column(kColDesc, n));

  const std::string formatOrg = hdr.Column(kColFormatOrg, n);
  if (!formatOrg.empty()) {
    out += "<o_col_format_org>\n";
    bool ok = true;
    ForEachField(kXmlListSep, formatOrg, [&](std::string_view entry) {
      if (ok) ok = AppendFormatLevel(out, 1, entry, docSpec, err);
    });
    if (!ok) return false;
    out += "</o_col_format_org>\n";
  }
  const std::string descs = hdr.Column(kColDescs, n);
  if (!descs.empty()) {
    out += "<o_col_descrs>\n";
    ForEachField(kXmlListSep, descs, [&](std::string_view entry) {
      const std::size_t sep = entry.find(kXmlNameValueSep);
      if (sep == std::string_view::npos) return;
      const std::string_view value = entry.substr(sep + 1);
      if (value.find(kXmlNameValueSep) != std::string_view::npos) return;
      out += "<o_col_descr o_col_descr_lang=\"";
      AppendXMLAttrValue(out, entry.substr(0, sep));
      out += "\">";
      AppendXMLCData(out, value);
      out += "</o_col_descr>\n";
    });
    out += "</o_col_descrs>\n";
  }
  out += "</o_column>\n";
  return true;
}

// Starts the document "<stamp>_NNN_<kind>.xml" of the output directory.
bool CreateDocument(const InterfaceInfo& iface, const char* kind, DocumentWriter& w, OSError& err) {
  std::string suffix = "_";
  suffix += kind;
  suffix += ".xml";
  std::string dir = iface.OutputDir;
  if (dir.empty() && !__GetCurrentDirectory(dir, err)) return false;
  return w.OpenUnique(dir, suffix, err);
}

// Removes the document `spec` names and empties the name, unless Keep was called: a document
// that failed is neither left behind nor reported.
class DocumentOutcome {
 public:
  explicit DocumentOutcome(std::string& spec) : spec_(spec) {}
  ~DocumentOutcome() {
    if (!kept_) Drop(spec_);
  }
  DocumentOutcome(const DocumentOutcome&) = delete;
  DocumentOutcome& operator=(const DocumentOutcome&) = delete;

  bool Keep(bool ok) {
    kept_ = ok;
    return ok;
  }
  static void Drop(std::string& spec) {
    if (spec.empty()) return;
    ::unlink(spec.c_str());
    spec.clear();
  }

 private:
  std::string& spec_;
  bool kept_ = false;
};

}  // namespace

// ---- Document pieces ----

void AppendXMLCData(std::string& out, std::string_view text) {
  out += kCDataOpen;
  int brackets = 0;
  for (const char ch : text) {
    const uint8_t cls = kTextClasses[static_cast<unsigned char>(ch)];
    if (cls == kDrop) continue;
    if (cls == kGreater && brackets >= 2) out += kCDataSplit;
    out += ch;
    brackets = ch == ']' ? std::min(brackets + 1, 2) : 0;
  }
  out += kCDataClose;
}

namespace {
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsXmlForbiddenByte(c)) continue;
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>':
        if (attribute) out += ch;
        else out += "&gt;";
        break;
      case '"':
        if (attribute) out += "&quot;";
        else out += ch;
        break;
      default: out += ch;
    }
  }
}
}  // namespace

void AppendXMLAttrValue(std::string& out, std::string_view text) { AppendEscaped(out, text, true); }
void AppendXMLText(std::string& out, std::string_view text) { AppendEscaped(out, text, false); }

bool BuildXMLDocumentHead(std::string_view dtdDir, std::string_view root, std::string_view dtdName,
                          std::string& out, OSError& err) {
  InitOSError(err);
  out.clear();
  std::string dtdSpec;
  dtdSpec.reserve(dtdDir.size() + 1 + dtdName.size());
  dtdSpec.append(dtdDir).append(1, '/').append(dtdName);
  TStrings dtd;
  if (!TStrings__LoadFromBCryptedFile(dtd, dtdSpec.c_str(), err)) return false;
  out += "<?xml version=\"1.0\"?>\n<!DOCTYPE ";
  out += root;
  out += " [\n";
  for (const std::string& line : dtd) {
    out += line;
    out += '\n';
  }
  out += "]>\n";
  return true;
}

// ---- Result documents ----

// ---- The data_out document ----

// The records of a streamed document on their way to the writer. They are collected in a
// chunk; a document that outgrows one chunk gets a second thread, which encodes, converts and
// writes a full chunk while the first goes on producing the next one, so that fetching rows
// and writing the document share the machine's cores. A small document never starts it.
class RecordPipeline {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;

  // `write` encodes and writes one chunk of records; it runs on the second thread once that
  // is started, and on the caller's thread before.
  explicit RecordPipeline(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  // Ends the second thread; what was not written by now is dropped.
  ~RecordPipeline() {
    Stop();
    Drain();
  }
  RecordPipeline(const RecordPipeline&) = delete;
  RecordPipeline& operator=(const RecordPipeline&) = delete;

  void Append(std::string_view data) {
    fill_.append(data);
    if (fill_.size() >= kChunkSize) HandOver();
  }
  // Everything appended has been written (unless stopped) when this returns; the second
  // thread has ended.
  void Drain() {
    if (!thread_.joinable()) {
      if (!fill_.empty() && !Stopped()) write_(fill_);
      fill_.clear();
      return;
    }
    HandOver();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Set by the writing side once nothing more can be written: the producer stops early.
  void Stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  // Gives the filled chunk to the second thread (started on the first full chunk), once it
  // has taken the previous one.
  void HandOver() {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Consume(); });
      } catch (const std::system_error&) {  // no thread to be had: write on this one
        if (!Stopped()) write_(fill_);
        fill_.clear();
        return;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    fill_.swap(handed_);
    pending_ = true;
    lock.unlock();
    changed_.notify_all();
    fill_.clear();
  }

  void Consume() {
    std::string work;
    work.reserve(kChunkSize + 4096);
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return pending_ || done_; });
      if (!pending_) return;
      work.swap(handed_);
      pending_ = false;
      lock.unlock();
      changed_.notify_all();
      if (!Stopped()) write_(work);
      work.clear();
    }
  }

  std::function<void(std::string_view)> write_;
  std::string fill_;    // the producer's chunk
  std::string handed_;  // a chunk handed over and not yet taken (pending_)
  bool pending_ = false;
  bool done_ = false;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

struct DataOutStream::Impl {
  DocumentWriter W;
  Utf8LineConverter Converter;
  RecordEncoder Records;
  // Streamed records reach the writer through the pipeline; a document written from files
  // feeds the writer itself.
  RecordPipeline Pipeline{[this](std::string_view chunk) {
    Records.Feed(chunk.data(), chunk.data() + chunk.size(), W);
    if (W.Failed()) Pipeline.Stop();
  }};
  ExecuteResults* Results = nullptr;
  bool Begun = false;
  bool Finished = false;
  bool Failed = false;            // nothing more is written; Err holds why
  bool ConversionFailed = false;  // the failure was the conversion to UTF-8
  OSError Err;
  std::string FailedName;         // the document that failed

  // Ends with a failure: the document goes and its name is no longer reported.
  bool Fail(const OSError& err) {
    if (!Failed) {
      Failed = true;
      Err = err;
      FailedName = Results != nullptr && !Results->OutXmlFile.empty() ? Results->OutXmlFile : W.Label();
      W.Discard();
      if (Results != nullptr) DocumentOutcome::Drop(Results->OutXmlFile);
    }
    return false;
  }

  bool Begin(const XmlOutputSettings& settings, const InterfaceInfo& iface, const ComponentExecuteInfo& exec,
             const TStrings& header, bool convert, ExecuteResults& results) {
    Results = &results;
    Begun = true;
    OSError err;
    const DataHeader hdr(header);
    results.ConvCodePage = iface.OsEncoding;
    const std::string encodings = BuildEncodingList(iface, exec, hdr);
    const long columns = hdr.ColumnCount();
    if (columns > kMaxDataColumns) {
      // A header that numbers a column beyond any real result (an OS question can write any
      // number) would otherwise make the document grow without bound.
      SetOSError(EINVAL, exec.HdrFile.c_str(), err);
      const std::string mess =
          "header names column " + std::to_string(columns) + ", more than " + std::to_string(kMaxDataColumns);
      OverruleOSErrMess(mess.c_str(), err);
      return Fail(err);
    }
    results.OutXmlFile.clear();
    if (!CreateDocument(iface, "out", W, err)) return Fail(err);

    std::string text;
    if (!BuildXMLDocumentHead(settings.DtdDir, kDataOutRoot, kDataOutDtdName, text, err)) return Fail(err);
    text += "<output o_q_nr=\"";
    AppendXMLAttrValue(text, exec.QuestionNumber);
    text += "\" o_version=\"";
    AppendXMLAttrValue(text, exec.Version);
    text += "\">\n";
    AppendEncodings(text, encodings, results);
    // The code page is known now: the whole document is converted from it as it is written.
    if (convert) {
      if (!Converter.Open(results.ConvCodePage.c_str(), exec.OutConversion, err)) {
        ConversionFailed = true;
        return Fail(err);
      }
      if (!Converter.Passes()) W.ConvertWith(&Converter);
    }
    W.Put(text);

    if (columns >= 1) {
      text = "<o_columns o_col_total=\"";
      AppendNumber(text, columns);
      text += "\">\n";
      W.Put(text);
      for (long n = 1; n <= columns && !W.Failed(); ++n) {
        text.clear();
        if (!AppendColumn(text, hdr, n, W.Label(), err)) return Fail(err);
        W.Put(text);
      }
      W.Put("</o_columns>\n");
    }
    W.Put("<o_records>\n");
    return CheckWriter();
  }

  bool CheckWriter() {
    if (Failed) return false;
    if (!W.Failed()) return true;
    OSError err;
    W.Report(err);
    ConversionFailed = W.ConversionFailed();
    return Fail(err);
  }

  bool Finish(const OSError* readErr) {
    Finished = true;
    Pipeline.Drain();
    if (Failed) return false;
    Records.End(W);
    W.Put("</o_records>\n</output>\n");
    const bool closed = W.Close();
    Results->OutXmlFile = W.Name();
    if (!closed) return CheckWriter();
    if (readErr != nullptr) return Fail(*readErr);
    return true;
  }
};

DataOutStream::DataOutStream() : impl_(std::make_unique<Impl>()) {}

// A document begun and never finished is removed with its writer; its name goes as well.
DataOutStream::~DataOutStream() {
  if (impl_->Begun && !impl_->Finished && impl_->Results != nullptr) impl_->Results->OutXmlFile.clear();
}

bool DataOutStream::Begin(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                          const ComponentExecuteInfo& exec, const TStrings& header, ExecuteResults& results) {
  return impl_->Begin(settings, iface, exec, header, settings.ConvertToUtf8, results);
}

bool DataOutStream::Begun() const { return impl_->Begun; }

void DataOutStream::Feed(std::string_view data) {
  if (impl_->Failed || impl_->Pipeline.Stopped()) return;
  impl_->Pipeline.Append(data);
}

bool DataOutStream::Failed() const { return impl_->Failed || impl_->Pipeline.Stopped(); }

bool DataOutStream::Finish(OSError& err) {
  InitOSError(err);
  if (impl_->Finish(nullptr)) return true;
  err = impl_->Err;
  return false;
}

bool DataOutStream::ConversionFailed() const { return impl_->ConversionFailed; }

const std::string& DataOutStream::FailedDocument() const { return impl_->FailedName; }

bool DataOutStream::WriteFromFiles(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                                   const ComponentExecuteInfo& exec, bool convert, ExecuteResults& results,
                                   OSError& err) {
  InitOSError(err);
  Impl& doc = *impl_;
  TStrings lines;
  if (!exec.HdrFile.empty() && __FileExists(exec.HdrFile.c_str())) {
    if (!TStrings__LoadFromFile(lines, exec.HdrFile.c_str(), err)) {
      doc.Begun = doc.Finished = true;
      doc.Fail(err);
      return false;
    }
  }
  if (doc.Begin(settings, iface, exec, lines, convert, results)) {
    OSError readErr;
    const bool readOk = ForEachSourcePiece(exec.OutFile, doc.W, readErr, [&](const char* p, const char* end) {
      doc.Records.Feed(p, end, doc.W);
    });
    if (doc.Finish(readOk ? nullptr : &readErr)) return true;
  }
  doc.Finished = true;
  err = doc.Err;
  return false;
}

bool ConvertOutFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err) {
  DataOutStream doc;
  return doc.WriteFromFiles(settings, iface, exec, false, results, err);
}

namespace {

// The data_log document, converted as it is written when `convert` is set. On a failure of
// the conversion, FailedConversion := the name the removed document had.
bool WriteLogDocument(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                      const ComponentExecuteInfo& exec, bool convert, ExecuteResults& results,
                      std::string& failedConversion, OSError& err) {
  InitOSError(err);
  failedConversion.clear();
  DocumentOutcome outcome(results.LogXmlFile);
  DocumentWriter w;
  Utf8LineConverter converter;
  if (!CreateDocument(iface, "log", w, err)) return false;
  std::string text;
  if (!BuildXMLDocumentHead(settings.DtdDir, kDataLogRoot, kDataLogDtdName, text, err)) return false;
  text += "<log>";
  text += kCDataOpen;
  if (convert) {
    if (!converter.Open(nullptr, exec.LogConversion, err)) {
      failedConversion = w.Label();
      return false;
    }
    if (!converter.Passes()) w.ConvertWith(&converter);
  }
  w.Put(text);
  const bool ok = FinishDocument(w, exec.LogFile, StreamLogText, "]]>\n</log>\n", err);
  results.LogXmlFile = w.Name();
  if (!ok && w.ConversionFailed()) failedConversion = w.Label();
  return outcome.Keep(ok);
}

}  // namespace

bool ConvertLogFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err) {
  std::string failedConversion;
  return WriteLogDocument(settings, iface, exec, false, results, failedConversion, err);
}

bool ConvertTAKOutputIntoXMLOutput(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                                   const ComponentExecuteInfo& exec, ExecuteResults& results, TAVError& err,
                                   DataOutStream* streamed) {
  static constexpr const char* kFunction = "ConvertTAKOutputIntoXMLOutput";
  InitTAVError(err);
  if (streamed == nullptr) results.OutXmlFile.clear();
  results.LogXmlFile.clear();
  results.BinRefFile = exec.BinRefFile;
  const bool convert = settings.ConvertToUtf8;
  OSError osErr;

  // The data document, written from the files of the run or finished here after its records
  // were streamed. After a failure the log document is still written (and, when only the
  // conversion failed, converted), so that the manager receives the log of the run.
  std::optional<DataOutStream> fromFiles;
  DataOutStream& data = streamed != nullptr ? *streamed : fromFiles.emplace();
  bool dataOk;
  if (streamed != nullptr) {
    if (!data.Begun()) data.Begin(settings, iface, exec, TStrings(), results);
    dataOk = data.Finish(osErr);
  } else {
    dataOk = data.WriteFromFiles(settings, iface, exec, convert, results, osErr);
  }
  bool ok = true;
  bool convertLog = convert;
  if (!dataOk) {
    ok = false;
    if (data.ConversionFailed()) {
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_UTF8_FILE, data.FailedDocument().c_str(), err);
    } else {
      // Streamed rows have no data file: the document names the failure.
      const std::string& source = streamed != nullptr ? data.FailedDocument() : exec.OutFile;
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_XML_FILE, source.c_str(), err);
      convertLog = false;
    }
    CopyOSErrorToTAVError(osErr, err);
  }
  std::string failedLogConversion;
  const bool logOk = WriteLogDocument(settings, iface, exec, convertLog, results, failedLogConversion, osErr);
  if (!logOk && ok) {
    if (!failedLogConversion.empty()) {
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_UTF8_FILE, failedLogConversion.c_str(), err);
    } else {
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_XML_FILE, exec.LogFile.c_str(), err);
    }
    CopyOSErrorToTAVError(osErr, err);
  }
  // Unless they are to be kept, the source files go however the run ended: a failed run must
  // not leave them to fill the output (the log of the run travels in its document).
  if (!settings.KeepAsciiFiles) {
    OSError ignored;
    for (const std::string* f : {&exec.HdrFile, &exec.OutFile, &exec.LogFile}) {
      if (!f->empty()) __DeleteFile(f->c_str(), ignored);
    }
  }
  return ok && logOk;
}

void SetUnnamedDocumentFiles(bool usable) { g_unnamedFilesRefused = !usable; }

}  // namespace tak
