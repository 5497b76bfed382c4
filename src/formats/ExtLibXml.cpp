// The query layer over the system's XML files, on libxml2.
#include "formats/ExtLibXml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/ExtRegEx.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"

namespace tak {

namespace {

constexpr const char* kLinkAttribute = "href";
constexpr const char* kValidityError = "validity error";

struct DocDeleter {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// A document reached through an "href" attribute, registered under the attribute's value.
struct LinkedDoc {
  std::string Link;
  DocPtr Doc;
};

struct MainDoc {
  std::string FileSpec;
  DocPtr Doc;
  std::vector<LinkedDoc> Links;
};

// What the parser reported while a document and its links were read.
struct ParserMessages {
  std::string Line;      // the line being assembled from the parser's pieces
  std::string Info;      // complete lines, joined by blanks, at most kErrInfoMax bytes
  bool Any = false;      // some message arrived
  bool Validity = false; // some line was a validity error
};

// Process-wide state of the XML layer.
struct XmlLayerState {
  // Every open main document with its linked documents, in opening order.
  std::vector<std::unique_ptr<MainDoc>> Docs;
  // Messages of the open in progress; null outside OpenXml.
  ParserMessages* Messages = nullptr;
};

XmlLayerState& State() {
  static XmlLayerState state;
  return state;
}

// ---- Error record ----

const char* XMLErrorText(int code) {
  switch (code) {
    case XML_ERR_PARSE: return "error parsing file";
    case XML_ERR_DTD: return "dtd check error";
    case XML_ERR_NOT_OPEN: return "document not open";
    default: return "unknown error";
  }
}

void CopyOSErrorToXMLError(const OSError& os, XMLError& err) {
  err.Code = os.Code;
  err.Info = os.Info;
  err.Mess = os.Mess;
}

// ---- Capturing the parser's messages ----

void FinishMessageLine(ParserMessages& messages) {
  if (messages.Line.empty()) return;
  if (messages.Line.find(kValidityError) != std::string::npos) messages.Validity = true;
  std::string& info = messages.Info;
  if (info.size() < kErrInfoMax) {
    if (!info.empty()) info.push_back(' ');
    info.append(messages.Line, 0, kErrInfoMax - std::min(info.size(), kErrInfoMax));
    if (info.size() > kErrInfoMax) info.resize(kErrInfoMax);
  }
  messages.Line.clear();
}

// libxml2 hands its formatted messages to this function in pieces; lines are assembled here.
void CaptureParserMessage(void* context, const char* format, ...) {
  auto* messages = static_cast<ParserMessages*>(context);
  if (messages == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[512];
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string piece;
  if (length >= static_cast<int>(sizeof small)) {
    piece.resize(static_cast<std::size_t>(length));
    std::vsnprintf(piece.data(), piece.size() + 1, format, again);
  } else if (length > 0) {
    piece.assign(small, static_cast<std::size_t>(length));
  }
  va_end(again);
  if (piece.empty()) return;
  messages->Any = true;
  for (char ch : piece) {
    if (ch == '\n') {
      FinishMessageLine(*messages);
    } else if (messages->Line.size() < 4 * kErrInfoMax) {
      messages->Line.push_back(ch);
    }
  }
}

// A loading failure, reported among the parser's own messages.
void ReportLoaderError(const char* what, const char* url) {
  if (ParserMessages* messages = State().Messages) {
    CaptureParserMessage(messages, "I/O error : %s \"%s\"\n", what, url);
  }
}

// Loads external entities (the DTDs) of local files through the scrambled-file loader, which
// returns plain files unchanged; the system installs its DTDs scrambled. Nothing is fetched
// from a network.
xmlParserInputPtr LoadLocalEntity(const char* url, const char* /*id*/, xmlParserCtxtPtr context) {
  if (url == nullptr) return nullptr;
  std::string path(url);
  if (path.rfind("file://", 0) == 0) {
    path.erase(0, 7);
  } else if (path.find("://") != std::string::npos) {
    ReportLoaderError("refusing to load external entity", url);
    return nullptr;
  }
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  if (!__LoadDataFromBCryptedFile(path.c_str(), data, size, os) || size > INT_MAX) {
    ReportLoaderError("failed to load external entity", url);
    return nullptr;
  }
  static const char kEmpty[] = "";
  xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateMem(
      size == 0 ? kEmpty : data.data(), static_cast<int>(size), XML_CHAR_ENCODING_NONE);
  if (buffer == nullptr) return nullptr;
  xmlParserInputPtr input = xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE);
  if (input == nullptr) {
    xmlFreeParserInputBuffer(buffer);
    return nullptr;
  }
  input->filename = reinterpret_cast<const char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(path.c_str())));
  return input;
}

// Routes the parser's messages and entity loading to this layer for the lifetime of an open.
class ParserHooks {
 public:
  explicit ParserHooks(ParserMessages& messages) : previousLoader_(xmlGetExternalEntityLoader()) {
    State().Messages = &messages;
    xmlSetGenericErrorFunc(&messages, CaptureParserMessage);
    xmlSetExternalEntityLoader(LoadLocalEntity);
  }
  ~ParserHooks() {
    xmlSetExternalEntityLoader(previousLoader_);
    xmlSetGenericErrorFunc(nullptr, nullptr);
    State().Messages = nullptr;
  }
  ParserHooks(const ParserHooks&) = delete;
  ParserHooks& operator=(const ParserHooks&) = delete;

 private:
  xmlExternalEntityLoader previousLoader_;
};

// Parses one file, unscrambling it first when asked. Null when the parser gave up or the file
// could not be read; the reason is among the captured messages, or in `err` for a file that
// could not be unscrambled.
DocPtr ParseFile(const std::string& fileSpec, bool validate, bool scrambled, XMLError& err) {
  const int options = XML_PARSE_NOBLANKS | XML_PARSE_NONET | (validate ? XML_PARSE_DTDVALID : 0);
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  if (scrambled) {
    if (!__LoadDataFromBCryptedFile(fileSpec.c_str(), data, size, os)) {
      CopyOSErrorToXMLError(os, err);
      return nullptr;
    }
  } else if (!__LoadDataFromFile(fileSpec.c_str(), data, size, os)) {
    // Read directly, a missing file is one of the parser's own complaints.
    ReportLoaderError("failed to load external entity", fileSpec.c_str());
    return nullptr;
  }
  if (size > INT_MAX) {
    SetXMLError(XML_ERR_PARSE, fileSpec.c_str(), err);
    return nullptr;
  }
  static const char kEmpty[] = "";
  return DocPtr(xmlReadMemory(size == 0 ? kEmpty : data.data(), static_cast<int>(size), fileSpec.c_str(),
                              nullptr, options));
}

// ---- Tree helpers ----

bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

bool NameIs(const xmlNode* node, const char* name) {
  return name != nullptr && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char* AttributeValueText(const xmlAttr* attr) {
  const xmlNode* child = attr->children;
  if (child == nullptr) return "";
  if (child->next == nullptr && child->content != nullptr &&
      (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)) {
    return reinterpret_cast<const char*>(child->content);
  }
  return nullptr;  // a value of several pieces: read with xmlNodeGetContent
}

// An attribute's value as a string.
std::string AttributeValue(const xmlAttr* attr) {
  if (const char* text = AttributeValueText(attr)) return text;
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
  std::string result = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return result;
}

// The value of the "href" attribute of an element, empty when it has none.
std::string LinkOf(const xmlNode* element) {
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (NameIs(reinterpret_cast<const xmlNode*>(attr), kLinkAttribute)) return AttributeValue(attr);
  }
  return {};
}

MainDoc* FindMainDocOf(const xmlDoc* doc) {
  for (auto& main : State().Docs) {
    if (main->Doc.get() == doc) return main.get();
    for (const auto& link : main->Links) {
      if (link.Doc.get() == doc) return main.get();
    }
  }
  return nullptr;
}

xmlDoc* FindLinkedDoc(const MainDoc& main, const std::string& link) {
  for (const auto& entry : main.Links) {
    if (entry.Link == link) return entry.Doc.get();
  }
  return nullptr;
}

// The document an "href" of `element` leads to, or null.
xmlDoc* LinkedDocOf(const xmlNode* element) {
  const std::string link = LinkOf(element);
  if (link.empty()) return nullptr;
  const MainDoc* main = FindMainDocOf(element->doc);
  return main ? FindLinkedDoc(*main, link) : nullptr;
}

// Path split by kind: attribute paths are "element.attribute"; content paths are the element.
struct PathParts {
  std::string Element;
  std::string Attribute;
};

PathParts SplitPath(const char* path, int kind) {
  PathParts parts;
  if (path == nullptr) return parts;
  if (kind == XML_KIND_ATTRIBUTE) {
    const char* dot = std::strchr(path, '.');
    if (dot == nullptr) {
      parts.Element = path;
    } else {
      parts.Element.assign(path, static_cast<std::size_t>(dot - path));
      parts.Attribute = dot + 1;
    }
  } else if (kind == XML_KIND_TEXT || kind == XML_KIND_CDATA) {
    parts.Element = path;
  }
  return parts;
}

xmlElementType ContentNodeType(int kind) {
  return kind == XML_KIND_CDATA ? XML_CDATA_SECTION_NODE : XML_TEXT_NODE;
}

// Documents being walked, so that documents linking each other are not entered twice on one
// path of the walk.
class WalkPath {
 public:
  bool Enter(const xmlDoc* doc) { return docs_.insert(doc).second; }
  void Leave(const xmlDoc* doc) { docs_.erase(doc); }

 private:
  std::unordered_set<const xmlDoc*> docs_;
};

// ---- Element search ----

struct ElementSearch {
  const char* ElemName;
  PathParts Path;
  const char* Value;
  bool Unconditional;
  XmlMatch Match;
  bool NoLinks;
  bool FirstOnly;
  std::vector<xmlNode*>* Found;
  std::unordered_set<const xmlNode*> Seen;
  XMLError* Err;
  bool Failed = false;
  bool Done = false;
};

// Compares a text with the search value; a pattern error ends the search.
bool ValueMatches(ElementSearch& search, const char* text) {
  if (text == nullptr) return false;
  if (search.Match.UseRegex != 1) return std::strcmp(text, search.Value) == 0;
  bool found = false;
  RegExError rx;
  if (!FindPattern(search.Match.Flags, search.Match.RegexMode, search.Value, text, found, rx)) {
    CopyOSErrorToXMLError(rx, *search.Err);
    search.Failed = true;
    return false;
  }
  return found;
}

// Does this one element carry the searched value?
bool ElementHasValue(ElementSearch& search, const xmlNode* element) {
  if (!NameIs(element, search.Path.Element.c_str())) return false;
  if (search.Match.Kind == XML_KIND_ATTRIBUTE) {
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
      if (NameIs(reinterpret_cast<const xmlNode*>(attr), search.Path.Attribute.c_str()) &&
          ValueMatches(search, AttributeValue(attr).c_str())) {
        return true;
      }
    }
    return false;
  }
  const xmlElementType type = ContentNodeType(search.Match.Kind);
  for (const xmlNode* child = element->children; child != nullptr && !search.Failed; child = child->next) {
    if (child->type == type && ValueMatches(search, reinterpret_cast<const char*>(child->content))) return true;
  }
  return false;
}

// Does some element among the siblings from `node`, or below them, carry the searched value?
bool SubtreeHasValue(ElementSearch& search, const xmlNode* node) {
  for (; node != nullptr && !search.Failed; node = node->next) {
    if (!IsElement(node)) continue;
    if (ElementHasValue(search, node) || SubtreeHasValue(search, node->children)) return true;
  }
  return false;
}

bool CandidateMatches(ElementSearch& search, const xmlNode* candidate) {
  if (search.Unconditional) return true;
  if (search.Match.Kind != XML_KIND_ATTRIBUTE && search.Match.Kind != XML_KIND_TEXT &&
      search.Match.Kind != XML_KIND_CDATA) {
    return false;
  }
  return ElementHasValue(search, candidate) || (!search.Failed && SubtreeHasValue(search, candidate->children));
}

void SearchElements(ElementSearch& search, xmlNode* node, WalkPath& path);

void SearchDocument(ElementSearch& search, xmlDoc* doc, WalkPath& path) {
  if (doc == nullptr || !path.Enter(doc)) return;
  SearchElements(search, doc->children, path);
  path.Leave(doc);
}

// One element, the document it links and its subtree, in document order.
void SearchElement(ElementSearch& search, xmlNode* element, WalkPath& path) {
  if (NameIs(element, search.ElemName) && CandidateMatches(search, element) &&
      search.Seen.insert(element).second) {
    search.Found->push_back(element);
    if (search.FirstOnly) {
      search.Done = true;
      return;
    }
  }
  if (search.Failed) return;
  if (!search.NoLinks) {
    if (xmlDoc* linked = LinkedDocOf(element)) SearchDocument(search, linked, path);
  }
  SearchElements(search, element->children, path);
}

// The elements among the siblings from `node`.
void SearchElements(ElementSearch& search, xmlNode* node, WalkPath& path) {
  for (; node != nullptr && !search.Failed && !search.Done; node = node->next) {
    if (IsElement(node)) SearchElement(search, node, path);
  }
}

bool IsOpen(const xmlDoc* doc) {
  if (doc == nullptr) return false;
  for (const auto& main : State().Docs) {
    if (main->Doc.get() == doc) return true;
  }
  return false;
}

ElementSearch MakeSearch(bool noLinks, const char* elemName, const char* path, const char* value,
                         const XmlMatch& match, bool firstOnly, std::vector<xmlNode*>& found, XMLError& err) {
  ElementSearch search{elemName,
                       SplitPath(path, match.Kind),
                       value,
                       path == nullptr || *path == '\0' || value == nullptr,
                       match,
                       noLinks,
                       firstOnly,
                       &found,
                       {},
                       &err};
  return search;
}

bool WhereInDocument(XmlDoc doc, bool noLinks, const char* elemName, const char* path, const char* value,
                     const XmlMatch& match, bool firstOnly, WhereList& list, XMLError& err) {
  InitXMLError(err);
  WhereList__Free(list);
  if (!IsOpen(doc)) {
    SetXMLError(XML_ERR_NOT_OPEN, "Where", err);
    return false;
  }
  list.Doc = doc;
  ElementSearch search = MakeSearch(noLinks, elemName, path, value, match, firstOnly, list.Nodes, err);
  WalkPath walk;
  SearchDocument(search, doc, walk);
  if (search.Failed) {
    WhereList__Free(list);
    return false;
  }
  return true;
}

// ---- Value selection ----

struct ValueSelection {
  PathParts Path;
  int Kind;
  bool FirstOnly;
  int32_t Record = 1;
  bool RecordHasValues = false;
  std::vector<DataSelectEntry>* Values;
  bool Done = false;
};

void TakeValue(ValueSelection& sel, const char* text) {
  sel.Values->push_back({sel.Record, text});
  sel.RecordHasValues = true;
  if (sel.FirstOnly) sel.Done = true;
}

void NextRecord(ValueSelection& sel) {
  if (!sel.RecordHasValues) return;
  ++sel.Record;
  sel.RecordHasValues = false;
}

void SelectFromElements(ValueSelection& sel, const xmlNode* node, WalkPath& path);

void SelectFromDocument(ValueSelection& sel, xmlDoc* doc, WalkPath& path) {
  if (doc == nullptr || !path.Enter(doc)) return;
  SelectFromElements(sel, doc->children, path);
  path.Leave(doc);
}

// Values of one element: its attribute (kind 1) or its non-blank text or CDATA children.
void SelectFromElement(ValueSelection& sel, const xmlNode* element) {
  if (!NameIs(element, sel.Path.Element.c_str())) return;
  if (sel.Kind == XML_KIND_ATTRIBUTE) {
    for (const xmlAttr* attr = element->properties; attr != nullptr && !sel.Done; attr = attr->next) {
      if (NameIs(reinterpret_cast<const xmlNode*>(attr), sel.Path.Attribute.c_str())) {
        TakeValue(sel, AttributeValue(attr).c_str());
        NextRecord(sel);
      }
    }
    return;
  }
  if (sel.Kind != XML_KIND_TEXT && sel.Kind != XML_KIND_CDATA) return;
  const xmlElementType type = ContentNodeType(sel.Kind);
  bool taken = false;
  for (const xmlNode* child = element->children; child != nullptr && !sel.Done; child = child->next) {
    if (child->type != type || child->content == nullptr || xmlIsBlankNode(child)) continue;
    TakeValue(sel, reinterpret_cast<const char*>(child->content));
    taken = true;
  }
  // The field elements of one record share a number; the last field closes the record.
  if (taken && xmlNextElementSibling(const_cast<xmlNode*>(element)) == nullptr) NextRecord(sel);
}

void SelectFromElements(ValueSelection& sel, const xmlNode* node, WalkPath& path) {
  for (; node != nullptr && !sel.Done; node = node->next) {
    if (!IsElement(node)) continue;
    SelectFromElement(sel, node);
    if (sel.Done) return;
    if (xmlDoc* linked = LinkedDocOf(node)) SelectFromDocument(sel, linked, path);
    SelectFromElements(sel, node->children, path);
  }
}

// Every value of the list's elements in order, numbered by record.
void CollectValues(const WhereList& list, const char* path, int kind, bool firstOnly,
                   std::vector<DataSelectEntry>& values) {
  ValueSelection sel{SplitPath(path, kind), kind, firstOnly, 1, false, &values};
  for (xmlNode* element : list.Nodes) {
    if (sel.Done) break;
    WalkPath walk;
    walk.Enter(element->doc);
    SelectFromElement(sel, element);
    if (sel.Done) break;
    if (xmlDoc* linked = LinkedDocOf(element)) SelectFromDocument(sel, linked, walk);
    SelectFromElements(sel, element->children, walk);
    // Each element of the list ends a record, whatever its inner layout.
    NextRecord(sel);
  }
}

bool SelectJoined(const WhereList& list, const char* path, int kind, bool firstOnly,
                  std::optional<std::string>& text, XMLError& err) {
  InitXMLError(err);
  text.reset();
  std::vector<DataSelectEntry> values;
  CollectValues(list, path, kind, firstOnly, values);
  if (values.empty()) return true;
  std::size_t length = values.size() - 1;
  for (const auto& v : values) length += v.Value.size();
  std::string joined;
  joined.reserve(length);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(values[i].Value);
  }
  text = std::move(joined);
  return true;
}

// ---- Dumps ----

void Indent(FILE* stream, int level) {
  for (int i = 0; i < level; ++i) std::fputs("   ", stream);
}

struct DumpOptions {
  bool NoLinks;
  bool WithText;
  bool WithCData;
};

void DumpElements(FILE* stream, const xmlNode* node, int level, const DumpOptions& options, WalkPath& path,
                  bool siblings);

void DumpDocument(FILE* stream, xmlDoc* doc, int level, const DumpOptions& options, WalkPath& path) {
  if (doc == nullptr || !path.Enter(doc)) return;
  DumpElements(stream, doc->children, level, options, path, true);
  path.Leave(doc);
}

void DumpElement(FILE* stream, const xmlNode* element, int level, const DumpOptions& options, WalkPath& path) {
  Indent(stream, level);
  std::fprintf(stream, "<ELEMENT>%s\n", element->name);
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (!options.NoLinks && NameIs(reinterpret_cast<const xmlNode*>(attr), kLinkAttribute)) {
      if (xmlDoc* linked = LinkedDocOf(element)) {
        DumpDocument(stream, linked, level + 1, options, path);
        continue;
      }
    }
    Indent(stream, level + 1);
    std::fprintf(stream, "<ATTR>:%s=%s\n", attr->name, AttributeValue(attr).c_str());
  }
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->content == nullptr || xmlIsBlankNode(child)) continue;
    if (child->type == XML_TEXT_NODE && options.WithText) {
      Indent(stream, level + 1);
      std::fprintf(stream, "<TEXT>%s\n", child->content);
    } else if (child->type == XML_CDATA_SECTION_NODE && options.WithCData) {
      Indent(stream, level + 1);
      std::fprintf(stream, "<CDATA>%s\n", child->content);
    }
  }
  DumpElements(stream, element->children, level + 1, options, path, true);
}

void DumpElements(FILE* stream, const xmlNode* node, int level, const DumpOptions& options, WalkPath& path,
                  bool siblings) {
  for (; node != nullptr; node = siblings ? node->next : nullptr) {
    if (IsElement(node)) DumpElement(stream, node, level, options, path);
  }
}

// ---- Opening ----

// True when the file a link names lies inside `dir`: the link is relative, has no ".."
// component, and the file it reaches (symbolic links followed) is below the real directory.
// A link that names no existing file passes here; opening it reports that.
bool LinkStaysInside(const std::string& dir, const std::string& link, const std::string& spec) {
  std::string path = link;
  RepairOsSlashes(path);  // a backslash separates components as well
  if (path.empty() || path[0] == '/') return false;
  bool parent = false;
  ForEachField('/', path, [&](std::string_view part) { parent = parent || part == ".."; });
  if (parent) return false;
  std::unique_ptr<char, decltype(&std::free)> realDir(::realpath(dir.empty() ? "." : dir.c_str(), nullptr),
                                                      &std::free);
  std::unique_ptr<char, decltype(&std::free)> realFile(::realpath(spec.c_str(), nullptr), &std::free);
  if (!realDir || !realFile) return true;
  const std::string_view base(realDir.get());
  const std::string_view file(realFile.get());
  return file.size() > base.size() && file.starts_with(base) && (base == "/" || file[base.size()] == '/');
}

// Loads the documents linked from the subtree of `node`, each link text once, and their links.
// A link that would leave the directory of the main document is refused.
bool LoadLinks(MainDoc& main, const xmlNode* node, const std::string& dir, bool validate, bool scrambled,
               XMLError& err) {
  for (; node != nullptr; node = node->next) {
    if (!IsElement(node)) continue;
    const std::string link = LinkOf(node);
    if (!link.empty() && FindLinkedDoc(main, link) == nullptr) {
      std::string spec;
      AddFNameToDir(dir.c_str(), link.c_str(), spec);
      if (!LinkStaysInside(dir, link, spec)) {
        SetXMLError(XML_ERR_PARSE, spec.c_str(), err);
        err.Mess = "linked document lies outside the directory of the document linking it";
        return false;
      }
      DocPtr doc = ParseFile(spec, validate, scrambled, err);
      if (doc == nullptr) {
        if (err.Code == 0) SetXMLError(XML_ERR_PARSE, spec.c_str(), err);
        return false;
      }
      xmlDoc* linked = doc.get();
      main.Links.push_back({link, std::move(doc)});
      if (!LoadLinks(main, linked->children, dir, validate, scrambled, err)) return false;
    }
    if (!LoadLinks(main, node->children, dir, validate, scrambled, err)) return false;
  }
  return true;
}

void RemoveMainDoc(const xmlDoc* doc) {
  auto& docs = State().Docs;
  docs.erase(std::remove_if(docs.begin(), docs.end(),
                            [doc](const std::unique_ptr<MainDoc>& main) { return main->Doc.get() == doc; }),
             docs.end());
}

std::string XMLErrorLine(const XMLError& err) {
  return BuildErrorLogLine("XML Error: ", err.Code, err.Mess, err.Info);
}

// ---- Smallest documents of a DTD ----

// Writes the least element tree that a DTD's declarations accept. An element already being
// built higher up ends that branch: the smallest tree never nests an element in itself, and
// this keeps recursive declarations finite. A budget of steps bounds models whose choices
// multiply, and a limit of nesting the stack (a DTD may come from anywhere).
class SmallestDocBuilder {
 public:
  explicit SmallestDocBuilder(xmlDtd* dtd) : dtd_(dtd) {}

  // Appends the smallest `name` element to `out`; false when none can be made up.
  bool Element(const xmlChar* name, int depth, std::string& out) {
    if (name == nullptr || --budget_ < 0 || depth > kMaxDepth) return false;
    const std::string key(reinterpret_cast<const char*>(name));
    if (building_.count(key) != 0) return false;
    xmlElement* decl = xmlGetDtdElementDesc(dtd_, name);
    if (decl == nullptr || decl->etype == XML_ELEMENT_TYPE_UNDEFINED) return false;
    building_.insert(key);
    std::string text = "<" + key;
    bool ok = Attributes(decl, text);
    std::string content;
    if (ok && decl->etype == XML_ELEMENT_TYPE_ELEMENT) ok = Content(decl->content, depth, content);
    building_.erase(key);
    if (!ok) return false;
    if (content.empty()) {
      text += "/>";
    } else {
      text += ">" + content + "</" + key + ">";
    }
    out += text;
    return true;
  }

 private:
  // Required attributes only; a #FIXED or defaulted one is supplied by the DTD itself.
  static bool Attributes(const xmlElement* decl, std::string& out) {
    for (const xmlAttribute* attr = decl->attributes; attr != nullptr; attr = attr->nexth) {
      if (attr->def != XML_ATTRIBUTE_REQUIRED) continue;
      const char* value = nullptr;
      if (attr->tree != nullptr && attr->tree->name != nullptr) {
        value = reinterpret_cast<const char*>(attr->tree->name);  // a name token: nothing to escape
      } else if (attr->atype == XML_ATTRIBUTE_CDATA) {
        value = "";
      } else {
        return false;  // IDs, references and tokens cannot be made up
      }
      out.push_back(' ');
      if (attr->prefix != nullptr)
        out.append(reinterpret_cast<const char*>(attr->prefix)).push_back(':');
      out.append(reinterpret_cast<const char*>(attr->name))
          .append("=\"")
          .append(value)
          .push_back('"');
    }
    return true;
  }

  // The least content of `model`. A list "a, b, c" or "a | b | c" is a chain of pairs through
  // c2, walked in a loop, so that its length costs no stack; nesting is bounded by kMaxDepth.
  bool Content(const xmlElementContent* model, int depth, std::string& out) {
    if (model == nullptr) return true;
    if (--budget_ < 0 || depth > kMaxDepth) return false;
    if (model->ocur == XML_ELEMENT_CONTENT_OPT || model->ocur == XML_ELEMENT_CONTENT_MULT) {
      return true;
    }
    switch (model->type) {
      case XML_ELEMENT_CONTENT_PCDATA:
        return true;
      case XML_ELEMENT_CONTENT_ELEMENT: {
        if (model->prefix == nullptr) return Element(model->name, depth + 1, out);
        std::string qualified = reinterpret_cast<const char*>(model->prefix);
        qualified.append(":").append(reinterpret_cast<const char*>(model->name));
        return Element(reinterpret_cast<const xmlChar*>(qualified.c_str()), depth + 1, out);
      }
      case XML_ELEMENT_CONTENT_SEQ:
        for (const xmlElementContent* pair = model;; pair = pair->c2) {
          if (!Content(pair->c1, depth + 1, out)) return false;
          if (!ContinuesChain(pair, XML_ELEMENT_CONTENT_SEQ)) return Content(pair->c2, depth + 1, out);
        }
      case XML_ELEMENT_CONTENT_OR: {
        std::optional<std::string> best;
        const auto consider = [&](const xmlElementContent* choice) {
          std::string text;
          if (Content(choice, depth + 1, text) && (!best || text.size() < best->size())) {
            best = std::move(text);
          }
        };
        for (const xmlElementContent* pair = model;; pair = pair->c2) {
          consider(pair->c1);
          if (!ContinuesChain(pair, XML_ELEMENT_CONTENT_OR)) {
            consider(pair->c2);
            break;
          }
        }
        if (!best) return false;
        out += *best;
        return true;
      }
    }
    return false;
  }

  // Whether the second half of `pair` is the next pair of the same list.
  static bool ContinuesChain(const xmlElementContent* pair, xmlElementContentType type) {
    const xmlElementContent* next = pair->c2;
    return next != nullptr && next->type == type && next->ocur == XML_ELEMENT_CONTENT_ONCE;
  }

  static constexpr int kMaxDepth = 512;
  xmlDtd* dtd_;
  std::set<std::string> building_;
  long budget_ = 100000;
};

// The DTD text as an internal subset: a leading text declaration, allowed only in an external
// DTD, is cut off.
std::string_view InternalSubsetOf(std::string_view dtd) {
  std::size_t start = 0;
  while (start < dtd.size() && std::strchr(" \t\r\n", dtd[start]) != nullptr) ++start;
  if (dtd.substr(start, 5) == "<?xml") {
    const std::size_t end = dtd.find("?>", start);
    if (end != std::string_view::npos) return dtd.substr(end + 2);
  }
  return dtd;
}

// Parses a document held in memory, validating it; true when it is well-formed and valid.
// The parser's messages are kept in `messages`.
bool ParsesValid(const std::string& text, ParserMessages& messages) {
  ParserHooks hooks(messages);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return false;
  DocPtr doc(xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "new document",
                               nullptr, XML_PARSE_NONET | XML_PARSE_DTDVALID));
  const bool valid = doc != nullptr && ctxt->wellFormed != 0 && ctxt->valid != 0;
  xmlFreeParserCtxt(ctxt);
  xmlResetLastError();
  FinishMessageLine(messages);
  return valid && !messages.Validity;
}

}  // namespace

// ---- Opening and closing ----

XmlDoc OpenXml(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err) {
  InitXMLError(err);
  if (fileSpec == nullptr || *fileSpec == '\0') {
    SetXMLError(XML_ERR_PARSE, fileSpec ? fileSpec : "NULL", err);
    return nullptr;
  }
  std::string dir;
  ExtractFilePath(fileSpec, dir);

  ParserMessages messages;
  auto main = std::make_unique<MainDoc>();
  main->FileSpec = fileSpec;
  bool loaded = false;
  {
    ParserHooks hooks(messages);
    main->Doc = ParseFile(main->FileSpec, validate, scrambled, err);
    loaded = main->Doc != nullptr &&
             LoadLinks(*main, main->Doc->children, dir, validate, scrambled, err);
    xmlResetLastError();
  }
  FinishMessageLine(messages);

  if (loaded) {
    const bool failed = ignoreMessages ? messages.Validity : messages.Any;
    if (failed) {
      SetXMLError(messages.Validity && validate ? XML_ERR_DTD : XML_ERR_PARSE, nullptr, err);
      err.Info = messages.Info;
      loaded = false;
    }
  } else if (err.Code == 0) {
    if (messages.Any) {
      SetXMLError(messages.Validity && validate ? XML_ERR_DTD : XML_ERR_PARSE, nullptr, err);
      err.Info = messages.Info;
    } else {
      SetXMLError(XML_ERR_PARSE, fileSpec, err);
    }
  }
  if (!loaded) return nullptr;
  XmlDoc doc = main->Doc.get();
  State().Docs.push_back(std::move(main));
  return doc;
}

bool CloseXml(XmlDoc& doc, XMLError& err) {
  InitXMLError(err);
  if (!IsOpen(doc)) {
    SetXMLError(XML_ERR_NOT_OPEN, "CloseXml", err);
    return false;
  }
  RemoveMainDoc(doc);
  doc = nullptr;
  return true;
}

bool CheckXml(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err) {
  XmlDoc doc = OpenXml(fileSpec, validate, ignoreMessages, scrambled, err);
  if (doc == nullptr) return false;
  return CloseXml(doc, err);
}

void CloseAllXml() { State().Docs.clear(); }

// ---- New documents ----

bool BuildSmallestXmlDocument(std::string_view dtd, const char* root, std::string& out,
                              XMLError& err) {
  InitXMLError(err);
  out.clear();
  if (dtd.find("<!DOCTYPE") != std::string_view::npos) {
    out.assign(dtd);
    return true;
  }
  const std::string rootName = root != nullptr ? root : "";
  std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + rootName + " [\n";
  head.append(InternalSubsetOf(dtd));
  if (head.back() != '\n') head.push_back('\n');
  head += "]>\n";
  out = head + "<" + rootName +
        "/>\n";  // the empty document of the type, until a better one is found
  if (rootName.empty() || out.size() > INT_MAX) {
    SetXMLError(XML_ERR_PARSE, rootName.c_str(), err);
    return false;
  }

  // The declarations come from the empty document's own internal subset.
  ParserMessages messages;
  std::string body;
  bool built = false;
  {
    ParserHooks hooks(messages);
    DocPtr empty(xmlReadMemory(out.data(), static_cast<int>(out.size()), "new document", nullptr,
                               XML_PARSE_NONET));
    xmlResetLastError();
    if (empty != nullptr && empty->intSubset != nullptr) {
      SmallestDocBuilder builder(empty->intSubset);
      built = builder.Element(reinterpret_cast<const xmlChar*>(rootName.c_str()), 0, body);
    }
  }
  FinishMessageLine(messages);
  if (!built) {
    SetXMLError(messages.Any ? XML_ERR_PARSE : XML_ERR_DTD, rootName.c_str(), err);
    if (messages.Any) err.Info = messages.Info;
    return false;
  }
  std::string smallest = head + body + "\n";
  ParserMessages check;
  if (!ParsesValid(smallest, check)) {
    SetXMLError(XML_ERR_DTD, rootName.c_str(), err);
    if (check.Any) err.Info = check.Info;
    return false;
  }
  out = std::move(smallest);
  return true;
}

ScopedXmlDoc::~ScopedXmlDoc() {
  if (doc_ != nullptr) {
    XMLError ignored;
    CloseXml(doc_, ignored);
  }
}

bool ScopedXmlDoc::Open(const char* fileSpec, bool validate, bool ignoreMessages, bool scrambled, XMLError& err) {
  if (doc_ != nullptr) {
    XMLError ignored;
    CloseXml(doc_, ignored);
  }
  doc_ = OpenXml(fileSpec, validate, ignoreMessages, scrambled, err);
  return doc_ != nullptr;
}

bool ScopedXmlDoc::Close(XMLError& err) { return CloseXml(doc_, err); }

// ---- Selecting elements ----

bool Where(XmlDoc doc, bool noLinks, const char* elemName, const char* path, const char* value,
           const XmlMatch& match, WhereList& list, XMLError& err) {
  return WhereInDocument(doc, noLinks, elemName, path, value, match, false, list, err);
}

bool WhereOne(XmlDoc doc, bool noLinks, const char* elemName, const char* path, const char* value,
              const XmlMatch& match, WhereList& list, XMLError& err) {
  return WhereInDocument(doc, noLinks, elemName, path, value, match, true, list, err);
}

bool AndWhere(const WhereList& list, bool noLinks, const char* elemName, const char* path, const char* value,
              const XmlMatch& match, WhereList& newList, XMLError& err) {
  InitXMLError(err);
  WhereList result;
  result.Doc = list.Doc;
  ElementSearch search = MakeSearch(noLinks, elemName, path, value, match, false, result.Nodes, err);
  for (xmlNode* element : list.Nodes) {
    WalkPath walk;
    walk.Enter(element->doc);
    SearchElement(search, element, walk);
    if (search.Failed) {
      WhereList__Free(newList);
      return false;
    }
  }
  newList = std::move(result);
  return true;
}

// ---- Reading values ----

bool SelectOne(const WhereList& list, const char* path, int kind, std::optional<std::string>& text,
               XMLError& err) {
  return SelectJoined(list, path, kind, true, text, err);
}

bool SelectAll(const WhereList& list, const char* path, int kind, std::optional<std::string>& text,
               XMLError& err) {
  return SelectJoined(list, path, kind, false, text, err);
}

bool SelectDo(const WhereList& list, const char* path, int kind, DataSelectList& dataList, XMLError& err) {
  InitXMLError(err);
  std::vector<DataSelectEntry> values;
  CollectValues(list, path, kind, false, values);
  dataList.Entries.assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  return true;
}

bool SelectIntoBlocks(const WhereList& list, const char* path, int kind, char delim, bool quote,
                      TBlockArrayRec* blocks, XMLError& err) {
  InitXMLError(err);
  if (blocks == nullptr) {
    OSError os;
    SetOSError(12, "SelectIntoBlocks", os);
    CopyOSErrorToXMLError(os, err);
    return false;
  }
  TBlockArray__Clear(blocks);
  std::vector<DataSelectEntry> values;
  CollectValues(list, path, kind, false, values);
  TStrings fields;
  std::string block;
  for (std::size_t i = 0; i < values.size();) {
    TStrings__Clear(fields);
    const int32_t record = values[i].RecordNumber;
    for (; i < values.size() && values[i].RecordNumber == record; ++i) {
      TStrings__Add(fields, std::move(values[i].Value));
    }
    CombineAllFields(delim, quote, fields, block);
    if (!TBlockArray__Add(blocks, std::string_view(block))) {
      TBlockArray__Clear(blocks);
      OSError os;
      SetOSError(12, "SelectIntoBlocks", os);
      CopyOSErrorToXMLError(os, err);
      return false;
    }
  }
  return true;
}

// ---- Lists ----

void WhereList__Copy(const WhereList& source, WhereList& target) { target = source; }

bool WhereList__Compare(const WhereList& a, const WhereList& b) {
  return a.Doc == b.Doc && a.Nodes == b.Nodes;
}

void WhereList__Free(WhereList& list) {
  list.Doc = nullptr;
  list.Nodes.clear();
}

void WhereList__Print(FILE* stream, const WhereList& list) {
  int position = 1;
  for (const xmlNode* node : list.Nodes) {
    std::fprintf(stream, "   %4d %8X, %s\n", position++,
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(node)),
                 reinterpret_cast<const char*>(node->name));
  }
}

void DataSelectList__Copy(const DataSelectList& source, DataSelectList& target) { target = source; }

void DataSelectList__Free(DataSelectList& list) { list.Entries.clear(); }

void DataSelectList__Print(FILE* stream, const DataSelectList& list) {
  for (const auto& entry : list.Entries) std::fprintf(stream, "%s\n", entry.Value.c_str());
}

std::optional<std::string> DataSelectList__GetNextAndRemove(DataSelectList& list) {
  if (list.Entries.empty()) return std::nullopt;
  std::string value = std::move(list.Entries.front().Value);
  list.Entries.pop_front();
  return value;
}

// ---- Dumps ----

void WriteDocument(FILE* stream, XmlDoc doc, bool noLinks, bool withText, bool withCData) {
  if (stream == nullptr || doc == nullptr) return;
  WalkPath walk;
  DumpDocument(stream, doc, 0, {noLinks, withText, withCData}, walk);
}

void WriteBlocks(FILE* stream, const WhereList& list, bool noLinks, bool withText, bool withCData) {
  if (stream == nullptr) return;
  for (const xmlNode* element : list.Nodes) {
    WalkPath walk;
    walk.Enter(element->doc);
    DumpElements(stream, element, 0, {noLinks, withText, withCData}, walk, false);
  }
}

void MainDocList__Print(FILE* stream, bool withLinks) {
  if (stream == nullptr) return;
  for (const auto& main : State().Docs) {
    std::fprintf(stream, "   %s\n", main->FileSpec.c_str());
    if (!withLinks) continue;
    for (const auto& link : main->Links) std::fprintf(stream, "   %s%s\n", "   ", link.Link.c_str());
  }
}

// ---- The error record ----

void InitXMLError(XMLError& err) { InitExtError(err); }

void SetXMLError(int code, const char* info, XMLError& err) {
  err.Code = code;
  CheckErrInfo(info, err.Info);
  err.Mess = XMLErrorText(code);
}

void WriteXMLError(FILE* logFile, const XMLError& err) {
  if (err.Code == 0) return;
  __WriteLineToLog(logFile, XMLErrorLine(err).c_str());
}

void AppendXMLError(const char* logFile, const XMLError& err) {
  if (err.Code == 0) return;
  __AppendLineToLog(logFile, XMLErrorLine(err).c_str());
}

}  // namespace tak
