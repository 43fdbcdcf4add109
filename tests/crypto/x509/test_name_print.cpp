/*
 * Builds X509 names from object, ASN.1 string type and raw bytes, then checks the exact bytes that
 * qcrypto::X509_NAME_oneline, X509_NAME_print and X509_NAME_print_line produce under each codepage
 * mode. Later tests put separators inside values and check that escaping keeps every printed form
 * of distinct names distinct. They also check that X509_NAME_oneline_split and
 * X509_NAME_oneline_matches read the one-line text back entry by entry, and that every object in
 * the OpenSSL table gets a key obeying the rule of X509_NAME_oneline_is_key. The codepage mode and
 * the local code page are global settings that several tests change, and the fixture's TearDown
 * puts back NAME_MODE_LOCAL and Windows-1251, which every expected string assumes at the start of
 * a test.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/evp/objects.h"
#include "crypto/x509/name_print.h"
#include "crypto/x509/x509_owners.h"
#include "platform/codepage/codepage.h"

namespace qcrypto {
namespace {

using NamePtr = UniquePtr<X509_NAME>;

// One entry of a name to build. Because the bytes are not checked, a test can store malformed
// encodings such as invalid UTF-8 or an unpaired BMP surrogate and see how the printers handle
// them.
struct Rdn {
  const char* field;  // short name or dotted number
  int type;           // ASN.1 string type; the bytes are stored as they are
  std::string bytes;
};

// Appends each Rdn in order as its own RDN, so the printed entry order equals the vector order.
// Failures use EXPECT rather than ASSERT so the loop goes on; a null entry then shows up as a
// failed add as well. An empty vector gives a name with no entries.
NamePtr make_name(const std::vector<Rdn>& rdns) {
  NamePtr name(X509_NAME_new());
  for (const auto& r : rdns) {
    // A second argument of 0 lets OBJ_txt2obj accept short names, long names and dotted numbers
    // alike.
    ASN1_OBJECT* obj = OBJ_txt2obj(r.field, 0);
    EXPECT_NE(obj, nullptr) << r.field;
    UniquePtr<X509_NAME_ENTRY> e(X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, r.type,
                                                               reinterpret_cast<const unsigned char*>(r.bytes.data()),
                                                               static_cast<int>(r.bytes.size())));
    // The entry holds its own copy of the object, so the object is freed here and the entry is
    // freed by its UniquePtr at the end of the iteration.
    ASN1_OBJECT_free(obj);
    EXPECT_NE(e, nullptr);
    // Location -1 appends, and set 0 starts a new RDN rather than joining the previous one into a
    // multi-valued RDN.
    EXPECT_EQ(X509_NAME_add_entry(name.get(), e.get(), -1, 0), 1);
  }
  return name;
}

// Calls the qcrypto printer, not OpenSSL's global one, with a null buffer so that it allocates the
// text; the result is released with OPENSSL_free. A null result fails the expectation and yields
// "".
std::string oneline(const X509_NAME* name) {
  char* s = qcrypto::X509_NAME_oneline(name, nullptr, 0);
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

// BIO_get_mem_data returns the length and a pointer into the BIO's own memory with no terminating
// NUL. Copying with the explicit length keeps embedded bytes, and the copy outlives the BIO.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Fixture for every test that touches the global mode or code page.
class Names : public ::testing::Test {
 protected:
  void TearDown() override {
    // Restores both settings even after a failed assertion, so a test that switches to UTF-8 or
    // CP866 cannot change the expectations of the next test.
    X509_NAME_set_codepage_mode(NAME_MODE_LOCAL);
    platform::set_local_codepage(platform::CodePage::Windows1251);
  }
};

// "Иванов" in UTF-8, BMPString and Windows-1251.
const std::string kIvanovUtf8 = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2";
// Six big-endian two-byte units; the length is given explicitly, as BMP data in general may hold
// zero bytes.
const std::string kIvanovBmp("\x04\x18\x04\x32\x04\x30\x04\x3D\x04\x3E\x04\x32", 12);
const std::string kIvanov1251 = "\xC8\xE2\xE0\xED\xEE\xE2";

TEST_F(Names, OneLineValuesInTheLocalCodePage) {
  struct Case {
    const char* what;
    std::vector<Rdn> rdns;
    std::string want;
  };
  const Case cases[] = {
      {"BMP letters", {{"CN", V_ASN1_BMPSTRING, std::string("\x04\x10\x04\x11", 4)}}, "/CN=\xC0\xC1"},
      {"UTF-8 letters", {{"CN", V_ASN1_UTF8STRING, kIvanovUtf8}}, "/CN=" + kIvanov1251},
      {"8-bit letters", {{"O", V_ASN1_T61STRING, kIvanov1251}}, "/O=" + kIvanov1251},
      {"control and gap bytes escaped, numero passes",
       {{"CN", V_ASN1_T61STRING,
         "a\x01"
         "b\x9A"
         "c\xB9\xA8\xB8\x7F"}},
       "/CN=a\\x01b\\x9Ac\xB9\xA8\xB8\\x7F"},
      {"own short names",
       {{"ST", V_ASN1_UTF8STRING, "M"},
        {"title", V_ASN1_UTF8STRING, "Dr"},
        {"emailAddress", V_ASN1_IA5STRING, "a@b.ru"},
        {"C", V_ASN1_PRINTABLESTRING, "RU"}},
       "/SP=M/T=Dr/Email=a@b.ru/C=RU"},
      {"unknown object as dotted number", {{"1.2.3.4.5.6.7", V_ASN1_NUMERICSTRING, "7701"}}, "/1.2.3.4.5.6.7=7701"},
      {"character outside the code page", {{"CN", V_ASN1_UTF8STRING, "\xCE\xB1x"}}, "/CN=?x"},
      {"invalid UTF-8",
       {{"CN", V_ASN1_UTF8STRING,
         "a\xC0\xAF"
         "b"}},
       "/CN=a??b"},
      {"BMP unpaired surrogate", {{"CN", V_ASN1_BMPSTRING, std::string("\xD8\x00\x00\x41", 4)}}, "/CN=?A"},
      {"UniversalString letters",
       {{"CN", V_ASN1_UNIVERSALSTRING, std::string("\0\0\x04\x10\0\0\0\x41", 8)}},
       "/CN=\xC0"
       "A"},
      {"UniversalString Latin-1 is not Cyrillic",
       {{"CN", V_ASN1_UNIVERSALSTRING, std::string("\0\0\0\xC0", 4)}},
       "/CN=?"},
      {"empty name", {}, ""},
  };
  // Each case builds a fresh name, and c.what names the failing case.
  for (const auto& c : cases) {
    const NamePtr name = make_name(c.rdns);
    EXPECT_EQ(oneline(name.get()), c.want) << c.what;
  }
}

// For plain ASCII values the qcrypto text must equal OpenSSL's own ::X509_NAME_oneline output,
// byte for byte.
TEST_F(Names, AsciiNamesMatchOpenSslsOneLine) {
  const NamePtr name = make_name({{"C", V_ASN1_PRINTABLESTRING, "RU"},
                                  {"L", V_ASN1_UTF8STRING, "Moscow"},
                                  {"O", V_ASN1_UTF8STRING, "Test Org"},
                                  {"OU", V_ASN1_PRINTABLESTRING, "Unit 7"},
                                  {"CN", V_ASN1_UTF8STRING, "Test User"}});
  char ref[256];
  ASSERT_NE(::X509_NAME_oneline(name.get(), ref, sizeof ref), nullptr);
  EXPECT_EQ(oneline(name.get()), ref);
}

// The size counts the terminating NUL, and only whole entries are written. "/CN=abc/O=defg" has 14
// characters, so it needs 15 bytes. With 14 or 8 bytes only "/CN=abc" (7 characters plus NUL)
// fits, and with 7 or fewer nothing fits, giving "".
TEST_F(Names, OneLineIntoACallersBuffer) {
  const NamePtr name = make_name({{"CN", V_ASN1_UTF8STRING, "abc"}, {"O", V_ASN1_UTF8STRING, "defg"}});
  struct Case {
    int size;
    std::string want;
  };
  const Case cases[] = {
      {64, "/CN=abc/O=defg"}, {15, "/CN=abc/O=defg"}, {14, "/CN=abc"}, {8, "/CN=abc"}, {7, ""}, {1, ""}};
  for (const auto& c : cases) {
    // Four spare bytes filled with '#' let the check at index size catch any write past the stated
    // size.
    std::vector<char> buf(static_cast<std::size_t>(c.size) + 4, '#');
    EXPECT_EQ(qcrypto::X509_NAME_oneline(name.get(), buf.data(), c.size), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.want) << c.size;
    EXPECT_EQ(buf[static_cast<std::size_t>(c.size)], '#') << "wrote past the buffer, size " << c.size;
  }
  char small[5];
  // With a null name the fixed text "NO X509_NAME" is cut mid-word to fit, here four characters
  // plus NUL in five bytes, unlike entries, which are never split.
  EXPECT_STREQ(qcrypto::X509_NAME_oneline(nullptr, small, sizeof small), "NO X");
  EXPECT_EQ(oneline(nullptr), "NO X509_NAME");
  // A zero size returns nullptr instead of an empty string.
  EXPECT_EQ(qcrypto::X509_NAME_oneline(name.get(), small, 0), nullptr);
}

// One name printed in all five modes. NAME_MODE_ASCII escapes every byte above 0x7F as well, while
// the other modes rewrite the converted letters into their own code. The control byte 0x01 is
// escaped in every mode.
TEST_F(Names, ModesChangeEscapingAndOutputCode) {
  const NamePtr name = make_name(
      {{"CN", V_ASN1_BMPSTRING, std::string("\x04\x10\x04\x11\x04\x01", 6)}, {"O", V_ASN1_T61STRING, "x\x01\xB9"}});
  struct Case {
    int mode;
    std::string want;
  };
  const Case cases[] = {
      {NAME_MODE_ASCII, "/CN=\\xC0\\xC1\\xA8/O=x\\x01\\xB9"},
      {NAME_MODE_LOCAL, "/CN=\xC0\xC1\xA8/O=x\\x01\xB9"},
      {NAME_MODE_KOI8R, "/CN=\xE1\xE2\xB3/O=x\\x01\xBF"},
      {NAME_MODE_CP866, "/CN=\x80\x81\xF0/O=x\\x01\xFC"},
      {NAME_MODE_UTF8, "/CN=\xD0\x90\xD0\x91\xD0\x81/O=x\\x01\xE2\x84\x96"},
  };
  for (const auto& c : cases) {
    // Valid modes return 1 and are read back unchanged by X509_NAME_codepage_mode.
    ASSERT_EQ(X509_NAME_set_codepage_mode(c.mode), 1);
    EXPECT_EQ(X509_NAME_codepage_mode(), c.mode);
    EXPECT_EQ(oneline(name.get()), c.want) << c.mode;
  }
  // The value 4 is rejected with 0 and leaves the mode set by the last case, NAME_MODE_UTF8.
  EXPECT_EQ(X509_NAME_set_codepage_mode(4), 0);
  EXPECT_EQ(X509_NAME_codepage_mode(), NAME_MODE_UTF8);
  // A cut UTF-8 text never ends inside a character: the entry fits in seven
  // bytes before conversion, its UTF-8 form is cut back to whole letters.
  char buf[8];
  // "/CN=" plus the first two-byte letter and a NUL take 7 of the 8 bytes; the next letter would
  // need 9, so output stops at a letter boundary.
  qcrypto::X509_NAME_oneline(name.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "/CN=\xD0\x90");
}

// LOCAL mode follows the current local code page: the same UTF-8 value comes out as CP866 bytes
// here. UTF-8 mode ignores the page and returns the value's own bytes.
TEST_F(Names, OtherLocalCodePageKeepsItsLetters) {
  platform::set_local_codepage(platform::CodePage::Cp866);
  const NamePtr name = make_name({{"CN", V_ASN1_UTF8STRING, kIvanovUtf8}});
  EXPECT_EQ(oneline(name.get()), "/CN=\x88\xA2\xA0\xAD\xAE\xA2");
  X509_NAME_set_codepage_mode(NAME_MODE_UTF8);
  EXPECT_EQ(oneline(name.get()), "/CN=" + kIvanovUtf8);
}

// A certificate made with OpenSSL's own API (the names are what matters here;
// the key is a throw-away P-256 key).
struct Cert {
  // The decoded certificate, rebuilt from DER by make_cert.
  UniquePtr<X509> x;
  // Kept alive next to the certificate that it signed.
  UniquePtr<EVP_PKEY> key;
};

// Builds a self-signed certificate, with issuer equal to subject. Version value 2 is X.509 v3, and
// the validity runs from now to 3600 seconds later. The ASSERT macros need this helper to return
// void, and they only end the helper, not the caller.
void make_cert(Cert& c, const X509_NAME* subject) {
  c.key.reset(EVP_EC_gen("P-256"));
  ASSERT_NE(c.key, nullptr);
  UniquePtr<X509> x(X509_new());
  ASSERT_EQ(X509_set_version(x.get(), 2), 1);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  ASSERT_EQ(X509_set_subject_name(x.get(), subject), 1);
  ASSERT_EQ(X509_set_issuer_name(x.get(), subject), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  ASSERT_EQ(X509_set_pubkey(x.get(), c.key.get()), 1);
  ASSERT_GT(X509_sign(x.get(), c.key.get(), EVP_sha256()), 0);
  // Through DER and back, as a certificate read from a file would be.
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is freed with OPENSSL_free.
  const int n = i2d_X509(x.get(), &der);
  ASSERT_GT(n, 0);
  // d2i_X509 advances the pointer it is given, so a copy is passed and der still points at the
  // start for freeing.
  const unsigned char* p = der;
  c.x.reset(d2i_X509(nullptr, &p, n));
  OPENSSL_free(der);
  ASSERT_NE(c.x, nullptr);
}

// After a DER round trip, entries of PrintableString, UTF-8, BMP and IA5 type all print in local
// bytes. The trailing multi-byte sign in CN turns into one local byte. X509_NAME_print uses the
// same keys but separates entries with ", " and has no leading slash.
TEST_F(Names, CertificateSubjectsPrintByteForByte) {
  const NamePtr subject = make_name({{"C", V_ASN1_PRINTABLESTRING, "RU"},
                                     {"ST", V_ASN1_UTF8STRING, "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
                                     {"O", V_ASN1_BMPSTRING, kIvanovBmp},
                                     {"CN", V_ASN1_UTF8STRING,
                                      kIvanovUtf8 + " \xE2\x84\x96"
                                                    "1"},
                                     {"emailAddress", V_ASN1_IA5STRING, "ivanov@example.ru"}});
  Cert c;
  make_cert(c, subject.get());
  const X509_NAME* got = X509_get_subject_name(c.x.get());
  // The ST value in Windows-1251 bytes, as LOCAL mode prints it.
  const std::string moskva = "\xCC\xEE\xF1\xEA\xE2\xE0";
  EXPECT_EQ(oneline(got), "/C=RU/SP=" + moskva + "/O=" + kIvanov1251 + "/CN=" + kIvanov1251 +
                              " \xB9"
                              "1/Email=ivanov@example.ru");

  UniquePtr<BIO> mem(BIO_new(BIO_s_mem()));
  ASSERT_EQ(qcrypto::X509_NAME_print(mem.get(), got, 0), 1);
  EXPECT_EQ(bio_text(mem.get()), "C=RU, SP=" + moskva + ", O=" + kIvanov1251 + ", CN=" + kIvanov1251 +
                                     " \xB9"
                                     "1, Email=ivanov@example.ru");
}

// The indent of 4 adds no leading blanks to X509_NAME_print output, which still starts with "CN=".
// Because that form separates entries with ", ", the slash inside the value needs no escape.
TEST_F(Names, PrintKeepsValuesWhole) {
  // A value holding "/O=" is one value, not two entries.
  const NamePtr name = make_name({{"CN", V_ASN1_UTF8STRING, "a/O=b"}, {"L", V_ASN1_UTF8STRING, "c"}});
  UniquePtr<BIO> mem(BIO_new(BIO_s_mem()));
  ASSERT_EQ(qcrypto::X509_NAME_print(mem.get(), name.get(), 4), 1);
  EXPECT_EQ(bio_text(mem.get()), "CN=a/O=b, L=c");
}

// Indent 3 gives three leading blanks. Values with a leading or trailing blank, or with two blanks
// in a row, are wrapped in double quotes, and a single inner blank is not. A line feed becomes
// "\x0A", and an empty value stays empty.
TEST_F(Names, LinePrinterQuotesBlanksAndEscapesControls) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},         {" lead", "\" lead\""},
      {"trail ", "\"trail \""},   {"two  blanks", "\"two  blanks\""},
      {"one blank", "one blank"}, {"line\nbreak", "line\\x0Abreak"},
      {kIvanovUtf8, kIvanov1251}, {"", ""},
  };
  for (const auto& c : cases) {
    const NamePtr name = make_name({{"CN", V_ASN1_UTF8STRING, c.value}, {"C", V_ASN1_PRINTABLESTRING, "RU"}});
    UniquePtr<BIO> mem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(X509_NAME_print_line(mem.get(), name.get(), 3, 0), 1);
    EXPECT_EQ(bio_text(mem.get()), "   CN=" + c.shown + ", C=RU") << c.value;
  }
  UniquePtr<BIO> mem(BIO_new(BIO_s_mem()));
  // A null name returns 0.
  EXPECT_EQ(X509_NAME_print_line(mem.get(), nullptr, 0, 0), 0);
}

// The three printed forms of one name, compared as a unit.
struct Printed {
  std::string oneline;
  std::string print;
  std::string line;
};

// The print and line forms both use indent 0, so the three strings differ only by the printer's
// own rules.
Printed print_all(const X509_NAME* name) {
  Printed p;
  p.oneline = oneline(name);
  UniquePtr<BIO> a(BIO_new(BIO_s_mem()));
  UniquePtr<BIO> b(BIO_new(BIO_s_mem()));
  EXPECT_EQ(qcrypto::X509_NAME_print(a.get(), name, 0), 1);
  EXPECT_EQ(X509_NAME_print_line(b.get(), name, 0, 0), 1);
  p.print = bio_text(a.get());
  p.line = bio_text(b.get());
  return p;
}

// Names whose values hold the separators of the printed forms, each beside
// the name it would otherwise print like.
struct Lookalike {
  const char* what;
  std::vector<Rdn> rdns;
  Printed want;
};

// A function-local static, built once and shared by three tests. From these rows: one-line text
// escapes '/', '=' and '\' inside values but not ','. The other two forms escape ',' and '\' but
// not '/' or '='. For example, the value a\, O=b prints as "a\\, O\=b" in one-line text and as
// "a\\\, O=b" in the other forms. Only the line form escapes a leading double quote and quotes
// values that have a leading blank.
const std::vector<Lookalike>& lookalikes() {
  static const std::vector<Lookalike> table = {
      {"slash and equals in a value",
       {{"CN", V_ASN1_UTF8STRING, "Ivan/O=Central Bank"}},
       {"/CN=Ivan\\/O\\=Central Bank", "CN=Ivan/O=Central Bank", "CN=Ivan/O=Central Bank"}},
      {"the name it imitates",
       {{"CN", V_ASN1_UTF8STRING, "Ivan"}, {"O", V_ASN1_UTF8STRING, "Central Bank"}},
       {"/CN=Ivan/O=Central Bank", "CN=Ivan, O=Central Bank", "CN=Ivan, O=Central Bank"}},
      {"comma in a value",
       {{"CN", V_ASN1_UTF8STRING, "Ivan, O=Central Bank"}},
       {"/CN=Ivan, O\\=Central Bank", "CN=Ivan\\, O=Central Bank", "CN=Ivan\\, O=Central Bank"}},
      {"backslash before the next entry",
       {{"CN", V_ASN1_UTF8STRING, "a\\"}, {"O", V_ASN1_UTF8STRING, "b"}},
       {"/CN=a\\\\/O=b", "CN=a\\\\, O=b", "CN=a\\\\, O=b"}},
      {"backslash and slash in one value",
       {{"CN", V_ASN1_UTF8STRING, "a\\/O=b"}},
       {"/CN=a\\\\\\/O\\=b", "CN=a\\\\/O=b", "CN=a\\\\/O=b"}},
      {"backslash and comma in one value",
       {{"CN", V_ASN1_UTF8STRING, "a\\, O=b"}},
       {"/CN=a\\\\, O\\=b", "CN=a\\\\\\, O=b", "CN=a\\\\\\, O=b"}},
      {"a bare value in quotes", {{"CN", V_ASN1_UTF8STRING, "\" x\""}}, {"/CN=\" x\"", "CN=\" x\"", "CN=\\\" x\""}},
      {"a value the line printer quotes", {{"CN", V_ASN1_UTF8STRING, " x"}}, {"/CN= x", "CN= x", "CN=\" x\""}},
      {"a byte escape written out", {{"CN", V_ASN1_UTF8STRING, "\\x01"}}, {"/CN=\\\\x01", "CN=\\\\x01", "CN=\\\\x01"}},
      {"the byte it spells", {{"CN", V_ASN1_UTF8STRING, "\x01"}}, {"/CN=\\x01", "CN=\\x01", "CN=\\x01"}},
  };
  return table;
}

// Each row's three strings must match exactly, so a change to any escape rule shows up here.
TEST_F(Names, SeparatorsInsideValuesAreEscaped) {
  for (const auto& c : lookalikes()) {
    const NamePtr name = make_name(c.rdns);
    const Printed got = print_all(name.get());
    EXPECT_EQ(got.oneline, c.want.oneline) << c.what;
    EXPECT_EQ(got.print, c.want.print) << c.what;
    EXPECT_EQ(got.line, c.want.line) << c.what;
  }
}

// Compares every unordered pair once (j starts after i); each of the three forms must differ for
// every pair, so no escaped value prints like the name it imitates.
TEST_F(Names, EveryPrintedFormTellsLookalikesApart) {
  const auto& table = lookalikes();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The temporary name lives until the end of the full expression, which is long enough for
    // print_all.
    const Printed a = print_all(make_name(table[i].rdns).get());
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      const Printed b = print_all(make_name(table[j].rdns).get());
      const std::string pair = std::string(table[i].what) + " / " + table[j].what;
      EXPECT_NE(a.oneline, b.oneline) << pair;
      EXPECT_NE(a.print, b.print) << pair;
      EXPECT_NE(a.line, b.line) << pair;
    }
  }
}

// Every lookalike, plus a name with a numeric object, slashes and '=' in a value, an empty value
// and a value that is only "/", must split back into the same number of entries. The keys must
// equal X509_NAME_entry_short_name, the unescaped values must equal the local form of the data,
// and the text must match its own name.
TEST_F(Names, OneLineSplitsBackIntoTheEntries) {
  std::vector<std::vector<Rdn>> names;
  for (const auto& c : lookalikes()) names.push_back(c.rdns);
  names.push_back({{"C", V_ASN1_PRINTABLESTRING, "RU"},
                   {"O", V_ASN1_BMPSTRING, kIvanovBmp},
                   {"1.2.643.100.1", V_ASN1_NUMERICSTRING, "1027700132195"},
                   {"CN", V_ASN1_UTF8STRING, "x=/y\\//"},
                   {"OU", V_ASN1_UTF8STRING, ""},
                   {"L", V_ASN1_UTF8STRING, "/"}});
  for (const auto& rdns : names) {
    const NamePtr name = make_name(rdns);
    const std::string text = oneline(name.get());
    // The prefix is the text before the first entry, and one-line text always starts with '/', so
    // it must be empty.
    const OnelineText split = X509_NAME_oneline_split(text);
    EXPECT_EQ(split.prefix, "") << text;
    // ASSERT here, because indexing split.entries below relies on the counts being equal.
    ASSERT_EQ(static_cast<int>(split.entries.size()), X509_NAME_entry_count(name.get())) << text;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name.get(), i);
      const auto& got = split.entries[static_cast<std::size_t>(i)];
      EXPECT_EQ(got.key, X509_NAME_entry_short_name(X509_NAME_ENTRY_get_object(e))) << text;
      const std::string local = X509_NAME_value_local(X509_NAME_ENTRY_get_data(e));
      // Bytes the mode escapes stay escaped; none of these values has one
      // except the byte 0x01.
      const std::string want = local == "\x01" ? "\\x01" : local;
      EXPECT_EQ(X509_NAME_oneline_unescape(got.value), want) << text;
    }
    EXPECT_EQ(X509_NAME_oneline_matches(name.get(), text.c_str()), 1) << text;
  }
}

// Each text is tried against all eight names, and the set of names it matches is kept as bit i for
// name i. A match needs the same entries in the same order, with case-sensitive values and no text
// before the first '/'. Forms without backslashes are also accepted when they read only one way:
// "/CN=A/B" and "/CN=A\/B" both match name 2. The escape "\x01" matches only the byte, name 3, and
// "\\x01" only the written-out characters, name 4. The empty text matches only the empty name.
TEST_F(Names, OneLineMatchingGoesEntryByEntry) {
  const std::vector<std::vector<Rdn>> names = {
      /*0*/ {{"CN", V_ASN1_UTF8STRING, "Ivan/O=Central Bank"}},
      /*1*/ {{"CN", V_ASN1_UTF8STRING, "Ivan"}, {"O", V_ASN1_UTF8STRING, "Central Bank"}},
      /*2*/ {{"CN", V_ASN1_UTF8STRING, "A/B"}},
      /*3*/ {{"CN", V_ASN1_UTF8STRING, "\x01"}},
      /*4*/ {{"CN", V_ASN1_UTF8STRING, "\\x01"}},
      /*5*/ {{"O", V_ASN1_BMPSTRING, kIvanovBmp}, {"CN", V_ASN1_UTF8STRING, "a=b"}},
      /*6*/ {},
      /*7*/ {{"CN", V_ASN1_UTF8STRING, "C:\\dir"}},
  };
  const struct {
    std::string text;
    unsigned matches;  // bit per name
  } cases[] = {
      {"/CN=Ivan\\/O\\=Central Bank", 1u << 0},
      {"/CN=Ivan/O=Central Bank", 1u << 1},
      {"/CN=Ivan", 0},
      {"/CN=Ivan/O=Central Bank/C=RU", 0},
      {"/O=Central Bank/CN=Ivan", 0},
      {"/CN=ivan/O=Central Bank", 0},
      {"x/CN=Ivan/O=Central Bank", 0},
      // Texts written before separators were escaped, where they read one way.
      {"/CN=A/B", 1u << 2},
      {"/CN=A\\/B", 1u << 2},
      {"/O=" + kIvanov1251 + "/CN=a=b", 1u << 5},
      {"/O=" + kIvanov1251 + "/CN=a\\=b", 1u << 5},
      {"/CN=C:\\dir", 1u << 7},
      {"/CN=C:\\\\dir", 1u << 7},
      // The escape of a byte and the same characters written out.
      {"/CN=\\x01", 1u << 3},
      {"/CN=\\\\x01", 1u << 4},
      {"", 1u << 6},
  };
  for (const auto& c : cases) {
    unsigned got = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const NamePtr name = make_name(names[i]);
      // Anything other than 1 counts as no match.
      if (X509_NAME_oneline_matches(name.get(), c.text.c_str()) == 1) got |= 1u << i;
    }
    EXPECT_EQ(got, c.matches) << c.text;
  }
  // A null name or a null text gives 0 rather than a match.
  EXPECT_EQ(X509_NAME_oneline_matches(nullptr, ""), 0);
  EXPECT_EQ(X509_NAME_oneline_matches(make_name({}).get(), nullptr), 0);
}

// Names with no separators in their values. Quotes, punctuation, '+' and '@' pass through every
// form. The key INN and a dotted number for an unknown object appear as keys. In the line form
// 0x9A is not escaped while the other two forms escape it, and only blanks trigger quoting.
TEST_F(Names, OrdinaryNamesPrintAsTheyAlwaysDid) {
  const struct {
    const char* what;
    std::vector<Rdn> rdns;
    Printed want;
  } cases[] = {
      {"organisation in quotes",
       {{"C", V_ASN1_PRINTABLESTRING, "RU"},
        {"O", V_ASN1_UTF8STRING, "\xD0\x9E\xD0\x9E\xD0\x9E \"\xD0\xA0\xD0\xBE\xD0\xB3\xD0\xB0\""},
        {"CN", V_ASN1_UTF8STRING, kIvanovUtf8}},
       {"/C=RU/O=\xCE\xCE\xCE \"\xD0\xEE\xE3\xE0\"/CN=" + kIvanov1251,
        "C=RU, O=\xCE\xCE\xCE \"\xD0\xEE\xE3\xE0\", CN=" + kIvanov1251,
        "C=RU, O=\xCE\xCE\xCE \"\xD0\xEE\xE3\xE0\", CN=" + kIvanov1251}},
      {"punctuation that separates nothing",
       {{"OU", V_ASN1_UTF8STRING, "Dept. #7 (IT); R&D - 1+1 <x> 'q' @ * ? ! ~"},
        {"emailAddress", V_ASN1_IA5STRING, "ivan.petrov+sig@bank.example.ru"}},
       {"/OU=Dept. #7 (IT); R&D - 1+1 <x> 'q' @ * ? ! ~/Email=ivan.petrov+sig@bank.example.ru",
        "OU=Dept. #7 (IT); R&D - 1+1 <x> 'q' @ * ? ! ~, Email=ivan.petrov+sig@bank.example.ru",
        "OU=Dept. #7 (IT); R&D - 1+1 <x> 'q' @ * ? ! ~, Email=ivan.petrov+sig@bank.example.ru"}},
      {"blanks the line printer quotes",
       {{"CN", V_ASN1_UTF8STRING, " two  blanks "}},
       {"/CN= two  blanks ", "CN= two  blanks ", "CN=\" two  blanks \""}},
      {"escaped bytes and numero",
       {{"CN", V_ASN1_T61STRING, "a\x01\x9A\xB9"}},
       {"/CN=a\\x01\\x9A\xB9", "CN=a\\x01\\x9A\xB9", "CN=a\\x01\x9A\xB9"}},
      {"taxpayer number and an object without a name",
       {{"INN", V_ASN1_NUMERICSTRING, "007702235133"}, {"1.2.643.999.1", V_ASN1_UTF8STRING, "x"}},
       {"/INN=007702235133/1.2.643.999.1=x", "INN=007702235133, 1.2.643.999.1=x", "INN=007702235133, 1.2.643.999.1=x"}},
      {"empty value",
       {{"CN", V_ASN1_UTF8STRING, ""}, {"C", V_ASN1_PRINTABLESTRING, "RU"}},
       {"/CN=/C=RU", "CN=, C=RU", "CN=, C=RU"}},
  };
  for (const auto& c : cases) {
    const Printed got = print_all(make_name(c.rdns).get());
    EXPECT_EQ(got.oneline, c.want.oneline) << c.what;
    EXPECT_EQ(got.print, c.want.print) << c.what;
    EXPECT_EQ(got.line, c.want.line) << c.what;
  }
}

// BIO_write_codepage takes text in the local page and writes it in the mode's code. LOCAL writes
// it unchanged, and a successful write returns 1.
TEST_F(Names, WriterConvertsByMode) {
  const std::string text = "A\xC0\xB9";
  struct Case {
    int mode;
    std::string want;
  };
  const Case cases[] = {{NAME_MODE_LOCAL, text},
                        {NAME_MODE_KOI8R, "A\xE1\xBF"},
                        {NAME_MODE_CP866, "A\x80\xFC"},
                        {NAME_MODE_UTF8, "A\xD0\x90\xE2\x84\x96"}};
  for (const auto& c : cases) {
    UniquePtr<BIO> mem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(BIO_write_codepage(mem.get(), text.data(), static_cast<int>(text.size()), c.mode), 1);
    EXPECT_EQ(bio_text(mem.get()), c.want) << c.mode;
  }
}

// A length of 0 means the input runs up to its NUL, and n receives the output length. UTF8_to_ANSI
// with 4 bytes converts two two-byte letters into 2 output bytes. An empty or null input returns
// nullptr, and each returned buffer is freed with OPENSSL_free. BMP_to_ANSI takes its length in
// bytes, so 4 bytes give two characters. The KOI8-R and CP866 converters work in place: with 0
// they convert up to the NUL, and with 2 only the first two bytes change, leaving the rest as they
// were.
TEST_F(Names, ConversionFunctions) {
  int n = -1;
  char* u = ANSI_to_UTF8(kIvanov1251.c_str(), 0, &n);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::string(u), kIvanovUtf8);
  EXPECT_EQ(n, static_cast<int>(kIvanovUtf8.size()));
  OPENSSL_free(u);
  char* a = UTF8_to_ANSI(kIvanovUtf8.c_str(), 4, &n);  // the first two letters only
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a), "\xC8\xE2");
  EXPECT_EQ(n, 2);
  OPENSSL_free(a);
  EXPECT_EQ(ANSI_to_UTF8("", 0, &n), nullptr);
  EXPECT_EQ(UTF8_to_ANSI(nullptr, 0, &n), nullptr);
  char* b = BMP_to_ANSI(reinterpret_cast<const unsigned char*>("\x04\x10\x04\x11"), 4, &n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b), "\xC0\xC1");
  EXPECT_EQ(n, 2);
  OPENSSL_free(b);
  char k[] = "\xC0\xE0\xA8z";
  ANSI_to_KOI8R(k, 0);
  EXPECT_STREQ(k, "\xE1\xC1\xB3z");
  char d[] = "\xC0\xE0\xF0\xFF";
  ANSI_to_CP866(d, 2);
  EXPECT_STREQ(d, "\x80\xA0\xF0\xFF");
}

TEST_F(Names, KeysOfThePrintedFormsFollowOneRule) {
  const struct {
    std::string key;
    bool is_key;
  } cases[] = {
      {"CN", true},
      {"1.2.643.100.1", true},
      {"id-GostR3410-2001", true},
      {"Email", true},
      {"RSA-SHA512/256", false},
      {"a=b", false},
      {"a+b", false},
      {"a b", false},
      {"a\\b", false},
      {"a,b", false},
      {"", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"\xC0\xC1", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(X509_NAME_oneline_is_key(c.key), c.is_key) << c.key;
}

// The rule restated: what a key of the one-line text may be.
bool plain_key(const char* name) {
  // Null and empty names cannot be keys; a C string cannot hold an embedded NUL, so this version
  // needs no length.
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    // b <= 0x20 excludes control bytes and the blank, and b >= 0x7F excludes DEL and every 8-bit
    // byte.
    if (b <= 0x20 || b >= 0x7F || std::string_view("/=+\\,").find(*p) != std::string_view::npos) return false;
  }
  return true;
}

// With no_name set to 1 the object is always written as a dotted number; 0 or a negative return
// gives "".
std::string dotted(const ASN1_OBJECT* obj) {
  char text[128];
  const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 ? std::string(text) : std::string();
}

// The five modes that X509_NAME_set_codepage_mode accepts, in the order of the modes test.
const int kModes[] = {NAME_MODE_ASCII, NAME_MODE_LOCAL, NAME_MODE_KOI8R, NAME_MODE_CP866, NAME_MODE_UTF8};

// Values of the one-entry names of the object walk, Cyrillic among them.
const std::vector<std::pair<int, std::string>>& walk_values() {
  static const std::vector<std::pair<int, std::string>> values = {
      {V_ASN1_IA5STRING, "a@b.ru"},
      {V_ASN1_UTF8STRING, kIvanovUtf8},
      {V_ASN1_BMPSTRING, kIvanovBmp},
      {V_ASN1_UTF8STRING, kIvanovUtf8 + "/256=a@b.ru"},
  };
  return values;
}

// Returns nullptr on any failure instead of asserting, so it can feed der_round_trip inside one
// expression. The name keeps its own copy of the entry.
NamePtr one_entry_name(const ASN1_OBJECT* obj, int type, const std::string& bytes) {
  NamePtr name(X509_NAME_new());
  UniquePtr<X509_NAME_ENTRY> e(X509_NAME_ENTRY_create_by_OBJ(
      nullptr, obj, type, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!name || !e || X509_NAME_add_entry(name.get(), e.get(), -1, 0) != 1) return nullptr;
  return name;
}

// Accepts null and returns null on any encoding or decoding failure, so the caller's single ASSERT
// covers both steps.
NamePtr der_round_trip(const X509_NAME* name) {
  if (name == nullptr) return nullptr;
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return nullptr;
  const unsigned char* p = der;
  NamePtr back(d2i_X509_NAME(nullptr, &p, n));
  OPENSSL_free(der);
  return back;
}

// Walks every nid from 1 up to the next unused one. OBJ_new_nid(0) returns that nid without
// reserving any. For each object that has an encoding, the expected key is its short name, else
// its long name, if that is a plain key; otherwise it is the dotted number, except for the three
// names the printer overrides. In every mode the text must match its own name, split into one
// entry with that key, and differ from the text of every other nid. sysobj_register must succeed
// first so the added objects are in the table.
TEST_F(Names, EveryObjectOfTheTableReadsBackFromItsOwnText) {
  ASSERT_EQ(sysobj_register(), 1);
  // Objects created at run time (the system's own, and these two with only a
  // long name) come after OpenSSL's built-in ones.
  ASSERT_NE(OBJ_create("1.3.6.1.4.1.99999.44.1", nullptr, "long name only"), NID_undef);
  ASSERT_NE(OBJ_create("1.3.6.1.4.1.99999.44.2", nullptr, "longNameOnly"), NID_undef);
  const int end = OBJ_new_nid(0);
  ASSERT_GT(end, 1000);
  int walked = 0;
  int by_number = 0;
  std::map<int, std::map<std::string, int>> texts;  // mode -> text -> nid
  for (int nid = 1; nid < end; ++nid) {
    const ASN1_OBJECT* table_obj = OBJ_nid2obj(nid);
    // An object with no encoded number cannot be put into a name entry, so it is skipped.
    if (table_obj == nullptr || OBJ_length(table_obj) == 0) continue;  // names only, no number
    const auto& [type, bytes] = walk_values()[static_cast<std::size_t>(nid) % walk_values().size()];
    // Through DER, as a name read from a certificate: it holds the number,
    // which reads as its first row where the table has two (1.3 is both
    // "ORG" and "identified-organization").
    const NamePtr name = der_round_trip(one_entry_name(table_obj, type, bytes).get());
    ASSERT_NE(name, nullptr) << "nid " << nid;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name.get(), 0));
    // The nid found after decoding, which can differ from the loop's nid when two rows share one
    // number; expectations and the duplicate map use it.
    const int first = OBJ_obj2nid(obj);
    const char* sn = OBJ_nid2sn(first);
    // Either name may be missing; a null chosen fails plain_key and falls back to the dotted
    // number.
    const char* chosen = sn != nullptr ? sn : OBJ_nid2ln(first);
    std::string want = plain_key(chosen) ? std::string(chosen) : dotted(obj);
    if (first == NID_stateOrProvinceName) want = "SP";
    if (first == NID_title) want = "T";
    if (first == NID_pkcs9_emailAddress) want = "Email";
    const std::string key = X509_NAME_entry_short_name(obj);
    EXPECT_EQ(key, want) << "nid " << nid;
    EXPECT_TRUE(plain_key(key.c_str())) << "nid " << nid << " " << key;
    // Counts keys that differ from the table's own name, that is objects printed by number; at
    // least three are expected.
    if (key != (chosen ? chosen : "")) ++by_number;
    for (int mode : kModes) {
      ASSERT_EQ(X509_NAME_set_codepage_mode(mode), 1);
      const std::string text = oneline(name.get());
      EXPECT_EQ(X509_NAME_oneline_matches(name.get(), text.c_str()), 1)
          << "nid " << nid << " mode " << mode << " " << text;
      const OnelineText split = X509_NAME_oneline_split(text);
      EXPECT_EQ(split.prefix, "") << text;
      ASSERT_EQ(split.entries.size(), 1u) << text;
      EXPECT_EQ(split.entries[0].key, key) << text;
      // emplace keeps the first nid seen for a text, and a second nid with the same text in the
      // same mode fails the check below.
      const auto [at, fresh] = texts[mode].emplace(text, first);
      EXPECT_TRUE(fresh || at->second == first) << "nids " << at->second << " and " << nid << " both print " << text;
    }
    ++walked;
  }
  // The table holds well over a thousand objects, and some of their names
  // (two short names with "/", the long names with blanks) cannot be keys.
  EXPECT_GT(walked, 1000);
  EXPECT_GE(by_number, 3);
  // With no_name 1 only the dotted form is parsed. The short name of this object is not a plain
  // key, so it prints by number.
  ASN1_OBJECT* slash = OBJ_txt2obj("1.2.840.113549.1.1.16", 1);
  EXPECT_EQ(X509_NAME_entry_short_name(slash), "1.2.840.113549.1.1.16");
  ASN1_OBJECT_free(slash);
  ASN1_OBJECT* long_only = OBJ_txt2obj("1.3.6.1.4.1.99999.44.2", 1);
  // A long name that is a plain key is used when there is no short name.
  EXPECT_EQ(X509_NAME_entry_short_name(long_only), "longNameOnly");
  ASN1_OBJECT_free(long_only);
}

// Reads two hex digits at a time and ignores an odd trailing character. std::stoi throws on a
// non-hex pair. Bad DER gives a null name, which the caller checks.
NamePtr name_from_hex(const std::string& hex) {
  std::vector<unsigned char> der;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    der.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const unsigned char* p = der.data();
  return NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

// Collects names parsed from DER and names built with make_name. In every mode each name must
// match only its own one-line text, and all texts must differ, including names that spell the same
// characters with other keys or inside a CN value.
TEST_F(Names, NamesWithUnprintableKeysMatchOnlyTheirOwnText) {
  std::vector<NamePtr> names;
  // A name of one attribute whose short name holds "/", and the name a fuzzer
  // decoded with it after four others.
  names.push_back(name_from_hex("30173115301306092a864886f70d01011016066140622e7275"));
  names.push_back(name_from_hex(
      "3061310b3009060375040613025a551115301306035504080c0cd09cd0bed181d0bad0b2d0b0310d300b0603550a040c04546573743115"
      "301306035504030d0cd098d0b2d0b0d0bdbed0d0b23115301306092a864886f70d01011016066140622e7275"));
  const std::vector<std::vector<Rdn>> made = {
      {{"1.2.840.113549.1.1.15", V_ASN1_UTF8STRING, kIvanovUtf8}},
      {{"1.2.840.113549.1.1.16", V_ASN1_UTF8STRING, kIvanovUtf8}},
      {{"C", V_ASN1_PRINTABLESTRING, "RU"},
       {"O", V_ASN1_BMPSTRING, kIvanovBmp},
       {"1.2.840.113549.1.1.16", V_ASN1_IA5STRING, "a@b.ru"},
       {"CN", V_ASN1_UTF8STRING, kIvanovUtf8}},
      // What the first name printed as before, spelled by other names.
      {{"RSA-SHA512", V_ASN1_IA5STRING, "/256=a@b.ru"}},
      {{"RSA-SHA512", V_ASN1_IA5STRING, ""}, {"1.2.840.113549.1.1.16", V_ASN1_IA5STRING, "a@b.ru"}},
      {{"CN", V_ASN1_UTF8STRING, "x/RSA-SHA512/256=a@b.ru"}},
      {{"CN", V_ASN1_UTF8STRING, "x"}, {"1.2.840.113549.1.1.16", V_ASN1_IA5STRING, "a@b.ru"}},
      // Objects whose long names hold blanks and have no short name are rare;
      // one with a number the system does not know reads the same way.
      {{"1.2.643.999.1", V_ASN1_UTF8STRING, kIvanovUtf8 + " 1"}},
  };
  for (const auto& rdns : made) names.push_back(make_name(rdns));
  // Checked before the loops, because a null name from bad hex would otherwise reach the printers.
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_NE(names[i], nullptr) << i;
  for (int mode : kModes) {
    ASSERT_EQ(X509_NAME_set_codepage_mode(mode), 1);
    std::vector<std::string> texts;
    for (const auto& n : names) texts.push_back(oneline(n.get()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (std::size_t j = 0; j < names.size(); ++j) {
        EXPECT_EQ(X509_NAME_oneline_matches(names[i].get(), texts[j].c_str()), i == j ? 1 : 0)
            << "mode " << mode << ": name " << i << " against " << texts[j];
        // Each unordered pair is compared once.
        if (i < j) {
          EXPECT_NE(texts[i], texts[j]) << "mode " << mode << ": names " << i << " and " << j;
        }
      }
    }
  }
  // The loop leaves NAME_MODE_UTF8 set, so LOCAL is restored for the fixed texts below.
  X509_NAME_set_codepage_mode(NAME_MODE_LOCAL);
  EXPECT_EQ(oneline(names[0].get()), "/1.2.840.113549.1.1.16=a@b.ru");
  const std::string found = oneline(names[1].get());
  EXPECT_EQ(X509_NAME_oneline_split(found).entries.size(), 5u) << found;
  EXPECT_EQ(found.substr(found.size() - 29), "/1.2.840.113549.1.1.16=a@b.ru") << found;
  // The text it printed before names nothing now.
  EXPECT_EQ(X509_NAME_oneline_matches(names[0].get(), "/RSA-SHA512/256=a@b.ru"), 0);
}

// A plain TEST, with no fixture, because it touches no mode or code page. PUBKEY_digest of the key
// must equal OpenSSL's X509_pubkey_digest of a certificate holding that key. SHA-1 gives 20 bytes,
// and a null key returns 0.
TEST(PublicKeyDigest, IsTheDigestOfTheKeyBits) {
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  ASSERT_NE(key, nullptr);
  UniquePtr<X509> x(X509_new());
  ASSERT_EQ(X509_set_pubkey(x.get(), key.get()), 1);
  unsigned char ours[EVP_MAX_MD_SIZE];
  unsigned char theirs[EVP_MAX_MD_SIZE];
  unsigned int n1 = 0;
  unsigned int n2 = 0;
  ASSERT_EQ(PUBKEY_digest(key.get(), EVP_sha1(), ours, &n1), 1);
  ASSERT_EQ(X509_pubkey_digest(x.get(), EVP_sha1(), theirs, &n2), 1);
  EXPECT_EQ(std::vector<unsigned char>(ours, ours + n1), std::vector<unsigned char>(theirs, theirs + n2));
  EXPECT_EQ(n1, 20u);
  EXPECT_EQ(PUBKEY_digest(nullptr, EVP_sha1(), ours, &n1), 0);
}

}  // namespace
}  // namespace qcrypto
