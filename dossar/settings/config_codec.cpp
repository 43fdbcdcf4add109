/*
 * Converts between the configuration file's bytes and a ConfigRecord. DecodeConfig pulls
 * little-endian integers, byte blocks and Windows-1251 texts through a Reader, then dispatches on
 * each section id until one falls outside 1 to 17. EncodeConfig pushes the same fields through a
 * Writer in the same order, so each read function and its matching write loop must change
 * together. Texts become UTF-8 on the way in and Windows-1251 on the way out, both through UTF-16.
 */
#include "dossar/settings/config_codec.h"

#include <cstring>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry_key.h"
#include "platform/registry/string_list.h"

namespace dossar::settings {
namespace {

using platform::CodePage;

// The decoder rejects any other stored header length before comparing, so a header with a missing
// or extra byte is not a config file.
constexpr std::uint32_t kHeaderBytes = 37;  // the text and its terminator
// Precedes every item of a list section and the single item of a block section; any other value
// read where a mark is expected ends a list.
constexpr std::uint32_t kItemMark = 1;
constexpr std::uint32_t kSectionEnd = 0;

std::string ToCp1251(std::string_view utf8) {
  return platform::encode_codepage(CodePage::Windows1251, platform::utf8_to_utf16(utf8));
}

std::string FromCp1251(std::string_view bytes) {
  return platform::utf16_to_utf8(platform::decode_codepage(CodePage::Windows1251, bytes));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Never underflows: every read advances pos_ only after checking its count against left().
  std::size_t left() const { return bytes_.size() - pos_; }

  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    const std::uint8_t* p = bytes_.data() + pos_;
    // Least significant byte first, so 01 00 00 00 reads as 1 on any host; the top byte is widened
    // before its shift so the result does not go through int.
    v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    pos_ += 4;
    return true;
  }
  bool block(std::size_t max, std::vector<std::uint8_t>& out) {
    std::uint32_t n = 0;
    // On failure the length has already been consumed, but every caller then abandons the whole
    // decode, so the position no longer matters.
    if (!u32(n) || n > max || n > left()) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  // A counted string up to its first zero; its UTF-8 form must fit the
  // store's read bound too, or it would be written and then be unreadable.
  bool text(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > kMaxConfigStringBytes || n > left()) return false;
    std::string_view raw(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    // Bytes after the first zero are dropped: a length of 6 over "abc", a zero and "xy" yields
    // "abc".
    if (const auto z = raw.find('\0'); z != std::string_view::npos) raw = raw.substr(0, z);
    out = FromCp1251(raw);
    return out.size() + 1 <= platform::reg::kMaxStringBytes;
  }
  bool raw(std::size_t n, std::string_view& out) {
    if (n > left()) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  // Mirror of Reader::u32: least significant byte first.
  void u32(std::uint32_t v) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out_.insert(out_.end(), le, le + 4);
  }
  void block(const std::vector<std::uint8_t>& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view utf8) {
    const std::string s = ToCp1251(utf8);
    // The stored length counts the zero appended after the bytes, which Reader::text trims again.
    u32(static_cast<std::uint32_t>(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }
  // Each writer in this file is taken from only once.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

struct SectionCode {
  std::uint32_t id;
  const char* code;
};
// Maps the sorting section ids to the operation codes that key ConfigRecord::sorting; ids 12 and
// 16 fall between them and belong to other sections.
constexpr SectionCode kSortingSections[] = {{7, "ENC"},  {8, "SGN"},      {9, "UNENC"},   {10, "CHEK"},
                                            {11, "DOC"}, {13, "E_UNENC"}, {14, "E_CHEK"}, {15, "E_DOC"}};

bool ReadLog(Reader& r, EventLogSettings& s) {
  // Field order is the file's layout and must match EncodeConfig; the && chain stops at the first
  // short read.
  return r.u32(s.AutoOpen) && r.u32(s.Evry) && r.u32(s.On) && r.u32(s.Limit) && r.text(s.FileName) && r.text(s.Path);
}

bool ReadOptions(Reader& r, LogOptions& o) {
  return r.u32(o.IsCert) && r.u32(o.IsSgn) && r.u32(o.IsTime) && r.u32(o.IsOldEnc) && r.u32(o.UnPackDoc) &&
         r.u32(o.Algoritm) && r.u32(o.Format);
}

bool ReadMail(Reader& r, MailSettings& m) {
  return r.u32(m.EnableClient) && r.u32(m.EnableQuestion) && r.u32(m.Password) && r.u32(m.Min) && r.u32(m.Encript) &&
         r.u32(m.Signature) && r.u32(m.GlobalAdr) && r.u32(m.LocalAdr) && r.u32(m.EncOwner) && r.u32(m.Auto) &&
         r.u32(m.Sorting) && r.u32(m.Izvlech) && r.u32(m.Result);
}

bool ReadSorting(Reader& r, SortingSettings& s) {
  return r.u32(s.Error) && r.u32(s.ErrorExist) && r.u32(s.Result) && r.u32(s.ResultExist) && r.u32(s.Source) &&
         r.u32(s.SourceExist) && r.text(s.ErrorPath) && r.text(s.ResultPath) && r.text(s.SourcePath);
}

bool ReadEncrypt(Reader& r, ConfigEncrypt& e) {
  std::uint32_t count = 0;
  // Each string takes at least its 4-byte length.
  if (!r.u32(e.IsAuto) || !r.u32(count) || count > r.left() / 4) return false;
  e.Users.clear();
  e.Users.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string s;
    if (!r.text(s)) return false;
    e.Users.push_back(std::move(s));
  }
  // The list as the store keeps it must be readable again.
  return platform::reg::serialize_string_list(e.Users).size() <= platform::reg::kMaxObjectBytes;
}

bool ReadLdap(Reader& r, ConfigLdap& l) {
  return r.u32(l.Start) && r.text(l.Connect) && r.text(l.Port) && r.text(l.Search);
}

bool ReadOwner(Reader& r, OwnerRecord& o) {
  // A Name that cannot be an entry name fails the whole file, not just this owner.
  return r.u32(o.SCZI) && r.block(kMaxCertificateBytes, o.SerNum) && r.text(o.Email) && r.text(o.File) &&
         r.text(o.Path) && r.text(o.Profile) && r.text(o.Name) && IsOwnerEntryName(o.Name);
}

// One item of a block section: the mark, the item, the section end; a first
// mark of 0 ends the section at once (but section 5 always reads its item),
// and the end is read without being tested.
template <typename Item, typename ReadFn>
bool ReadBlock(Reader& r, std::uint32_t id, std::optional<Item>& slot, ReadFn read) {
  std::uint32_t mark = 0, end = 0;
  if (!r.u32(mark)) return false;
  if (mark == 0 && id != kSectionOptions) return true;
  Item item{};
  if (!read(r, item) || !r.u32(end)) return false;
  // Assigning the optional is what makes a repeated section keep its last item.
  slot = std::move(item);
  return true;
}

}  // namespace

// Linear search over the eight entries; any other id, including the list and block sections,
// yields null.
const char* SortingCodeOfSection(std::uint32_t id) {
  for (const auto& s : kSortingSections) {
    if (s.id == id) return s.code;
  }
  return nullptr;
}

bool FitsWindows1251(std::string_view text) {
  const std::u16string u = platform::utf8_to_utf16(text);
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // A high surrogate followed by a low one is combined into one code point, e.g. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; an unpaired surrogate is tested as it stands.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    // One unmappable character fails the whole text.
    if (!platform::unicode_to_codepage(CodePage::Windows1251, c)) return false;
  }
  return true;
}

bool IsOwnerEntryName(std::string_view name) {
  // The size bound counts the name's UTF-8 bytes.
  return !name.empty() && name.find('\\') == std::string_view::npos && name.size() <= platform::reg::kMaxKeyNameBytes;
}

// `out` is assigned only at the end, from a local record, so any failure leaves the caller's
// record as it was.
ConfigDecode DecodeConfig(std::span<const std::uint8_t> bytes, ConfigRecord& out) {
  Reader r(bytes);
  ConfigRecord rec;
  std::uint32_t n = 0;
  std::string_view header;
  // The length must equal kHeaderBytes before raw() reads, so memcmp always has that many bytes to
  // compare.
  if (!r.u32(n) || n != kHeaderBytes || !r.raw(n, header) ||
      std::memcmp(header.data(), kConfigHeader, kHeaderBytes) != 0)  // the text and its zero
    return ConfigDecode::kNotConfig;
  // Version 0 is not a config file; version 1 is refused before its sections are read; any version
  // from 2 up decodes with this layout.
  if (!r.u32(rec.version) || rec.version < 1) return ConfigDecode::kNotConfig;
  if (rec.version == 1) return ConfigDecode::kOldVersion;

  for (;;) {
    std::uint32_t id = 0, mark = 0;
    if (!r.u32(id)) return ConfigDecode::kNotConfig;
    if (id < 1 || id > 17) break;  // the end mark; the trailer is not read
    bool ok = true;
    // Every id from 1 to 17 reaches a case: the named ones, and the default for 7-11 and 13-15.
    switch (id) {
      case kSectionCa:
        // Items repeat while the mark is 1; the first other value, normally kSectionEnd, closes
        // the list, and a repeated section appends to the same vector.
        for (ok = r.u32(mark); ok && mark == kItemMark; ok = r.u32(mark)) {
          std::vector<std::uint8_t> der;
          if (!(ok = r.block(kMaxCertificateBytes, der))) break;
          rec.cas.push_back(std::move(der));
        }
        break;
      case kSectionUsers:
        for (ok = r.u32(mark); ok && mark == kItemMark; ok = r.u32(mark)) {
          ConfigUser u;
          if (!(ok = r.block(kMaxCertificateBytes, u.certificate) && r.text(u.Profile) && r.text(u.Email))) break;
          rec.users.push_back(std::move(u));
        }
        break;
      case kSectionOwners: {
        // First the selected-certificate element: 1 and a name, or 0.
        if (!(ok = r.u32(mark))) break;
        if (mark == kItemMark) {
          std::string name;
          if (!(ok = r.text(name))) break;
          rec.selectedOwner = std::move(name);
        } else {
          // A later repeat of section 3 with a 0 first element clears a selection set by an
          // earlier one.
          rec.selectedOwner.reset();
        }
        for (ok = r.u32(mark); ok && mark == kItemMark; ok = r.u32(mark)) {
          OwnerRecord o;
          if (!(ok = ReadOwner(r, o))) break;
          rec.owners.push_back(std::move(o));
        }
        break;
      }
      case kSectionLog:
        ok = ReadBlock(r, id, rec.log, ReadLog);
        break;
      case kSectionOptions:
        ok = ReadBlock(r, id, rec.options, ReadOptions);
        break;
      case kSectionMail:
        ok = ReadBlock(r, id, rec.mail, ReadMail);
        break;
      case kSectionEncrypt:
        ok = ReadBlock(r, id, rec.encrypt, ReadEncrypt);
        break;
      case kSectionLdap:
        ok = ReadBlock(r, id, rec.ldap, ReadLdap);
        break;
      case kSectionTemplate:
        ok = ReadBlock(r, id, rec.templ, [](Reader& rd, ConfigTemplate& t) {
          return rd.text(t.name) && rd.block(CSettingsStore::kMaxTemplateBytes, t.bytes);
        });
        break;
      default: {
        std::optional<SortingSettings> s;
        ok = ReadBlock(r, id, s, ReadSorting);
        // Only a section that held an item is stored; the id is always a sorting id here, so the
        // code is never null.
        if (ok && s) rec.sorting[SortingCodeOfSection(id)] = std::move(*s);
        break;
      }
    }
    if (!ok) return ConfigDecode::kNotConfig;
  }
  out = std::move(rec);
  return ConfigDecode::kOk;
}

// The header's length and bytes go into `out` first, then the body's bytes; a block section the
// record lacks is omitted entirely, which DecodeConfig reads back as nullopt.
std::vector<std::uint8_t> EncodeConfig(const ConfigRecord& rec) {
  Writer w;
  w.u32(kHeaderBytes);
  std::vector<std::uint8_t> header(kConfigHeader, kConfigHeader + kHeaderBytes);  // with its zero
  std::vector<std::uint8_t> out = w.take();
  out.insert(out.end(), header.begin(), header.end());
  Writer body;
  body.u32(kConfigVersion);

  // List sections are always written, even empty: the id, then kSectionEnd straight away.
  body.u32(kSectionCa);
  for (const auto& der : rec.cas) {
    body.u32(kItemMark);
    body.block(der);
  }
  body.u32(kSectionEnd);

  body.u32(kSectionUsers);
  for (const auto& u : rec.users) {
    body.u32(kItemMark);
    body.block(u.certificate);
    body.text(u.Profile);
    body.text(u.Email);
  }
  body.u32(kSectionEnd);

  body.u32(kSectionOwners);
  if (rec.selectedOwner) {
    body.u32(kItemMark);
    body.text(*rec.selectedOwner);
  } else {
    // This 0 is the first element that DecodeConfig turns back into no selection.
    body.u32(0);
  }
  for (const auto& o : rec.owners) {
    body.u32(kItemMark);
    body.u32(o.SCZI);
    body.block(o.SerNum);
    body.text(o.Email);
    body.text(o.File);
    body.text(o.Path);
    body.text(o.Profile);
    body.text(o.Name);
  }
  body.u32(kSectionEnd);

  // Every block section opens with its id and a single item mark, because the decoder takes a
  // first mark of 0 as an empty section.
  auto open = [&](std::uint32_t id) {
    body.u32(id);
    body.u32(kItemMark);
  };
  if (rec.log) {
    const auto& s = *rec.log;
    open(kSectionLog);
    // Same order as ReadLog; Shablon is not part of the file.
    for (std::uint32_t v : {s.AutoOpen, s.Evry, s.On, s.Limit}) body.u32(v);
    body.text(s.FileName);
    body.text(s.Path);
    body.u32(kSectionEnd);
  }
  if (rec.options) {
    const auto& o = *rec.options;
    open(kSectionOptions);
    for (std::uint32_t v : {o.IsCert, o.IsSgn, o.IsTime, o.IsOldEnc, o.UnPackDoc, o.Algoritm, o.Format}) body.u32(v);
    body.u32(kSectionEnd);
  }
  if (rec.mail) {
    const auto& m = *rec.mail;
    open(kSectionMail);
    for (std::uint32_t v : {m.EnableClient, m.EnableQuestion, m.Password, m.Min, m.Encript, m.Signature, m.GlobalAdr,
                            m.LocalAdr, m.EncOwner, m.Auto, m.Sorting, m.Izvlech, m.Result})
      body.u32(v);
    body.u32(kSectionEnd);
  }
  // A sorting code missing from the map writes no section, so it loads back absent rather than
  // zeroed.
  auto sorting = [&](std::uint32_t id) {
    const auto it = rec.sorting.find(SortingCodeOfSection(id));
    if (it == rec.sorting.end()) return;
    const auto& s = it->second;
    open(id);
    for (std::uint32_t v : {s.Error, s.ErrorExist, s.Result, s.ResultExist, s.Source, s.SourceExist}) body.u32(v);
    body.text(s.ErrorPath);
    body.text(s.ResultPath);
    body.text(s.SourcePath);
    body.u32(kSectionEnd);
  };
  // Sorting ids 7-11, encrypt at 12, then 13-15 keep the output in ascending id order; the decoder
  // itself accepts any order.
  for (std::uint32_t id = 7; id <= 11; ++id) sorting(id);
  if (rec.encrypt) {
    open(kSectionEncrypt);
    body.u32(rec.encrypt->IsAuto);
    // The count precedes the strings, as ReadEncrypt expects, with no mark between them.
    body.u32(static_cast<std::uint32_t>(rec.encrypt->Users.size()));
    for (const auto& u : rec.encrypt->Users) body.text(u);
    body.u32(kSectionEnd);
  }
  for (std::uint32_t id = 13; id <= 15; ++id) sorting(id);
  if (rec.ldap) {
    open(kSectionLdap);
    body.u32(rec.ldap->Start);
    body.text(rec.ldap->Connect);
    body.text(rec.ldap->Port);
    body.text(rec.ldap->Search);
    body.u32(kSectionEnd);
  }
  if (rec.templ) {
    open(kSectionTemplate);
    body.text(rec.templ->name);
    body.block(rec.templ->bytes);
    body.u32(kSectionEnd);
  }
  // The end id, then a zero the decoder never reads.
  body.u32(kConfigEndMark);
  body.u32(0);
  const auto rest = body.take();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace dossar::settings
