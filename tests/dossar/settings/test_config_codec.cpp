// The configuration file's bytes: the layout written, the reader's rules and
// bounds, and truncation at every byte.
#include <iconv.h>

#include "dossar/settings/config_codec.h"
#include "tests/dossar/settings/settings_test_util.h"

namespace {

using namespace dossar::settings;
using settings_test::Bytes;

// The expected bytes, built field by field from the file's layout.
class Layout {
 public:
  // Writes v in little-endian order, low byte first, which is how the reader takes it: 0x01020304
  // becomes 04 03 02 01. It returns *this, so a test chains fields in the order the file holds
  // them.
  Layout& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A counted string given in its Windows-1251 bytes.
  Layout& str(const std::string& cp1251) {
    // The count includes the terminating zero. "ab" becomes 03 00 00 00 'a' 'b' 00, and "" becomes
    // 01 00 00 00 00.
    u32(static_cast<std::uint32_t>(cp1251.size() + 1));
    b.insert(b.end(), cp1251.begin(), cp1251.end());
    b.push_back(0);
    return *this;
  }
  // Unlike str, the count is the exact byte length and no terminator is added. It is used for
  // binary items such as certificates and the owner blobs in the bounds tests.
  Layout& block(const Bytes& bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The header's counted string takes 4 + 36 + 1 = 41 bytes, so the version that follows sits at
  // offsets 41 to 44. The file tests patch the version there.
  Layout& header(std::uint32_t version = 2) { return str("<<< VELTRANA. Dossar config file >>>").u32(version); }
  // A sorting section in its default form: id, Start mark 1, four zeros, source, a zero, the same
  // path three times and an end value of 0.
  Layout& sorting(std::uint32_t id, std::uint32_t source = 1, const std::string& path = "") {
    return u32(id).u32(1).u32(0).u32(0).u32(0).u32(0).u32(source).u32(0).str(path).str(path).str(path).u32(0);
  }
  Bytes b;
};

// A file with an item in every section.
ConfigRecord RichRecord() {
  // Every section gets content, the optional ones included, so the encoder writes all of them.
  // Each text fits Windows-1251, so re-encoding the decoded record gives identical bytes.
  ConfigRecord r;
  r.cas = {{0x30, 0x01, 0x02}, {0x30}};
  r.users = {{{0x30, 0x05}, "Ёжик №1", "ezhik@example.ru"}, {{0x30, 0x06}, "Smile ?", ""}};
  r.selectedOwner = "0A";
  OwnerRecord o;
  o.Name = "-0A";
  o.Profile = "Владелец";
  o.Path = "/media/ключ";
  o.File = "k.pse";
  o.Email = "o@example.ru";
  o.SCZI = 1;
  o.SerNum = {1, 2, 3};
  r.owners = {o};
  EventLogSettings log;
  log.Path = "/var/журнал";
  log.FileName = "f.log";
  r.log = log;
  r.options = LogOptions{1, 2, 3, 4, 5, 6, 7};
  r.mail = MailSettings{};
  for (const char* code : kSortingCodes) r.sorting[code] = SortingSettings{1, 0, 2, 1, 0, 1, "/r", "/s", "/e"};
  r.encrypt = ConfigEncrypt{1, {"a", "bc"}};
  r.ldap = ConfigLdap{1, "ldap.example", "389", "o=x"};
  r.templ = ConfigTemplate{"отчёт.tpl", {'T', 'P', 'L'}};
  return r;
}

TEST(ConfigCodec, FreshTreeLayoutByteForByte) {
  // The record a fresh tree gives (see ConfigFileRoundTrip.FreshTreeSavesTheGoldenFile).
  ConfigRecord r;
  // Only Path is set here. The 1, 1, 1, 10 and the empty file name in section 4 below can only
  // come from EventLogSettings' own defaults.
  EventLogSettings log;
  log.Path = "/data/Log";
  r.log = log;
  r.options = LogOptions{0, 0, 0, 1, 0, 0, 0};
  MailSettings mail{0, 0, 0, 0, 1, 1, 1, 0, 60, 0, 0, 1, 1};
  r.mail = mail;
  // The struct's third value (1) is written as the fifth number after the mark, as sorting()
  // shows, so the file's field order is not the struct's order.
  for (const char* code : kSortingCodes) r.sorting[code] = SortingSettings{0, 0, 1, 0, 0, 0, "", "", ""};
  r.encrypt = ConfigEncrypt{1, {}};
  r.ldap = ConfigLdap{};
  Layout want;
  // Sections 1 and 2 end at once with no certificates. Section 3 writes 0 for "no owner selected"
  // and then 0 for no entries.
  want.header().u32(1).u32(0).u32(2).u32(0).u32(3).u32(0).u32(0);
  want.u32(4).u32(1).u32(1).u32(1).u32(1).u32(10).str("").str("/data/Log").u32(0);
  // After the mark, section 5 writes the seven LogOptions values in struct order, {0,0,0,1,0,0,0},
  // and then an end value of 0.
  want.u32(5).u32(1).u32(0).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0).u32(0);
  // EnableClient, EnableQuestion, Password, Min, Encript, Signature, GlobalAdr, LocalAdr, EncOwner, Auto,
  // Sorting, Izvlech, Result
  want.u32(6).u32(1).u32(1).u32(1).u32(0).u32(60).u32(0).u32(0).u32(0).u32(0).u32(1).u32(1).u32(1).u32(0).u32(0).u32(0);
  for (std::uint32_t id = 7; id <= 11; ++id) want.sorting(id);
  // Encryption section: mark 1, the flag 1, a recipient count of 0 and the end value 0.
  want.u32(12).u32(1).u32(1).u32(0).u32(0);
  for (std::uint32_t id = 13; id <= 15; ++id) want.sorting(id);
  // An empty ConfigLdap: mark 1, a 0, three empty counted strings and the end value. No section 17
  // follows because templ is unset.
  want.u32(16).u32(1).u32(0).str("").str("").str("").u32(0);
  // The end mark, then a zero trailer.
  want.u32(0xFFFFFFFF).u32(0);
  EXPECT_EQ(EncodeConfig(r), want.b);
}

TEST(ConfigCodec, RichRecordRoundTripsAndEveryShorterPrefixIsRefused) {
  const ConfigRecord r = RichRecord();
  const Bytes bytes = EncodeConfig(r);
  ConfigRecord back;
  ASSERT_EQ(DecodeConfig(bytes, back), ConfigDecode::kOk);
  // Re-encoding the decoded record must reproduce every byte, so nothing is lost or reordered in
  // either direction.
  EXPECT_EQ(EncodeConfig(back), bytes);
  EXPECT_EQ(back.users[0].Profile, "Ёжик №1");
  EXPECT_EQ(back.owners[0].Path, "/media/ключ");
  EXPECT_EQ(back.templ->name, "отчёт.tpl");
  // The trailer after the end mark is never read; every prefix that stops
  // before the end mark is refused.
  for (std::size_t n = 0; n + 4 < bytes.size(); ++n) {
    ConfigRecord part;
    // Each prefix from 0 to size − 5 bytes lacks at least one byte of the end mark, so each must
    // be refused as a whole.
    ASSERT_EQ(DecodeConfig(std::span(bytes.data(), n), part), ConfigDecode::kNotConfig) << "prefix " << n;
  }
  ConfigRecord noTrailer;
  // Dropping exactly the 4-byte trailer leaves the end mark intact, and that is enough for kOk.
  EXPECT_EQ(DecodeConfig(std::span(bytes.data(), bytes.size() - 4), noTrailer), ConfigDecode::kOk);
}

TEST(ConfigCodec, HeaderAndVersionTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    ConfigDecode want;
  } cases[] = {
      {"version 0", Layout().header(0).u32(0xFFFFFFFF).b, ConfigDecode::kNotConfig},
      {"version 1", Layout().header(1).u32(0xFFFFFFFF).b, ConfigDecode::kOldVersion},
      {"version 2", Layout().header(2).u32(0xFFFFFFFF).b, ConfigDecode::kOk},
      {"version 3", Layout().header(3).u32(0xFFFFFFFF).b, ConfigDecode::kOk},
      {"header text", Layout().str("<<< VELTRANA. Dossar config file >>!").u32(2).u32(0xFFFFFFFF).b,
       ConfigDecode::kNotConfig},
      {"header longer", Layout().str("<<< VELTRANA. Dossar config file >>> ").u32(2).u32(0xFFFFFFFF).b,
       ConfigDecode::kNotConfig},
      {"header huge", Layout().u32(0xFFFFFFF0).b, ConfigDecode::kNotConfig},
      {"empty", Bytes{}, ConfigDecode::kNotConfig},
      {"unknown id ends reading", Layout().header().u32(18).u32(1).b, ConfigDecode::kOk},
      {"id 0 ends reading", Layout().header().u32(0).b, ConfigDecode::kOk},
  };
  // Versions 0 and 1 are told apart: 0 is not a configuration at all, and 1 is an older one.
  // Versions above 2 are read like 2. An id the reader does not know, or id 0, stops reading
  // without error.
  for (const auto& c : cases) {
    ConfigRecord r;
    EXPECT_EQ(DecodeConfig(c.bytes, r), c.want) << c.what;
  }
}

// Every case carries a length or count that is too large, or that runs past the file, and the
// reader must reject it from the count alone.
TEST(ConfigCodec, BoundsRefuseBeforeAllocating) {
  const std::string cyrillic(3000, '\xE6');  // 3,000 bytes here, 6,000 in UTF-8: past the store's bound
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"string length huge", Layout().header().u32(4).u32(1).u32(1).u32(1).u32(1).u32(1).u32(0xFFFFFFF0).b},
      {"string past 4096", Layout().header().u32(16).u32(1).u32(0).u32(4097).b},
      {"string past the store's bound in UTF-8", Layout().header().u32(16).u32(1).u32(0).str(cyrillic).b},
      // Refused by its length, even though its text (up to the first zero) is empty.
      {"string of 5,000 zeros",
       Layout().header().u32(16).u32(1).u32(0).str(std::string(4999, '\0')).str("").str("").u32(0).u32(0xFFFFFFFF).b},
      {"certificate past 1 MiB", Layout().header().u32(1).u32(1).u32((1u << 20) + 1).b},
      {"certificate past the file", Layout().header().u32(1).u32(1).u32(100).u32(0).b},
      {"template past 16 MiB", Layout().header().u32(17).u32(1).str("t").u32((16u << 20) + 1).b},
      {"recipient count past the file", Layout().header().u32(12).u32(1).u32(1).u32(0x40000000).b},
      // An owner entry's name is one key name: a "\" would reach another key.
      {"owner name reaching into another key", Layout()
                                                   .header()
                                                   .u32(3)
                                                   .u32(0)
                                                   .u32(1)
                                                   .u32(0)
                                                   .block({1})
                                                   .str("")
                                                   .str("")
                                                   .str("")
                                                   .str("")
                                                   .str("..\\Ca")
                                                   .u32(0)
                                                   .u32(0xFFFFFFFF)
                                                   .b},
      {"owner without a name", Layout()
                                   .header()
                                   .u32(3)
                                   .u32(0)
                                   .u32(1)
                                   .u32(0)
                                   .block({1})
                                   .str("")
                                   .str("")
                                   .str("")
                                   .str("")
                                   .str("")
                                   .u32(0)
                                   .u32(0xFFFFFFFF)
                                   .b},
      {"no end mark", Layout().header().u32(1).u32(0).b},
  };
  // Every case must give kNotConfig. A partly read record is not acceptable.
  for (const auto& c : cases) {
    ConfigRecord r;
    EXPECT_EQ(DecodeConfig(c.bytes, r), ConfigDecode::kNotConfig) << c.what;
  }
}

TEST(ConfigCodec, ReaderQuirksAreKept) {
  // A block section whose first mark is 0 ends at once; section 5 reads its
  // item all the same; section 3's first 0 selects nobody and its items
  // follow; a section's end is read without being tested.
  Layout f;
  f.header();
  // A first mark of 0 ends section 4 at once, so r.log stays empty.
  f.u32(4).u32(0);                                                           // log: ended at once
  // Section 5 still reads its seven values after the 0 mark. The 99 sits where the end value goes
  // and is read without a check.
  f.u32(5).u32(0).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(99);  // options after a 0 mark
  // The first 0 selects no owner. One entry follows (mark 1), whose last counted string, "-1F",
  // becomes its Name, and the one before, "pr", becomes its Profile.
  f.u32(3).u32(0).u32(1).u32(1).block({9}).str("e").str("f").str("p").str("pr").str("-1F").u32(0);
  // After mark 1 and the number 1, the three strings are read as Connect "c", a middle string and
  // Search "s". The 1234 in the end slot is accepted.
  f.u32(16).u32(1).u32(1).str("c").str("p").str("s").u32(1234);  // end not tested
  f.u32(0xFFFFFFFF);
  ConfigRecord r;
  ASSERT_EQ(DecodeConfig(f.b, r), ConfigDecode::kOk);
  EXPECT_FALSE(r.log);
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->IsCert, 1u);
  EXPECT_EQ(r.options->IsSgn, 2u);
  EXPECT_EQ(r.options->IsTime, 3u);
  EXPECT_EQ(r.options->Format, 7u);
  EXPECT_FALSE(r.selectedOwner);
  ASSERT_EQ(r.owners.size(), 1u);
  EXPECT_EQ(r.owners[0].Name, "-1F");
  EXPECT_EQ(r.owners[0].Profile, "pr");
  ASSERT_TRUE(r.ldap);
  EXPECT_EQ(r.ldap->Search, "s");
  // A counted string ends at its first zero.
  Layout z;
  // A counted string of length 4 whose bytes 'a' 0 'b' 0 are pushed by hand below. Its text ends
  // at the first zero, so Connect reads "a".
  z.header().u32(16).u32(1).u32(0).u32(4);
  for (std::uint8_t c : {std::uint8_t('a'), std::uint8_t(0), std::uint8_t('b'), std::uint8_t(0)}) z.b.push_back(c);
  z.str("").str("").u32(0).u32(0xFFFFFFFF);
  // The same r is decoded into again, so ldap is overwritten by this file's section 16.
  ASSERT_EQ(DecodeConfig(z.b, r), ConfigDecode::kOk);
  EXPECT_EQ(r.ldap->Connect, "a");
}

// glibc's converter, as a second opinion on the Windows-1251 bytes.
std::string Iconv(const std::string& in, const char* from, const char* to) {
  // A conversion descriptor of (-1) means iconv_open refused the pair of encodings.
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four bytes of output per input byte, plus spare, so a single iconv call converts everything.
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<std::size_t>(-1));
  // The converted length is the buffer size minus what iconv left unused.
  out.resize(out.size() - dstLeft);
  return out;
}

TEST(ConfigCodec, TextsAreWindows1251AsGlibcDecodesThem) {
  ConfigRecord r;
  // One text that fits Windows-1251 entirely, one with a character the encoding lacks, and one
  // with two such characters before Cyrillic.
  r.ldap = ConfigLdap{0, "Ёжик №1", "Smile ☺", "ĀŁ Привет"};
  const Bytes bytes = EncodeConfig(r);
  // Find the three counted strings after section 16's Start.
  const Bytes id16 = {16, 0, 0, 0, 1, 0, 0, 0};
  const auto at = std::search(bytes.begin(), bytes.end(), id16.begin(), id16.end());
  ASSERT_NE(at, bytes.end());
  // Skips the id, the Start mark and the section's first number (4 bytes each) to reach the first
  // counted string.
  std::size_t pos = static_cast<std::size_t>(at - bytes.begin()) + 12;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    // Only the two low bytes of the count are read. These strings are far shorter than 65,536
    // bytes.
    const std::uint32_t n = bytes[pos] | (bytes[pos + 1] << 8);
    // The text excludes the terminating zero, which the next check expects at pos + 4 + n − 1.
    texts.emplace_back(bytes.begin() + static_cast<long>(pos + 4), bytes.begin() + static_cast<long>(pos + 4 + n - 1));
    EXPECT_EQ(bytes[pos + 4 + n - 1], 0);
    pos += 4 + n;
  }
  // The first text as raw Windows-1251 bytes, checked apart from any converter.
  EXPECT_EQ(texts[0],
            "\xA8\xE6\xE8\xEA \xB9"
            "1");
  EXPECT_EQ(Iconv(texts[0], "CP1251", "UTF-8"), "Ёжик №1");
  EXPECT_EQ(Iconv(texts[1], "CP1251", "UTF-8"), "Smile ?");
  EXPECT_EQ(Iconv(texts[2], "CP1251", "UTF-8"), "?? Привет");
  // FitsWindows1251 tells whether a UTF-8 text converts without any substitution. A 4-byte UTF-8
  // character outside the encoding is refused as well.
  EXPECT_TRUE(FitsWindows1251("Ёжик №1"));
  EXPECT_FALSE(FitsWindows1251("Smile ☺"));
  EXPECT_FALSE(FitsWindows1251("𝄞"));
}

}  // namespace
