// Definitions are small: each is loaded whole (unscrambled when it is scrambled) and parsed
// with libxml2 without validation and without network access; only two attributes of the
// root and q_nr of q_data are looked at.
#include "results/QuestionColumns.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/ErrorRecord.h"
#include "formats/ExtCrypt.h"

namespace tak {

namespace fs = std::filesystem;

// Splits on every comma and trims spaces and tabs from each piece; pieces that are empty after
// trimming are skipped, so "a, ,b," gives {"a","b"} and "" gives nothing.
std::vector<std::string> ColumnList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" lets the piece after the last comma be read; start then passes text.size() and the
  // loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    const std::size_t a = name.find_first_not_of(" \t");
    const std::size_t b = name.find_last_not_of(" \t");
    // b is only used when a found a non-blank, so it is then at or after a.
    if (a != std::string::npos) out.push_back(name.substr(a, b - a + 1));
    start = end + 1;
  }
  return out;
}

namespace {

// xmlGetProp returns an allocated copy that must go back through xmlFree; a missing attribute
// gives "", which ColumnList turns into an empty list.
std::string Prop(xmlNodePtr node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Reads the definition; `number` := q_nr of its q_data.
bool ReadDefinition(const std::string& file, QuestionColumns& out, std::string& number, std::string& error) {
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  // size, not data.size(), is the length of the loaded content handed to the parser.
  if (!__LoadDataFromBCryptedFile(file.c_str(), data, size, os)) {
    error = file + ": cannot read the question definition: " + os.Mess;
    return false;
  }
  // The deleter frees the parsed tree on every return below; a parse failure leaves the pointer
  // null, which the root check turns into "not a question definition".
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlReadMemory(data.data(), static_cast<int>(size), file.c_str(), nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // Only a root element named exactly "question" is accepted.
  if (root == nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("question")) != 0) {
    error = file + ": not a question definition";
    return false;
  }
  out.Key = ColumnList(Prop(root, "q_key"));
  out.Volatile = ColumnList(Prop(root, "q_volatile"));
  out.Definition = file;
  // Cleared first so a definition without q_data reports no number. Only direct children of the
  // root are searched, and a later q_data overwrites an earlier one.
  number.clear();
  for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("q_data")) == 0)
      number = Prop(n, "q_nr");
  }
  return true;
}

// Group and file names that stay inside their directory.
bool PlainName(const std::string& name) {
  // Rejecting "", ".", ".." and any '/' keeps TOP/Groups/GROUP/QUESTION exactly two levels below
  // Groups.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool ReadQuestionColumns(const std::string& file, QuestionColumns& out, std::string& error) {
  // Reset first so a failed read leaves empty lists and no Definition.
  out = QuestionColumns();
  std::string number;
  return ReadDefinition(file, out, number, error);
}

bool FindQuestionColumns(const std::string& top, const std::string& group, const std::string& question,
                         const std::string& number, QuestionColumns& out, std::string& error) {
  out = QuestionColumns();
  // No top tree means there are no defaults, which is not an error.
  if (top.empty()) return true;
  const fs::path groups = fs::path(top) / "Groups";
  std::error_code ec;
  if (PlainName(group) && PlainName(question)) {
    const fs::path file = groups / group / question;
    // A missing file, or a failed check recorded in ec, counts as "no definition"; only a file
    // that exists but cannot be parsed returns false.
    if (!fs::is_regular_file(file, ec)) return true;
    return ReadQuestionColumns(file.string(), out, error);
  }
  // Without a name pair, a number is needed to search by.
  if (number.empty()) return true;
  std::vector<fs::path> files;
  // With ec, a missing Groups directory or an unreadable group yields an empty iteration instead
  // of an exception. The search by number only looks at ".xml" files, while a named lookup takes
  // the file name as given.
  for (const auto& g : fs::directory_iterator(groups, ec)) {
    if (!g.is_directory()) continue;
    std::error_code inner;
    for (const auto& f : fs::directory_iterator(g.path(), inner)) {
      if (f.is_regular_file() && f.path().extension() == ".xml") files.push_back(f.path());
    }
  }
  // Sorting full paths orders by group, then file name, so "the first match" is the same on every
  // run.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    QuestionColumns found;
    std::string nr;
    std::string ignored;  // a file that is no definition is not the one looked for
    if (!ReadDefinition(f.string(), found, nr, ignored)) continue;
    // The first file whose q_nr equals number wins; later files with the same number are not read.
    if (nr == number) {
      out = std::move(found);
      return true;
    }
  }
  return true;
}

}  // namespace tak
