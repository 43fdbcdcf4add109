/*
 * Emulates a smart card for tests: CardCore keeps a tree of CardNode folders and files, a current
 * folder and file, login state, a PIN, a 24-byte key derived from it and a try counter, and
 * answers raw command bytes through Process. Process counts each command and may drop it or answer
 * with an injected status, as the faults settings ask, before handing the bytes to K1 or K2, two
 * command dialects chosen by the persona. Build recreates the whole tree from persona, label and
 * serial, so the persona and label setters must run before dir or file nodes are added. K2 logs in
 * by encrypting a fresh challenge under the key that EmulatorPinKey derives from the PIN.
 */
#include "tests/support/card_core.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace test_support {
namespace {

using Ac = std::array<uint8_t, 9>;
// Byte 0 governs reading and byte 1 updating (see MayRead and MayUpdate); kAcFile0 allows reading
// without login, kAcFile1 only after login.
constexpr Ac kAcDir = {0xFF, 0x01, 0x01, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0xFF};
constexpr Ac kAcFile0 = {0x00, 0x01, 0x01, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01};
constexpr Ac kAcFile1 = {0x01, 0x01, 0x01, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01};

// Appends a two-byte status word high byte first, e.g. 0x6983 becomes 69 83; every reply ends with
// one.
void Sw(std::vector<uint8_t>* r, uint16_t sw) {
  r->push_back(static_cast<uint8_t>(sw >> 8));
  r->push_back(static_cast<uint8_t>(sw));
}

// K1 sends ids, sizes and offsets low byte first, K2 high byte first; e.g. bytes 00 3F read as
// 0x3F00 with Le16 and 0x003F with Be16.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Even-length hex only, two digits per byte; an empty string succeeds with an empty vector, which
// the labelhex fixture line relies on.
bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2 != 0) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Accepts slash-joined 4-digit hex ids that must start at 3F00, e.g. 3F00/A000/1000 gives three
// ids; an empty part such as a doubled slash fails.
bool ParsePath(const std::string& s, std::vector<uint16_t>* out) {
  out->clear();
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.size() != 4) {
      return false;
    }
    unsigned v = 0;
    if (std::sscanf(part.c_str(), "%4x", &v) != 1) {
      return false;
    }
    out->push_back(static_cast<uint16_t>(v));
  }
  return !out->empty() && (*out)[0] == 0x3F00;
}

// Simple TLV run lookup for the templates the card is sent.
const uint8_t* Tlv(const uint8_t* p, size_t n, uint8_t tag, size_t* len) {
  size_t pos = 0;
  // Each element is one tag byte and one length byte; a length running past n, e.g. 81 05 with
  // only 4 bytes left, ends the walk with null, and only the first match is returned, so a
  // repeated tag is seen once.
  while (pos + 2 <= n) {
    const size_t l = p[pos + 1];
    if (l > n - pos - 2) {
      return nullptr;
    }
    if (p[pos] == tag) {
      *len = l;
      return p + pos + 2;
    }
    pos += 2 + l;
  }
  return nullptr;
}

}  // namespace

// An unknown value gives an empty ATR; LongAtr is the K2Short bytes with one extra trailing zero.
std::vector<uint8_t> PersonaAtr(Persona p) {
  switch (p) {
    case Persona::K1:
      return {0x3B, 0x81, 0x1F, 0x00, 0xCC, 0x52};
    case Persona::K2Short:
      return {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
    case Persona::K2Long:
      return {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
    case Persona::Foreign:
      return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
              0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
    case Persona::LongAtr:
      return {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C, 0x00};
  }
  return {};
}

const char* PersonaName(Persona p) {
  switch (p) {
    case Persona::K1:
      return "K1";
    case Persona::K2Short:
      return "K2-12";
    case Persona::K2Long:
      return "K2-13";
    case Persona::Foreign:
      return "foreign";
    case Persona::LongAtr:
      return "long";
  }
  return "?";
}

// Matches only the exact names PersonaName returns; on no match *p is left as it was.
bool PersonaFromName(const std::string& name, Persona* p) {
  for (Persona q : {Persona::K1, Persona::K2Short, Persona::K2Long, Persona::Foreign, Persona::LongAtr}) {
    if (name == PersonaName(q)) {
      *p = q;
      return true;
    }
  }
  return false;
}

// Two MD5 digests, over a prefix byte 0 or 1 followed by the PIN, fill 32 bytes, of which the
// first 21 are spread into 24 key bytes of 7 bits each.
std::array<uint8_t, 24> EmulatorPinKey(const std::string& pin) {
  uint8_t s[32];
  for (uint8_t prefix = 0; prefix < 2; ++prefix) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned n = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, &prefix, 1);
    EVP_DigestUpdate(md, pin.data(), pin.size());
    EVP_DigestFinal_ex(md, s + 16 * prefix, &n);
    EVP_MD_CTX_free(md);
  }
  // Written as a 168-bit little-endian number cut into 7-bit groups.
  std::array<uint8_t, 24> key{};
  unsigned acc = 0;
  int have = 0;
  size_t in = 0;
  for (auto& k : key) {
    // Refills acc a byte at a time until at least 7 bits wait; e.g. key[0] is s[0] & 0x7F, then
    // the leftover top bit of s[0] joins s[1] shifted up by one, so key[1] is (s[0] >> 7 | s[1] <<
    // 1) & 0x7F.
    while (have < 7) {
      acc |= static_cast<unsigned>(s[in++]) << have;
      have += 8;
    }
    k = static_cast<uint8_t>(acc & 0x7F);
    acc >>= 7;
    have -= 7;
  }
  return key;
}

// Encrypts one 8-byte block with three-key DES-EDE in ECB mode and no padding; K2's external
// authenticate compares this against the host's answer.
std::array<uint8_t, 8> EmulatorEde3(const std::array<uint8_t, 24>& key, const uint8_t in[8]) {
  std::array<uint8_t, 8> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in, 8);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Searches direct children only; the first with a matching id wins.
CardNode* CardNode::Child(uint16_t childId) const {
  for (const auto& k : kids) {
    if (k->id == childId) {
      return k.get();
    }
  }
  return nullptr;
}

// The key comes from the PIN held at construction; Build then makes the persona's tree and resets
// selection to the master file.
CardCore::CardCore(Persona p) : persona_(p) {
  key_ = EmulatorPinKey(pin_);
  Build();
}

// The parent owns the new node; the raw pointer stays valid until Remove erases it or Build
// replaces the tree. Folders get no data, files a zero-filled buffer of the given size.
CardNode* CardCore::NewNode(CardNode* parent, uint16_t id, bool dir, const Ac& ac, uint16_t size) {
  auto n = std::make_unique<CardNode>();
  n->id = id;
  n->dir = dir;
  n->ac = ac;
  n->data.assign(dir ? 0 : size, 0);
  n->parent = parent;
  CardNode* raw = n.get();
  parent->kids.push_back(std::move(n));
  return raw;
}

// Throws the old tree away, so nodes added by fixture dir or file lines or by create commands
// vanish, and selection and login are cleared; tries_ and key_ are kept.
void CardCore::Build() {
  mf_ = std::make_unique<CardNode>();
  mf_->id = 0x3F00;
  mf_->dir = true;
  mf_->ac = kAcDir;
  const bool k1 = persona_ == Persona::K1;
  if (k1) {
    // A K1 card has a label file only when a label is set, sized exactly to it.
    if (label_) {
      CardNode* d = NewNode(mf_.get(), 0x8000, true, kAcDir, 0);
      CardNode* f = NewNode(d, 0xAAAA, false, kAcFile0, static_cast<uint16_t>(label_->size()));
      f->data = *label_;
    }
  } else {
    CardNode* app = NewNode(mf_.get(), 0xA000, true, kAcDir, 0);
    app->dfName = "QRL";
    CardNode* d = NewNode(app, 0x1000, true, kAcDir, 0);
    CardNode* rec = NewNode(d, 0x0001, false, kAcFile0, 7);
    // The serial is stored reversed in bytes 1..4, the same order SetSerial writes.
    rec->data = {0x02, serial_[3], serial_[2], serial_[1], serial_[0], 0x01, 0x00};
    if (label_) {
      // Fixed at 32 bytes: a longer label is cut, a shorter one zero-padded.
      CardNode* lab = NewNode(d, 0x0002, false, kAcFile0, 32);
      std::copy_n(label_->begin(), std::min<size_t>(32, label_->size()), lab->data.begin());
    }
    CardNode* root = NewNode(mf_.get(), 0x6666, true, kAcDir, 0);
    CardNode* rd = NewNode(root, 0x1000, true, kAcDir, 0);
    NewNode(rd, 0x0001, false, kAcFile0, 8);
  }
  ClearSecurity();
}

void CardCore::ClearSecurity() {
  loggedIn_ = false;
  challenge_.reset();
  curDf_ = mf_.get();
  curEf_ = nullptr;
}

void CardCore::SetSerial(const std::array<uint8_t, 4>& s) {
  serial_ = s;
  if (persona_ != Persona::K1) {
    // Found only while the record still exists; after a delete this just stores serial_.
    if (CardNode* rec = Find({0x3F00, 0xA000, 0x1000, 0x0001})) {
      rec->data[1] = s[3];
      rec->data[2] = s[2];
      rec->data[3] = s[1];
      rec->data[4] = s[0];
    }
  }
}

void CardCore::SetPin(const std::string& pin) {
  pin_ = pin;
  key_ = EmulatorPinKey(pin);
}

// Rebuilds the tree, so setting a label also clears selection and login.
void CardCore::SetLabelBytes(std::optional<std::vector<uint8_t>> label) {
  label_ = std::move(label);
  Build();
}

void CardCore::SetPersona(Persona p) {
  persona_ = p;
  // Another card: the newer OS's key follows the PIN again (a PIN change
  // there rewrites only the key) and the tries are whole.
  key_ = EmulatorPinKey(pin_);
  // Recomputing the key also replaces any key written by K2's 0xDA or 0x24 commands.
  tries_ = 15;
  Build();
}

// The same state on a new card: new serial, no login, no challenge, selection back at the master
// file; PIN, key and tries carry over.
void CardCore::Swap(const std::array<uint8_t, 4>& newSerial) {
  SetSerial(newSerial);
  ClearSecurity();
}

// The path must begin at 3F00; each later id steps one level down, and a missing id anywhere gives
// null.
CardNode* CardCore::Find(const std::vector<uint16_t>& path) const {
  if (path.empty() || path[0] != 0x3F00) {
    return nullptr;
  }
  CardNode* n = mf_.get();
  for (size_t i = 1; i < path.size() && n != nullptr; ++i) {
    n = n->Child(path[i]);
  }
  return n;
}

// Reads one directive per line; blank and # lines are skipped, and the first bad line stops with a
// reason in *why, leaving earlier lines applied.
bool CardCore::LoadFixture(const std::string& text, std::string* why) {
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream ws(line);
    std::string kw;
    if (!(ws >> kw) || kw[0] == '#') {
      continue;
    }
    std::string a;
    if (kw == "persona") {
      Persona p;
      if (!(ws >> a) || !PersonaFromName(a, &p)) {
        *why = "bad persona: " + line;
        return false;
      }
      // SetPersona rebuilds the tree, so nodes from dir and file lines before this one are lost;
      // the serial is carried across the rebuild.
      const auto s = serial_;
      SetPersona(p);
      SetSerial(s);
    } else if (kw == "serial") {
      std::vector<uint8_t> v;
      if (!(ws >> a) || !ParseHex(a, &v) || v.size() != 4) {
        *why = "bad serial: " + line;
        return false;
      }
      SetSerial({v[0], v[1], v[2], v[3]});
    } else if (kw == "label") {
      std::string rest;
      // The rest of the line after leading spaces, inner spaces included, becomes the label; an
      // empty rest gives a label of size 0.
      std::getline(ws >> std::ws, rest);
      const auto s = serial_;
      SetLabelBytes(std::vector<uint8_t>(rest.begin(), rest.end()));
      SetSerial(s);
    } else if (kw == "labelhex") {
      std::vector<uint8_t> v;
      ws >> a;  // nothing: a label file of size 0
      if (!ParseHex(a, &v)) {
        *why = "bad labelhex: " + line;
        return false;
      }
      const auto s = serial_;
      SetLabelBytes(v);
      SetSerial(s);
    } else if (kw == "nolabel") {
      const auto s = serial_;
      SetLabelBytes(std::nullopt);
      SetSerial(s);
    } else if (kw == "pin") {
      if (!(ws >> a)) {
        *why = "bad pin: " + line;
        return false;
      }
      SetPin(a);
    } else if (kw == "dir" || kw == "file") {
      std::vector<uint16_t> path;
      if (!(ws >> a) || !ParsePath(a, &path) || path.size() < 2) {
        *why = "bad path: " + line;
        return false;
      }
      // The parent is the path minus its last id; it must exist, be a folder and lack that child,
      // e.g. file 3F00/6666/1000/0002 needs 3F00/6666/1000.
      CardNode* parent = Find({path.begin(), path.end() - 1});
      if (parent == nullptr || !parent->dir || parent->Child(path.back()) != nullptr) {
        *why = "no parent folder or exists: " + line;
        return false;
      }
      // Syntax: file PATH SIZE [FLAG [HEX]] or dir PATH; a missing flag reads as 0 and leaves hex
      // empty, and dir ignores both.
      unsigned size = 0;
      unsigned flag = 0;
      if (kw == "file" && !(ws >> size)) {
        *why = "bad size: " + line;
        return false;
      }
      ws >> flag;
      std::string hex;
      ws >> hex;
      if (kw == "dir") {
        NewNode(parent, path.back(), true, kAcDir, 0);
      } else {
        // Sizes above 0xFFFF clamp to it; a nonzero flag makes reads need login.
        CardNode* f = NewNode(parent, path.back(), false, flag != 0 ? kAcFile1 : kAcFile0,
                              static_cast<uint16_t>(std::min(size, 0xFFFFu)));
        std::vector<uint8_t> v;
        // Hex may be shorter than the file and fills only its start; longer hex fails the line,
        // though the file has already been added.
        if (!hex.empty() && (!ParseHex(hex, &v) || v.size() > f->data.size())) {
          *why = "bad data: " + line;
          return false;
        }
        std::copy(v.begin(), v.end(), f->data.begin());
      }
    } else {
      *why = "unknown fixture line: " + line;
      return false;
    }
  }
  return true;
}

// Depth-first preorder: children are pushed in reverse so they print in insertion order, e.g. the
// K2 record prints as 3F00/A000/1000/0001 file size=7 ac=0001.
std::string CardCore::DumpTree() const {
  std::string out;
  std::vector<std::pair<const CardNode*, std::string>> stack = {{mf_.get(), "3F00"}};
  while (!stack.empty()) {
    auto [n, path] = stack.back();
    stack.pop_back();
    char line[128];
    std::snprintf(line, sizeof line, "%s %s size=%zu ac=%02X%02X\n", path.c_str(), n->dir ? "dir" : "file",
                  n->data.size(), n->ac[0], n->ac[1]);
    out += line;
    for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) {
      char id[8];
      std::snprintf(id, sizeof id, "/%04X", (*it)->id);
      stack.emplace_back(it->get(), path + id);
    }
  }
  return out;
}

// 0x00 allows the access always, 0x01 only while logged in, and any other value never, e.g.
// kAcDir's 0xFF read byte.
bool CardCore::MayRead(const CardNode& n) const { return n.ac[0] == 0x00 || (n.ac[0] == 0x01 && loggedIn_); }
bool CardCore::MayUpdate(const CardNode& n) const { return n.ac[1] == 0x00 || (n.ac[1] == 0x01 && loggedIn_); }

// Selecting a file also makes its parent the current folder, so later relative selects and creates
// work in that folder.
void CardCore::Select(CardNode* n) {
  if (n->dir) {
    curDf_ = n;
    curEf_ = nullptr;
  } else {
    curDf_ = n->parent;
    curEf_ = n;
  }
}

// Ends any login and spends one try, never going below zero; e.g. 15 left gives 14 and 0x63CE, 1
// left gives 0 and 0x6983.
uint16_t CardCore::FailPin() {
  loggedIn_ = false;
  if (tries_ > 0) {
    --tries_;
  }
  return tries_ == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | tries_);
}

// Refuses the master file and non-empty folders with 0x6985 and leaves *sw untouched on success;
// if the node is selected, selection falls back to its parent. n must not be used after a true
// return.
bool CardCore::Remove(CardNode* n, uint16_t* sw) {
  if (n == mf_.get() || (n->dir && !n->kids.empty())) {
    *sw = 0x6985;
    return false;
  }
  CardNode* p = n->parent;
  if (curEf_ == n || curDf_ == n) {
    curEf_ = nullptr;
    curDf_ = p;
  }
  for (auto it = p->kids.begin(); it != p->kids.end(); ++it) {
    if (it->get() == n) {
      p->kids.erase(it);
      break;
    }
  }
  return true;
}

CardCore::Outcome CardCore::Process(const uint8_t* apdu, size_t len, std::vector<uint8_t>* resp) {
  resp->clear();
  // Clears resp first, so a Drop leaves it empty; nth counts commands since armedAt_, so 1 is the
  // first after arming, a zero trigger disables that fault, and a drop wins when both match.
  ++commands_;
  const uint32_t nth = commands_ - armedAt_;
  if (faults.dropOnNth != 0 && nth == faults.dropOnNth) {
    return Outcome::Drop;
  }
  if (faults.swOnNth != 0 && nth == faults.swOnNth) {
    Sw(resp, faults.sw);
    return Outcome::Answer;
  }
  if (persona_ == Persona::K1) {
    K1(apdu, len, resp);
  } else {
    K2(apdu, len, resp);
  }
  return Outcome::Answer;
}

// K1 frames: CLA 00, INS, then P1, P2 and a[4] all zero, a two-byte big-endian data length and
// exactly that many bytes; e.g. 00 20 00 00 00 00 05 04 31 32 33 34 logs in with PIN 1234.
void CardCore::K1(const uint8_t* a, size_t len, std::vector<uint8_t>* r) {
  if (len < 7 || a[0] != 0x00 || a[2] != 0 || a[3] != 0 || a[4] != 0) {
    return Sw(r, 0x6700);
  }
  const size_t lc = Be16(a + 5);
  if (len != 7 + lc) {
    return Sw(r, 0x6700);
  }
  const uint8_t* d = a + 7;
  // The select reply holds the id low byte first, 2 for a folder or 1 for a file, 1 when reading
  // needs login, the data size low byte first and two zero bytes, then 9000; folders report size
  // 0.
  auto selectAnswer = [&](const CardNode& n) {
    r->push_back(static_cast<uint8_t>(n.id));
    r->push_back(static_cast<uint8_t>(n.id >> 8));
    r->push_back(n.dir ? 2 : 1);
    r->push_back(n.ac[0] == 0x01 ? 1 : 0);
    const uint16_t size = static_cast<uint16_t>(n.data.size());
    r->push_back(static_cast<uint8_t>(size));
    r->push_back(static_cast<uint8_t>(size >> 8));
    r->push_back(0);
    r->push_back(0);
    Sw(r, 0x9000);
  };
  switch (a[1]) {
    case 0x20: {  // login
      // The PIN is length-prefixed, and the prefix must equal the count of the bytes after it.
      if (lc < 1 || d[0] != lc - 1) {
        return Sw(r, 0x6700);
      }
      if (tries_ == 0) {
        return Sw(r, 0x6983);
      }
      // Compared byte for byte with pin_; a match refills tries to 15.
      if (std::string(reinterpret_cast<const char*>(d + 1), lc - 1) != pin_) {
        return Sw(r, FailPin());
      }
      loggedIn_ = true;
      tries_ = 15;
      return Sw(r, 0x9000);
    }
    // Logout takes exactly one data byte, of any value.
    case 0xDC:
      if (lc != 1) {
        return Sw(r, 0x6700);
      }
      loggedIn_ = false;
      return Sw(r, 0x9000);
    case 0xD4:
      if (lc < 1 || d[0] != lc - 1) {
        return Sw(r, 0x6700);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // Needs login; replaces pin_ only, so key_ keeps its value.
      pin_.assign(reinterpret_cast<const char*>(d + 1), lc - 1);
      return Sw(r, 0x9000);
    case 0xDA: {
      if (lc != 1) {
        return Sw(r, 0x6700);
      }
      // The serial goes out in stored order here, unlike K2's reversed record.
      const uint8_t rec[19] = {serial_[0], serial_[1], serial_[2], serial_[3], 0x10, 0x00, 0x20, 0x00, 0,   0,
                               0,          0,          0,          0,          0x01, 0x00, 0x05, 0x00, 0x07};
      r->assign(rec, rec + 19);
      return Sw(r, 0x9000);
    }
    case 0xA4: {
      // Absolute select: 00, a count n, then n ids low byte first, starting with 3F00; e.g. data
      // 00 02 00 3F 00 80 with lc 6 reaches 3F00/8000.
      if (lc >= 2 && d[0] == 0x00) {
        const size_t n = d[1];
        if (lc != 2 + 2 * n || n == 0) {
          return Sw(r, 0x6700);
        }
        std::vector<uint16_t> path;
        for (size_t i = 0; i < n; ++i) {
          path.push_back(Le16(d + 2 + 2 * i));
        }
        CardNode* node = Find(path);
        if (node == nullptr) {
          return Sw(r, NotFound());
        }
        Select(node);
        return selectAnswer(*node);
      }
      // Relative select: 01 01 and one id, looked up among the current folder's children.
      if (lc == 4 && d[0] == 0x01 && d[1] == 0x01) {
        CardNode* node = curDf_->Child(Le16(d + 2));
        if (node == nullptr) {
          return Sw(r, NotFound());
        }
        Select(node);
        return selectAnswer(*node);
      }
      return Sw(r, 0x6B00);
    }
    case 0xE0: {
      if (lc != 6) {
        return Sw(r, 0x6700);
      }
      if (d[0] != 1 && d[0] != 2) {
        return Sw(r, 0x6B00);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // Data: kind (1 file, 2 folder), a flag making file reads need login, then size and id low
      // byte first; the node goes under the current folder and is not selected.
      const uint16_t id = Le16(d + 4);
      if (curDf_->Child(id) != nullptr) {
        return Sw(r, 0x6A89);
      }
      NewNode(curDf_, id, d[0] == 2, d[0] == 2 ? kAcDir : (d[1] != 0 ? kAcFile1 : kAcFile0), Le16(d + 2));
      return Sw(r, 0x9000);
    }
    case 0xE2: {
      if (lc != 1) {
        return Sw(r, 0x6700);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // Deletes the current file, or the current folder when no file is selected; d[0] 2 means a
      // folder is meant, and the kind must match.
      CardNode* n = curEf_ != nullptr ? curEf_ : curDf_;
      if ((d[0] == 2) != n->dir) {
        return Sw(r, 0x6985);
      }
      uint16_t sw = 0x9000;
      Remove(n, &sw);
      return Sw(r, sw);
    }
    case 0xD2: {
      if (lc != 3) {
        return Sw(r, 0x6700);
      }
      // Data: maximum count low byte first, 0 meaning 1024, then 2 to list folders or any other
      // value for files.
      size_t max = Le16(d);
      if (max == 0) {
        max = 1024;
      }
      std::vector<uint16_t> ids;
      for (const auto& k : curDf_->kids) {
        if ((d[2] == 2) == k->dir && ids.size() < max) {
          ids.push_back(k->id);
        }
      }
      // The fault adds 600 to the reported count without adding ids.
      const uint16_t count = static_cast<uint16_t>(ids.size() + (faults.k1OversizedListCount ? 600 : 0));
      r->push_back(static_cast<uint8_t>(count));
      r->push_back(static_cast<uint8_t>(count >> 8));
      for (uint16_t id : ids) {
        r->push_back(static_cast<uint8_t>(id));
        r->push_back(static_cast<uint8_t>(id >> 8));
      }
      return Sw(r, 0x9000);
    }
    case 0xB0: {
      if (lc != 4) {
        return Sw(r, 0x6700);
      }
      if (curEf_ == nullptr) {
        return Sw(r, 0x6985);
      }
      if (!MayRead(*curEf_)) {
        return Sw(r, 0x6982);
      }
      // An offset equal to the size is allowed and returns no bytes; the count is cut to what is
      // left.
      const size_t off = Le16(d);
      const size_t cnt = Le16(d + 2);
      if (off > curEf_->data.size()) {
        return Sw(r, 0x6B00);
      }
      if (!faults.k1ReadNoData) {
        const size_t n = std::min(cnt, curEf_->data.size() - off);
        r->assign(curEf_->data.begin() + static_cast<std::ptrdiff_t>(off),
                  curEf_->data.begin() + static_cast<std::ptrdiff_t>(off + n));
      }
      return Sw(r, 0x9000);
    }
    case 0xD0: {
      // Data: offset and length low byte first, then exactly that many bytes; a write must fit
      // inside the file, which never grows.
      if (lc < 4 || Le16(d + 2) != lc - 4) {
        return Sw(r, 0x6700);
      }
      if (curEf_ == nullptr) {
        return Sw(r, 0x6985);
      }
      if (!MayUpdate(*curEf_)) {
        return Sw(r, 0x6982);
      }
      const size_t off = Le16(d);
      if (off + (lc - 4) > curEf_->data.size()) {
        return Sw(r, 0x6B00);
      }
      std::memcpy(curEf_->data.data() + off, d + 4, lc - 4);
      return Sw(r, 0x9000);
    }
    default:
      return Sw(r, 0x6D00);
  }
}

std::vector<uint8_t> CardCore::Fci(const CardNode& n) const {
  // Uses the same tags K2's create parses: 81 size (0xFFFF for folders), 82 descriptor with 0x38
  // folder or 0x01 file, 83 id high byte first, 86 nine access bytes; 24 is the length of
  // everything after 6F 18.
  const uint16_t size = n.dir ? 0xFFFF : static_cast<uint16_t>(n.data.size());
  std::vector<uint8_t> out = {0x6F,
                              24,
                              0x81,
                              0x02,
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              0x82,
                              0x03,
                              static_cast<uint8_t>(n.dir ? 0x38 : 0x01),
                              0xFF,
                              0x00,
                              0x83,
                              0x02,
                              static_cast<uint8_t>(n.id >> 8),
                              static_cast<uint8_t>(n.id),
                              0x86,
                              0x09,
                              n.ac[0],
                              n.ac[1],
                              n.ac[2],
                              n.ac[3],
                              n.ac[4],
                              n.ac[5],
                              n.ac[6],
                              n.ac[7],
                              n.ac[8]};
  return out;
}

void CardCore::K2(const uint8_t* a, size_t len, std::vector<uint8_t>* r) {
  // K2 frames always end in an Le byte: CLA INS P1 P2 Lc, Lc data bytes, then Le, so with lc 0 the
  // frame is six bytes and Le is a[5].
  if (len < 6 || len != 6u + a[4]) {
    return Sw(r, 0x6700);
  }
  const uint8_t cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
  const size_t lc = a[4];
  const uint8_t* d = a + 5;
  const size_t le = a[len - 1];
  // CLA 80 knows only 0x10, which just answers 9000, and 0x16, the listing.
  if (cla == 0x80) {
    if (ins == 0x10) {
      return Sw(r, 0x9000);
    }
    if (ins != 0x16) {
      return Sw(r, 0x6D00);
    }
    if (p1 > 1) {
      return Sw(r, 0x6B00);
    }
    // P1 0 lists the current folder's folders, P1 1 its files; P2 is the index to start from.
    std::vector<const CardNode*> wanted;
    for (const auto& k : curDf_->kids) {
      if (k->dir == (p1 == 0)) {
        wanted.push_back(k.get());
      }
    }
    size_t i = p2;
    while (i < wanted.size()) {
      const CardNode& n = *wanted[i];
      ++i;
      const bool more = i < wanted.size();
      // The last entry of a page carries where the next page starts; a page
      // holds at most 253 bytes.
      const bool pageEnds = more && r->size() + 9 + 12 > 253;
      std::vector<uint8_t> e = {0x82,
                                0x01,
                                static_cast<uint8_t>(n.dir ? 0x38 : 0x01),
                                0x86,
                                0x02,
                                static_cast<uint8_t>(n.id >> 8),
                                static_cast<uint8_t>(n.id)};
      // Plain entries take 9 bytes and a page's last entry 12; starting from an empty reply, the
      // 27th entry finds 26*9+21 = 255 > 253, so it ends the page carrying p2+27 under 8A.
      if (pageEnds || (faults.k2RepeatContinuation && !more)) {
        e.push_back(0x8A);
        e.push_back(0x01);
        // The fault makes the last entry point back to the starting index instead of ending the
        // list.
        e.push_back(static_cast<uint8_t>(faults.k2RepeatContinuation && !more ? p2 : i));
      }
      r->push_back(0x6F);
      r->push_back(static_cast<uint8_t>(e.size()));
      r->insert(r->end(), e.begin(), e.end());
      if (pageEnds) {
        break;
      }
    }
    return Sw(r, 0x9000);
  }
  if (cla != 0x00) {
    return Sw(r, 0x6E00);
  }
  switch (ins) {
    case 0xA4: {
      CardNode* node = nullptr;
      // Select by name searches the whole tree depth-first for a folder whose dfName equals the
      // data; an empty dfName never matches.
      if (p1 == 0x04) {
        const std::string name(reinterpret_cast<const char*>(d), lc);
        std::vector<CardNode*> stack = {mf_.get()};
        while (!stack.empty() && node == nullptr) {
          CardNode* n = stack.back();
          stack.pop_back();
          if (n->dir && !n->dfName.empty() && n->dfName == name) {
            node = n;
          }
          for (auto& k : n->kids) {
            stack.push_back(k.get());
          }
        }
      } else if (p1 == 0x00) {
        // No data selects the master file; two bytes select 3F00 or a child of the current folder.
        if (lc == 0) {
          node = mf_.get();
        } else if (lc == 2) {
          const uint16_t id = Be16(d);
          node = id == 0x3F00 ? mf_.get() : curDf_->Child(id);
        } else {
          return Sw(r, 0x6700);
        }
      } else if (p1 == 0x08 || p1 == 0x09) {
        if (lc == 0 || lc % 2 != 0) {
          return Sw(r, 0x6700);
        }
        // The path omits 3F00, two bytes per id, starting from the master file for 08 or the
        // current folder for 09.
        node = p1 == 0x08 ? mf_.get() : curDf_;
        for (size_t i = 0; i < lc && node != nullptr; i += 2) {
          node = node->Child(Be16(d + i));
        }
      } else {
        return Sw(r, 0x6B00);
      }
      if (node == nullptr) {
        return Sw(r, NotFound());
      }
      Select(node);
      // The newer OS's logout: the master file selected by its id (with or
      // without the id as data) ends the PIN's session; a path select that
      // runs through it does not.
      if (p1 == 0x00 && node == mf_.get()) {
        loggedIn_ = false;
      }
      // P2 00 asks for the FCI; any other P2 returns only the status.
      if (p2 == 0x00) {
        *r = Fci(*node);
        if (faults.fciOtherId) {
          (*r)[14] ^= 0x03;  // the low byte of tag 83's id
        }
      }
      return Sw(r, 0x9000);
    }
    case 0xB0: {
      if (curEf_ == nullptr) {
        return Sw(r, 0x6985);
      }
      if (!MayRead(*curEf_)) {
        return Sw(r, 0x6982);
      }
      // The offset is P1 P2 high byte first; Le 0 means 256, cut to what the file holds past the
      // offset.
      const size_t off = static_cast<size_t>(p1 << 8 | p2);
      if (off > curEf_->data.size()) {
        return Sw(r, 0x6B00);
      }
      const size_t n = std::min(le == 0 ? size_t{256} : le, curEf_->data.size() - off);
      r->assign(curEf_->data.begin() + static_cast<std::ptrdiff_t>(off),
                curEf_->data.begin() + static_cast<std::ptrdiff_t>(off + n));
      return Sw(r, 0x9000);
    }
    case 0xD6: {
      if (curEf_ == nullptr) {
        return Sw(r, 0x6985);
      }
      if (!MayUpdate(*curEf_)) {
        return Sw(r, 0x6982);
      }
      const size_t off = static_cast<size_t>(p1 << 8 | p2);
      // An out-of-range write gives 0x6700 here, where K1 gives 0x6B00.
      if (off + lc > curEf_->data.size()) {
        return Sw(r, 0x6700);
      }
      std::memcpy(curEf_->data.data() + off, d, lc);
      return Sw(r, 0x9000);
    }
    case 0x84: {
      if (le != 8 || lc != 0) {
        return Sw(r, 0x6700);
      }
      // Each byte is the top byte of the next 64-bit linear congruential state, so the same
      // starting rng_ yields the same challenges.
      std::array<uint8_t, 8> c{};
      for (auto& b : c) {
        rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<uint8_t>(rng_ >> 56);
      }
      challenge_ = c;
      r->assign(c.begin(), c.end());
      return Sw(r, 0x9000);
    }
    case 0x82: {
      if (p2 != 0x81 || lc != 8) {
        return Sw(r, 0x6700);
      }
      if (!challenge_) {
        return Sw(r, 0x6985);
      }
      if (tries_ == 0) {
        return Sw(r, 0x6983);
      }
      // The challenge is spent before comparing, so after a wrong answer or a success the next
      // attempt needs a new 0x84 first.
      const auto expect = EmulatorEde3(key_, challenge_->data());
      challenge_.reset();
      if (std::memcmp(expect.data(), d, 8) != 0) {
        return Sw(r, FailPin());
      }
      loggedIn_ = true;
      tries_ = 15;
      return Sw(r, 0x9000);
    }
    case 0xCA: {
      if (p1 != 0x01) {
        return Sw(r, 0x6B00);
      }
      // Fixed answers are looked up by P2; a P2 outside the table gets NotFound()'s status.
      static const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> kData = {
          {0x83, {0x20, 0x01}}, {0x84, {0x00, 0x01}}, {0x89, {0x00, 0x00, 0x12, 0x34}}, {0x8A, {0x08, 0x00}}};
      for (const auto& [tag, v] : kData) {
        if (tag == p2) {
          r->assign(v.begin(), v.end());
          return Sw(r, 0x9000);
        }
      }
      return Sw(r, NotFound());
    }
    case 0xE0: {
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      size_t tl = 0, sl = 0, dl = 0, il = 0, al = 0;
      // The data must hold a 6F template with 81 size (2 bytes), 82 descriptor starting with 0x38
      // or 0x01, 83 id (2 bytes) and 86 with 9 access bytes, the layout Fci produces; the size is
      // ignored for folders.
      const uint8_t* t = Tlv(d, lc, 0x6F, &tl);
      const uint8_t* s = t != nullptr ? Tlv(t, tl, 0x81, &sl) : nullptr;
      const uint8_t* ds = t != nullptr ? Tlv(t, tl, 0x82, &dl) : nullptr;
      const uint8_t* id = t != nullptr ? Tlv(t, tl, 0x83, &il) : nullptr;
      const uint8_t* ac = t != nullptr ? Tlv(t, tl, 0x86, &al) : nullptr;
      if (s == nullptr || sl != 2 || ds == nullptr || dl < 1 || id == nullptr || il != 2 || ac == nullptr || al != 9 ||
          (ds[0] != 0x38 && ds[0] != 0x01)) {
        return Sw(r, 0x6700);
      }
      // A duplicate id in the current folder is refused with 0x6A89; the new node is not selected.
      if (curDf_->Child(Be16(id)) != nullptr) {
        return Sw(r, 0x6A89);
      }
      Ac acs{};
      std::copy_n(ac, 9, acs.begin());
      NewNode(curDf_, Be16(id), ds[0] == 0x38, acs, ds[0] == 0x38 ? 0 : Be16(s));
      return Sw(r, 0x9000);
    }
    case 0xE4: {
      if (lc != 2) {
        return Sw(r, 0x6700);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // Deletes a direct child of the current folder by id, under Remove's rules.
      CardNode* n = curDf_->Child(Be16(d));
      if (n == nullptr) {
        return Sw(r, NotFound());
      }
      uint16_t sw = 0x9000;
      Remove(n, &sw);
      return Sw(r, sw);
    }
    case 0xDA: {
      if (faults.putDataRefused) {
        return Sw(r, 0x6A81);
      }
      if (p1 != 0x01 || p2 != 0x6E) {
        return Sw(r, 0x6B00);
      }
      if (lc != 67) {
        return Sw(r, 0x6700);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // Somewhere in the top-level TLV run of the 67 data bytes an 8F element of 24 bytes must
      // appear; its value becomes key_ directly, and pin_ is left unchanged.
      size_t kl = 0;
      const uint8_t* k = Tlv(d, lc, 0x8F, &kl);
      if (k == nullptr || kl != 24) {
        return Sw(r, 0x6700);
      }
      std::copy_n(k, 24, key_.begin());
      return Sw(r, 0x9000);
    }
    case 0x24: {
      if (p1 != 0x01 || p2 != 0x81) {
        return Sw(r, 0x6B00);
      }
      if (lc != 24) {
        return Sw(r, 0x6700);
      }
      if (!loggedIn_) {
        return Sw(r, 0x6982);
      }
      // The 24 data bytes become key_ as they are; a later SetPin or SetPersona derives the key
      // from the PIN again.
      std::copy_n(d, 24, key_.begin());
      return Sw(r, 0x9000);
    }
    default:
      return Sw(r, 0x6D00);
  }
}

}  // namespace test_support
