// Stored-file scrambling and the keyed data and string ciphers. The expected scrambled bytes
// below were worked out apart from this code (from the written algorithm, the built-in key
// table and the R250 sequence), so a change of table or algorithm shows up here.
#include "formats/ExtCrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ExtMath.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Converts the cipher output buffers to std::string, so EXPECT_EQ can compare them with string
// literals that contain embedded or high-bit bytes.
std::string Bytes(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

std::string Unhex(std::string_view hex) {
  std::string out;
  // Reads the hex text two digits at a time, so "DEEF" gives the bytes 0xDE and 0xEF; a trailing
  // odd digit is dropped, and a non-hex pair makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using test::ReadFileBytes;
using test::WriteFileBytes;

// Pseudo-random test data that is not text (so every byte value occurs), with a plain ASCII
// start so that it is not taken for scrambled content.
std::string TestData(std::size_t n) {
  std::string s(n, '\0');
  // Starting state of a shift-xor generator; a nonzero state never becomes zero under these three
  // steps, so the sequence does not collapse.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The first four bytes are 'a' to 'd' (0x61 to 0x64), all with the high bit clear, so the data
    // never carries the four-byte mark that the B cipher sets with | 0x80.
    s[i] = static_cast<char>(i < 4 ? 'a' + i : x & 0xFF);
  }
  return s;
}

// The fixture isolates the process-wide key table: each test sees the same table whatever an
// earlier test loaded, and per-test files go into a scratch directory.
class ExtCryptTest : public ::testing::Test {
 protected:
  // Every test starts and ends with the built-in table and no table setting.
  void SetUp() override { ResetKeyTable(); }
  void TearDown() override { ResetKeyTable(); }
  // Gives a path inside the fixture's scratch directory, so the file tests never touch a shared
  // location.
  std::string Path(const char* name) const { return dir_.Path(name); }

  // Members are built before SetUp runs, so the setting already has no value when SetUp resets the
  // table, and the reset falls back to the built-in table.
  test::ScopedEnv noKeyTableSetting_{kKeyTableEnvVar, std::nullopt};
  test::ScopedTempDir dir_{"extcrypt"};
};

// ---- B cipher ----

TEST_F(ExtCryptTest, KeyStartFollowsTheNameRules) {
  // Each case pairs a key name with the key start BKeyStart must derive from it, after the rules
  // that drop the directory, the part before "!" and a 15-character backup stamp.
  struct Case {
    const char* name;
    int start;
  } cases[] = {
      {nullptr, 167},                        // default key name
      {"", 167},                             // default key name
      {"CwidBnybTm", 167},                   // the default name itself
      {"a", 16},                             // 0x61 ^ 0x71
      {"b", 19},                             // 0x62 ^ 0x71
      {"profile.xml", 5},                    //
      {"/top/Templates/profile.xml", 5},     // directory part ignored
      {"profile.xml.24.01.31-12:05", 5},     // backup stamp cut off
      {"tpl.txt.24.01.31-12:05", 145},       //
      {"a!b/tpl.txt.24.01.31-12:05", 145},   // part before "!" and directory ignored
      {".24.01.31-12:05", 151},              // exactly 15 characters: not cut
      {"x.24.01.31-12:0a", 250},             // not a stamp: not cut
      {"dir!x/y!z", 100},                    // first "!", then last "/": "y!z"
      {"y!z", 11},                           // "!" of the name itself is honoured
  };
  // The name is streamed with each failure so a broken rule points at its case; null is printed as
  // "(null)" because a null char pointer cannot be streamed.
  for (const Case& c : cases) {
    EXPECT_EQ(BKeyStart(c.name), c.start) << (c.name ? c.name : "(null)");
  }
}

// A fixed plaintext with its expected scrambled bytes under one key name; later tests reuse
// entries 0 and 2 to check that another table or path gives the same result.
struct BKnownAnswer {
  const char* name;
  std::string plain;
  std::string scrambled;
};

// Each entry starts with four bytes whose high bit the cipher sets as its mark, e.g. "ABCD" (0x41
// to 0x44) becomes 0xC1 to 0xC4 in the third entry.
const BKnownAnswer kBAnswers[] = {
    {"profile.xml", "<?xml version=\"1.0\"?>",
     "\xBC\xBF\xF8\xED\xEA\xDB\x08\x23\xBA\x89\x70\x55\x88\x4D\xE9\x26\x45\x13\x5D\xCE\x1B"},
    {nullptr, "Hello, world\n", "\xC8\xE5\xEC\xEC\xC8\x5F\x2C\x81\x52\xB3\xE4\xF5\x50"},
    {"Dtd/question.dtd", "ABCDEFGH", "\xC1\xC2\xC3\xC4\x67\xB3\x27\xFD"},
    {"a!b/tpl.txt.24.01.31-12:05", "SELECT 1;", "\xD3\xC5\xCC\xC5\xBB\x56\xDF\xB8\x43"},
};

// Checks all three entry points against the same answers: the copying encrypt, its inverse, and
// the in-place encrypt, which must give identical bytes.
TEST_F(ExtCryptTest, BCipherKnownAnswers) {
  for (const BKnownAnswer& k : kBAnswers) {
    const char* label = k.name ? k.name : "(null)";
    std::vector<char> out;
    // Preset to a value that no answer has, so the check below proves that the call wrote the size
    // rather than leaving it.
    std::size_t outSize = 99;
    OSError err;
    ASSERT_TRUE(BEncryptData(k.name, k.plain.data(), k.plain.size(), out, outSize, err)) << label;
    EXPECT_EQ(outSize, k.plain.size()) << label;
    EXPECT_EQ(Bytes(out), k.scrambled) << label;

    ASSERT_TRUE(BDecryptData(k.name, k.scrambled.data(), k.scrambled.size(), out, outSize, err)) << label;
    EXPECT_EQ(Bytes(out), k.plain) << label;

    // Works on a copy, because the in-place call overwrites its buffer and k.plain is still needed
    // for the later entries.
    std::string inPlace = k.plain;
    ASSERT_TRUE(BEncryptInPlace(k.name, inPlace.data(), inPlace.size(), err)) << label;
    EXPECT_EQ(inPlace, k.scrambled) << label;
  }
}

// The cipher returns success and the input bytes unchanged when data is 4 bytes or shorter, when
// encrypting data that already has all four high bits set, or when decrypting data that lacks
// them; "Dxyz" is 0x44 and breaks the mark.
TEST_F(ExtCryptTest, BCipherLeavesShortMarkedAndUnmarkedDataAlone) {
  struct Case {
    const char* what;
    bool encrypt;
    std::string data;
  } cases[] = {
      {"1 byte", true, "a"},
      {"4 bytes", true, "abcd"},
      {"4 bytes decrypt", false, "\xE1\xE2\xE3\xE4"},
      {"already marked", true, "\xC1\xC2\xC3\xC4xyz"},
      {"unmarked on decrypt", false, "plain text"},
      {"three of four marked", false, "\xC1\xC2\xC3" "Dxyz"},
  };
  // Output and size are compared with the input in every case, so a call that reports success but
  // truncates or pads fails here.
  for (const Case& c : cases) {
    std::vector<char> out;
    std::size_t outSize = 0;
    OSError err;
    const bool ok = c.encrypt ? BEncryptData("f.txt", c.data.data(), c.data.size(), out, outSize, err)
                              : BDecryptData("f.txt", c.data.data(), c.data.size(), out, outSize, err);
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(Bytes(out), c.data) << c.what;
    EXPECT_EQ(outSize, c.data.size()) << c.what;
  }
}

// IsBScrambled and the decrypt path must agree: data counts as scrambled only if its first four
// bytes have the high bit set and at least one byte follows.
TEST_F(ExtCryptTest, ScrambledDataIsToldByItsMarkAsTheCipherTellsIt) {
  std::vector<char> scrambled;
  std::size_t n = 0;
  OSError err;
  const std::string plain = "<?xml version=\"1.0\"?>\n<q/>\n";
  // The scrambled sample is produced by the cipher itself instead of a literal, so the first case
  // tracks whatever the current table yields.
  ASSERT_TRUE(BEncryptData("q.xml", plain.data(), plain.size(), scrambled, n, err));
  const struct {
    const char* what;
    std::string data;
    bool scrambled;
  } cases[] = {
      {"scrambled text", Bytes(scrambled), true},
      {"plain text", plain, false},
      {"program binary", "\x7f" "ELF\x02\x01", false},
      {"four marked bytes only", "\xC1\xC2\xC3\xC4", false},  // too short to be scrambled
      {"marked and more", "\xC1\xC2\xC3\xC4x", true},
      {"three of four marked", "\xC1\xC2\xC3" "Dxyz", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBScrambled(c.data.data(), c.data.size()), c.scrambled) << c.what;
    // The cipher agrees: it changes exactly the data the test calls scrambled.
    std::vector<char> out;
    // Decrypting under "q.xml", the name used to scramble, makes the first case return the plain
    // text, so it differs from its input; every other case must come back unchanged.
    ASSERT_TRUE(BDecryptData("q.xml", c.data.data(), c.data.size(), out, n, err)) << c.what;
    EXPECT_EQ(Bytes(out) != c.data, c.scrambled) << c.what;
  }
  // A null pointer counts as not scrambled even with a nonzero size.
  EXPECT_FALSE(IsBScrambled(nullptr, 10));
}

// Either form of empty input, a null pointer with a size or a zero size with a pointer, succeeds
// and clears the output buffer and size.
TEST_F(ExtCryptTest, BCipherEmptyInputGivesNoBuffer) {
  // Both outputs are preloaded with junk so the checks prove they are cleared, not merely left
  // empty.
  std::vector<char> out{'x'};
  std::size_t outSize = 7;
  OSError err;
  ASSERT_TRUE(BEncryptData("f", nullptr, 10, out, outSize, err));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(outSize, 0u);
  out.assign(1, 'x');
  ASSERT_TRUE(BDecryptData("f", "abc", 0, out, outSize, err));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(outSize, 0u);
}

// Scrambling the output again changes nothing because the scrambled form is marked, so callers may
// scramble data without first checking whether it already is.
TEST_F(ExtCryptTest, BScramblingTwiceEqualsOnceAndRoundTrips) {
  const std::string plain = "<template name=\"x\">\n  <var/>\n</template>\n" + TestData(1000);
  OSError err;
  std::vector<char> once, twice, back;
  std::size_t n = 0;
  ASSERT_TRUE(BEncryptData("tpl.xml", plain.data(), plain.size(), once, n, err));
  // Encrypting the marked output takes the already-marked path shown above, so once and twice must
  // match byte for byte.
  ASSERT_TRUE(BEncryptData("tpl.xml", once.data(), once.size(), twice, n, err));
  EXPECT_EQ(once, twice);
  ASSERT_TRUE(BDecryptData("tpl.xml", once.data(), once.size(), back, n, err));
  EXPECT_EQ(Bytes(back), plain);
}

// The scrambled bytes depend on the name only through BKeyStart, so names that reduce to the same
// start must scramble the same content identically.
TEST_F(ExtCryptTest, BScrambledFormDependsOnlyOnTheKeyStart) {
  const std::string plain = "The same content for every name.\n";
  auto scramble = [&](const char* name) {
    std::vector<char> out;
    std::size_t n = 0;
    OSError err;
    EXPECT_TRUE(BEncryptData(name, plain.data(), plain.size(), out, n, err)) << name;
    return Bytes(out);
  };
  // The 15-character backup stamp is cut off, so this name reduces to "q.xml" like the others in
  // this group.
  EXPECT_EQ(scramble("q.xml"), scramble("q.xml.24.12.31-23:59")) << "backup copy";
  EXPECT_EQ(scramble("q.xml"), scramble("/any/dir/q.xml")) << "directory";
  EXPECT_EQ(scramble("q.xml"), scramble("archive!q.xml")) << "part before !";
  // "a" and "b" give key starts 16 and 19 in the first test, so different starts must give
  // different bytes.
  EXPECT_NE(scramble("a"), scramble("b")) << "different starts";
}

// ---- Data cipher ----

TEST_F(ExtCryptTest, DataCipherKnownAnswer) {
  static const char kHex[] =
      "DEEFD3C9F52EAEBF29BD708E3E60A95308E8C9FBD9B1A6DAB3DC3436E58909DF8BC05114D1C2D66CAAD4F46CE35A5F71"
      "B3905F70DDDD87958FE2AE0590C5CEF65B50936D28BB752975D8ADF2145B2D431F60BFD644449BD3DB37623D56211B72"
      "B8B0C179963FDD468D982A08A23DCF1C0A263D11AE993604EE6796AA2118384CD8CE1066DB303966BA85BC7B61D5FACD"
      "23BA7CF4FA9886B0D044E019357B6996F1409F494EEC632CC5A608D8ABE844CDF15544AA32DC42D9EF310BB4E1637875"
      "0438624F3087DDCA3446C659A8A632B67F22132ED4CC6D5A41CE88426E14F02971DAA0D87564C2F5E20EE143F319F759"
      "D12B468EA1728DF08109166E2A074E527531981CA0B11717FB289EC0967957253416F35D8CE75FE75D7E382BFCA86123"
      "505D8F73AEBB97CF91530AA75F7AF80CD501ABFF700CE522CB6B6DD27C8867C87C62D61BCCC81EF1F7A90D61972ACA18"
      "5E01F0F7C5AF4F7EAC04A4FAF4627D937A7C6D78756C37726FE5D27C781B6B8D54AE28D278E5D7F272D38B656F5F0F00"
      "21508A26E4D96C29BC09F66C03A252A7768B69954B3E025F5747EB70C3BEE71E45EE80962DDA731A7AF0ECDC3198AB1B"
      "A1D603E76C61C751B09EE36F21B10270801F1D5E75ECDC47D5546379621CC7793224899979BD45C552547FD2228569B7"
      "A3B373013B37090E1A685A6400AA479EFC9F5BF43B18E3753FDCD6FA75756CF25DDDF9BED78C6DF7BDCF518BA278E8A6"
      "6DB1B281D6A90FB509C3AF1F0D6AB6F6568F059D35735422311EE4148D5DECCB6544148C3DAD4649D8C480C51B5E760F"
      "CAB5481C5180BCAE25B85953DA928DEA93D8661F3652B6F68BD5440F5CFADC923EEB226FEC8A51D45CB87E8E3695BE84"
      "E64769B20FB7992895ED6D9348245AFCE35EDC6A69AEBC15088524C78752A729BFAD916EE470C79022C9E9B4DF392989"
      "8C93472CED71A886840E92EC59EE2D8122FC3DE9A2630042BE711EAA50C34606A17D8BFB697A67C5E1D2FAF0F462A0C7"
      "F0469ECE827559CA1ECBAA9F8A5BB9DFB406883514C2DE68BFFB3A63EB3B354EA9711163001F941C5B9EFA94D7266EF7"
      "4B5E5241F32105CA178F62A93DD672707D537BF1737B0995C3AFA67CED52C0155DB1D4BA6C401D611CF1D5EE7E6CCF39"
      "ED97914630419ED06CFA2385CC65BA075B6E286386F69B13688693877821D77F525AA90F4AA7033FD8008E6EA69A9CBB"
      "93286BCE527A40F39C256D716F8BD04A63B6CF3C5B8A978C2B60B7E63C021943EC215A1FAEB0DC34139EA24D07347A25"
      "6BDF4DF373C5B2A180B264D7CF4975798CFFCB912BC975F62982FCA9BB2693E2C07B64E180BEC47CE0FA0DB2DA3A5704"
      "6C2824862C00A97FF3828F50048EF3A14F775B661263CBC7A1340F9AB9EDCCE4AD4B890C62E0A7D5BCDAC4D2B5F2C5DF"
      "6F2B3DF4A8E93C0F44B17E22B5089D25619D1700AFCF";
  // Seeding before the call makes the 1024 filler bytes reproducible; without it the output would
  // depend on earlier draws and could not match the hex.
  __srand(12345);  // the filler comes from the generator as the caller left it
  std::vector<char> out;
  std::size_t n = 0;
  OSError err;
  ASSERT_TRUE(EncryptData(0x12345678u, "abcdef", 6, out, n, err));
  // Six payload bytes plus 1024 filler bytes give 1030.
  EXPECT_EQ(n, 1030u);
  EXPECT_EQ(Bytes(out), Unhex(kHex));

  std::vector<char> back;
  ASSERT_TRUE(DecryptData(0x12345678u, out.data(), out.size(), back, n, err));
  EXPECT_EQ(Bytes(back), "abcdef");
}

// The sizes cover each length up to 10 and two lengths across the 64 KiB chunk boundary; the keys
// include zero, 65535 and the largest values beside kNoCryptKey.
TEST_F(ExtCryptTest, DataCipherRoundTripsOverSizes) {
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 65536, 70000};
  const std::uint32_t keys[] = {0u, 1u, 65535u, 0x12345678u, 0xFFFFFFFEu};
  for (const std::uint32_t key : keys) {
    for (const std::size_t size : sizes) {
      const std::string plain = TestData(size);
      std::vector<char> enc, dec;
      std::size_t encSize = 0, decSize = 0;
      OSError err;
      ASSERT_TRUE(EncryptData(key, plain.data(), plain.size(), enc, encSize, err)) << key << "/" << size;
      // The output is always the input plus 1024 filler bytes, except that empty input stays
      // empty; e.g. 70000 gives 71024.
      EXPECT_EQ(encSize, size == 0 ? 0 : size + 1024) << key << "/" << size;
      EXPECT_EQ(enc.size(), encSize) << key << "/" << size;
      ASSERT_TRUE(DecryptData(key, enc.data(), enc.size(), dec, decSize, err)) << key << "/" << size;
      EXPECT_EQ(decSize, size) << key << "/" << size;
      EXPECT_EQ(Bytes(dec), plain) << key << "/" << size;
    }
  }
}

// With 'A' before offset 65536 and 'B' after it, the byte counts show which chunk each output byte
// came from.
TEST_F(ExtCryptTest, DataCipherPermutesEachChunkOfSixtyFourKiBOnItsOwn) {
  // 70000 bytes plus filler: chunks of 65536 and 5488 bytes. Each chunk keeps its own bytes.
  std::string plain(70000, 'A');
  std::fill(plain.begin() + 65536, plain.end(), 'B');
  std::vector<char> enc;
  std::size_t n = 0;
  OSError err;
  ASSERT_TRUE(EncryptData(424242u, plain.data(), plain.size(), enc, n, err));
  // 70000 bytes plus 1024 filler bytes: a first chunk of 65536 and a second of 71024 - 65536 =
  // 5488.
  ASSERT_EQ(n, 71024u);
  EXPECT_EQ(std::count(enc.begin(), enc.begin() + 65536, 'A'), 65536);
  // Only a lower bound, since some filler bytes may equal 'B' by chance.
  EXPECT_GE(std::count(enc.begin() + 65536, enc.end(), 'B'), 70000 - 65536);
  // If the second chunk were left in order, its first 4464 bytes would be the plain 'B' run; a
  // difference there shows that filler was mixed in.
  EXPECT_NE(Bytes(enc).substr(65536, 4464), std::string(4464, 'B')) << "second chunk was permuted";
}

// Covers the inputs that do not go through the cipher: no key, payload-free data, and an absent
// source.
TEST_F(ExtCryptTest, DataCipherEdgeCases) {
  OSError err;
  std::vector<char> out{'x'};
  std::size_t n = 5;

  const std::string plain = TestData(300);
  // kNoCryptKey turns both directions into a plain copy with no 1024-byte filler, so the size
  // stays 300.
  ASSERT_TRUE(EncryptData(kNoCryptKey, plain.data(), plain.size(), out, n, err)) << "no-key encrypt";
  EXPECT_EQ(Bytes(out), plain) << "no-key encrypt";
  ASSERT_TRUE(DecryptData(kNoCryptKey, plain.data(), plain.size(), out, n, err)) << "no-key decrypt";
  EXPECT_EQ(Bytes(out), plain) << "no-key decrypt";
  EXPECT_EQ(n, 300u);

  // Exactly 1024 bytes holds filler and no payload, so decryption succeeds with an empty result.
  const std::string shortData(1024, 'z');
  ASSERT_TRUE(DecryptData(7u, shortData.data(), shortData.size(), out, n, err)) << "1024 bytes";
  EXPECT_TRUE(out.empty()) << "1024 bytes";
  EXPECT_EQ(n, 0u) << "1024 bytes";

  // A null source succeeds with empty output in both directions, whatever size is passed.
  ASSERT_TRUE(DecryptData(7u, nullptr, 2000, out, n, err)) << "absent";
  EXPECT_TRUE(out.empty()) << "absent";
  ASSERT_TRUE(EncryptData(7u, nullptr, 20, out, n, err)) << "absent";
  EXPECT_EQ(n, 0u) << "absent";
}

// ---- String cipher ----

TEST_F(ExtCryptTest, StringCipherKnownAnswers) {
  // The generator seed fixes the 80 filler characters, so the whole scrambled string can be
  // checked literally.
  struct Case {
    unsigned int seed;  // state of the generator before the call: the filler is drawn from it
    std::uint32_t key;
    const char* plain;
    const char* scrambled;
  } cases[] = {
      {12345, 200000u, "select",
       "BiPmyupEteeS_xlSzbT[QeyFNzocRj_MzcXKlNBxOFKtvu]Hkmv_QTsFAl`ClrIZPtOsMqEFMOJbgdgS_bBqtN"},
      {777, 0xFFFFFFFEu, "",
       "xxuTeE^miVrZBBQEKWLugwcOQkaIZi]cWKcyvDeQscE\\H^qQJUfEAMgTxYJrrgMOnXQMJNp`PzX]CGUy"},
  };
  // The generator is reseeded for each case, because the previous case's draws moved its state.
  for (const Case& c : cases) {
    __srand(c.seed);
    std::string enc;
    EncryptString(c.key, c.plain, enc);
    EXPECT_EQ(enc, c.scrambled) << c.plain;
    std::string dec;
    DecryptString(c.key, enc, dec);
    EXPECT_EQ(dec, c.plain) << c.plain;
  }
}

// Round-trips each plaintext under each key and checks that the result can be stored as a single
// text line.
TEST_F(ExtCryptTest, StringCipherRoundTripsAndStaysOneLine) {
  const char* plains[] = {"", "x", "password", "a much longer line of text, with punctuation; and digits 0123456789"};
  const std::uint32_t keys[] = {0u, 99u, 65535u * 3u + 17u, 0xFFFFFFFEu};
  for (const std::uint32_t key : keys) {
    for (const char* plain : plains) {
      std::string enc, dec;
      EncryptString(key, plain, enc);
      // The string form adds 80 characters to the plaintext, so the empty string scrambles to
      // exactly 80 characters.
      EXPECT_EQ(enc.size(), std::strlen(plain) + 80) << key << "/" << plain;
      // A length-3 string is built so that the NUL is included; the scrambled text must contain no
      // NUL, LF or CR.
      EXPECT_EQ(enc.find_first_of(std::string("\0\n\r", 3)), std::string::npos) << key << "/" << plain;
      DecryptString(key, enc, dec);
      EXPECT_EQ(dec, plain) << key << "/" << plain;
    }
  }
}

// An absent source leaves dst as it was, kNoCryptKey copies the text unchanged, and too short a
// source clears dst.
TEST_F(ExtCryptTest, StringCipherEdgeCases) {
  std::string dst = "untouched";
  EncryptString(5u, nullptr, dst);
  EXPECT_EQ(dst, "untouched") << "absent source";

  EncryptString(kNoCryptKey, "plain", dst);
  EXPECT_EQ(dst, "plain") << "no-key encrypt";
  DecryptString(kNoCryptKey, "plain", dst);
  EXPECT_EQ(dst, "plain") << "no-key decrypt";

  // The source is 19 characters, under the 80 that every scrambled string has, so the result is
  // empty.
  DecryptString(5u, "shorter than eighty", dst);
  EXPECT_EQ(dst, "") << "short source";
}

// ---- Key table setting ----

std::string TableText(const std::uint8_t* table) {
  // Builds the text form the parser accepts: a comment line, then 256 two-digit lowercase hex
  // values, 16 per line.
  std::string text = "# key table\n";
  // Two hex digits plus the terminating NUL fit in four bytes, because each value is at most 0xff.
  char buf[4];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", table[i]);
    text += buf;
    // After every 16th value (i = 15, 31, ...) the line ends; otherwise a space separates the
    // values.
    text += (i % 16 == 15) ? "\n" : " ";
  }
  return text;
}

// Each malformed variant is built from the text of the built-in table, so only the one defect
// differs; the unchanged text must parse back to the same 256 bytes.
TEST_F(ExtCryptTest, KeyTableParserRefusesMalformedFiles) {
  const std::string good = TableText(kDefaultKeyTable);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"255 values", good.substr(0, good.rfind(' '))},
      {"257 values", good + "00\n"},
      {"not hex", "zz " + good.substr(good.find('\n') + 4)},
      {"three digits", good + "0"},
      {"empty", ""},
  };
  // The table buffer is declared inside the loop so no case can see values from an earlier one.
  for (const Case& c : cases) {
    std::uint8_t table[256];
    OSError err;
    EXPECT_FALSE(ParseKeyTable(c.text, "keys.txt", table, err)) << c.what;
    // Every rejection is reported as EINVAL, with the name that was passed to the parser as Info.
    EXPECT_EQ(err.Code, EINVAL) << c.what;
    EXPECT_EQ(err.Info, "keys.txt") << c.what;
  }
  std::uint8_t table[256];
  OSError err;
  ASSERT_TRUE(ParseKeyTable(good, "keys.txt", table, err));
  EXPECT_EQ(std::memcmp(table, kDefaultKeyTable, 256), 0);
}

// A table read from the file named by the setting replaces the built-in one for the B cipher.
TEST_F(ExtCryptTest, KeyTableFromSettingReplacesTheBuiltInOne) {
  // Identity table: the key stream is the byte positions themselves.
  std::uint8_t identity[256];
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<std::uint8_t>(i);
  const std::string file = Path("keys.txt");
  WriteFileBytes(file, TableText(identity));
  // The setting must be in place before the reset below, which makes the next cipher call read the
  // file.
  const test::ScopedEnv setting(kKeyTableEnvVar, file);
  // Without this reset the table set up in SetUp would stay in use and the file would be ignored.
  ResetKeyTable();

  std::vector<char> out;
  std::size_t n = 0;
  OSError err;
  ASSERT_TRUE(BEncryptData("a", "ABCDEFGH", 8, out, n, err)) << err.Info;
  // The first four bytes are still the mark ('A' | 0x80 = 0xC1); only the last four depend on the
  // table.
  EXPECT_EQ(Bytes(out), "\xC1\xC2\xC3\xC4\x4A\x48\x4A\x44");

  // The built-in default as a file gives the built-in result.
  WriteFileBytes(file, TableText(kDefaultKeyTable));
  // The file was rewritten, so the table is reset again to make the next call read the new
  // contents.
  ResetKeyTable();
  const BKnownAnswer& k = kBAnswers[2];
  ASSERT_TRUE(BEncryptData(k.name, k.plain.data(), k.plain.size(), out, n, err));
  EXPECT_EQ(Bytes(out), k.scrambled);
}

// With the setting naming a missing file, encryption fails with that file's error and no output,
// rather than using the built-in table.
TEST_F(ExtCryptTest, UnusableKeyTableSettingFailsInsteadOfScramblingWithTheWrongTable) {
  const std::string missing = Path("no-such-keys.txt");
  // Held in an optional so the setting can be removed halfway through the test.
  std::optional<test::ScopedEnv> setting(std::in_place, kKeyTableEnvVar, missing);
  ResetKeyTable();
  std::vector<char> out;
  std::size_t n = 0;
  OSError err;
  // The failure of the table load surfaces through the cipher call, whose OSError carries the load
  // error.
  EXPECT_FALSE(BEncryptData("a", "ABCDEFGH", 8, out, n, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, missing);
  EXPECT_TRUE(out.empty());

  // LoadKeyTable failing keeps the table in use.
  setting.reset();
  ResetKeyTable();
  // A failed explicit load leaves the table that was in use, so the known answer below still
  // matches.
  EXPECT_FALSE(LoadKeyTable(missing.c_str(), err));
  const BKnownAnswer& k = kBAnswers[0];
  ASSERT_TRUE(BEncryptData(k.name, k.plain.data(), k.plain.size(), out, n, err));
  EXPECT_EQ(Bytes(out), k.scrambled);
}

// ---- Scrambled files ----

TEST_F(ExtCryptTest, BScrambledFileKeepsTheSizeAndMarksTheStart) {
  // The plain text starts with the same 21 bytes as kBAnswers[0], and the file is named
  // profile.xml, so the stored prefix can be checked against that entry.
  const std::string plain = "<?xml version=\"1.0\"?>\n<profile/>\n";
  const std::string file = Path("profile.xml");
  OSError err;
  ASSERT_TRUE(__SaveDataToBCryptedFile(file.c_str(), plain.data(), plain.size(), err)) << err.Info;
  const std::string stored = ReadFileBytes(file);
  ASSERT_EQ(stored.size(), plain.size());
  // The stored size equals the input size; the mark only sets the high bit of the first four
  // bytes, e.g. '<' (0x3C) is stored as 0xBC.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<unsigned char>(stored[i]), static_cast<unsigned char>(plain[i]) | 0x80) << i;
  // The scratch directory in the path is ignored, so the key comes from "profile.xml" alone.
  EXPECT_EQ(stored.substr(0, 21), kBAnswers[0].scrambled) << "key from the file-name part only";

  std::vector<char> data;
  std::size_t size = 0;
  ASSERT_TRUE(__LoadDataFromBCryptedFile(file.c_str(), data, size, err));
  EXPECT_EQ(size, plain.size());
  EXPECT_EQ(Bytes(data), plain);
}

// The loader takes unmarked file contents as plain, so plain files and scrambled ones can be read
// through the same call.
TEST_F(ExtCryptTest, PlainFileLoadsUnchangedThroughTheScrambledLoader) {
  const std::string plain = "just a plain text file\nwith two lines\n";
  const std::string file = Path("plain.txt");
  WriteFileBytes(file, plain);
  std::vector<char> data;
  std::size_t size = 0;
  OSError err;
  ASSERT_TRUE(__LoadDataFromBCryptedFile(file.c_str(), data, size, err));
  EXPECT_EQ(Bytes(data), plain);

  // An empty file is treated as plain and loads as an empty buffer without error.
  WriteFileBytes(file, "");
  ASSERT_TRUE(__LoadDataFromBCryptedFile(file.c_str(), data, size, err)) << "empty file";
  EXPECT_EQ(size, 0u) << "empty file";
  EXPECT_TRUE(data.empty()) << "empty file";
}

// The stamp ".24.06.30-08:15" is cut from the backup name, giving the same key start as "q.sql",
// so a byte-for-byte copy still decrypts.
TEST_F(ExtCryptTest, BackupCopyOfAScrambledFileReadsUnderItsOwnName) {
  const std::string plain = "SELECT name FROM sysdatabases;\n";
  const std::string file = Path("q.sql");
  const std::string backup = Path("q.sql.24.06.30-08:15");
  OSError err;
  ASSERT_TRUE(__SaveDataToBCryptedFile(file.c_str(), plain.data(), plain.size(), err));
  fs::copy_file(file, backup);
  std::vector<char> data;
  std::size_t size = 0;
  ASSERT_TRUE(__LoadDataFromBCryptedFile(backup.c_str(), data, size, err));
  EXPECT_EQ(Bytes(data), plain);
}

// Load and save failures carry the OS error and the file path; a failed load also clears the
// output buffer and size.
TEST_F(ExtCryptTest, ScrambledFileFailuresNameTheFile) {
  const std::string missing = Path("missing.xml");
  std::vector<char> data{'x'};
  std::size_t size = 3;
  OSError err;
  EXPECT_FALSE(__LoadDataFromBCryptedFile(missing.c_str(), data, size, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, missing);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(size, 0u);

  // The directories are never created, so opening the file for writing fails with ENOENT.
  const std::string noDir = Path("no/such/dir/out.xml");
  EXPECT_FALSE(__SaveDataToBCryptedFile(noDir.c_str(), "abcdef", 6, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, noDir);
}

// The keyed file form stores the data cipher output directly, so the file is 1024 bytes longer
// than the data.
TEST_F(ExtCryptTest, CryptedFileRoundTrip) {
  const std::string plain = TestData(5000);
  const std::string file = Path("data.bin");
  OSError err;
  ASSERT_TRUE(__SaveDataToCryptedFile(file.c_str(), plain.data(), plain.size(), 0xCAFEu, err));
  EXPECT_EQ(fs::file_size(file), plain.size() + 1024);
  std::vector<char> data;
  std::size_t size = 0;
  ASSERT_TRUE(__LoadDataFromCryptedFile(file.c_str(), 0xCAFEu, data, size, err));
  EXPECT_EQ(Bytes(data), plain);
  EXPECT_EQ(size, plain.size());
}

// ---- Copies of scrambled files ----

TEST_F(ExtCryptTest, CopyBDecryptFileWritesThePlainContent) {
  // Mixes CRLF pairs with one bare CR, so the conversion can be seen to touch only CR followed by
  // LF.
  const std::string plain = "line one\r\nline two\r\nbare CR\r here\r\n";
  const std::string source = Path("question.dtd");
  OSError err;
  ASSERT_TRUE(__SaveDataToBCryptedFile(source.c_str(), plain.data(), plain.size(), err));
  struct Case {
    int crlf;
    const char* expected;
  } cases[] = {
      {0, "line one\r\nline two\r\nbare CR\r here\r\n"},
      {1, "line one\nline two\nbare CR\r here\n"},
  };
  // crlf 0 writes the decrypted bytes unchanged; crlf 1 replaces each CRLF with LF and keeps the
  // bare CR.
  for (const Case& c : cases) {
    const std::string target = Path(c.crlf ? "plain1.dtd" : "plain0.dtd");
    TAVError rec;
    ASSERT_TRUE(CopyBDecryptFile(c.crlf, source.c_str(), target.c_str(), rec)) << c.crlf;
    EXPECT_EQ(ReadFileBytes(target), c.expected) << c.crlf;
  }
}

// Copying decrypts under the source name and scrambles again under the target name, so the stored
// bytes differ from the source file's.
TEST_F(ExtCryptTest, CopyBCryptedFileRescramblesUnderTheTargetName) {
  const std::string plain = "<!ELEMENT question (#PCDATA)>\r\n";
  const std::string source = Path("question.dtd");
  const std::string target = Path("new_question.xml");
  OSError err;
  ASSERT_TRUE(__SaveDataToBCryptedFile(source.c_str(), plain.data(), plain.size(), err));
  TAVError rec;
  // crlf 1 also converts line ends, so the expected content below has LF where the source had
  // CRLF.
  ASSERT_TRUE(CopyBCryptedFile(1, source.c_str(), target.c_str(), rec));

  // The expected bytes are made by scrambling the converted text under the target's file name, the
  // same way the copy should.
  const std::string expectedPlain = "<!ELEMENT question (#PCDATA)>\n";
  std::vector<char> scrambled;
  std::size_t n = 0;
  ASSERT_TRUE(BEncryptData("new_question.xml", expectedPlain.data(), expectedPlain.size(), scrambled, n, err));
  EXPECT_EQ(ReadFileBytes(target), Bytes(scrambled));
}

// Both copy functions report a load failure as 64 and a save failure as 65, giving the failing
// path, their own name and the OS error.
TEST_F(ExtCryptTest, CopyFailuresAreTAVErrors64And65) {
  const std::string source = Path("src.xml");
  // A plain unmarked source, which both copy functions accept, so the target cases fail only
  // because of the missing directory.
  WriteFileBytes(source, "content");
  struct Case {
    const char* what;
    bool scramble;
    std::string source;
    std::string target;
    int number;
    std::string info;
  } cases[] = {
      {"missing source", false, Path("missing.xml"), Path("t.xml"), 64, Path("missing.xml")},
      {"missing source, scrambled copy", true, Path("missing.xml"), Path("t.xml"), 64, Path("missing.xml")},
      {"target directory missing", false, source, Path("nodir/t.xml"), 65, Path("nodir/t.xml")},
      {"target directory missing, scrambled copy", true, source, Path("nodir/t.xml"), 65, Path("nodir/t.xml")},
  };
  for (const Case& c : cases) {
    TAVError rec;
    const bool ok = c.scramble ? CopyBCryptedFile(0, c.source.c_str(), c.target.c_str(), rec)
                               : CopyBDecryptFile(0, c.source.c_str(), c.target.c_str(), rec);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(rec.Number, c.number) << c.what;
    EXPECT_EQ(rec.Info, c.info) << c.what;
    // Each copy function names itself in the record, so both share the error numbers but remain
    // distinguishable.
    EXPECT_EQ(rec.Function, c.scramble ? "CopyBCryptedFile" : "CopyBDecryptFile") << c.what;
    EXPECT_EQ(rec.Mess, c.number == 64 ? "Unable to load file" : "Unable to save file") << c.what;
    EXPECT_EQ(rec.OS.Code, ENOENT) << c.what;
  }
}

}  // namespace
}  // namespace tak
