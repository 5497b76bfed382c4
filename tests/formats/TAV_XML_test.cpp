/*
 * Checks the conversion of a run's raw output into XML documents, which are then validated by
 * libxml2. ConvertOutFileToXMLFile turns a header file of KEY=value lines (encoding, column names,
 * formats and descriptions) and a data file into a data_out document. In the data file, records
 * end in 0x01 and fields are split by 0x02. ConvertLogFileToXMLFile wraps the log in one CDATA
 * section. ConvertTAKOutputIntoXMLOutput runs both conversions, converts the documents to UTF-8,
 * and removes or keeps the sources. The fixture installs the shipped DTDs in scrambled form and
 * fills in the input paths; each document is parsed with DTD validation and read back through
 * small node helpers.
 */
#include "formats/TAV_XML.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/ExtConvert.h"
#include "formats/ExtFiles.h"
#include "base/TStrings.h"
#include "support/TestSupport.h"
#include "formats/ExtCrypt.h"

namespace tak {
namespace {

// ---- Parsing the produced documents ----

// A document read back with libxml2, validated against the DTD it embeds.
struct ParsedDoc {
  // The document is owned by this struct and freed once in the destructor, which is why copying is
  // deleted.
  xmlDocPtr doc = nullptr;
  bool valid = false;
  std::string errors;
  ParsedDoc() = default;
  ParsedDoc(const ParsedDoc&) = delete;
  ParsedDoc& operator=(const ParsedDoc&) = delete;
  ~ParsedDoc() {
    if (doc) xmlFreeDoc(doc);
  }
  xmlNodePtr Root() const { return doc ? xmlDocGetRootElement(doc) : nullptr; }
};

// Appends each libxml2 message to the std::string passed as context, with no separator between
// messages.
void CollectError(void* ctx, const xmlError* e) {
  auto* out = static_cast<std::string*>(ctx);
  if (e && e->message) *out += e->message;
}

// Parses `path` with DTD validation; the result says whether it was well-formed and valid.
void ParseValid(const std::string& path, ParsedDoc& out) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  ASSERT_NE(ctxt, nullptr);
  // The handler is process-wide and points at out.errors, so it is removed again before returning.
  // If it stayed installed, later parses would write into a string that may no longer exist.
  xmlSetStructuredErrorFunc(&out.errors, reinterpret_cast<xmlStructuredErrorFunc>(CollectError));
  // XML_PARSE_DTDVALID validates against the DTD embedded in the document head. XML_PARSE_NONET
  // keeps the parser from fetching anything over the network.
  out.doc = xmlCtxtReadFile(ctxt, path.c_str(), nullptr, XML_PARSE_DTDVALID | XML_PARSE_NONET);
  // A returned document is not enough, because libxml2 hands back a tree for a well-formed file
  // that fails validation. The context's valid and wellFormed flags are therefore checked too.
  out.valid = out.doc != nullptr && ctxt->valid != 0 && ctxt->wellFormed != 0;
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlFreeParserCtxt(ctxt);
}

std::string Name(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }

std::string Content(xmlNodePtr n) {
  xmlChar* c = xmlNodeGetContent(n);
  // xmlNodeGetContent joins the text of all descendants, CDATA included, so an o_f element reads
  // as its field value. A null result becomes an empty string.
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

std::string Attr(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string s = v ? reinterpret_cast<const char*>(v) : "<none>";
  xmlFree(v);
  return s;
}

std::vector<xmlNodePtr> Children(xmlNodePtr n, const char* name = nullptr) {
  std::vector<xmlNodePtr> out;
  if (!n) return out;
  // Only element nodes count, so the line breaks written between elements are skipped. A null
  // parent gives an empty list, which lets Child calls be chained without a crash.
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && (!name || Name(c) == name)) out.push_back(c);
  return out;
}

xmlNodePtr Child(xmlNodePtr n, const char* name) {
  auto v = Children(n, name);
  return v.empty() ? nullptr : v.front();
}

// The records of a data_out document as text read by the parser.
std::vector<std::vector<std::string>> Records(xmlNodePtr output) {
  std::vector<std::vector<std::string>> out;
  // Each o_r becomes one row of its o_f texts, in document order. A document without o_records
  // yields no rows.
  for (xmlNodePtr r : Children(Child(output, "o_records"), "o_r")) {
    out.emplace_back();
    for (xmlNodePtr f : Children(r, "o_f")) out.back().push_back(Content(f));
  }
  return out;
}

// ---- Fixture ----

class TavXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSError err;
    // The DTDs live two levels under the temporary directory, and any missing parents are created.
    settings_.DtdDir = dir_.Path("top/Dtd");
    ASSERT_TRUE(__ForceDirectories(settings_.DtdDir.c_str(), err)) << err.Mess;
    // The installed DTDs are the shipped ones, stored scrambled.
    for (const char* name : {kDataOutDtdName, kDataLogDtdName, kKWServiceDtdName}) {
      TStrings lines;
      const std::string src = std::string(TAK_SOURCE_DIR) + "/share/dtd/" + name;
      ASSERT_TRUE(TStrings__LoadFromFile(lines, src.c_str(), err)) << src;
      const std::string dst = DtdSpec(name);
      ASSERT_TRUE(TStrings__SaveToBCryptedFile(lines, dst.c_str(), err)) << dst;
    }
    ASSERT_TRUE(__ForceDirectories(dir_.Path("out").c_str(), err));
    iface_.OutputDir = dir_.Path("out");
    // OsEncoding is the code page reported when the header names no encoding, as
    // MissingHeaderGivesRecordsOnly checks.
    iface_.OsEncoding = "ISO-8859-1";
    // The question number and version become the o_q_nr and o_version attributes of the root
    // element.
    exec_.QuestionNumber = "17";
    exec_.Version = "1.2";
    // The header, data and log inputs lie in the output directory itself. DocumentsInOutput skips
    // them because their names contain no .xml.
    exec_.HdrFile = dir_.Path("out/q.hdr");
    exec_.OutFile = dir_.Path("out/q.out");
    exec_.LogFile = dir_.Path("out/q.log");
    OSError libErr;
    // The conversion library is initialised before each test, because several tests convert
    // documents to UTF-8.
    ASSERT_TRUE(__InitConversionLib(libErr)) << libErr.Mess;
  }
  std::string DtdSpec(std::string_view name) const { return settings_.DtdDir + "/" + std::string(name); }
  // The documents (and partial documents) in the output directory.
  std::vector<std::string> DocumentsInOutput() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(iface_.OutputDir)) {
      const std::string name = e.path().filename().string();
      // This is a substring test, not a suffix test, so names with more text after .xml are
      // counted as well.
      if (name.find(".xml") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  void WriteHeader(std::string_view text) { test::WriteFileBytes(exec_.HdrFile, text); }
  void WriteData(std::string_view bytes) { test::WriteFileBytes(exec_.OutFile, bytes); }
  void WriteLog(std::string_view bytes) { test::WriteFileBytes(exec_.LogFile, bytes); }

  // Writes the data_out document, which must succeed, and parses it (well-formed and valid).
  void MakeOut(ParsedDoc& doc) {
    OSError err;
    // An ASSERT here returns from MakeOut only, so after a failure the calling test continues with
    // the document unparsed.
    ASSERT_TRUE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err)) << err.Code << " " << err.Mess;
    ParseValid(results_.OutXmlFile, doc);
    ASSERT_TRUE(doc.valid) << results_.OutXmlFile << ": " << doc.errors << "\n"
                           << test::ReadFileBytes(results_.OutXmlFile);
  }
  void MakeLog(ParsedDoc& doc) {
    OSError err;
    ASSERT_TRUE(ConvertLogFileToXMLFile(settings_, iface_, exec_, results_, err)) << err.Code << " " << err.Mess;
    ParseValid(results_.LogXmlFile, doc);
    ASSERT_TRUE(doc.valid) << results_.LogXmlFile << ": " << doc.errors;
  }
  // The document's bytes after its head (the DTD's closing line).
  static std::string Body(const std::string& path) {
    const std::string all = test::ReadFileBytes(path);
    // The head ends with the DTD's closing line, ]> and a newline, and the body starts three bytes
    // after its start. A file without that line is returned whole.
    const std::size_t at = all.find("]>\n");
    return at == std::string::npos ? all : all.substr(at + 3);
  }

  test::ScopedTempDir dir_{"tavxml"};
  XmlOutputSettings settings_;
  InterfaceInfo iface_;
  ComponentExecuteInfo exec_;
  ExecuteResults results_;
};

// ---- data_out ----

TEST_F(TavXmlTest, DataOutDocumentLayoutIsExact) {
  // ENCODING holds a key, the byte 0x03 and a value. COL_NAME_1 is quoted and COL_FORMAT_1 is not,
  // yet both come out without quotes.
  WriteHeader("ENCODING=KW_ENCODING\x03" "8859_1\nCOL_NAME_1=\"id\"\nCOL_FORMAT_1=LONG(n)\n");
  WriteData("1\x01" "2\x01");
  OSError err;
  ASSERT_TRUE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err)) << err.Mess;
  const std::string all = test::ReadFileBytes(results_.OutXmlFile);
  // rfind from position 0 tests only for a prefix: the XML declaration, a DOCTYPE with root
  // output, and the start of the embedded DTD.
  EXPECT_EQ(all.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE output [\n<!ELEMENT output ", 0), 0u) << all;
  // Names, descriptions, encoding values and fields go into CDATA sections, while the format is
  // plain text. A column without COL_DESC still gets an empty o_col_desc, and each field sits on
  // its own line between the o_r tags.
  EXPECT_EQ(Body(results_.OutXmlFile),
            "<output o_q_nr=\"17\" o_version=\"1.2\">\n"
            "<o_encoding>\n"
            "<o_enc_value o_enc_name=\"KW_ENCODING\"><![CDATA[8859_1]]></o_enc_value>\n"
            "</o_encoding>\n"
            "<o_columns o_col_total=\"1\">\n"
            "<o_column o_col_nr=\"1\">\n"
            "<o_col_name><![CDATA[id]]></o_col_name>\n"
            "<o_col_format>LONG(n)</o_col_format>\n"
            "<o_col_desc><![CDATA[]]></o_col_desc>\n"
            "</o_column>\n"
            "</o_columns>\n"
            "<o_records>\n"
            "<o_r>\n<o_f><![CDATA[1]]></o_f>\n</o_r>\n"
            "<o_r>\n<o_f><![CDATA[2]]></o_f>\n</o_r>\n"
            "</o_records>\n"
            "</output>\n");
  // The code page reported is the KW_ENCODING value taken from the header.
  EXPECT_EQ(results_.ConvCodePage, "8859_1");
  // The document lies under OutputDir, with a name ending in _out.xml.
  EXPECT_EQ(results_.OutXmlFile.substr(0, iface_.OutputDir.size() + 1), iface_.OutputDir + "/");
  EXPECT_TRUE(results_.OutXmlFile.ends_with("_out.xml")) << results_.OutXmlFile;
}

TEST_F(TavXmlTest, MissingHeaderGivesRecordsOnly) {
  // No header file is written in this test, so only records can appear.
  WriteData("x\x01");
  ParsedDoc doc;
  MakeOut(doc);
  EXPECT_EQ(Child(doc.Root(), "o_encoding"), nullptr);
  EXPECT_EQ(Child(doc.Root(), "o_columns"), nullptr);
  EXPECT_EQ(Records(doc.Root()), (std::vector<std::vector<std::string>>{{"x"}}));
  EXPECT_EQ(results_.ConvCodePage, "ISO-8859-1");  // OsEncoding
}

TEST_F(TavXmlTest, EncodingListWithoutHeaderValue) {
  // Entries are separated by 0x02 and split into name and value at 0x03. "broken" has no 0x03, so
  // it is left out of every result below.
  iface_.OsEncodings = std::string("KW_ENCODING\x03" "UTF-8\x02" "LANG\x03" "de_DE\x02" "broken");
  struct Case {
    const char* header;
    int32_t method;
    std::vector<std::pair<std::string, std::string>> want;
    const char* codePage;
  } cases[] = {
      // No header value: the connection's entries.
      {"", 0, {{"KW_ENCODING", "UTF-8"}, {"LANG", "de_DE"}}, "UTF-8"},
      // Quotes around nothing count as no value; a method replaces the KW_ENCODING entry.
      {"ENCODING=\"\"\n", 6, {{"LANG", "de_DE"}, {"KW_ENCODING", "8859_1"}}, "8859_1"},
      // A header value is used as it stands.
      {"ENCODING=KW_ENCODING\x03" "CP1250\n", 6, {{"KW_ENCODING", "CP1250"}}, "CP1250"},
  };
  for (const Case& c : cases) {
    WriteHeader(c.header);
    // Per the conversion table, method 6 names 8859_1 and method 7 names 8859_2.
    exec_.OutConversion = c.method;
    ParsedDoc doc;
    MakeOut(doc);
    std::vector<std::pair<std::string, std::string>> got;
    for (xmlNodePtr v : Children(Child(doc.Root(), "o_encoding"), "o_enc_value"))
      got.emplace_back(Attr(v, "o_enc_name"), Content(v));
    // In the second case the method's KW_ENCODING entry moves to the end, after LANG, instead of
    // keeping the old entry's place.
    EXPECT_EQ(got, c.want) << "header " << c.header << " method " << c.method;
    EXPECT_EQ(results_.ConvCodePage, c.codePage) << "header " << c.header;
  }
  // No entries at all: the method's entry alone.
  iface_.OsEncodings.clear();
  WriteHeader("");
  exec_.OutConversion = 7;
  ParsedDoc doc;
  MakeOut(doc);
  auto values = Children(Child(doc.Root(), "o_encoding"), "o_enc_value");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Content(values[0]), "8859_2");
}

TEST_F(TavXmlTest, ColumnsOneAndThreeGiveThreeColumns) {
  // Column 2 is never named but lies between columns 1 and 3, so it is written with an empty name,
  // format and description. The quotes and the blanks around "  one  " are removed.
  WriteHeader("COL_NAME_1=\"first\"\nCOL_FORMAT_1=\"STRING(n,20)\"\nCOL_DESC_1=  one  \n"
              "COL_NAME_3=third\nCOL_FORMAT_3=LONG(y)\n");
  WriteData("");
  ParsedDoc doc;
  MakeOut(doc);
  xmlNodePtr cols = Child(doc.Root(), "o_columns");
  ASSERT_NE(cols, nullptr);
  EXPECT_EQ(Attr(cols, "o_col_total"), "3");
  struct Want {
    const char* nr;
    const char* name;
    const char* format;
    const char* desc;
  } want[] = {{"1", "first", "STRING(n,20)", "one"}, {"2", "", "", ""}, {"3", "third", "LONG(y)", ""}};
  auto columns = Children(cols, "o_column");
  ASSERT_EQ(columns.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Attr(columns[i], "o_col_nr"), want[i].nr);
    EXPECT_EQ(Content(Child(columns[i], "o_col_name")), want[i].name) << "column " << want[i].nr;
    EXPECT_EQ(Content(Child(columns[i], "o_col_format")), want[i].format) << "column " << want[i].nr;
    EXPECT_EQ(Content(Child(columns[i], "o_col_desc")), want[i].desc) << "column " << want[i].nr;
    // The nested format and the language descriptions appear only when the header gives
    // COL_FORMAT_ORG or COL_DESCS.
    EXPECT_EQ(Child(columns[i], "o_col_format_org"), nullptr);
    EXPECT_EQ(Child(columns[i], "o_col_descrs"), nullptr);
  }
}

TEST_F(TavXmlTest, DataFileRecordsAndFields) {
  struct Case {
    const char* name;
    std::string data;
    bool latin1;  // the document is converted from ISO-8859-1 before it is read
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"two records, second empty", std::string("a\x02" "b\x01\x01"), false, {{"a", "b"}, {""}}},
      {"empty file", "", false, {}},
      {"last record without end", std::string("a\x01" "b\x02"), false, {{"a"}, {"b", ""}}},
      {"carriage returns removed", std::string("l1\r\nl2\x02\r\x01"), false, {{"l1\nl2", ""}}},
      {"latin-1 bytes pass", std::string("caf\xE9\x01"), true, {{"caf\xC3\xA9"}}},
  };
  // A record that ends without 0x01 is still written, and a final 0x02 opens one more empty field:
  // a, 0x01, b, 0x02 yields {a} and {b, empty}. Carriage returns are dropped anywhere, so a field
  // holding only a CR reads as empty.
  for (const Case& c : cases) {
    WriteData(c.data);
    OSError err;
    ASSERT_TRUE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err)) << c.name;
    if (c.latin1) {
      // The document keeps the source bytes; converting it makes it readable.
      EXPECT_NE(test::ReadFileBytes(results_.OutXmlFile).find("caf\xE9]]>"), std::string::npos);
      // Source and destination are the same path, so the document is converted in place with
      // method 6.
      ASSERT_TRUE(__ConvertFileToUtf8("ISO-8859-1", 6, results_.OutXmlFile.c_str(), results_.OutXmlFile.c_str(), err));
    }
    ParsedDoc doc;
    ParseValid(results_.OutXmlFile, doc);
    ASSERT_TRUE(doc.valid) << c.name << ": " << doc.errors;
    EXPECT_EQ(Records(doc.Root()), c.want) << c.name;
  }
  // A zero-byte data file gives an empty o_records element.
  WriteData("");
  OSError err;
  ASSERT_TRUE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err));
  EXPECT_TRUE(Body(results_.OutXmlFile).ends_with("<o_records>\n</o_records>\n</output>\n"));
  // So does a missing one.
  std::remove(exec_.OutFile.c_str());
  ASSERT_TRUE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err));
  EXPECT_TRUE(Body(results_.OutXmlFile).ends_with("<o_records>\n</o_records>\n</output>\n"));
}

// In COL_FORMAT_ORG, entries are split by 0x02, and an entry's name and value by 0x03. A further
// 0x03 leads into the nested entry, whose name and value are split by 0x0B. In COL_DESCS, each
// 0x02-separated entry is a language, then 0x03, then the text.
TEST_F(TavXmlTest, NestedFormatDescription) {
  // Entry 1: A=x holding B=y; entry 2: C alone; an empty entry writes nothing.
  WriteHeader(std::string("COL_NAME_1=c\nCOL_FORMAT_ORG_1=A\x03x\x03" "B\x0By\x02" "C\x02\n"
                          "COL_DESCS_1=en\x03" "Name\x02" "de\x03" "Bezeichnung\x02" "bad\n"));
  ParsedDoc doc;
  MakeOut(doc);
  xmlNodePtr col = Child(Child(doc.Root(), "o_columns"), "o_column");
  auto kl1 = Children(Child(col, "o_col_format_org"), "o_col_kl1");
  ASSERT_EQ(kl1.size(), 2u);
  EXPECT_EQ(Attr(kl1[0], "o_col_kl1_name"), "A");
  EXPECT_EQ(Content(Child(kl1[0], "o_col_kl1_value")), "x");
  auto kl2 = Children(kl1[0], "o_col_kl2");
  ASSERT_EQ(kl2.size(), 1u);
  EXPECT_EQ(Attr(kl2[0], "o_col_kl2_name"), "B");
  EXPECT_EQ(Content(Child(kl2[0], "o_col_kl2_value")), "y");
  EXPECT_EQ(Attr(kl1[1], "o_col_kl1_name"), "C");
  // An entry with only a name gets an empty value element and no nested level.
  EXPECT_EQ(Content(Child(kl1[1], "o_col_kl1_value")), "");
  EXPECT_TRUE(Children(kl1[1], "o_col_kl2").empty());

  auto descrs = Children(Child(col, "o_col_descrs"), "o_col_descr");
  ASSERT_EQ(descrs.size(), 2u);  // "bad" has no value and is left out
  EXPECT_EQ(Attr(descrs[0], "o_col_descr_lang"), "en");
  EXPECT_EQ(Content(descrs[0]), "Name");
  EXPECT_EQ(Attr(descrs[1], "o_col_descr_lang"), "de");
  EXPECT_EQ(Content(descrs[1]), "Bezeichnung");
}

// Each level splits name from value with its own byte: 0x03 for the first, then 0x0B, 0x0C and
// 0x0E. The same byte also leads into the next level.
TEST_F(TavXmlTest, NestedFormatLevels) {
  // Four levels are the most a description can have.
  WriteHeader(std::string("COL_NAME_1=c\nCOL_FORMAT_ORG_1=a\x03" "1\x03" "b\x0B" "2\x0B" "c\x0C" "3\x0C" "d\x0E" "4\n"));
  ParsedDoc doc;
  MakeOut(doc);
  xmlNodePtr n = Child(Child(Child(doc.Root(), "o_columns"), "o_column"), "o_col_format_org");
  const char* names[] = {"a", "b", "c", "d"};
  for (int level = 1; level <= 4; ++level) {
    const std::string tag = "o_col_kl" + std::to_string(level);
    n = Child(n, tag.c_str());
    ASSERT_NE(n, nullptr) << "level " << level;
    EXPECT_EQ(Attr(n, (tag + "_name").c_str()), names[level - 1]) << "level " << level;
    EXPECT_EQ(Content(Child(n, (tag + "_value").c_str())), std::to_string(level)) << "level " << level;
  }
  // A fifth level fails.
  WriteHeader(std::string("COL_NAME_1=c\nCOL_FORMAT_ORG_1=a\x03" "1\x03" "b\x0B" "2\x0B" "c\x0C" "3\x0C" "d\x0E" "4\x0E" "e\n"));
  // An extra 0x0E after the fourth value asks for a fifth level. The call then fails with code 12
  // and the message below.
  OSError err;
  EXPECT_FALSE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err));
  EXPECT_EQ(err.Code, 12);
  EXPECT_EQ(err.Mess, "max nr of header sepa's exceeded");
}

TEST_F(TavXmlTest, ValuesThatWouldBreakTheDocument) {
  // The explicit length of 25 keeps the embedded NUL and the bytes after it. The text mixes ]]>
  // and near misses with control bytes, a tab and the XML special characters.
  const std::string tricky = std::string("x]]>y]]]>z]]\r>w\x00\x07\x0B\x1Fv\t<&>\"", 25);
  const std::string read = "x]]>y]]]>z]]>wv\t<&>\"";  // what a parser must read back
  // The header values carry the same hazards: ]]> inside CDATA values, < & > in the plain-text
  // format, quotes and ampersands in attributes, and the control bytes 0x07 and 0x01, which are
  // dropped from the read text.
  WriteHeader("ENCODING=KW_ENCODING\x03" "A]]>B\n"
              "COL_NAME_1=n]]>1\x07\n"
              "COL_FORMAT_1=a<b&c>d\x01\n"
              "COL_DESC_1=]]>\n"
              "COL_FORMAT_ORG_1=k\"<&\x03v]]>\n"
              "COL_DESCS_1=l&\"\x03]]]]>>\n");
  // The later fields hold ]], ] and ]>, pieces of the CDATA terminator placed on both sides of the
  // separators.
  WriteData(tricky + "\x02]]\x01]\x02]>\x01");
  ParsedDoc doc;
  MakeOut(doc);
  EXPECT_EQ(Content(Child(Child(doc.Root(), "o_encoding"), "o_enc_value")), "A]]>B");
  xmlNodePtr col = Child(Child(doc.Root(), "o_columns"), "o_column");
  EXPECT_EQ(Content(Child(col, "o_col_name")), "n]]>1");
  EXPECT_EQ(Content(Child(col, "o_col_format")), "a<b&c>d");
  EXPECT_EQ(Content(Child(col, "o_col_desc")), "]]>");
  xmlNodePtr kl1 = Child(Child(col, "o_col_format_org"), "o_col_kl1");
  EXPECT_EQ(Attr(kl1, "o_col_kl1_name"), "k\"<&");
  EXPECT_EQ(Content(Child(kl1, "o_col_kl1_value")), "v]]>");
  xmlNodePtr descr = Child(Child(col, "o_col_descrs"), "o_col_descr");
  EXPECT_EQ(Attr(descr, "o_col_descr_lang"), "l&\"");
  EXPECT_EQ(Content(descr), "]]]]>>");
  EXPECT_EQ(Records(doc.Root()), (std::vector<std::vector<std::string>>{{read, "]]"}, {"]", "]>"}}));

  // The same text in the log.
  WriteLog(tricky + "\nend\r\n");
  // The log is read the same way: the NUL and control bytes go, and CRLF becomes LF.
  ParsedDoc log;
  MakeLog(log);
  // The line end after the section belongs to the element's text.
  EXPECT_EQ(Content(log.Root()), read + "\nend\n" + "\n");
}

TEST_F(TavXmlTest, LargeDataFileStreamsAcrossReadPieces) {
  // Records long enough to cross the reader's pieces at every kind of byte.
  std::string data;
  std::vector<std::vector<std::string>> want;
  // Each first field is 200 to 206 copies of one letter, followed by ]] and then a CR before the
  // separator. Each second field starts with >. Once the CR is dropped, ]] ends one field and >
  // starts the next.
  for (int i = 0; i < 3000; ++i) {
    std::string f1(200 + i % 7, 'a' + i % 26);
    f1 += "]]";
    std::string f2 = ">" + std::to_string(i) + "]]>";
    data += f1 + "\r\x02" + f2 + "\x01";
    want.push_back({f1, f2});
  }
  // More than 512 KiB of data, so the records cross at least two piece boundaries.
  ASSERT_GT(data.size(), 2u * 256 * 1024);
  WriteData(data);
  ParsedDoc doc;
  MakeOut(doc);
  // Using EXPECT_TRUE on == keeps a failure from printing both record lists in full.
  EXPECT_TRUE(Records(doc.Root()) == want);

  // "]]>" cut by the end of a read piece at each of its two places, in the data and in the
  // log.
  constexpr std::size_t kPiece = 256 * 1024;
  // With before at 1, the piece ends after the first ]. With before at 2, it ends after ]], and
  // the > opens the next piece.
  for (std::size_t before : {std::size_t{1}, std::size_t{2}}) {
    const std::string text = std::string(kPiece - before, 'p') + "]]>q";
    WriteData(text + "\x01");
    WriteLog(text);
    ParsedDoc out, log;
    MakeOut(out);
    MakeLog(log);
    EXPECT_TRUE(Records(out.Root()) == (std::vector<std::vector<std::string>>{{text}})) << before;
    // The log body is the text plus the newline written after its CDATA section.
    EXPECT_TRUE(Content(log.Root()) == text + "\n") << before;
  }
}

TEST_F(TavXmlTest, RandomAsciiFieldsReadBackUnchanged) {
  // Fields of random ASCII, dense in "]", ">", white space and control bytes: the parser must
  // read every field back with only the bytes XML 1.0 cannot carry and carriage returns gone.
  std::srand(7);
  // A fixed seed makes the fields the same on every run. The 18 bytes are counted explicitly
  // because of the NUL. ] and > appear three times each so that terminator pieces are common.
  // Neither 0x01 nor 0x02 is present, so field and record ends come only from the separators added
  // below.
  const std::string alphabet = std::string("]]]>>>ab\t\n\r\x00\x03\x0B\x1F\x7F<&", 18);
  std::string data;
  std::vector<std::vector<std::string>> want;
  for (int r = 0; r < 400; ++r) {
    want.emplace_back();
    const int fields = 1 + std::rand() % 4;
    for (int f = 0; f < fields; ++f) {
      std::string raw, read;
      // Lengths run from 0 to 39, so empty fields occur.
      const int len = std::rand() % 40;
      for (int i = 0; i < len; ++i) {
        const char c = alphabet[static_cast<std::size_t>(std::rand()) % alphabet.size()];
        raw += c;
        const unsigned char u = static_cast<unsigned char>(c);
        // The expected text drops CR and every byte below 0x20 except tab and LF. 0x7F is kept,
        // because XML 1.0 allows it.
        if (c == '\r' || (u < 0x20 && c != '\t' && c != '\n')) continue;
        read += c;
      }
      data += raw;
      // Fields within a record end in 0x02, and the last one ends in 0x01.
      data += f + 1 < fields ? '\x02' : '\x01';
      want.back().push_back(read);
    }
  }
  WriteData(data);
  ParsedDoc doc;
  MakeOut(doc);
  const auto got = Records(doc.Root());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
}

// ---- data_log ----

TEST_F(TavXmlTest, LogDocument) {
  // The log becomes one CDATA section followed by a newline. CRLF becomes LF, a NUL is dropped,
  // and an empty or missing log gives an empty section.
  struct Case {
    const char* name;
    std::string log;
    bool missing;  // no log file at all
    std::string body;
  } cases[] = {
      {"lines", "2024-01-01 10:00:00 : error 1\r\nsecond\n", false,
       "<log><![CDATA[2024-01-01 10:00:00 : error 1\nsecond\n]]>\n</log>\n"},
      {"no final newline", "only", false, "<log><![CDATA[only]]>\n</log>\n"},
      {"empty", "", false, "<log><![CDATA[]]>\n</log>\n"},
      {"NUL inside", std::string("a\0b", 3), false, "<log><![CDATA[ab]]>\n</log>\n"},
      {"missing", "", true, "<log><![CDATA[]]>\n</log>\n"},
  };
  for (const Case& c : cases) {
    // The missing case comes last and removes the file left by the earlier cases.
    if (c.missing) std::remove(exec_.LogFile.c_str());
    else WriteLog(c.log);
    ParsedDoc doc;
    MakeLog(doc);
    EXPECT_EQ(Body(results_.LogXmlFile), c.body) << c.name;
    EXPECT_TRUE(results_.LogXmlFile.ends_with("_log.xml")) << results_.LogXmlFile;
  }
}

// ---- The whole conversion ----

TEST_F(TavXmlTest, ConvertTakOutputConvertsAndRemovesSources) {
  // The header, data and log each carry non-ASCII ISO-8859-1 bytes.
  WriteHeader("ENCODING=KW_ENCODING\x03" "ISO-8859-1\nCOL_NAME_1=n\xE4me\n");
  WriteData("caf\xE9\x01");
  WriteLog("gr\xFC\xDF\n");
  exec_.BinRefFile = "/x/y.bref";
  // With method 26 (codepage) for the data and method 6 (8859_1) for the log, every non-ASCII byte
  // checked below must come out as UTF-8.
  exec_.OutConversion = 26;
  exec_.LogConversion = 6;
  TAVError err;
  ASSERT_TRUE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err)) << err.Number << " " << err.OS.Mess;
  EXPECT_EQ(results_.BinRefFile, "/x/y.bref");
  ParsedDoc out, log;
  ParseValid(results_.OutXmlFile, out);
  ParseValid(results_.LogXmlFile, log);
  ASSERT_TRUE(out.valid) << out.errors;
  ASSERT_TRUE(log.valid) << log.errors;
  EXPECT_EQ(Records(out.Root()), (std::vector<std::vector<std::string>>{{"caf\xC3\xA9"}}));
  EXPECT_EQ(Content(Child(Child(Child(out.Root(), "o_columns"), "o_column"), "o_col_name")), "n\xC3\xA4me");
  // The extra newline is the one written after the log's CDATA section.
  EXPECT_EQ(Content(log.Root()), "gr\xC3\xBC\xC3\x9F\n\n");
  // With the default settings, the header, data and log files are removed after the conversion.
  for (const std::string& f : {exec_.HdrFile, exec_.OutFile, exec_.LogFile}) EXPECT_FALSE(__FileExists(f.c_str())) << f;
}

TEST_F(TavXmlTest, ConvertTakOutputSettings) {
  struct Case {
    bool disable;
    bool keep;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    // The cases are: conversion off with sources removed, conversion on with sources kept, and
    // conversion off with sources kept.
    settings_.ConvertToUtf8 = !c.disable;
    settings_.KeepAsciiFiles = c.keep;
    WriteHeader("ENCODING=KW_ENCODING\x03" "ISO-8859-1\n");
    WriteData("caf\xE9\x01");
    WriteLog("gr\xFC\xDF\n");
    exec_.OutConversion = 6;
    exec_.LogConversion = 6;
    TAVError err;
    ASSERT_TRUE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err)) << err.Number;
    const std::string out = test::ReadFileBytes(results_.OutXmlFile);
    const std::string log = test::ReadFileBytes(results_.LogXmlFile);
    const std::string wantOut = c.disable ? "caf\xE9" : "caf\xC3\xA9";
    const std::string wantLog = c.disable ? "gr\xFC\xDF" : "gr\xC3\xBC\xC3\x9F";
    // Unconverted documents keep the raw ISO-8859-1 bytes, while converted ones carry their UTF-8
    // form.
    EXPECT_NE(out.find(wantOut + "]]>"), std::string::npos) << "disable " << c.disable;
    EXPECT_NE(log.find(wantLog + "\n]]>"), std::string::npos) << "disable " << c.disable;
    for (const std::string& f : {exec_.HdrFile, exec_.OutFile, exec_.LogFile})
      EXPECT_EQ(__FileExists(f.c_str()), c.keep) << f << " keep " << c.keep;
    // Only converted documents are parsed. The head declares no encoding, so a parser reads the
    // raw byte as UTF-8 and rejects it.
    if (!c.disable) {
      ParsedDoc doc;
      ParseValid(results_.OutXmlFile, doc);
      EXPECT_TRUE(doc.valid) << doc.errors;
    }
  }
}

// A column number of two billion fails, and so does one just above kMaxDataColumns. A gap below
// the limit is accepted.
TEST_F(TavXmlTest, HeaderNumberingColumnsBeyondTheLimitFailsTheConversion) {
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"COL_NAME_2000000000=x\n", false},
      {"COL_NAME_1=a\nCOL_NAME_" + std::to_string(kMaxDataColumns + 1) + "=b\n", false},
      {"COL_NAME_1=a\nCOL_NAME_3=c\n", true},
  };
  for (const Case& c : cases) {
    WriteHeader(c.header);
    WriteData("");
    OSError err;
    EXPECT_EQ(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err), c.ok) << c.header;
    if (c.ok) continue;
    // The failure is EINVAL, names the header file and states the limit. It leaves neither a
    // document name nor a file in the output directory.
    EXPECT_EQ(err.Code, EINVAL) << c.header;
    EXPECT_EQ(err.Info, exec_.HdrFile);
    EXPECT_NE(err.Mess.find("more than " + std::to_string(kMaxDataColumns)), std::string::npos) << err.Mess;
    EXPECT_EQ(results_.OutXmlFile, "") << c.header;
    EXPECT_EQ(DocumentsInOutput(), std::vector<std::string>{}) << c.header;
  }
}

TEST_F(TavXmlTest, FailedDocumentsLeaveNoFileAndNoName) {
  WriteHeader("COL_NAME_1=a\n");
  WriteLog("log\n");
  exec_.OutFile = "/proc/self/mem";  // a data file whose first read fails (EIO)
  OSError err;
  EXPECT_FALSE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, err));
  EXPECT_EQ(err.Code, EIO);
  EXPECT_EQ(results_.OutXmlFile, "");
  EXPECT_EQ(DocumentsInOutput(), std::vector<std::string>{});

  TAVError rec;
  // The full conversion reports 91 for the failed data document, but it still writes a valid log
  // document, which is the only .xml file left.
  EXPECT_FALSE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, rec));
  EXPECT_EQ(rec.Number, 91);
  EXPECT_EQ(results_.OutXmlFile, "");
  ASSERT_FALSE(results_.LogXmlFile.empty());  // the log of the run still reaches the manager
  ParsedDoc log;
  ParseValid(results_.LogXmlFile, log);
  EXPECT_TRUE(log.valid) << log.errors;
  EXPECT_EQ(DocumentsInOutput().size(), 1u);
}

// Documents are written as unnamed files where the file system has them, otherwise under a
// reserved name with a partial file beside it: the same bytes either way, and nothing left
// of a document that fails.
TEST_F(TavXmlTest, DocumentsWithAndWithoutUnnamedFiles) {
  struct Restore {
    // Restores unnamed files on every exit from the test, including an ASSERT return, so that
    // later tests see the default.
    ~Restore() { SetUnnamedDocumentFiles(true); }
  } restore;
  settings_.KeepAsciiFiles = true;
  exec_.OutConversion = 6;
  exec_.LogConversion = 6;
  // The array is indexed by the bool: bytes[1] comes from unnamed files and bytes[0] from named
  // ones.
  std::vector<std::string> bytes[2];
  for (const bool unnamed : {true, false}) {
    SetUnnamedDocumentFiles(unnamed);
    WriteHeader("COL_NAME_1=a\n");
    // The 300000-byte field makes the data document span more than one 256 KiB read piece.
    WriteData("caf\xE9\x01" + std::string(300000, 'x') + "\x01");
    WriteLog("log\xE9\n");
    TAVError err;
    ASSERT_TRUE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err)) << err.Number << " " << err.Info;
    std::vector<std::string> names = DocumentsInOutput();
    std::sort(names.begin(), names.end());
    // Only the two finished documents may be in the directory, so no partial file may remain after
    // a success.
    std::vector<std::string> expected = {std::filesystem::path(results_.OutXmlFile).filename().string(),
                                         std::filesystem::path(results_.LogXmlFile).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << unnamed;
    bytes[unnamed] = {test::ReadFileBytes(results_.OutXmlFile), test::ReadFileBytes(results_.LogXmlFile)};
    // Removing both documents lets the failure check below expect an empty directory listing.
    std::filesystem::remove(results_.OutXmlFile);
    std::filesystem::remove(results_.LogXmlFile);

    exec_.OutFile = "/proc/self/mem";  // a data file whose first read fails (EIO)
    OSError osErr;
    EXPECT_FALSE(ConvertOutFileToXMLFile(settings_, iface_, exec_, results_, osErr)) << unnamed;
    EXPECT_EQ(osErr.Code, EIO);
    EXPECT_EQ(results_.OutXmlFile, "");
    EXPECT_EQ(DocumentsInOutput(), std::vector<std::string>{}) << unnamed;
    // The working data file is restored for the next pass.
    exec_.OutFile = dir_.Path("out/q.out");
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  // The documents were converted, so the data document holds the UTF-8 form.
  EXPECT_NE(bytes[0][0].find("caf\xC3\xA9"), std::string::npos);
}

TEST_F(TavXmlTest, ConvertTakOutputFailures) {
  WriteHeader("COL_NAME_1=a\n");
  WriteData("v\xE9\x01");
  WriteLog("log\xE9\n");
  exec_.LogConversion = 6;

  // The data document cannot be written (its DTD is missing): error 91 naming the data file;
  // the log document is still written, unconverted. The source files are kept when asked to.
  settings_.KeepAsciiFiles = true;
  // The scrambled data_out DTD is removed for this case, and its bytes are written back
  // afterwards.
  const std::string dtd = DtdSpec(kDataOutDtdName);
  const std::string saved = test::ReadFileBytes(dtd);
  std::remove(dtd.c_str());
  TAVError err;
  EXPECT_FALSE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err));
  EXPECT_EQ(err.Number, 91);
  EXPECT_EQ(err.Info, exec_.OutFile);
  EXPECT_EQ(err.Function, "ConvertTAKOutputIntoXMLOutput");
  EXPECT_EQ(err.OS.Code, ENOENT);
  ASSERT_FALSE(results_.LogXmlFile.empty());
  EXPECT_NE(test::ReadFileBytes(results_.LogXmlFile).find("log\xE9\n]]>"), std::string::npos);
  for (const std::string& f : {exec_.HdrFile, exec_.OutFile, exec_.LogFile}) EXPECT_TRUE(__FileExists(f.c_str())) << f;
  test::WriteFileBytes(dtd, saved);

  // The data document cannot be converted (0xFF 0xFE is no EUC-CN text): error 111 naming
  // the document; the log is still converted, and the source files are removed as after a
  // successful run.
  settings_.KeepAsciiFiles = false;
  WriteData("v\xFF\xFE\x01");
  exec_.OutConversion = 23;  // "chinese_cn"
  EXPECT_FALSE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err));
  EXPECT_EQ(err.Number, 111);
  // Info names the data document, which is neither reported in OutXmlFile nor left on disk.
  EXPECT_NE(err.Info.find("_out.xml"), std::string::npos) << err.Info;
  EXPECT_EQ(results_.OutXmlFile, "");  // the unconverted document is neither named nor left
  EXPECT_FALSE(std::filesystem::exists(err.Info)) << err.Info;
  // Unlike the data document, the log is converted.
  EXPECT_NE(test::ReadFileBytes(results_.LogXmlFile).find("log\xC3\xA9\n]]>"), std::string::npos);
  for (const std::string& f : {exec_.HdrFile, exec_.OutFile, exec_.LogFile}) EXPECT_FALSE(__FileExists(f.c_str())) << f;

  // No output directory: nothing can be written.
  iface_.OutputDir = dir_.Path("missing");
  exec_.OutConversion = 6;
  EXPECT_FALSE(ConvertTAKOutputIntoXMLOutput(settings_, iface_, exec_, results_, err));
  EXPECT_EQ(err.Number, 91);
  EXPECT_EQ(err.Info, exec_.OutFile);
}

// The head is the XML declaration, a DOCTYPE naming the root, the DTD text unscrambled byte for
// byte, and the closing line ]> with a newline.
TEST_F(TavXmlTest, DocumentHeadEmbedsTheStoredDtd) {
  std::string head;
  OSError err;
  ASSERT_TRUE(BuildXMLDocumentHead(settings_.DtdDir, kKWServiceRoot, kKWServiceDtdName, head, err));
  const std::string dtd = test::ReadFileBytes(std::string(TAK_SOURCE_DIR) + "/share/dtd/kw_service.dtd");
  EXPECT_EQ(head, "<?xml version=\"1.0\"?>\n<!DOCTYPE user_service [\n" + dtd + "]>\n");
  // A missing DTD gives ENOENT and clears the head that the first call filled.
  EXPECT_FALSE(BuildXMLDocumentHead(settings_.DtdDir, "x", "nosuch.dtd", head, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_TRUE(head.empty());
}

TEST_F(TavXmlTest, ServiceDtdAcceptsTheServiceLayout) {
  // A service document in the layout its writers produce: a connection, two question
  // results (the second linking to the first copy), an event with its placeholder
  // connection, and an additional document.
  std::string doc;
  OSError err;
  ASSERT_TRUE(BuildXMLDocumentHead(settings_.DtdDir, kKWServiceRoot, kKWServiceDtdName, doc, err));
  doc += R"(<user_service>
<service>
<service_output>
<connections>
<connection>
<conninfo>
<conndata c_code="_host_20240101_0">
<c_hostname>host</c_hostname>
<c_profile_name>p1</c_profile_name>
<c_profile><![CDATA["A=1";"B=2"]]></c_profile>
<c_interface>TAK_INFORMIX</c_interface>
<c_template>informix</c_template>
<c_type>sql</c_type>
</conndata>
</conninfo>
</connection>
<connection>
<conninfo>
<connref c_code="_host_20240101_0"></connref>
</conninfo>
<questions>
<question q_seqnr="1">
<q_info>
<q_link q_nr_id="Q7" href="20240101_000.xml"></q_link>
</q_info>
<data_instance s_dt="2024-01-01 10:00:00.000" e_dt="2024-01-01 10:00:01.000" exitcode="0">
<data_out href="a_out.xml"></data_out>
<data_bin_out bref="a.bref"></data_bin_out>
<data_log href="a_log.xml"></data_log>
</data_instance>
</question>
</questions>
</connection>
<connection>
<conninfo>
<connref c_code="_host_20240101_0"></connref>
</conninfo>
<questions>
<question q_seqnr="2">
<q_info>
<q_link_ref q_nr_idref="Q7"></q_link_ref>
</q_info>
<data_instance s_dt="x" e_dt="y" exitcode="-1">
<data_out href="b_out.xml"></data_out>
<data_log href="b_log.xml"></data_log>
</data_instance>
</question>
</questions>
</connection>
<connection>
<conninfo>
<conndata c_code="event">
<c_hostname>NA</c_hostname>
<c_profile_name>NA</c_profile_name>
<c_profile><![CDATA[NA]]></c_profile>
<c_interface>NA</c_interface>
<c_template>NA</c_template>
<c_type>NA</c_type>
</conndata>
</conninfo>
</connection>
<connection>
<conninfo>
<connref c_code="event"></connref>
</conninfo>
<event e_program="tav" e_c_code="NA" e_c_profile_name="NA" e_type="I" e_seqnr="1">
<e_hostname>host</e_hostname>
<e_date>2024-01-01</e_date>
<e_time>10:00:00</e_time>
<e_os_user>root</e_os_user>
<e_user>NA</e_user>
<e_quest>NA</e_quest>
<e_qdesc><![CDATA[NA]]></e_qdesc>
<e_edesc><![CDATA[started]]></e_edesc>
<e_ddesc><![CDATA[NA]]></e_ddesc>
<e_href>NA</e_href>
</event>
</connection>
</connections>
</service_output>
</service>
<additional_info href="extra.xml"></additional_info>
</user_service>
)";
  // The document is written into the output directory and parsed like the produced documents.
  const std::string path = dir_.Path("out/kw_service_test.xml");
  test::WriteFileBytes(path, doc);
  ParsedDoc parsed;
  ParseValid(path, parsed);
  EXPECT_TRUE(parsed.valid) << parsed.errors;
  // The DTD does reject what the layout never writes.
  const std::string bad = dir_.Path("out/kw_service_bad.xml");
  std::string wrong = doc;
  // Removing the e_href element must make the document invalid. sizeof the literal minus one is
  // its length without the NUL.
  wrong.replace(wrong.find("<e_href>NA</e_href>\n"), sizeof("<e_href>NA</e_href>\n") - 1, "");
  test::WriteFileBytes(bad, wrong);
  ParsedDoc rejected;
  ParseValid(bad, rejected);
  EXPECT_FALSE(rejected.valid);
}

}  // namespace
}  // namespace tak
