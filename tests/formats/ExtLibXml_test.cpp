/*
 * Tests for the XML query layer: opening documents with optional DTD validation, warning
 * suppression and scrambled storage, narrowing element lists with Where, AndWhere and WhereOne,
 * then reading text, attribute or CDATA values with the Select functions. The fixture writes each
 * input into a scoped temporary directory, and TearDown calls CloseAllXml so documents left open
 * by an early ASSERT return do not reach the next test. Further cases cover linked documents named
 * by href (each loaded once, and refused when they resolve outside the linking document's
 * directory) and BuildSmallestXmlDocument, which writes the least document a DTD accepts.
 */
#include "formats/ExtLibXml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "base/TBlockArray.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

// The document below names this DTD as SYSTEM "relations.dtd", so each test writes it under that
// name in the same directory as the document.
constexpr const char* kRelationsDtd = R"(<!ELEMENT tc_relations (tc_relation*)>
<!ELEMENT tc_relation (tc_relation.tc_template, tc_q_type*)>
<!ELEMENT tc_relation.tc_template (#PCDATA)>
<!ELEMENT tc_q_type (tc_q_type.tc_key1, tc_q_type.tc_key2?)>
<!ATTLIST tc_q_type name CDATA #IMPLIED>
<!ELEMENT tc_q_type.tc_key1 (#PCDATA)>
<!ELEMENT tc_q_type.tc_key2 (#PCDATA)>
)";

// Two relations: informix with an sql type and an os type (the os type has both keys), and oracle
// with only sql; the counts and joined values asserted below come from this layout.
constexpr const char* kRelations = R"(<?xml version="1.0"?>
<!DOCTYPE tc_relations SYSTEM "relations.dtd">
<tc_relations>
  <tc_relation>
    <tc_relation.tc_template>informix</tc_relation.tc_template>
    <tc_q_type name="sql"><tc_q_type.tc_key1>informix_sql</tc_q_type.tc_key1></tc_q_type>
    <tc_q_type name="os"><tc_q_type.tc_key1>informix_os_bin</tc_q_type.tc_key1>
      <tc_q_type.tc_key2>informix_os_script</tc_q_type.tc_key2></tc_q_type>
  </tc_relation>
  <tc_relation>
    <tc_relation.tc_template>oracle</tc_relation.tc_template>
    <tc_q_type name="sql"><tc_q_type.tc_key1>oracle_sql</tc_q_type.tc_key1></tc_q_type>
  </tc_relation>
</tc_relations>
)";

class ExtLibXmlTest : public ::testing::Test {
 protected:
  // Documents that a test never closes itself, such as plainDoc and loop below, are released here.
  void TearDown() override { CloseAllXml(); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path(name);
    test::WriteFileBytes(path, text);
    return path;
  }

  // The file is written through __SaveDataToBCryptedFile; a failed write is reported through
  // os.Mess, but the path is still returned.
  std::string WriteScrambled(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path(name);
    OSError os;
    EXPECT_TRUE(__SaveDataToBCryptedFile(path.c_str(), text.data(), text.size(), os)) << os.Mess;
    return path;
  }

  // Validation is on by default. A null result only records a failure (EXPECT, not ASSERT), so
  // each caller still asserts on the handle.
  XmlDoc Open(const std::string& path, bool validate = true, bool ignore = false, bool scrambled = false) {
    XMLError err;
    XmlDoc doc = OpenXml(path.c_str(), validate, ignore, scrambled, err);
    EXPECT_NE(doc, nullptr) << err.Code << " " << err.Info;
    return doc;
  }

  test::ScopedTempDir dir_{"extlibxml"};
};

TEST_F(ExtLibXmlTest, RelationsQueryOfTemplateAndTypes) {
  Write("relations.dtd", kRelationsDtd);
  XmlDoc doc = Open(Write("relations.xml", kRelations));
  ASSERT_NE(doc, nullptr);

  XMLError err;
  XmlMatch text;  // exact comparison of text content
  WhereList relations;
  // The path "tc_relation.tc_template" names the child whose text must equal "informix", so only
  // the first of the two relations is kept.
  ASSERT_TRUE(Where(doc, true, "tc_relation", "tc_relation.tc_template", "informix", text, relations, err));
  ASSERT_EQ(relations.Nodes.size(), 1u);

  WhereList types;
  // With XML_KIND_ATTRIBUTE the path "tc_q_type.name" addresses the name attribute rather than a
  // child element.
  XmlMatch attribute{0, XML_KIND_ATTRIBUTE, 0, 0};
  // AndWhere searches only below the nodes already in relations, so oracle's sql type is never
  // considered.
  ASSERT_TRUE(AndWhere(relations, true, "tc_q_type", "tc_q_type.name", "os", attribute, types, err));
  ASSERT_EQ(types.Nodes.size(), 1u);

  std::optional<std::string> key;
  ASSERT_TRUE(SelectOne(types, "tc_q_type.tc_key1", XML_KIND_TEXT, key, err));
  EXPECT_EQ(key, "informix_os_bin");

  // An empty path with a null value keeps every tc_q_type of the informix relation: sql and os.
  ASSERT_TRUE(AndWhere(relations, true, "tc_q_type", "", nullptr, text, types, err));
  std::optional<std::string> all;
  // SelectAll joins the values of all listed nodes with newlines, in document order.
  ASSERT_TRUE(SelectAll(types, "tc_q_type.tc_key1", XML_KIND_TEXT, all, err));
  EXPECT_EQ(all, "informix_sql\ninformix_os_bin");
  ASSERT_TRUE(SelectAll(types, "tc_q_type.name", XML_KIND_ATTRIBUTE, all, err));
  EXPECT_EQ(all, "sql\nos");

  XMLError closeErr;
  // A successful close also sets the handle to null, so a second close reports XML_ERR_NOT_OPEN
  // instead of touching a freed document.
  EXPECT_TRUE(CloseXml(doc, closeErr));
  EXPECT_EQ(doc, nullptr);
  EXPECT_FALSE(CloseXml(doc, closeErr));
  EXPECT_EQ(closeErr.Code, XML_ERR_NOT_OPEN);
  EXPECT_EQ(closeErr.Mess, "document not open");
}

TEST_F(ExtLibXmlTest, FailuresGiveTheirCodesWithTheParsersMessages) {
  Write("relations.dtd", kRelationsDtd);
  const std::string invalid = Write("invalid.xml", R"(<?xml version="1.0"?>
<!DOCTYPE tc_relations SYSTEM "relations.dtd">
<tc_relations><tc_relation><tc_unknown/></tc_relation></tc_relations>
)");
  const std::string notXml = Write("notxml.xml", "this is not < xml at all");
  const std::string warning = Write("warning.xml", "<?xml version=\"1.0\"?>\n<root xmlns=\"foo\"><a>x</a></root>\n");
  const std::string missing = dir_.Path("missing.xml");

  // An empty infoPart always passes, because find("") returns 0.
  const struct {
    std::string path;
    bool validate;
    bool ignore;
    int code;  // 0: opens
    const char* infoPart;
  } cases[] = {
      {invalid, true, false, XML_ERR_DTD, "validity error"},
      {invalid, true, true, XML_ERR_DTD, "tc_unknown"},
      {invalid, false, false, 0, ""},
      {notXml, false, false, XML_ERR_PARSE, "error"},
      {notXml, true, true, XML_ERR_PARSE, ""},
      {warning, false, false, XML_ERR_PARSE, "warning"},
      {warning, false, true, 0, ""},
      {missing, false, false, XML_ERR_PARSE, "missing.xml"},
  };
  for (const auto& c : cases) {
    XMLError err;
    XmlDoc doc = OpenXml(c.path.c_str(), c.validate, c.ignore, false, err);
    const std::string label = c.path + " validate=" + std::to_string(c.validate) + " ignore=" + std::to_string(c.ignore);
    EXPECT_EQ(err.Code, c.code) << label << ": " << err.Info;
    EXPECT_EQ(doc != nullptr, c.code == 0) << label;
    EXPECT_NE(err.Info.find(c.infoPart), std::string::npos) << label << ": " << err.Info;
    // However many lines the parser reports, Info holds them as a single line.
    EXPECT_EQ(err.Info.find('\n'), std::string::npos) << label;
    // Mess is a fixed text chosen by the code and stays empty when the document opens.
    EXPECT_EQ(err.Mess, c.code == XML_ERR_DTD     ? "dtd check error"
                        : c.code == XML_ERR_PARSE ? "error parsing file"
                                                  : "")
        << label;
    if (doc != nullptr) CloseXml(doc, err);
  }
}

TEST_F(ExtLibXmlTest, ScrambledDocumentAndDtd) {
  WriteScrambled("relations.dtd", kRelationsDtd);
  const std::string path = WriteScrambled("relations.xml", kRelations);
  // The last argument makes the loader read both the document and its DTD through the scrambled
  // path, as both were written scrambled.
  XmlDoc doc = Open(path, true, false, true);
  ASSERT_NE(doc, nullptr);
  XMLError err;
  WhereList list;
  ASSERT_TRUE(Where(doc, true, "tc_relation.tc_template", "", nullptr, XmlMatch{}, list, err));
  std::optional<std::string> all;
  ASSERT_TRUE(SelectAll(list, "tc_relation.tc_template", XML_KIND_TEXT, all, err));
  EXPECT_EQ(all, "informix\noracle");

  // A plain file passes through the scrambled loader unchanged.
  const std::string plain = Write("plain.xml", "<root><a>1</a></root>");
  // Validation is off here because plain.xml has no DTD.
  XmlDoc plainDoc = Open(plain, false, false, true);
  EXPECT_NE(plainDoc, nullptr);

  // Read unscrambled, the scrambled file is no XML.
  EXPECT_EQ(OpenXml(path.c_str(), false, false, false, err), nullptr);
  EXPECT_EQ(err.Code, XML_ERR_PARSE);
}

TEST_F(ExtLibXmlTest, LinksThatLeaveTheDocumentsDirectoryAreRefused) {
  // A readable document outside the directory of the linking document, and ways to name it.
  const test::ScopedTempDir outside("extlibxml_outside");
  const std::string secret = outside.Path("secret.xml");
  test::WriteFileBytes(secret, "<secret><item><name>s</name></item></secret>");
  std::filesystem::create_directory(dir_.Path("sub"));
  Write("sub/part.xml", "<part><item><name>inside</name></item></part>");
  std::filesystem::create_symlink(secret, dir_.Path("alias.xml"));
  std::filesystem::create_directory_symlink(outside.path(), dir_.Path("away"));
  // Only the link into a subdirectory opens. The others leave the directory by a parent step, an
  // absolute path, a ".." that climbs out after entering sub, the same with backslash separators,
  // a file symlink and a directory symlink; the last two show that the check follows links to
  // their targets.
  struct Case {
    std::string link;
    bool opens;
  } cases[] = {
      {"sub/part.xml", true},
      {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.xml", false},
      {secret, false},
      {"sub/../../x.xml", false},
      {"sub\\..\\..\\x.xml", false},
      {"alias.xml", false},
      {"away/secret.xml", false},
  };
  for (const Case& c : cases) {
    // main.xml is overwritten on each pass, so every case opens the same path with a different
    // href.
    const std::string main = Write("main.xml", "<root><ref href=\"" + c.link + "\"/></root>");
    XMLError err;
    XmlDoc doc = OpenXml(main.c_str(), false, false, false, err);
    EXPECT_EQ(doc != nullptr, c.opens) << c.link << ": " << err.Info << " " << err.Mess;
    if (doc == nullptr) {
      EXPECT_EQ(err.Code, XML_ERR_PARSE) << c.link;
    } else {
      CloseXml(doc, err);
    }
  }
}

TEST_F(ExtLibXmlTest, LinkedDocumentsAreLoadedOnceAndSearched) {
  Write("part.xml", "<part><item><name>linked</name></item></part>");
  Write("loop_a.xml", "<a><ref href=\"loop_b.xml\"/><item><name>a</name></item></a>");
  Write("loop_b.xml", "<b><ref href=\"loop_a.xml\"/><item><name>b</name></item></b>");
  const std::string main = Write("main.xml", R"(<root>
  <item><name>first</name></item>
  <ref href="part.xml"/>
  <ref href="part.xml"/>
  <item><name>last</name></item>
</root>)");
  XmlDoc doc = Open(main, false);
  ASSERT_NE(doc, nullptr);

  // The listing holds the main document and, indented below it, part.xml once, though it is
  // referenced twice.
  EXPECT_EQ(test::CaptureStream([](FILE* s) { MainDocList__Print(s, true); }),
            "   " + main + "\n      part.xml\n");

  XMLError err;
  WhereList items;
  // With false the search also enters linked documents, and their items appear at the position of
  // the link.
  ASSERT_TRUE(Where(doc, false, "item", "", nullptr, XmlMatch{}, items, err));
  std::optional<std::string> names;
  ASSERT_TRUE(SelectAll(items, "name", XML_KIND_TEXT, names, err));
  EXPECT_EQ(names, "first\nlinked\nlast");  // the second link reaches the same nodes again

  // With true only the main document is searched: first and last.
  ASSERT_TRUE(Where(doc, true, "item", "", nullptr, XmlMatch{}, items, err));
  EXPECT_EQ(items.Nodes.size(), 2u);

  // Documents that link each other: each is loaded once and the search ends.
  XmlDoc loop = Open(dir_.Path("loop_a.xml"), false);
  ASSERT_NE(loop, nullptr);
  // Loading stops at the document that is already open, so a-b-a is walked once and the search
  // ends.
  ASSERT_TRUE(Where(loop, false, "item", "", nullptr, XmlMatch{}, items, err));
  ASSERT_TRUE(SelectAll(items, "name", XML_KIND_TEXT, names, err));
  EXPECT_EQ(names, "a\nb\na");  // the copy of a reached through b, then b, then a itself
}

TEST_F(ExtLibXmlTest, SearchAndSelectionRules) {
  XmlDoc doc = Open(Write("q.xml", R"(<groups>
  <rec><f>a</f><f>b</f></rec>
  <rec><f>c</f><f>d</f></rec>
  <rec><f>  </f><note><![CDATA[raw <text>]]></note><rec><f>nested</f></rec></rec>
</groups>)"), false);
  ASSERT_NE(doc, nullptr);
  XMLError err;

  // An empty path returns every element of the name, nested ones included, in document order.
  WhereList recs;
  // Nested rec elements count as well: three at the top plus the one inside the third.
  ASSERT_TRUE(Where(doc, true, "rec", "", nullptr, XmlMatch{}, recs, err));
  ASSERT_EQ(recs.Nodes.size(), 4u);

  WhereList one;
  // Only the second rec has an f of "c"; the node returned is the same pointer Where found.
  ASSERT_TRUE(WhereOne(doc, true, "rec", "f", "c", XmlMatch{}, one, err));
  ASSERT_EQ(one.Nodes.size(), 1u);
  EXPECT_EQ(one.Nodes[0], recs.Nodes[1]);

  // A condition holds when some element of the subtree carries the value.
  WhereList outer;
  ASSERT_TRUE(Where(doc, true, "rec", "f", "nested", XmlMatch{}, outer, err));
  EXPECT_EQ(outer.Nodes.size(), 2u);

  // A first field of 1 compares the value as a regular expression: "^[bd]$" matches b in the first
  // rec and d in the second.
  XmlMatch pattern{1, XML_KIND_TEXT, 0, 0};
  WhereList matched;
  ASSERT_TRUE(Where(doc, true, "rec", "f", "^[bd]$", pattern, matched, err));
  EXPECT_EQ(matched.Nodes.size(), 2u);
  // With XML_KIND_CDATA the raw content of the section is compared, angle brackets included.
  XmlMatch cdata{0, XML_KIND_CDATA, 0, 0};
  ASSERT_TRUE(Where(doc, true, "rec", "note", "raw <text>", cdata, matched, err));
  EXPECT_EQ(matched.Nodes.size(), 1u);

  // Blank text is never selected; the values of one record share a number.
  WhereList firstTwo;
  // The list is copied and cut to the first two recs, so the blank f and the nested rec of the
  // third stay out of the blocks.
  WhereList__Copy(recs, firstTwo);
  firstTwo.Nodes.resize(2);
  TBlockArray blocks;
  ASSERT_TRUE(TBlockArray__Create(blocks));
  // One block per node, holding that node's values joined by ';'.
  ASSERT_TRUE(SelectIntoBlocks(firstTwo, "f", XML_KIND_TEXT, ';', false, blocks, err));
  ASSERT_EQ(blocks->Count, 2);
  EXPECT_EQ((*blocks)[0], "a;b");
  EXPECT_EQ((*blocks)[1], "c;d");

  DataSelectList data;
  // Over all four recs "nested" comes twice: once from the third rec's subtree and once from the
  // nested rec itself; the blank f gives nothing.
  ASSERT_TRUE(SelectDo(recs, "f", XML_KIND_TEXT, data, err));
  std::vector<std::string> values;
  while (auto value = DataSelectList__GetNextAndRemove(data)) values.push_back(*value);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c", "d", "nested", "nested"}));
  EXPECT_FALSE(DataSelectList__GetNextAndRemove(data).has_value());

  std::optional<std::string> text;
  ASSERT_TRUE(SelectOne(recs, "note", XML_KIND_CDATA, text, err));
  EXPECT_EQ(text, "raw <text>");

  WhereList empty;
  text = "stale";
  // An empty list is a success that sets the value to nullopt, replacing "stale".
  ASSERT_TRUE(SelectOne(empty, "f", XML_KIND_TEXT, text, err));
  EXPECT_FALSE(text.has_value());
  // The two earlier blocks are cleared, so the count drops to 0.
  ASSERT_TRUE(SelectIntoBlocks(empty, "f", XML_KIND_TEXT, ';', false, blocks, err));
  EXPECT_EQ(blocks->Count, 0);

  // Lists of different length compare unequal; two empty lists compare equal.
  EXPECT_TRUE(WhereList__Compare(recs, recs));
  EXPECT_FALSE(WhereList__Compare(recs, firstTwo));
  EXPECT_TRUE(WhereList__Compare(WhereList{}, WhereList{}));
  TBlockArray__Destroy(blocks);
}

TEST_F(ExtLibXmlTest, DumpOfADocument) {
  Write("part.xml", "<part>p</part>");
  XmlDoc doc = Open(Write("d.xml", "<root a=\"1\"><x>t<![CDATA[c]]></x><l href=\"part.xml\"/></root>"), false);
  ASSERT_NE(doc, nullptr);
  // Each level is indented three spaces, attributes print as ":name=value", and the document
  // linked by l is dumped below that element.
  EXPECT_EQ(test::CaptureStream([doc](FILE* s) { WriteDocument(s, doc, false, true, true); }),
            "<ELEMENT>root\n"
            "   <ATTR>:a=1\n"
            "   <ELEMENT>x\n"
            "      <TEXT>t\n"
            "      <CDATA>c\n"
            "   <ELEMENT>l\n"
            "      <ELEMENT>part\n"
            "         <TEXT>p\n");
}

TEST_F(ExtLibXmlTest, WhereOnAClosedDocumentFails) {
  XMLError err;
  WhereList list;
  // A null handle is reported as a closed document, not dereferenced.
  EXPECT_FALSE(Where(nullptr, true, "a", "", nullptr, XmlMatch{}, list, err));
  EXPECT_EQ(err.Code, XML_ERR_NOT_OPEN);
}

TEST_F(ExtLibXmlTest, ManyOpenCloseCycles) {
  Write("relations.dtd", kRelationsDtd);
  const std::string path = Write("relations.xml", kRelations);
  // Ten thousand open, validate and close cycles of the same file must each succeed.
  for (int i = 0; i < 10000; ++i) {
    XMLError err;
    ASSERT_TRUE(CheckXml(path.c_str(), true, false, false, err)) << i << ": " << err.Info;
  }
}

// ---- New documents ----

TEST(SmallestXmlDocument, IsTheLeastValidDocumentOfTheDtd) {
  // The DTD shipped in the source tree, read at test time.
  const std::string question = test::ReadFileBytes(TAK_SOURCE_DIR "/share/dtd/question.dtd");
  const struct {
    const char* what;
    std::string dtd;
    const char* root;
    const char* body;  // the document after its document type declaration
  } cases[] = {
      {"question", question, "question", "<question><q_data q_nr=\"\" q_version=\"\"/></question>"},
      {"empty list", "<!ELEMENT list (item*)>\n<!ELEMENT item (#PCDATA)>", "list", "<list/>"},
      {"one or more", "<!ELEMENT list (item+)>\n<!ELEMENT item EMPTY>", "list",
       "<list><item/></list>"},
      {"shortest choice",
       "<!ELEMENT r ((long, long) | short)>\n<!ELEMENT long EMPTY>\n<!ELEMENT short EMPTY>", "r",
       "<r><short/></r>"},
      {"enumeration and fixed",
       "<!ELEMENT r EMPTY>\n<!ATTLIST r kind (b|a) #REQUIRED v CDATA #FIXED \"1\" w CDATA "
       "#IMPLIED>",
       "r", "<r kind=\"b\"/>"},
      {"recursion with an exit", "<!ELEMENT r (r | leaf)>\n<!ELEMENT leaf EMPTY>", "r",
       "<r><leaf/></r>"},
      {"text declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!ELEMENT r ANY>", "r",
       "<r/>"},
  };
  // Cases: star allows zero items, plus needs one, a choice takes the alternative with fewer
  // elements, a required enumeration takes its first listed value (b, not a), fixed and implied
  // attributes are left out, recursion takes the exit, and the DTD's text declaration is dropped.
  for (const auto& c : cases) {
    std::string out;
    XMLError err;
    ASSERT_TRUE(BuildSmallestXmlDocument(c.dtd, c.root, out, err)) << c.what << ": " << err.Info;
    // The DTD is placed inline in the DOCTYPE, so the body starts after the "]>" line.
    const std::size_t end = out.find("]>\n");
    ASSERT_NE(end, std::string::npos) << c.what;
    EXPECT_EQ(out.substr(end + 3), std::string(c.body) + "\n") << c.what;
    // The search starts at 1, so only the declaration at the start is allowed.
    EXPECT_EQ(out.find("<?xml", 1), std::string::npos) << c.what;  // one declaration only
    // The document reads back validated through the query layer.
    test::ScopedTempDir dir("smallest");
    test::WriteFileBytes(dir.Path("doc.xml"), out);
    EXPECT_TRUE(CheckXml(dir.Path("doc.xml").c_str(), true, false, false, err))
        << c.what << ": " << err.Info;
  }
}

TEST(SmallestXmlDocument, FallsBackToTheEmptyDocumentWhenNoneIsValid) {
  const struct {
    const char* what;
    const char* dtd;
  } cases[] = {
      {"endless nesting", "<!ELEMENT r (r)>"},
      {"required id", "<!ELEMENT r EMPTY>\n<!ATTLIST r id ID #REQUIRED>"},
      {"undeclared child", "<!ELEMENT r (missing)>"},
      {"root not declared", "<!ELEMENT other EMPTY>"},
      {"broken dtd", "<!ELEMENT r (a,>"},
      {"empty dtd", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    XMLError err;
    EXPECT_FALSE(BuildSmallestXmlDocument(c.dtd, "r", out, err)) << c.what;
    EXPECT_NE(err.Code, 0) << c.what;
    // On failure the output still wraps the DTD but has only the bare root; an empty DTD adds no
    // blank line, e.g. "<!DOCTYPE r [\n]>\n<r/>\n".
    EXPECT_EQ(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n" + std::string(c.dtd) +
                       (*c.dtd ? "\n" : "") + "]>\n<r/>\n")
        << c.what;
  }
}

TEST(SmallestXmlDocument, LongListsAreWalkedAndDeepNestingIsBounded) {
  constexpr int kCount = 5000;
  std::string seq = "<!ELEMENT r (", choice = "<!ELEMENT r (", decls, expected = "<r>";
  for (int i = 0; i < kCount; ++i) {
    const std::string e = "e" + std::to_string(i);
    seq += (i ? ", " : "") + e;
    choice += (i ? " | " : "") + e;
    decls += "<!ELEMENT " + e + " EMPTY>\n";
    expected += "<" + e + "/>";
  }
  std::string out;
  XMLError err;
  ASSERT_TRUE(BuildSmallestXmlDocument(seq + ")>\n" + decls, "r", out, err)) << err.Info;
  // The sequence needs all 5000 children in order; in the choice every branch has one element, and
  // e0, the first, is taken.
  EXPECT_EQ(out.substr(out.find("]>\n") + 3), expected + "</r>\n");
  ASSERT_TRUE(BuildSmallestXmlDocument(choice + ")>\n" + decls, "r", out, err)) << err.Info;
  EXPECT_EQ(out.substr(out.find("]>\n") + 3), "<r><e0/></r>\n");

  // Each element requires the next, 2,000 deep: refused without exhausting the stack.
  std::string deep = "<!ELEMENT r (n0)>\n";
  for (int i = 0; i < 2000; ++i) {
    deep += "<!ELEMENT n" + std::to_string(i) + " (n" + std::to_string(i + 1) + ")>\n";
  }
  deep += "<!ELEMENT n2000 EMPTY>\n";
  // r plus n0 through n2000 is too deep, so the build fails and falls back to the bare root.
  EXPECT_FALSE(BuildSmallestXmlDocument(deep, "r", out, err));
  EXPECT_EQ(out.substr(out.find("]>\n") + 3), "<r/>\n");
}

TEST(SmallestXmlDocument, AWholeDocumentComesBackUnchanged) {
  const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r EMPTY>]>\n<r/>\n";
  std::string out;
  XMLError err;
  // Input that is already a whole document with its declaration and root comes back byte for byte.
  EXPECT_TRUE(BuildSmallestXmlDocument(doc, "r", out, err));
  EXPECT_EQ(out, doc);
}

}  // namespace
}  // namespace tak
