// The query layer over the system's XML files (relations, question definitions, templates).
//
// A document is opened, optionally validated against its DTD and optionally unscrambled, with
// every document it links through "href" attributes; elements are selected by a condition
// (Where, WhereOne, AndWhere) and values read out of the selected elements (SelectOne,
// SelectAll, SelectDo, SelectIntoBlocks). Parsing, validation and the tree come from libxml2.
// Every operation resets the XML error record passed last and returns true (1) or false (0).
// Single-threaded: the open document list and the parser's error capture are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/TBlockArray.h"
#include "base/ErrorRecord.h"

struct _xmlDoc;
struct _xmlNode;

namespace tak {

// ---- Records ----

// The XML layer's error record. Codes of its own: 900 "error parsing file", 901 "dtd check
// error", 902 "document not open"; failures of the file layer arrive as their OS error.
using XMLError = ExtError;
inline constexpr int XML_ERR_PARSE = 900;
inline constexpr int XML_ERR_DTD = 901;
inline constexpr int XML_ERR_NOT_OPEN = 902;

// A parsed document; owned by the open document list from OpenXml to CloseXml.
using XmlDoc = _xmlDoc*;

// What a value is compared against in Where, WhereOne and AndWhere, and what Select reads.
inline constexpr int XML_KIND_ATTRIBUTE = 1;  // path "element.attribute"
inline constexpr int XML_KIND_TEXT = 2;       // path "element": its text content
inline constexpr int XML_KIND_CDATA = 3;      // path "element": its CDATA content

struct XmlMatch {
  int UseRegex = 0;  // 1: Value is a pattern for FindPattern, else exact comparison
  int Kind = XML_KIND_TEXT;
  int Flags = 0;      // handed to FindPattern
  int RegexMode = 0;  // handed to FindPattern
};

// Selected elements of one document (and of the documents it links), in document order.
struct WhereList {
  XmlDoc Doc = nullptr;
  std::vector<_xmlNode*> Nodes;
};

// One selected value and the number of the record it belongs to (from 1).
struct DataSelectEntry {
  int32_t RecordNumber = 0;
  std::string Value;
};
struct DataSelectList {
  std::deque<DataSelectEntry> Entries;
};

// ---- Opening and closing ----

// Parses fileSpec (unscrambled first when `scrambled`; a plain file is read as it is),
// validating against its DTD when `validate`, and every document linked through "href"
// attributes, each link text once. Messages of the parser fail the open with 900, or 901 when
// one is a validity error; with `ignoreMessages` only a validity error fails. Returns the
// document or nullptr.
XmlDoc OpenXml(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err);
// Frees the document and its linked documents; doc := nullptr. A document that is not open
// gives 902.
bool CloseXml(XmlDoc& doc, XMLError& err);
// True when the file opens (and validates); the document is closed again.
bool CheckXml(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err);

// ---- New documents ----

// Out := the smallest document of type `root` that the DTD text `dtd` accepts, with the DTD as
// its internal subset: the root element with every required attribute (an enumerated one
// takes its first value, a CDATA one the empty text) and, recursively, the least content its
// model asks for (no optional or repeated part, the shortest alternative of a choice). A text
// declaration ("<?xml ...?>") at the head of the DTD is left out of the internal subset. True
// when `out` passed validation. When no valid document can be built (the DTD does not parse,
// declares no `root`, or requires what cannot be made up: an ID, a token, an endless nesting)
// `out` is the DTD as the internal subset of an empty `root` element, well-formed but not
// valid, and the result is false with the reason in `err`. A `dtd` that already holds a
// document type declaration is a whole document and comes back unchanged (true).
bool BuildSmallestXmlDocument(std::string_view dtd, const char* root, std::string& out,
                              XMLError& err);

// ---- Selecting elements ----

// Every element named elemName that satisfies (path, value, match), nested ones included, in
// document order; an empty path or a null value accepts every such element. Unless noLinks,
// linked documents are searched where their "href" is met.
bool Where(XmlDoc doc, bool noLinks, const char* elemName, const char* path, const char* value,
           const XmlMatch& match, WhereList& list, XMLError& err);
// The first such element only.
bool WhereOne(XmlDoc doc, bool noLinks, const char* elemName, const char* path, const char* value,
              const XmlMatch& match, WhereList& list, XMLError& err);
// Such elements inside (or being) the elements of `list`, each once.
bool AndWhere(const WhereList& list, bool noLinks, const char* elemName, const char* path,
              const char* value, const XmlMatch& match, WhereList& newList, XMLError& err);

// ---- Reading values ----
// No value found is not an error: text is empty (std::nullopt) and the result is true.

bool SelectOne(const WhereList& list, const char* path, int kind, std::optional<std::string>& text,
               XMLError& err);
// All values joined with "\n".
bool SelectAll(const WhereList& list, const char* path, int kind, std::optional<std::string>& text,
               XMLError& err);
bool SelectDo(const WhereList& list, const char* path, int kind, DataSelectList& dataList, XMLError& err);
// One block per record: the values of one record joined by CombineAllFields(delim, quote).
bool SelectIntoBlocks(const WhereList& list, const char* path, int kind, char delim, bool quote,
                      TBlockArrayRec* blocks, XMLError& err);

// ---- Lists ----
void WhereList__Copy(const WhereList& source, WhereList& target);
// Same document and the same nodes in the same order.
bool WhereList__Compare(const WhereList& a, const WhereList& b);
void WhereList__Free(WhereList& list);
// "   %4d %8X, %s\n": position from 1, node identity, element name.
void WhereList__Print(FILE* stream, const WhereList& list);
void DataSelectList__Copy(const DataSelectList& source, DataSelectList& target);
void DataSelectList__Free(DataSelectList& list);
void DataSelectList__Print(FILE* stream, const DataSelectList& list);
// The first value, taken out of the list; std::nullopt when the list is empty.
std::optional<std::string> DataSelectList__GetNextAndRemove(DataSelectList& list);

// ---- Dumps ----
void WriteDocument(FILE* stream, XmlDoc doc, bool noLinks, bool withText, bool withCData);
void WriteBlocks(FILE* stream, const WhereList& list, bool noLinks, bool withText, bool withCData);
void MainDocList__Print(FILE* stream, bool withLinks);

// ---- The error record ----
void InitXMLError(XMLError& err);
void SetXMLError(int code, const char* info, XMLError& err);
// "XML Error: <code> -> <Mess> [<Info>]" as a log line, when Code is not 0.
void WriteXMLError(FILE* logFile, const XMLError& err);
void AppendXMLError(const char* logFile, const XMLError& err);

// Closes every open document (for tests and process end).
void CloseAllXml();

// An open document that is closed (errors ignored) when it goes out of scope; Close closes it
// earlier and reports a failing close.
class ScopedXmlDoc {
 public:
  ScopedXmlDoc() = default;
  explicit ScopedXmlDoc(XmlDoc doc) : doc_(doc) {}
  ~ScopedXmlDoc();
  ScopedXmlDoc(const ScopedXmlDoc&) = delete;
  ScopedXmlDoc& operator=(const ScopedXmlDoc&) = delete;

  // OpenXml into this holder (a document held before is closed first).
  bool Open(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err);
  bool Close(XMLError& err);
  XmlDoc Get() const { return doc_; }

 private:
  XmlDoc doc_ = nullptr;
};

}  // namespace tak
