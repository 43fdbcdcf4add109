/*
 * Keeps one token object per reader name, matched without regard to case, and every listing and
 * bind call reaches TokenFor for each present card whose ATR yields a kind. End, run by the
 * LibraryStatic holder's destructor, marks the registry ended and closes the channels only after
 * the mutex is released. The fork handlers hold the mutex across fork(), so the child never copies
 * a half-updated map.
 */
#include "vxsdk/registry.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>

#include "vxsdk/ca_exception.h"

namespace vxsdk {
namespace {

// The size test makes strncasecmp compare whole names: "Reader 1" never matches "Reader 10", while
// "reader 1" matches "READER 1".
bool SameNameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// Each char goes through unsigned char before tolower, so names with bytes above 0x7F compare
// without undefined behaviour.
bool CReaderRegistry::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// The local static makes the holder once. Its destructor runs End rather than destroying the
// registry, so this reference never dangles.
CReaderRegistry& CReaderRegistry::Instance() {
  static LibraryStatic<CReaderRegistry> registry;
  return LibraryStatic<CReaderRegistry>::Instance();
}

CReaderRegistry::CReaderRegistry() : owner_(::getpid()) {}

void CReaderRegistry::End() {
  std::map<std::string, Entry, NoCaseLess> left;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // A child made without the fork handlers owns none of this.
    if (ended_ || ::getpid() != owner_) {
      return;
    }
    ended_ = true;
    // Close waits for any command under way, so the channels are closed only after the registry
    // mutex is released; every later call already sees ended_.
    left.swap(map_);
  }
  for (auto& entry : left) {
    if (entry.second.token) {
      entry.second.token->Channel().Close();
    }
  }
}

void CReaderRegistry::ForkPrepare() { mutex_.lock(); }

void CReaderRegistry::ForkParent() { mutex_.unlock(); }

// inherited_ is a multimap, so merge moves every node and leaves map_ empty, even when an earlier
// fork already set the same reader aside.
void CReaderRegistry::ForkChild() {
  // Moves the nodes only: nothing is closed, freed or copied.
  inherited_.merge(map_);
  owner_ = ::getpid();
  mutex_.unlock();
}

void CReaderRegistry::RefuseWhenEnded() {
  std::lock_guard<std::mutex> g(mutex_);
  if (ended_) {
    VX_THROW(kScardEServiceStopped);
  }
}

std::vector<ReaderEntry> CReaderRegistry::ListReaders() {
  RefuseWhenEnded();
  std::vector<ReaderEntry> out;
  EnumPcscReaders([&](const std::string& name, const PcscReaderState& st) {
    out.push_back({name, (st.eventState & kPcscStatePresent) != 0 ? 1 : 0});
  });
  return out;
}

// ended_ is checked again here because End may come after the caller's RefuseWhenEnded. A cached
// token is reused only while SameCard, sent under the registry mutex, confirms the card. A failed
// Open or token constructor throws before the map changes.
std::shared_ptr<CVexilToken> CReaderRegistry::TokenFor(const std::string& reader, TokenKind kind) {
  std::lock_guard<std::mutex> g(mutex_);
  if (ended_) {
    VX_THROW(kScardEServiceStopped);
  }
  auto it = map_.find(reader);
  if (it != map_.end() && it->second.kind == kind && it->second.token) {
    std::shared_ptr<CVexilToken> t = it->second.token;
    if (t->SameCard()) {
      return t;
    }
  }
  std::shared_ptr<CCardChannel> ch = CCardChannel::Open(reader, kPcscShareShared);
  std::shared_ptr<CVexilToken> t;
  if (kind == TokenKind::K1) {
    t = std::make_shared<CVexilK1Token>(ch);
  } else {
    t = std::make_shared<CVexilK2Token>(ch);
  }
  // Replaces a stale entry or one of the other kind; the old token stays allocated only while a
  // caller still holds it.
  map_.insert_or_assign(reader, Entry{kind, t});
  return t;
}

std::vector<std::shared_ptr<CVexilToken>> CReaderRegistry::Tokens(int kindFilter) {
  RefuseWhenEnded();
  std::vector<std::shared_ptr<CVexilToken>> out;
  EnumPcscReaders([&](const std::string& name, const PcscReaderState& st) {
    if ((st.eventState & kPcscStatePresent) == 0) {
      return;
    }
    const auto kind = KindFromAtr(st.atr, st.atrLen);
    if (!kind || (kindFilter >= 0 && static_cast<int>(*kind) != kindFilter)) {
      return;
    }
    try {
      out.push_back(TokenFor(name, *kind));
    } catch (const CAException&) {
      // A reader whose token cannot be opened is left out of the list.
    }
  });
  return out;
}

std::vector<std::shared_ptr<CVexilToken>> CReaderRegistry::ListTokens() { return Tokens(-1); }
std::vector<std::shared_ptr<CVexilToken>> CReaderRegistry::ListK1Tokens() {
  return Tokens(static_cast<int>(TokenKind::K1));
}
std::vector<std::shared_ptr<CVexilToken>> CReaderRegistry::ListK2Tokens() {
  return Tokens(static_cast<int>(TokenKind::K2));
}

std::shared_ptr<CVexilToken> CReaderRegistry::BindReader(const std::string& name) {
  RefuseWhenEnded();
  std::shared_ptr<CVexilToken> found;
  EnumPcscReaders([&](const std::string& reader, const PcscReaderState& st) {
    if (found || !SameNameNoCase(reader, name) || (st.eventState & kPcscStatePresent) == 0) {
      return;
    }
    const auto kind = KindFromAtr(st.atr, st.atrLen);
    if (!kind) {
      return;
    }
    try {
      found = TokenFor(reader, *kind);
    } catch (const CAException&) {
      // Skipped like any reader without a usable token.
    }
  });
  // TokenFor's service-stopped throw is swallowed in the callback like any other failure, hence
  // the second check before reporting no card.
  if (!found) {
    // The end may have come while the readers were listed.
    RefuseWhenEnded();
    VX_THROW(kScardENoSmartcard);
  }
  return found;
}

#ifdef QCRYPTO_TEST_HOOKS
void CReaderRegistry::ClearForTest() {
  std::lock_guard<std::mutex> g(mutex_);
  map_.clear();
}

size_t CReaderRegistry::SizeForTest() {
  std::lock_guard<std::mutex> g(mutex_);
  return map_.size();
}
#endif

}  // namespace vxsdk
