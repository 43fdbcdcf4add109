// One card-OS object per reader while the library is loaded. The map's keys
// compare without regard to letter case; a bind compares whole names.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vxsdk/library_static.h"
#include "vxsdk/readers.h"
#include "vxsdk/token.h"

namespace vxsdk {

class CReaderRegistry {
 public:
  // The one registry, created on first use (thread-safe) and never
  // destroyed; where the library's statics go (exit, dlclose) it is ended
  // instead (End), which closes the connections it still holds (see
  // vxsdk/README.md).
  static CReaderRegistry& Instance();

  std::vector<ReaderEntry> ListReaders();
  std::vector<std::shared_ptr<CVexilToken>> ListTokens();
  std::vector<std::shared_ptr<CVexilToken>> ListK1Tokens();
  std::vector<std::shared_ptr<CVexilToken>> ListK2Tokens();
  // The card-OS object of the token in the reader of that name (whole name,
  // any letter case); 0x8010000C when there is none.
  std::shared_ptr<CVexilToken> BindReader(const std::string& name);

#ifdef QCRYPTO_TEST_HOOKS
  void ClearForTest();
  size_t SizeForTest();
#endif

 private:
  friend class LibraryStatic<CReaderRegistry>;
  CReaderRegistry();
  // The library's end in the process that made the registry: no bind after
  // it (0x8010001E), and every card connection it holds is closed under the
  // channel's locks, the card reset when it was left logged in. A token a
  // running call still holds stays allocated; its channel is closed.
  void End();
  void ForkPrepare();
  void ForkParent();
  // The child sets the parent's tokens aside, unclosed and unfreed, and
  // binds afresh over connections of its own.
  void ForkChild();
  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct Entry {
    TokenKind kind;
    std::shared_ptr<CVexilToken> token;
  };
  // Throws 0x8010001E once the registry has ended.
  void RefuseWhenEnded();
  std::vector<std::shared_ptr<CVexilToken>> Tokens(int kindFilter);
  std::shared_ptr<CVexilToken> TokenFor(const std::string& reader, TokenKind kind);

  std::mutex mutex_;
  std::map<std::string, Entry, NoCaseLess> map_;
  // What forked parents held; never touched again in this process.
  std::multimap<std::string, Entry, NoCaseLess> inherited_;
  bool ended_ = false;
  pid_t owner_;
};

}  // namespace vxsdk
