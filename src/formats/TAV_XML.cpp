// The XML result documents: common head, data_out and data_log documents and their
// conversion to UTF-8. See TAV_XML.h.

#include "formats/TAV_XML.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The document being written. Writes go through one fixed buffer; the first failed write
// is remembered and every later write is skipped, so callers check Failed() at the points
// where the document is meant to stop.
class DocumentWriter {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  DocumentWriter() : buf_(new char[kBufferSize]) {}
  // A document that was not completed leaves nothing: neither its partial text nor the name
  // reserved for it.
  ~DocumentWriter() {
    if (committed_) return;
    fd_.reset();
    if (!part_.empty()) ::unlink(part_.c_str());
    if (!spec_.empty()) ::unlink(spec_.c_str());
  }
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  // Starts the document `spec` (a name reserved by an empty file): the text goes to a
  // partial file beside it, which Close renames onto `spec` when everything was written, so
  // that the name holds a complete document or nothing.
  bool Open(const std::string& spec) {
    spec_ = spec;
    part_ = spec + ".part";
    fd_.reset(OpenFd(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!fd_.valid()) {
      errno_ = errno;
      part_.clear();
    }
    return fd_.valid();
  }

  void Put(const char* p, std::size_t n) {
    if (errno_ != 0) return;
    if (n > kBufferSize - used_) {
      Flush();
      if (errno_ != 0) return;
      if (n >= kBufferSize) {
        WriteOut(p, n);
        return;
      }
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
    if (errno_ == 0 && used_ > 0) WriteOut(buf_.get(), used_);
    used_ = 0;
  }

  // Flushes, closes and puts the document under its name; false when anything failed since
  // Open (the document is then removed when the writer goes).
  bool Close() {
    if (!fd_.valid()) return committed_ || errno_ == 0;
    Flush();
    if (const int e = fd_.Close(); e != 0 && errno_ == 0) errno_ = e;
    if (errno_ == 0 && ::rename(part_.c_str(), spec_.c_str()) != 0) errno_ = errno;
    committed_ = errno_ == 0;
    return committed_;
  }

  bool Failed() const { return errno_ != 0; }
  // The error of the first failure, naming the document.
  void Report(OSError& err) const { SetOSError(errno_ != 0 ? errno_ : EIO, spec_.c_str(), err); }

 private:
  void WriteOut(const char* p, std::size_t n) {
    if (!tak::WriteAll(fd_.get(), p, n)) errno_ = errno;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  UniqueFd fd_;
  int errno_ = 0;
  bool committed_ = false;  // the complete document is under its name
  std::string spec_;        // the document's name
  std::string part_;        // the partial file while the document is written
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

// Streams the data file into o_r / o_f elements. Records end at 0x01 (a last record without
// it counts), fields are separated by 0x02, carriage returns are removed, and a record
// without fields gets one empty o_f.
bool StreamDataRecords(const std::string& srcFile, DocumentWriter& w, OSError& err) {
  static constexpr std::string_view kRecordOpen = "<o_r>\n<o_f><![CDATA[";
  static constexpr std::string_view kFieldNext = "]]></o_f>\n<o_f><![CDATA[";
  static constexpr std::string_view kRecordClose = "]]></o_f>\n</o_r>\n";
  bool inRecord = false;
  int brackets = 0;
  const bool ok = ForEachSourcePiece(srcFile, w, err, [&](const char* p, const char* end) {
    while (p < end) {
      if (!inRecord) {
        w.Put(kRecordOpen);
        inRecord = true;
        brackets = 0;
      }
      p = FeedCData(kDataClasses, p, end, brackets, w);
      if (p == end) break;
      if (*p == kDataRecordEnd) {
        w.Put(kRecordClose);
        inRecord = false;
      } else {  // field separator
        w.Put(kFieldNext);
        brackets = 0;
      }
      ++p;
    }
  });
  if (inRecord) w.Put(kRecordClose);
  return ok;
}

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

// Creates the unique document file "<stamp>_<kind>.xml" in the output directory and opens it.
bool CreateDocument(const InterfaceInfo& iface, const char* kind, std::string& spec, DocumentWriter& w,
                    OSError& err) {
  std::string suffix = "_";
  suffix += kind;
  suffix += ".xml";
  if (!__CreateUniqueFileSpec(iface.OutputDir.empty() ? nullptr : iface.OutputDir.c_str(), nullptr,
                              suffix.c_str(), spec, err))
    return false;
  if (!w.Open(spec)) {
    w.Report(err);
    return false;
  }
  return true;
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

bool ConvertOutFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err) {
  InitOSError(err);
  DocumentOutcome outcome(results.OutXmlFile);
  DocumentWriter w;
  if (!CreateDocument(iface, "out", results.OutXmlFile, w, err)) return false;

  TStrings lines;
  if (!exec.HdrFile.empty() && __FileExists(exec.HdrFile.c_str())) {
    if (!TStrings__LoadFromFile(lines, exec.HdrFile.c_str(), err)) return false;
  }
  const DataHeader hdr(lines);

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
    return false;
  }

  std::string text;
  if (!BuildXMLDocumentHead(settings.DtdDir, kDataOutRoot, kDataOutDtdName, text, err)) return false;
  text += "<output o_q_nr=\"";
  AppendXMLAttrValue(text, exec.QuestionNumber);
  text += "\" o_version=\"";
  AppendXMLAttrValue(text, exec.Version);
  text += "\">\n";
  AppendEncodings(text, encodings, results);
  w.Put(text);

  if (columns >= 1) {
    text = "<o_columns o_col_total=\"";
    AppendNumber(text, columns);
    text += "\">\n";
    w.Put(text);
    for (long n = 1; n <= columns && !w.Failed(); ++n) {
      text.clear();
      if (!AppendColumn(text, hdr, n, results.OutXmlFile, err)) return false;
      w.Put(text);
    }
    w.Put("</o_columns>\n");
  }
  w.Put("<o_records>\n");
  return outcome.Keep(FinishDocument(w, exec.OutFile, StreamDataRecords, "</o_records>\n</output>\n", err));
}

bool ConvertLogFileToXMLFile(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                             const ComponentExecuteInfo& exec, ExecuteResults& results, OSError& err) {
  InitOSError(err);
  DocumentOutcome outcome(results.LogXmlFile);
  DocumentWriter w;
  if (!CreateDocument(iface, "log", results.LogXmlFile, w, err)) return false;
  std::string text;
  if (!BuildXMLDocumentHead(settings.DtdDir, kDataLogRoot, kDataLogDtdName, text, err)) return false;
  text += "<log>";
  text += kCDataOpen;
  w.Put(text);
  return outcome.Keep(FinishDocument(w, exec.LogFile, StreamLogText, "]]>\n</log>\n", err));
}

bool ConvertTAKOutputIntoXMLOutput(const XmlOutputSettings& settings, const InterfaceInfo& iface,
                                   const ComponentExecuteInfo& exec, ExecuteResults& results, TAVError& err) {
  static constexpr const char* kFunction = "ConvertTAKOutputIntoXMLOutput";
  InitTAVError(err);
  results.OutXmlFile.clear();
  results.LogXmlFile.clear();
  results.BinRefFile = exec.BinRefFile;
  const bool convert = settings.ConvertToUtf8;
  const bool keepAscii = settings.KeepAsciiFiles;
  OSError osErr;

  // The data document. After a failure the log document is still written (and, when only
  // the conversion failed, converted), so that the manager receives the log of the run.
  bool ok = true;
  bool convertLog = convert;
  if (!ConvertOutFileToXMLFile(settings, iface, exec, results, osErr)) {
    SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_XML_FILE, exec.OutFile.c_str(), err);
    CopyOSErrorToTAVError(osErr, err);
    ok = false;
    convertLog = false;
  } else if (convert && !__ConvertFileToUtf8(results.ConvCodePage.c_str(), exec.OutConversion,
                                              results.OutXmlFile.c_str(), results.OutXmlFile.c_str(), osErr)) {
    SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_UTF8_FILE, results.OutXmlFile.c_str(), err);
    CopyOSErrorToTAVError(osErr, err);
    DocumentOutcome::Drop(results.OutXmlFile);  // not UTF-8, so not the document promised
    ok = false;
  }
  // Unless they are to be kept, the source files go however the run ended: a failed run must
  // not leave them to fill the output (the log of the run travels in its document).
  const auto removeSources = [&] {
    if (keepAscii) return;
    OSError ignored;
    for (const std::string* f : {&exec.HdrFile, &exec.OutFile, &exec.LogFile}) {
      if (!f->empty()) __DeleteFile(f->c_str(), ignored);
    }
  };

  if (!ConvertLogFileToXMLFile(settings, iface, exec, results, osErr)) {
    if (ok) {
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_XML_FILE, exec.LogFile.c_str(), err);
      CopyOSErrorToTAVError(osErr, err);
    }
    removeSources();
    return false;
  }
  if (convertLog && !__ConvertFileToUtf8(nullptr, exec.LogConversion, results.LogXmlFile.c_str(),
                                         results.LogXmlFile.c_str(), osErr)) {
    if (ok) {
      SetTAVError(kFunction, TAV_ERR_CONVERTING_TO_UTF8_FILE, results.LogXmlFile.c_str(), err);
      CopyOSErrorToTAVError(osErr, err);
    }
    DocumentOutcome::Drop(results.LogXmlFile);
    removeSources();
    return false;
  }
  removeSources();
  return ok;
}

}  // namespace tak
