// Sources are resolved into containers (a directory or an archive) holding documents; each
// document is streamed through xmlTextReader from a byte range of a file, so an archive
// member is read in place. Service documents are read first: they tell the profile and host
// of every data and log document they name.
#include "results/ResultReader.h"

#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "base/Handles.h"
#include "commlib/ls_tar.h"

namespace tak {

namespace fs = std::filesystem;

// Returns the ten tag fields in a fixed order: Source, Run, Host, Profile, Group, Question,
// Number, Version, Output, Document. The views point into `t`, so they hold only while `t` lives
// unchanged.
std::vector<std::string_view> TagValues(const ResultTags& t) {
  return {t.Source, t.Run, t.Host, t.Profile, t.Group, t.Question, t.Number, t.Version, t.Output, t.Document};
}

// Maps each byte outside A-Z, a-z, 0-9 and '_' to '_', one for one, so the length is kept:
// "net-1.x" gives "net_1_x", and a two-byte UTF-8 character gives "__".
std::string SanitizedIdentifier(std::string_view text, std::string_view fallback) {
  std::string out;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  // An empty text takes `fallback` as given. A leading digit then gets a '_' in front, so "7days"
  // becomes "_7days" and the name cannot start with a digit.
  if (out.empty()) out = fallback;
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

// Matches a whole leading word: the format is either the word alone or the word followed by '('.
// So "LONG" and "LONG(10)" give Integer, while "LONGER" and "long" fall through to Text.
ColumnType ColumnTypeOfFormat(std::string_view format) {
  const auto startsWith = [&](std::string_view word) {
    return format.substr(0, word.size()) == word &&
           (format.size() == word.size() || format[word.size()] == '(');
  };
  if (startsWith("LONG")) return ColumnType::Integer;
  if (startsWith("DOUBLE")) return ColumnType::Real;
  if (startsWith("DATE")) return ColumnType::Date;
  return ColumnType::Text;
}

// Results and events each have one fixed table name. Data and log tables are named after their
// question: group "net" and question "ports.xml" give "net_ports". Without a question the name is
// "q" plus the number, e.g. "q12", or "qunknown". A log adds "_log", so number 12 gives "q12_log".
std::string ResultTable::Name() const {
  if (Kind == ResultKind::Results) return "results";
  if (Kind == ResultKind::Events) return "events";
  std::string base;
  if (!Tags.Question.empty()) {
    std::string_view q = Tags.Question;
    // Requires more than four characters, so a question that is exactly ".xml" keeps its text.
    if (q.size() > 4 && q.substr(q.size() - 4) == ".xml") q.remove_suffix(4);
    base = Tags.Group.empty() ? std::string(q) : Tags.Group + "_" + std::string(q);
  } else {
    base = "q" + (Tags.Number.empty() ? std::string("unknown") : Tags.Number);
  }
  if (Kind == ResultKind::Log) base += "_log";
  return SanitizedIdentifier(base, "q");
}

namespace {

// ---- Byte ranges and the streaming reader ----

// Bytes [offset, offset + size) of an open file: a whole document or an archive member.
struct ByteRange {
  int Fd = -1;
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
};

// Read callback for xmlReaderForIO. It reads with pread at the range's own offset, so the file
// position is never used, and many members of one archive descriptor can be read without
// disturbing each other. Returns 0 at the end of the range and -1 on a read error. Otherwise it
// moves the offset forward and shrinks the size by the bytes actually read.
int ReadRange(void* context, char* buffer, int len) {
  auto* r = static_cast<ByteRange*>(context);
  if (r->Size == 0 || len <= 0) return 0;
  // Asks for the smaller of the bytes left and `len`: with 100 bytes left and len 4000, `want` is
  // 100.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(r->Size, static_cast<unsigned>(len)));
  const ssize_t n = RetryOnEintr([&] { return ::pread(r->Fd, buffer, want, static_cast<off_t>(r->Offset)); });
  if (n < 0) return -1;
  r->Offset += static_cast<std::uint64_t>(n);
  r->Size -= static_cast<std::uint64_t>(n);
  return static_cast<int>(n);
}

// The first error libxml2 reports for a document, with its line.
void KeepFirstError(void* context, const xmlError* e) {
  auto* text = static_cast<std::string*>(context);
  if (!text->empty() || e == nullptr) return;
  std::string message = e->message != nullptr ? e->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  *text = "line " + std::to_string(e->line) + ": " + message;
}

// A streaming reader over one byte range; Next() walks the nodes, Failed() after the walk
// tells whether the document was well-formed to its end.
class DocReader {
 public:
  // `range_` is copied into the object before the reader is made, and its address is the read
  // context, so the reader's reads advance this member. Copying is deleted, which keeps that
  // address valid for the reader's life. NONET forbids network loads, HUGE lifts libxml2's size
  // limits, and NOBLANKS drops ignorable whitespace. If creation fails, `reader_` stays null and
  // Next() returns -1.
  DocReader(ByteRange range, const std::string& file) : range_(range), file_(file) {
    reader_ = xmlReaderForIO(ReadRange, nullptr, &range_, file.c_str(), nullptr,
                             XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOBLANKS);
    if (reader_ != nullptr) {
      // The handler's context is `xmlError_`, so the first error of this document lands where
      // Error() and Next() look.
      xmlTextReaderSetStructuredErrorHandler(
          reader_, [](void* ctx, xmlErrorPtr e) { KeepFirstError(ctx, e); }, &xmlError_);
    }
  }
  // Frees only the libxml2 reader. The descriptor in the range belongs to the caller's holder or
  // to the container.
  ~DocReader() {
    if (reader_ != nullptr) xmlFreeTextReader(reader_);
  }
  DocReader(const DocReader&) = delete;
  DocReader& operator=(const DocReader&) = delete;

  // 1 next node, 0 document ended, -1 error (see Error()).
  int Next() {
    if (reader_ == nullptr) return -1;
    const int r = xmlTextReaderRead(reader_);
    // Also returns -1 when libxml2 delivered a node but had already reported an error, so a
    // recoverable error still ends the walk.
    if (r < 0 || !xmlError_.empty()) return -1;
    return r;
  }
  int Type() const { return xmlTextReaderNodeType(reader_); }
  int Depth() const { return xmlTextReaderDepth(reader_); }
  bool Empty() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // The local name, without a namespace prefix. The view is valid only until the next Next().
  std::string_view Name() const {
    const xmlChar* n = xmlTextReaderConstLocalName(reader_);
    return n != nullptr ? reinterpret_cast<const char*>(n) : "";
  }
  std::string_view Value() const {
    const xmlChar* v = xmlTextReaderConstValue(reader_);
    return v != nullptr ? reinterpret_cast<const char*>(v) : "";
  }
  // Copies the attribute and frees libxml2's copy. A missing attribute and an empty one both give
  // "".
  std::string Attribute(const char* name) const {
    xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
  }
  std::string Error() const {
    // Falls back to a generic text when the failure reported no error, e.g. when the reader could
    // not be created.
    return file_ + ": " + (xmlError_.empty() ? std::string("not a well-formed XML document") : xmlError_);
  }
  // The text of the current element (text and CDATA pieces joined); leaves the reader on its
  // end tag. False on a parse error.
  bool ElementText(std::string& out) {
    out.clear();
    // A self-closing element yields no end-tag node, so it returns at once with empty text.
    if (Empty()) return true;
    // Only the end tag at the start element's depth stops the loop. Text of nested child elements
    // is therefore appended as well.
    const int depth = Depth();
    for (;;) {
      const int r = Next();
      // The document ending (0) before the element closes counts as failure, the same as an error.
      if (r != 1) return false;
      const int t = Type();
      if (t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA || t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
          t == XML_READER_TYPE_WHITESPACE) {
        out.append(Value());
      } else if (t == XML_READER_TYPE_END_ELEMENT && Depth() == depth) {
        return true;
      }
    }
  }

 private:
  ByteRange range_;
  std::string file_;
  std::string xmlError_;
  xmlTextReaderPtr reader_ = nullptr;
};

// ---- Containers: a directory or an archive ----

struct Container {
  std::string Path;       // the directory or the archive
  bool Archive = false;
  UniqueFd ArchiveFd;
  std::map<std::string, TarMemberInfo> Members;  // archive members by name

  // Sorted document names of the container.
  std::vector<std::string> Names;

  // Archive members are labelled "ARCHIVE(name)" and directory files "DIR/name". Labels appear in
  // error texts and in each table's File.
  std::string Label(const std::string& name) const { return Archive ? Path + "(" + name + ")" : Path + "/" + name; }
};

// Lists only regular files directly in `dir`, without recursion. A listing error is reported after
// the loop. Sorting fixes the reading order.
bool OpenDirectory(const std::string& dir, Container& c, std::string& error) {
  c.Path = dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) c.Names.push_back(entry.path().filename().string());
  }
  if (ec) {
    error = dir + ": cannot list the directory: " + ec.message();
    return false;
  }
  std::sort(c.Names.begin(), c.Names.end());
  return true;
}

// The tar reader's last message, kept for the error text of a broken archive.
std::string& TarMessage() {
  // One message shared by every archive opened; the callback has no context pointer.
  static std::string message;
  return message;
}
void KeepTarMessage(const char* format, ...) {
  // vsnprintf truncates longer messages to 1023 bytes.
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  TarMessage() = buf;
}

bool OpenArchive(const std::string& archive, Container& c, std::string& error) {
  c.Path = archive;
  c.Archive = true;
  std::vector<TarMemberInfo> members;
  // The callback is set again and the last message cleared before each listing, so the error text
  // belongs to this archive.
  TarInit(nullptr, nullptr, 0, KeepTarMessage);
  TarMessage().clear();
  const int code = TarListMembers(archive.c_str(), members);
  if (code != TAR_OK) {
    error = archive + ": not a readable tar archive (" + TarMessage() + ", tar error " + std::to_string(code) + ")";
    return false;
  }
  // Opened once. Every member is then read from this descriptor through pread ranges.
  c.ArchiveFd = UniqueFd(OpenFd(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!c.ArchiveFd.valid()) {
    error = archive + ": " + std::strerror(errno);
    return false;
  }
  for (TarMemberInfo& m : members) {
    // Only plain names directly in the archive are documents of the output; anything else
    // (a path, "..") is never turned into a name of ours.
    if (!m.Regular || m.Name.empty() || m.Name.find('/') != std::string::npos || m.Name == "..") continue;
    c.Names.push_back(m.Name);
    c.Members[m.Name] = std::move(m);
  }
  std::sort(c.Names.begin(), c.Names.end());
  // A name that occurs twice in the archive is listed once; the map keeps the later member, since
  // assignment overwrites.
  c.Names.erase(std::unique(c.Names.begin(), c.Names.end()), c.Names.end());
  return true;
}

// Opens one document of the container; `holder` keeps a file open for the read.
bool OpenDocument(const Container& c, const std::string& name, UniqueFd& holder, ByteRange& range,
                  std::string& error) {
  if (c.Archive) {
    const auto it = c.Members.find(name);
    if (it == c.Members.end()) {
      error = c.Label(name) + ": no such member";
      return false;
    }
    // An archive member is read in place: the range covers its data inside the archive file, and
    // `holder` stays empty.
    range = {c.ArchiveFd.get(), it->second.DataOffset, it->second.Size};
    return true;
  }
  // An empty container path means `name` is opened relative to the working directory. The range
  // spans the whole file, sized by fstat on the opened descriptor.
  const std::string spec = c.Path.empty() ? name : c.Path + "/" + name;
  holder = UniqueFd(OpenFd(spec.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!holder.valid() || ::fstat(holder.get(), &st) != 0) {
    error = spec + ": " + std::strerror(errno);
    return false;
  }
  range = {holder.get(), 0, static_cast<std::uint64_t>(st.st_size)};
  return true;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// ---- Service documents ----

// What a service document tells about one data or log document.
struct DocumentOrigin {
  std::string Profile;
  std::string Host;
  std::string Number;
};

struct ServiceInfo {
  // Origins are keyed by the href names of data_out and data_log. Connections are keyed by c_code
  // and filled at the end of each conndata.
  std::map<std::string, DocumentOrigin> Origins;  // by document name
  std::map<std::string, DocumentOrigin> Connections;  // by connection code
};

// Streams one service document: connections, question results and events. Rows of results
// and events go to `sink` when it is given.
bool ReadService(const Container& c, const std::string& name, const ResultTags& base, ServiceInfo& info,
                 ResultKind kind, ResultSink* sink, std::string& error) {
  UniqueFd holder;
  ByteRange range;
  if (!OpenDocument(c, name, holder, range, error)) return false;
  const std::string label = c.Label(name);
  DocReader doc(range, label);
  ResultTable table;
  table.Kind = kind;
  table.Tags = base;
  table.Tags.Document = name;
  table.File = label;
  // Column orders are fixed: row indexes below write these positions directly, e.g. 5 for data_out
  // and 8 for profile.
  static const char* const kResultColumns[] = {"q_seqnr", "q_nr", "s_dt", "e_dt", "exitcode",
                                               "data_out", "data_bin_out", "data_log",
                                               "profile", "host"};
  static const char* const kEventColumns[] = {"e_seqnr", "e_program", "e_type", "e_c_code", "e_hostname",
                                              "e_date", "e_time", "e_os_user", "e_user", "e_quest",
                                              "e_qdesc", "e_edesc", "e_ddesc", "e_href"};
  if (kind == ResultKind::Results) {
    for (const char* col : kResultColumns) table.Columns.push_back({col, "", ColumnType::Text});
    // q_seqnr and exitcode are typed Integer; the dates and everything else stay Text.
    table.Columns[0].Type = table.Columns[4].Type = ColumnType::Integer;
  } else if (kind == ResultKind::Events) {
    for (const char* col : kEventColumns) table.Columns.push_back({col, "", ColumnType::Text});
    table.Columns[0].Type = ColumnType::Integer;
  } else {
    // For data and log kinds this document only fills `info`, so any sink given is dropped.
    sink = nullptr;
  }
  // Begin comes before the walk, so the table exists even when the document yields no rows.
  if (sink != nullptr && !sink->Begin(table, error)) return false;

  // code, host and profile describe the current connection and carry over from element to element
  // in document order.
  std::string code, host, profile, text;
  std::vector<std::string> row;
  const auto textOf = [&](std::string& out) {
    if (doc.ElementText(out)) return true;
    error = doc.Error();
    return false;
  };
  for (;;) {
    const int r = doc.Next();
    if (r == 0) break;
    if (r < 0) {
      error = doc.Error();
      return false;
    }
    if (doc.Type() != XML_READER_TYPE_ELEMENT) {
      if (doc.Type() == XML_READER_TYPE_END_ELEMENT && doc.Name() == "conndata") {
        // At the end of a conndata, its collected profile and host are stored under its code. A
        // later conndata with the same code overwrites them.
        info.Connections[code] = {profile, host, ""};
      }
      continue;
    }
    const std::string_view el = doc.Name();
    if (el == "conndata" || el == "connref") {
      code = doc.Attribute("c_code");
      if (el == "connref") {
        // operator[] inserts an empty entry for an unknown code, so profile and host become "". A
        // connref sees only connections read earlier, in this document or an earlier one.
        const DocumentOrigin& o = info.Connections[code];
        profile = o.Profile;
        host = o.Host;
      }
    } else if (el == "c_hostname") {
      if (!textOf(host)) return false;
    } else if (el == "c_profile_name") {
      if (!textOf(profile)) return false;
    } else if (el == "question") {
      // Every kind keeps the result fields of a question (its documents' origins), also
      // when no results table is written.
      row.assign(std::size(kResultColumns), {});
      // Each question starts a fresh row, so fields never leak from the previous question.
      row[0] = doc.Attribute("q_seqnr");
    } else if (el == "q_link" || el == "q_link_ref") {
      std::string id = doc.Attribute(el == "q_link" ? "q_nr_id" : "q_nr_idref");
      // Strips a leading 'Q' only when more follows: "Q12" gives "12", while "Q" stays "Q". Before
      // any question the id is dropped.
      if (!row.empty()) row[1] = id.size() > 1 && id[0] == 'Q' ? id.substr(1) : id;
    } else if (el == "data_instance" && !row.empty()) {
      row[2] = doc.Attribute("s_dt");
      row[3] = doc.Attribute("e_dt");
      row[4] = doc.Attribute("exitcode");
    } else if ((el == "data_out" || el == "data_log" || el == "data_bin_out") && !row.empty()) {
      const std::string ref = doc.Attribute(el == "data_bin_out" ? "bref" : "href");
      // data_out goes to column 5, data_bin_out to 6 and data_log to 7.
      row[el == "data_out" ? 5 : el == "data_bin_out" ? 6 : 7] = ref;
      // Binary outputs give no origin. Each origin takes the current connection's profile and host
      // and the question number read so far.
      if (el != "data_bin_out") info.Origins[ref] = {profile, host, row[1]};
      // One results row is emitted per data_log. A question with two data_log elements gives two
      // rows, and one without any gives none. A host from the run directory takes precedence over
      // the document's own.
      if (el == "data_log" && kind == ResultKind::Results && sink != nullptr) {
        row[8] = profile;
        row[9] = base.Host.empty() ? host : base.Host;
        if (!sink->Row(row, error)) return false;
      }
    } else if (el == "event" && kind == ResultKind::Events && sink != nullptr) {
      // Columns 0-3 come from attributes. The loop then walks the event's children up to its end
      // tag and fills columns 4 onward by matching element names.
      row.assign(table.Columns.size(), {});
      row[0] = doc.Attribute("e_seqnr");
      row[1] = doc.Attribute("e_program");
      row[2] = doc.Attribute("e_type");
      row[3] = doc.Attribute("e_c_code");
      const int depth = doc.Depth();
      while (doc.Next() == 1) {
        if (doc.Type() == XML_READER_TYPE_END_ELEMENT && doc.Depth() == depth) break;
        if (doc.Type() != XML_READER_TYPE_ELEMENT) continue;
        for (std::size_t i = 4; i < table.Columns.size(); ++i) {
          if (doc.Name() == table.Columns[i].Name) {
            if (!textOf(row[i])) return false;
          }
        }
      }
      if (!sink->Row(row, error)) return false;
      row.clear();
    }
  }
  if (sink != nullptr) return sink->End(error);
  return true;
}

// ---- Data and log documents ----

bool ReadDataDocument(const Container& c, const std::string& name, const ResultTags& tags, ResultSink& sink,
                      std::string& error) {
  UniqueFd holder;
  ByteRange range;
  if (!OpenDocument(c, name, holder, range, error)) return false;
  ResultTable table;
  table.Kind = ResultKind::Data;
  table.Tags = tags;
  table.File = c.Label(name);
  DocReader doc(range, table.File);
  // `begun` turns true at the first complete row or at the end. Column descriptions seen after
  // that point are ignored.
  bool begun = false;
  bool sawRoot = false;
  std::vector<std::string> fields;
  std::size_t used = 0;
  std::uint64_t rowNumber = 0;
  // Pads the columns to the first row's width with names f1, f2 and so on by position. With two
  // described columns and a four-field first row, it adds "f3" and "f4".
  const auto begin = [&](std::size_t firstRowFields) {
    for (std::size_t i = table.Columns.size(); i < firstRowFields; ++i) {
      table.Columns.push_back({"f" + std::to_string(i + 1), "", ColumnType::Text});
    }
    begun = true;
    return sink.Begin(table, error);
  };
  for (;;) {
    const int r = doc.Next();
    if (r == 0) break;
    if (r < 0) {
      error = doc.Error();
      return false;
    }
    const int type = doc.Type();
    const std::string_view el = doc.Name();
    if (type == XML_READER_TYPE_END_ELEMENT) {
      if (el != "o_r") continue;
      ++rowNumber;
      if (!begun && !begin(used)) return false;
      // Extra fields are only possible once the columns are fixed: "row 3 has 5 fields, the
      // document has 4 columns".
      if (used > table.Columns.size()) {
        error = table.File + ": row " + std::to_string(rowNumber) + " has " + std::to_string(used) +
                " fields, the document has " + std::to_string(table.Columns.size()) + " columns";
        return false;
      }
      // `fields` is reused from row to row. Slots past `used` are cleared, so a short row is
      // padded with "" up to the column count.
      for (std::size_t i = used; i < fields.size(); ++i) fields[i].clear();
      fields.resize(table.Columns.size());
      if (!sink.Row(fields, error)) return false;
      used = 0;
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    // The first element must be `output`. Its attributes replace the Number and Version taken from
    // the service document.
    if (!sawRoot) {
      if (el != "output") {
        error = table.File + ": not a data_out document (root element " + std::string(el) + ")";
        return false;
      }
      sawRoot = true;
      table.Tags.Number = doc.Attribute("o_q_nr");
      table.Tags.Version = doc.Attribute("o_version");
    } else if (el == "o_f") {
      // Grows the buffer only when a row is wider than any row before it.
      if (fields.size() <= used) fields.emplace_back();
      if (!doc.ElementText(fields[used])) {
        error = doc.Error();
        return false;
      }
      ++used;
    } else if (el == "o_column") {
      // atol turns a non-number into 0, which is rejected like anything outside 1-32767.
      const long nr = std::atol(doc.Attribute("o_col_nr").c_str());
      if (nr < 1 || nr > 32767) {
        error = table.File + ": column number out of range";
        return false;
      }
      if (table.Columns.size() < static_cast<std::size_t>(nr)) table.Columns.resize(static_cast<std::size_t>(nr));
      // Between o_column and o_records, `used` holds the 1-based column being described; o_records
      // resets it to count fields.
      used = static_cast<std::size_t>(nr);  // the column being described
    } else if ((el == "o_col_name" || el == "o_col_format") && used > 0 && !begun) {
      ResultColumn& col = table.Columns[used - 1];
      if (!doc.ElementText(el == "o_col_name" ? col.Name : col.Format)) {
        error = doc.Error();
        return false;
      }
      // The type follows the format only. It is recomputed after each name or format, so the last
      // format read decides.
      col.Type = ColumnTypeOfFormat(col.Format);
    } else if (el == "o_records") {
      used = 0;
    }
  }
  if (!sawRoot) {
    error = table.File + ": empty document";
    return false;
  }
  // A document without rows still begins its table, with the described columns and no rows.
  if (!begun && !begin(0)) return false;
  return sink.End(error);
}

bool ReadLogDocument(const Container& c, const std::string& name, const ResultTags& tags, ResultSink& sink,
                     std::string& error) {
  UniqueFd holder;
  ByteRange range;
  if (!OpenDocument(c, name, holder, range, error)) return false;
  ResultTable table;
  table.Kind = ResultKind::Log;
  table.Tags = tags;
  table.File = c.Label(name);
  // Every log table has the same two columns: a 1-based line number and the line's text.
  table.Columns = {{"line_nr", "", ColumnType::Integer}, {"text", "", ColumnType::Text}};
  DocReader doc(range, table.File);
  std::string text;
  bool sawRoot = false;
  for (;;) {
    const int r = doc.Next();
    if (r == 0) break;
    if (r < 0) {
      error = doc.Error();
      return false;
    }
    if (doc.Type() != XML_READER_TYPE_ELEMENT) continue;
    // ElementText consumes everything up to the end of `log`, so its children never reach this
    // check. Any other root element fails.
    if (doc.Name() != "log") {
      error = table.File + ": not a data_log document (root element " + std::string(doc.Name()) + ")";
      return false;
    }
    sawRoot = true;
    if (!doc.ElementText(text)) {
      error = doc.Error();
      return false;
    }
  }
  if (!sawRoot) {
    error = table.File + ": empty document";
    return false;
  }
  // Begin comes only after the whole document parsed, so a malformed log begins no table at all.
  if (!sink.Begin(table, error)) return false;
  // The writer ends the text with the line end before the section's end.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> row(2);
  std::size_t start = 0;
  // Splits on '\n' only, so a CR stays in the text. For example, "a\n\nc" gives rows (1,"a"),
  // (2,"") and (3,"c").
  for (std::size_t n = 1; start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    row[0] = std::to_string(n);
    row[1] = text.substr(start, end - start);
    if (!sink.Row(row, error)) return false;
    start = end + 1;
  }
  return sink.End(error);
}

// ---- summary.json and manifest.json ----

// Reads "$.results[*]" (data_out, data_log -> group, question, profile) of a run summary,
// and the run id of a manifest, through SQLite's JSON functions.
bool ReadJsonFile(const std::string& spec, std::string& text, std::string& error) {
  // Reads the whole file into `text`. The error uses errno from whichever of the open or the read
  // failed.
  UniqueFd fd(OpenFd(spec.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !ReadAll(fd.get(), text)) {
    error = spec + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

struct SummaryEntry {
  std::string Group, Question, Profile;
};

bool ReadSummary(const std::string& spec, std::map<std::string, SummaryEntry>& byDocument, std::string& output,
                 std::string& error) {
  std::string text;
  if (!ReadJsonFile(spec, text, error)) return false;
  sqlite3* db = nullptr;
  // The handle is closed even when the open fails.
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    error = spec + ": cannot read (no memory)";
    return false;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  // json_each yields one row per entry of "$.results". Every row also carries the root's
  // "$.output".
  const char* sql =
      "SELECT json_extract(value, '$.group'), json_extract(value, '$.question'), "
      "json_extract(value, '$.profile'), json_extract(value, '$.data_out'), json_extract(value, '$.data_log'), "
      "json_extract(?1, '$.output') FROM json_each(?1, '$.results')";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    error = spec + ": " + sqlite3_errmsg(db);
    return false;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  // SQLITE_STATIC binds without copying. `text` is declared before `stmt`, so it outlives the
  // statement's finalization.
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const auto col = [&](int i) {
    const unsigned char* v = sqlite3_column_text(st, i);
    return v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string();
  };
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const SummaryEntry e{col(0), col(1), col(2)};
    for (int i : {3, 4}) {
      // Keys are file names only, with the path stripped: "x/q12_out.xml" gives "q12_out.xml".
      // Missing values give "" and are skipped, and a later entry for the same document overwrites
      // an earlier one.
      const std::string doc = fs::path(col(i)).filename().string();
      if (!doc.empty()) byDocument[doc] = e;
    }
    // Set from every row to the same root value. It stays empty when "$.results" has no entries.
    output = fs::path(col(5)).filename().string();
  }
  // Malformed JSON makes the step fail, so it ends here with SQLite's message.
  if (rc != SQLITE_DONE) {
    error = spec + ": not a run summary: " + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool ReadManifestRunId(const std::string& spec, std::string& runId, std::string& error) {
  std::string text;
  if (!ReadJsonFile(spec, text, error)) return false;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  if (db == nullptr ||
      sqlite3_prepare_v2(db, "SELECT coalesce(json_extract(?1, '$.run_id'), json_extract(?1, '$.id'))", -1, &st,
                         nullptr) != SQLITE_OK) {
    error = spec + ": cannot read";
    return false;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_ROW) {
    error = spec + ": not a run manifest: " + sqlite3_errmsg(db);
    return false;
  }
  if (const unsigned char* v = sqlite3_column_text(st, 0)) runId = reinterpret_cast<const char*>(v);
  return true;
}

// ---- One container ----

bool ReadContainer(const Container& c, ResultTags base, const std::string& summarySpec, ResultKind kind,
                   ResultSink& sink, std::string& error) {
  std::map<std::string, SummaryEntry> summary;
  if (!summarySpec.empty()) {
    std::string output;
    if (!ReadSummary(summarySpec, summary, output, error)) return false;
    // The summary's output name replaces the one taken from the directory name only when it is
    // non-empty.
    if (!output.empty()) base.Output = output;
  }
  if (!c.Archive) {
    // latest_kw_service must name a service document of the output.
    const std::string latest = c.Path + "/latest_kw_service";
    if (std::find(c.Names.begin(), c.Names.end(), "latest_kw_service") != c.Names.end()) {
      std::string line;
      UniqueFd fd(OpenFd(latest.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || !ReadAll(fd.get(), line)) {
        error = latest + ": " + std::strerror(errno);
        return false;
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // The pointer must be a plain name that was listed in this directory; a path or a missing
      // file fails the whole source.
      if (line.find('/') != std::string::npos ||
          std::find(c.Names.begin(), c.Names.end(), line) == c.Names.end()) {
        error = latest + ": names no service document of the output";
        return false;
      }
    }
  }
  ServiceInfo info;
  // Service documents named "kw_service_*.xml" are read in sorted order. `info` accumulates across
  // them, so a later document overwrites origins and connections of an earlier one.
  for (const std::string& name : c.Names) {
    if (name.rfind("kw_service_", 0) != 0 || !EndsWith(name, ".xml")) continue;
    ResultTags tags = base;
    if (!ReadService(c, name, tags, info, kind,
                     kind == ResultKind::Results || kind == ResultKind::Events ? &sink : nullptr, error))
      return false;
  }
  // Results and events are complete once the service documents are read.
  if (kind != ResultKind::Data && kind != ResultKind::Log) return true;
  const char* suffix = kind == ResultKind::Data ? "_out.xml" : "_log.xml";
  for (const std::string& name : c.Names) {
    if (!EndsWith(name, suffix)) continue;
    ResultTags tags = base;
    tags.Document = name;
    // Service origins set the profile and number. The host is filled only when the run directory
    // gave none.
    if (const auto it = info.Origins.find(name); it != info.Origins.end()) {
      tags.Profile = it->second.Profile;
      if (tags.Host.empty()) tags.Host = it->second.Host;
      tags.Number = it->second.Number;  // a data document states its own, a log none
    }
    // The summary supplies the group and question. Its profile is used only when no service
    // document gave one.
    if (const auto it = summary.find(name); it != summary.end()) {
      tags.Group = it->second.Group;
      tags.Question = it->second.Question;
      if (tags.Profile.empty()) tags.Profile = it->second.Profile;
    }
    if (!(kind == ResultKind::Data ? ReadDataDocument(c, name, tags, sink, error)
                                   : ReadLogDocument(c, name, tags, sink, error)))
      return false;
  }
  return true;
}

}  // namespace

bool ReadResultSource(const std::string& source, ResultKind kind, ResultSink& sink, std::string& error) {
  error.clear();
  std::error_code ec;
  // Errors from absolute and status are not checked here. A path that cannot be examined ends at
  // the "no such file or directory" error below.
  const fs::path path = fs::absolute(source, ec);
  const fs::file_status st = fs::status(path, ec);
  ResultTags base;
  base.Source = path.string();
  if (fs::is_regular_file(st)) {
    Container c;
    // A loose .tar is read without a summary. Its Output tag is the name of the directory holding
    // it.
    if (EndsWith(path.string(), ".tar")) {
      base.Output = path.parent_path().filename().string();
      if (!OpenArchive(path.string(), c, error)) return false;
      return ReadContainer(c, base, "", kind, sink, error);
    }
    // One document: read as the kind its root says.
    c.Path = path.parent_path().string();
    const std::string name = path.filename().string();
    c.Names = {name};
    base.Document = name;
    if (kind == ResultKind::Log) return ReadLogDocument(c, name, base, sink, error);
    if (kind == ResultKind::Data) return ReadDataDocument(c, name, base, sink, error);
    ServiceInfo info;
    return ReadService(c, name, base, info, kind, &sink, error);
  }
  if (!fs::is_directory(st)) {
    error = source + ": no such file or directory";
    return false;
  }
  Container dir;
  if (!OpenDirectory(path.string(), dir, error)) return false;
  // Loose documents take priority: with both present, Output.tar is not read.
  const bool hasTar = std::find(dir.Names.begin(), dir.Names.end(), "Output.tar") != dir.Names.end();
  const bool loose = std::any_of(dir.Names.begin(), dir.Names.end(), [](const std::string& n) {
    return n == "latest_kw_service" || EndsWith(n, "_out.xml");
  });
  if (hasTar || loose) {
    base.Output = path.filename().string();
    if (loose) return ReadContainer(dir, base, "", kind, sink, error);
    Container tar;
    if (!OpenArchive(path.string() + "/Output.tar", tar, error)) return false;
    const std::string summary = path.string() + "/summary.json";
    return ReadContainer(tar, base, fs::exists(summary) ? summary : "", kind, sink, error);
  }
  // A run directory: one subdirectory per host, each with its Output.tar.
  base.Run = path.filename().string();
  if (fs::exists(path / "manifest.json")) {
    std::string runId;
    if (!ReadManifestRunId((path / "manifest.json").string(), runId, error)) return false;
    if (!runId.empty()) base.Run = runId;
  }
  std::vector<std::string> hosts;
  // Iteration errors are not checked. Hosts are the subdirectories that hold a regular Output.tar.
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.is_directory() && fs::is_regular_file(entry.path() / "Output.tar"))
      hosts.push_back(entry.path().filename().string());
  }
  if (hosts.empty()) {
    error = source + ": neither an output directory nor a run directory (no documents, no HOST/Output.tar)";
    return false;
  }
  // Hosts are read in name order. The first failure stops the run, and rows already handed to the
  // sink stay with it.
  std::sort(hosts.begin(), hosts.end());
  for (const std::string& host : hosts) {
    const fs::path hostDir = path / host;
    Container tar;
    if (!OpenArchive((hostDir / "Output.tar").string(), tar, error)) return false;
    ResultTags tags = base;
    tags.Host = host;
    const fs::path summary = hostDir / "summary.json";
    if (!ReadContainer(tar, tags, fs::exists(summary) ? summary.string() : "", kind, sink, error)) return false;
  }
  return true;
}

}  // namespace tak
