// Template filling: the order of kinds and passes, the line ends, the code
// pages and hostile lists and templates; reading a template file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "printing/fill.h"
#include "printing/regular_file.h"

namespace {

using vtpagina::collect_items;
using vtpagina::decode_template;
using vtpagina::fill;
using vtpagina::job_text;
using vtpagina::PrintItems;
using vtpagina::to_crlf;

// A list built on the stack the way a caller builds it.
struct List {
  // The nodes live in the vector by value and head() points their links into its storage. Every
  // add must therefore come before head(), because a later push_back may move the nodes.
  std::vector<PrintListItem> nodes;
  // Only the pointer is stored, so the object behind value must outlive every use of the list. The
  // link stays null until head() sets it.
  void add(int32_t kind, const void* value) { nodes.push_back({value, kind, nullptr}); }
  const PrintListItem* head() {
    // Links each node to the one after it; the last keeps its null link, which ends the walk.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    // An empty list gives a null head, which collect_items takes as no items with type 0, as the
    // last check of HostileLists shows.
    return nodes.empty() ? nullptr : nodes.data();
  }
};

// Runs the raw template bytes through decode_template and hands the result to job_text as a
// present template, so each case tests decoding and filling together. Passing nullopt instead
// takes the no-template path.
std::string filled(const PrintItems& items, const std::string& tmpl) {
  return job_text(std::optional<std::string>(decode_template(tmpl)), items);
}

PrintCertificateInfo sample_certificate() {
  // Value-initialized, so every field not set below stays null. The table relies on this for the
  // extensions, the signature and the absent name attributes it expects to be emptied.
  PrintCertificateInfo c{};
  c.version = "3";
  c.serial_number = "0A1B";
  c.not_before = "01.01.2026";
  c.not_after = "01.01.2027";
  c.issuer.cn = "Test CA";
  c.issuer.o = "CA Org";
  c.subject.cn = "Иванов";
  c.subject.email = "iv@example.org";
  c.public_key = "PK";
  c.text = "FULL";
  return c;
}

TEST(PrintFill, TextWinsOverCertificateWithoutTemplate) {
  PrintCertificateInfo cert = sample_certificate();
  List l;
  l.add(PRINT_ITEM_CERTIFICATE, &cert);
  l.add(PRINT_ITEM_TEXT, "line one\nline two");
  const PrintItems items = collect_items(l.head());
  // Text together with a certificate gives type 0. With no template the job is the text itself:
  // each bare LF becomes CRLF and, unlike a filled template, no CRLF is added at the end.
  EXPECT_EQ(items.type, 0);
  EXPECT_EQ(job_text(std::nullopt, items), "line one\r\nline two");
}

TEST(PrintFill, TypeIsLastOfTheTypedKindsInApplicationOrder) {
  PrintCertificateInfo cert = sample_certificate();
  PrintRequestInfo req{};
  PrintProtocol proto{};
  PrintSignatureList sl{"f", "s", 1};
  struct Case {
    std::vector<int> kinds;  // in list order
    int type;
  } cases[] = {
      {{1}, 1},    {{2}, 2},    {{2, 1}, 2}, {{0, 2}, 0}, {{5, 0}, 5}, {{6, 5, 0, 2, 1}, 6},
      {{3, 4}, 0}, {{1, 5}, 5}, {{6, 1}, 6},
  };
  // The table implies one fixed application order, 1, 2, 0, 5, 6, whatever the list order. The
  // type is that of the last kind present in that order, kind 0 setting 0, and it is 0 when none
  // appears, as with 3 and 4. For example {6, 5, 0, 2, 1} applies 1, 2, 0, 5 and finally 6, giving
  // 6; {5, 0} applies 0 then 5, giving 5.
  for (const Case& c : cases) {
    List l;
    for (int k : c.kinds) {
      // Kinds with no structure of their own get a string literal, so every node has a non-null
      // value and counts as present.
      const void* v = k == 1   ? static_cast<const void*>(&cert)
                      : k == 2 ? static_cast<const void*>(&req)
                      : k == 5 ? static_cast<const void*>(&proto)
                      : k == 6 ? static_cast<const void*>(&sl)
                               : static_cast<const void*>("x");
      l.add(k, v);
    }
    EXPECT_EQ(collect_items(l.head()).type, c.type) << "kinds " << testing::PrintToString(c.kinds);
  }
}

TEST(PrintFill, PlaceholderTable) {
  PrintCertificateInfo cert = sample_certificate();
  PrintRequestInfo req{};
  req.version = "1";
  req.subject.cn = "Req CN";
  req.text = "REQ";
  PrintProtocolEntry e1{"a.sgn", "OK1;"};
  PrintProtocolEntry e2{"b.sgn", "OK2;"};
  // n1 is the head and links to n2, so the entries come in the order e1 then e2. The last field of
  // proto is what NUMBER_SIGN prints.
  PrintProtocolNode n2{nullptr, nullptr, &e2};
  PrintProtocolNode n1{&n2, nullptr, &e1};
  PrintProtocol proto{"doc.txt", "ca.cer", "", "user.cer", {7, 7}, &n1, 2};
  // Every name is empty and there are no signatures. This separates the rule that an empty
  // protocol name becomes one blank from the rule that an empty document name leaves its
  // placeholder.
  PrintProtocol empty_proto{"", "", "", "", {0, 0}, nullptr, 0};
  // The signatures text already starts with CRLF, so it ends the NUMBER_SIGN line by itself.
  PrintSignatureList sl{"report.pdf", "\r\n1. Иванов", 1};
  PrintSignatureList empty_sl{"report.pdf", "", 0};

  // The table pins these rules down. Null certificate fields and absent name attributes are
  // emptied. A request keeps the issuer placeholders, and a signature list keeps all name
  // placeholders. Each protocol signature file name ends its own line. Unknown or unclosed
  // placeholders stay literal, and in "[![!BODY!]!]" only the inner name is replaced, leaving
  // "[!!]".
  struct Case {
    const char* name;
    int kind;
    const void* value;
    std::string tmpl;
    std::string expected;
  } cases[] = {
      {"certificate fields", 1, &cert, "[!VERSION!]|[!SERIALNUM!]|[!NOTBEFORE!]|[!NOTAFTER!]|[!TEXT!]",
       "3|0A1B|01.01.2026|01.01.2027|FULL\r\n"},
      {"null certificate field emptied", 1, &cert, "<[!EXTENSIONS!]><[!SIGN!]>", "<><>\r\n"},
      {"subject and issuer names", 1, &cert, "[!SUB_DN_CN!]/[!SUB_DN_EMAIL!]/[!ISS_DN_CN!]/[!ISS_DN_O!]",
       "Иванов/iv@example.org/Test CA/CA Org\r\n"},
      {"absent name attribute emptied", 1, &cert, "<[!SUB_DN_OU!]><[!ISS_DN_T!]>", "<><>\r\n"},
      {"issuer placeholders stay for a request", 2, &req, "[!SUB_DN_CN!] [!ISS_DN_CN!] [!SUB_DN_O!]",
       "Req CN [!ISS_DN_CN!] \r\n"},
      {"request fields", 2, &req, "[!VERSION!] [!TEXT!] [!SERIALNUM!]", "1 REQ \r\n"},
      {"name placeholders stay for a signature list", 6, &sl, "[!SUB_DN_CN!][!ISS_DN_CN!]",
       "[!SUB_DN_CN!][!ISS_DN_CN!]\r\n"},
      {"protocol", 5, &proto, "[!FILE_NAME_DOC!]|[!VALIDATION!]|[!FILE_NAME_CA!]|[!FILE_NAME_USER!]|[!NUMBER_SIGN!]",
       "doc.txt|OK1;OK2;|ca.cer|user.cer|2\r\n"},
      {"protocol signature files each end a line", 5, &proto, "[!FILE_NAME_SGN!]", "a.sgn\r\nb.sgn\r\n\r\n"},
      {"empty protocol name becomes one blank", 5, &proto, "<[!FILE_NAME_CRL!]>", "< >\r\n"},
      {"protocol without signatures: one blank", 5, &empty_proto, "<[!FILE_NAME_SGN!]><[!VALIDATION!]>[!NUMBER_SIGN!]",
       "< >< >0\r\n"},
      {"empty document name stays", 5, &empty_proto, "[!FILE_NAME_DOC!]", "[!FILE_NAME_DOC!]\r\n"},
      {"signature list", 6, &sl, "Файл: [!FILE_NAME!]\nПодписей: [!NUMBER_SIGN!][!SIGNATURES!]",
       "Файл: report.pdf\r\nПодписей: 1\r\n1. Иванов\r\n"},
      {"empty signature list", 6, &empty_sl, "<[!SIGNATURES!]>", "<>\r\n"},
      {"unknown names and broken fields stay literal", 6, &sl, "[!NOPE!] [! [!FILE_NAME [!FILE_NAME!",
       "[!NOPE!] [! [!FILE_NAME [!FILE_NAME!\r\n"},
      {"nested placeholder", 6, &sl, "[![!BODY!]!]", "[!!]\r\n"},
      {"CRLF line gives one CRLF", 6, &sl, "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR removed", 6, &sl, "a\rb", "ab\r\n"},
      {"empty template", 6, &sl, "", ""},
  };
  // The template path node makes the items take the template route; the template text itself comes
  // from the case through filled. A non-empty result gains a final CRLF unless it already ends in
  // one, a lone CR is dropped, and an empty template stays empty.
  for (const Case& c : cases) {
    List l;
    l.add(PRINT_ITEM_TEMPLATE_PATH, "t.txt");
    l.add(c.kind, c.value);
    EXPECT_EQ(filled(collect_items(l.head()), c.tmpl), c.expected) << c.name;
  }
}

// Values holding placeholder text are seen by the passes after their own:
// type fields, then the names, then the emptied certificate placeholders,
// then the body.
TEST(PrintFill, LaterPassesSeeEarlierValues) {
  PrintCertificateInfo cert{};
  cert.text = "[!SUB_DN_CN!]";       // filled by the subject pass that follows
  cert.subject.cn = "[!ISS_DN_O!]";  // filled by the issuer pass that follows
  cert.issuer.o = "[!BODY!]";        // filled by the body pass at the end
  cert.version = "[!TEXT!]";         // TEXT comes after VERSION in the same pass
  PrintSignatureList sl{"[!SERIALNUM!]", "[!FILE_NAME!]", 0};
  List l;
  l.add(PRINT_ITEM_TEMPLATE_PATH, "t");
  l.add(PRINT_ITEM_CERTIFICATE, &cert);
  l.add(PRINT_ITEM_BODY, "BODY-TEXT");
  // Trace: in the type pass, VERSION and then TEXT turn both fields into "[!SUB_DN_CN!]". The
  // subject pass turns that into "[!ISS_DN_O!]", the issuer pass into "[!BODY!]", and the body
  // pass into the body text, so both halves end up the same.
  EXPECT_EQ(filled(collect_items(l.head()), "[!TEXT!]|[!VERSION!]"), "BODY-TEXT|BODY-TEXT\r\n");

  // FILE_NAME is replaced before SIGNATURES, so a signatures text naming it
  // stays; the serial placeholder in the file name is emptied afterwards.
  List m;
  m.add(PRINT_ITEM_TEMPLATE_PATH, "t");
  m.add(PRINT_ITEM_SIGNATURE_LIST, &sl);
  // The serial placeholder is emptied even though this list holds no certificate.
  EXPECT_EQ(filled(collect_items(m.head()), "<[!FILE_NAME!]><[!SIGNATURES!]>"), "<><[!FILE_NAME!]>\r\n");
}

TEST(PrintFill, Cp1251AndUtf8TemplatesGiveTheSameText) {
  const std::string utf8 = "Штамп: [!FILE_NAME!] — №[!NUMBER_SIGN!]\n";
  // The same text in Windows-1251.
  const std::string cp1251 = "\xD8\xF2\xE0\xEC\xEF: [!FILE_NAME!] \x97 \xB9[!NUMBER_SIGN!]\n";
  PrintSignatureList sl{"файл.pdf", "", 3};
  List l;
  l.add(PRINT_ITEM_TEMPLATE_PATH, "t");
  l.add(PRINT_ITEM_SIGNATURE_LIST, &sl);
  const PrintItems items = collect_items(l.head());
  EXPECT_EQ(filled(items, cp1251), filled(items, utf8));
  // The single LF of the template becomes the closing CRLF, and no second one is added.
  EXPECT_EQ(filled(items, utf8), "Штамп: файл.pdf — №3\r\n");
  // A byte-order mark is not text; NUL bytes are dropped.
  EXPECT_EQ(filled(items, "\xEF\xBB\xBF" + utf8), filled(items, utf8));
  // Built with an explicit length of 4 so that the embedded NUL reaches the decoder; a plain
  // literal would end at it.
  EXPECT_EQ(filled(items, std::string("A\0B\n", 4)), "AB\r\n");
}

// One stray byte spoils its own line only: every line is UTF-8 when it is
// valid UTF-8, Windows-1251 otherwise.
TEST(PrintFill, TemplateEncodingIsDecidedPerLine) {
  // A last line without its line end is judged on its own like the others. A byte-order mark is
  // dropped before the first line is judged, so that line can still be Windows-1251.
  struct Case {
    const char* name;
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"stray byte in a middle line", "Документ\n\xB9 1\nКонец\n", "Документ\n№ 1\nКонец\n"},
      {"stray byte on the first line", "\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\nПодписи\n", "Документ\nПодписи\n"},
      {"stray byte on a last line without its end", "Документ\n\xC8\xF2\xEE\xE3 \xB9", "Документ\nИтог №"},
      {"CRLF line ends", "Документ\r\n\xB9\r\nКонец\r\n", "Документ\r\n№\r\nКонец\r\n"},
      {"a cut UTF-8 character damages its line alone", "Док\xD0\nДокумент\n", "Р”РѕРєР\nДокумент\n"},
      {"all Windows-1251", "\xC4\xEE\xEA\n\xCA\xEE\xED\xE5\xF6", "Док\nКонец"},
      {"byte-order mark before a Windows-1251 line", "\xEF\xBB\xBF\xB9 1\nДокумент\n", "№ 1\nДокумент\n"},
      {"all UTF-8", "Документ\nКонец", "Документ\nКонец"},
  };
  // decode_template keeps line ends as they are, CRLF included; conversion to CRLF happens later,
  // in the filling. A line with a cut multi-byte sequence fails the UTF-8 check as a whole, so its
  // valid characters are read in Windows-1251 too.
  for (const Case& c : cases) EXPECT_EQ(decode_template(c.bytes), c.decoded) << c.name;
}

TEST(PrintFill, ReadRegularFileJudgesWhatItOpened) {
  // A directory named after the process id keeps concurrent runs apart.
  const std::string dir = testing::TempDir() + "printfill-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/small.txt", std::ios::binary) << "Штамп\n";
  // Exactly 64 bytes against a limit of 64 is accepted while 65 is refused, so the limit is
  // inclusive.
  std::ofstream(dir + "/limit.txt", std::ios::binary) << std::string(64, 'x');
  std::ofstream(dir + "/over.txt", std::ios::binary) << std::string(65, 'x');
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The link's refusal shows the check is made on what the link leads to, the pipe, not on the
  // link itself.
  std::filesystem::create_symlink(dir + "/fifo", dir + "/link-to-fifo");
  using vtpagina::FileRefusal;
  struct Case {
    std::string path;
    FileRefusal why;
    std::string content;
  } cases[] = {
      {dir + "/small.txt", FileRefusal::None, "Штамп\n"},
      {dir + "/limit.txt", FileRefusal::None, std::string(64, 'x')},
      {dir + "/over.txt", FileRefusal::TooLarge, ""},
      {dir, FileRefusal::Folder, ""},
      {dir + "/fifo", FileRefusal::NotRegular, ""},  // no writer: a blocking open would never return
      {dir + "/link-to-fifo", FileRefusal::NotRegular, ""},
      {"/dev/zero", FileRefusal::NotRegular, ""},  // endless
      {dir + "/missing.txt", FileRefusal::CannotOpen, ""},
  };
  for (const Case& c : cases) {
    // Seeded with a value no case expects, so each case proves that read_regular_file writes its
    // reason, None included.
    FileRefusal why = FileRefusal::ReadFailed;
    const std::optional<std::string> got = vtpagina::read_regular_file(c.path, 64, &why);
    EXPECT_EQ(why, c.why) << c.path;
    // A value comes back only on success. Every refusal gives nullopt, so value_or("") yields the
    // empty content expected.
    EXPECT_EQ(got.has_value(), c.why == FileRefusal::None) << c.path;
    EXPECT_EQ(got.value_or(""), c.content) << c.path;
  }
  // Removes the files, the pipe and the link together.
  std::filesystem::remove_all(dir);
}

TEST(PrintFill, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {{"abc", true},
               {"Ж", true},
               {"\xC0\xAF", false},
               {"\xED\xA0\x80", false},
               {"\xF4\x90\x80\x80", false},
               {"\xE2\x82", false},
               {"\xF0\x9F\x98\x80", true},
               {"\xCF\xF0", false}};
  // The invalid cases are an overlong two-byte form, an encoded surrogate, a four-byte form past
  // the Unicode range, a three-byte sequence cut after two bytes, and a lead byte followed by
  // another lead byte. A four-byte form inside the range is valid.
  for (const Case& c : cases) EXPECT_EQ(vtpagina::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(PrintFill, HostileLists) {
  // A cycle: the walk stops after the bound instead of hanging.
  PrintListItem a{nullptr, PRINT_ITEM_BODY, nullptr};
  PrintListItem b{"looped", PRINT_ITEM_TEXT, &a};
  // a and b now point at each other, so the walk never meets a null link and ends only at the node
  // bound. Since the first node of a kind wins, repeated visits to b leave the text unchanged.
  a.next = &b;
  PrintItems items = collect_items(&a);
  EXPECT_EQ(items.text.value_or("?"), "looped");
  EXPECT_FALSE(items.body.has_value());  // a null value is absent

  // The first node of a kind wins; a later one of the same kind is ignored;
  // an unknown kind is skipped.
  List l;
  // A null value does not take the kind's place, so "first" still wins after it.
  l.add(PRINT_ITEM_TEXT, nullptr);
  l.add(99, "junk");
  l.add(-1, "junk");
  l.add(PRINT_ITEM_TEXT, "first");
  l.add(PRINT_ITEM_TEXT, "second");
  items = collect_items(l.head());
  EXPECT_EQ(items.text.value_or("?"), "first");
  EXPECT_EQ(items.type, 0);

  // A node beyond the bound is not read.
  std::vector<PrintListItem> longer(vtpagina::kMaxListNodes + 1, PrintListItem{nullptr, PRINT_ITEM_BODY, nullptr});
  for (std::size_t i = 0; i + 1 < longer.size(); ++i) longer[i].next = &longer[i + 1];
  longer.back().value = "too far";
  longer.back().kind = PRINT_ITEM_TEXT;
  EXPECT_FALSE(collect_items(longer.data()).text.has_value());
  // Index kMaxListNodes - 1 is the last node inside the bound, so exactly kMaxListNodes nodes are
  // read. It wins over the unread text node after it.
  longer[vtpagina::kMaxListNodes - 1].value = "last read";
  longer[vtpagina::kMaxListNodes - 1].kind = PRINT_ITEM_TEXT;
  EXPECT_EQ(collect_items(longer.data()).text.value_or("?"), "last read");

  // A cyclic protocol signature list and a null entry.
  PrintProtocolEntry e{nullptr, "V"};
  PrintProtocolNode n2{nullptr, nullptr, nullptr};
  PrintProtocolNode n1{&n2, nullptr, &e};
  // n2 links back to n1 and carries no entry.
  n2.next = &n1;
  PrintProtocol proto{nullptr, nullptr, nullptr, nullptr, {0, 0}, &n1, 1};
  List p;
  p.add(PRINT_ITEM_TEMPLATE_PATH, "t");
  p.add(PRINT_ITEM_PROTOCOL, &proto);
  // The cycle still yields V once. The null file name of e prints as an empty line, and the null
  // document name leaves its placeholder.
  EXPECT_EQ(filled(collect_items(p.head()), "[!VALIDATION!]|[!FILE_NAME_SGN!]|[!FILE_NAME_DOC!]"),
            "V|\r\n|[!FILE_NAME_DOC!]\r\n");

  // Null fields of a signature list leave their placeholders.
  PrintSignatureList nulls{nullptr, nullptr, 2};
  List s;
  s.add(PRINT_ITEM_TEMPLATE_PATH, "t");
  s.add(PRINT_ITEM_SIGNATURE_LIST, &nulls);
  // NUMBER_SIGN comes from the count field, which is printed despite the null strings.
  EXPECT_EQ(filled(collect_items(s.head()), "[!FILE_NAME!][!SIGNATURES!][!NUMBER_SIGN!]"),
            "[!FILE_NAME!][!SIGNATURES!]2\r\n");
  // A null head is an empty list.
  EXPECT_EQ(collect_items(nullptr).type, 0);
}

TEST(PrintFill, ToCrlf) {
  // Existing CRLF pairs are kept, and a bare LF gains its CR.
  EXPECT_EQ(to_crlf("a\r\n\r\nb\n"), "a\r\n\r\nb\r\n");
  // Lone CRs are dropped, so two of them give an empty string.
  EXPECT_EQ(to_crlf("\r\r"), "");
}

}  // namespace
