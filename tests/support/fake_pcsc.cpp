#include "tests/support/fake_pcsc.h"

#include <cstring>

#include "vxsdk/ca_exception.h"
#include "vxsdk/pcsc.h"

namespace test_support {
namespace {

using vxsdk::PcscCard;
using vxsdk::PcscContext;
using vxsdk::PcscReaderState;

// These are the standard PC/SC codes for an unknown reader and an invalid handle, as signed
// values.
constexpr int32_t kUnknownReader = static_cast<int32_t>(0x80100009u);
constexpr int32_t kInvalidHandle = static_cast<int32_t>(0x80100003u);

// What a handle captured at Connect: insertion is the reader's count at that moment, and a later
// mismatch marks the handle stale.
struct Handle {
  size_t reader;
  uint32_t insertion;
  uint32_t protocol;
};
// Created with new and never deleted, so it outlives static destruction. A handle number is its
// 1-based index here, and entries are dropped only by Clear.
std::vector<Handle>& Handles() {
  static auto* h = new std::vector<Handle>();
  return *h;
}

FakePcsc& F() { return FakePcsc::Get(); }

// A card core's ATR takes precedence. A reader driven only by a responder reports its own atr
// field.
std::vector<uint8_t> AtrOf(const FakeReader& r) { return r.card ? r.card->Atr() : r.atr; }
bool Present(const FakeReader& r) { return r.card != nullptr || static_cast<bool>(r.responder); }

// Every context is 1. The result comes from establishResult, which is 0 unless a test changes it.
int32_t Establish(uint32_t, PcscContext* ctx) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.establish;
  *ctx = 1;
  return F().establishResult;
}

// Builds a PC/SC multi-string, each name NUL-terminated plus a closing NUL, so readers "A" and "B"
// give "A\0B\0\0" with len 5. In raw mode, rawList goes out verbatim. The buffer comes from new[]
// and is released through Free.
int32_t List(PcscContext, char** readers, uint32_t* len) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.list;
  *readers = nullptr;
  *len = 0;
  // An override takes precedence over everything, including the no-readers answer.
  if (F().listResultOverride != 0) {
    return F().listResultOverride;
  }
  std::string multi;
  if (F().raw) {
    multi = F().rawList;
  } else {
    if (F().readers.empty()) {
      return vxsdk::kScardENoReadersAvailable;
    }
    for (const auto& r : F().readers) {
      multi += r.name;
      multi.push_back('\0');
    }
    multi.push_back('\0');
  }
  char* p = new char[multi.size() + 1];
  std::memcpy(p, multi.data(), multi.size());
  p[multi.size()] = '\0';
  *readers = p;
  *len = static_cast<uint32_t>(multi.size());
  return 0;
}

// Ignores the timeout and never blocks: each call marks every named reader changed with its
// current state. An unknown name returns at once, leaving earlier entries already filled.
int32_t StatusChange(PcscContext, uint32_t, PcscReaderState* states, uint32_t count) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.statusChange;
  for (uint32_t i = 0; i < count; ++i) {
    bool found = false;
    for (const auto& r : F().readers) {
      if (r.name == states[i].reader) {
        found = true;
        states[i].eventState = 0x10;  // changed
        states[i].atrLen = 0;
        if (Present(r)) {
          const auto atr = AtrOf(r);
          states[i].eventState |= vxsdk::kPcscStatePresent;
          // An ATR longer than kPcscMaxAtr is cut to fit the state's buffer.
          states[i].atrLen = static_cast<uint32_t>(std::min<size_t>(atr.size(), vxsdk::kPcscMaxAtr));
          std::memcpy(states[i].atr, atr.data(), states[i].atrLen);
        } else {
          states[i].eventState |= 0x10 | 0x02;  // empty
        }
      }
    }
    if (!found) {
      return kUnknownReader;
    }
  }
  return 0;
}

// Chooses the protocol from the ATR: a K1 ATR demands raw, and any other prefers T1 over T0. The
// handle is the list size after the push, so the first is 1 and 0 stays invalid.
int32_t Connect(PcscContext, const char* reader, uint32_t, uint32_t protocols, PcscCard* card, uint32_t* active) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.connect;
  F().connectProtocols.push_back(protocols);
  for (size_t i = 0; i < F().readers.size(); ++i) {
    const FakeReader& r = F().readers[i];
    if (r.name != reader) {
      continue;
    }
    if (!Present(r)) {
      return vxsdk::kScardENoSmartcard;
    }
    // Works by ATR comparison, so a responder reader whose atr equals K1's gets the same raw-only
    // rule.
    const bool k1 = AtrOf(r) == PersonaAtr(Persona::K1);
    uint32_t proto = 0;
    if (k1) {
      if ((protocols & vxsdk::kPcscProtocolRaw) == 0) {
        return vxsdk::kScardEProtoMismatch;
      }
      proto = vxsdk::kPcscProtocolRaw;
    } else if ((protocols & vxsdk::kPcscProtocolT1) != 0) {
      proto = vxsdk::kPcscProtocolT1;
    } else if ((protocols & vxsdk::kPcscProtocolT0) != 0) {
      proto = vxsdk::kPcscProtocolT0;
    } else {
      return vxsdk::kScardEProtoMismatch;
    }
    Handles().push_back({i, r.insertion, proto});
    *card = Handles().size();
    *active = proto;
    return 0;
  }
  return kUnknownReader;
}

// Always fails and changes no state; only the call count moves.
int32_t Reconnect(PcscCard, uint32_t, uint32_t, uint32_t, uint32_t*) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.reconnect;
  return static_cast<int32_t>(0x80100001u);
}

// Takes no lock itself, so callers must already hold the mutex. Numbers 0 and past the end give
// null.
const Handle* Find(PcscCard card) {
  if (card == 0 || card > Handles().size()) {
    return nullptr;
  }
  return &Handles()[card - 1];
}

// Checks only that the handle exists, not whether its card is still the same insertion.
int32_t Begin(PcscCard card) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.begin;
  if (Find(card) == nullptr) {
    return kInvalidHandle;
  }
  return F().beginResult;
}

int32_t End(PcscCard card, uint32_t) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.end;
  return Find(card) == nullptr ? kInvalidHandle : 0;
}

int32_t Transmit(PcscCard card, uint32_t, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.transmit;
  const Handle* h = Find(card);
  if (h == nullptr) {
    return kInvalidHandle;
  }
  FakeReader& r = F().readers[h->reader];
  // A handle from an earlier insertion stays stale even after a new card goes in, so the caller
  // must connect again.
  if (r.insertion != h->insertion || !Present(r)) {
    return vxsdk::kScardWRemovedCard;
  }
  TraceEntry e;
  e.cmd.assign(cmd, cmd + cmdLen);
  bool keep = true;
  if (r.responder) {
    keep = r.responder(e.cmd, &e.resp);
  } else {
    keep = r.card->Process(cmd, cmdLen, &e.resp) == CardCore::Outcome::Answer;
  }
  // A dropped command acts like a pull: card and responder are cleared and insertion advances, so
  // all open handles go stale. The exchange is traced even when recordTrace is off.
  if (!keep) {
    r.card.reset();
    r.responder = nullptr;
    ++r.insertion;
    F().trace.push_back(std::move(e));
    return vxsdk::kScardWRemovedCard;
  }
  if (F().recordTrace) {
    F().trace.push_back(e);
  }
  // Checked after the card has processed the command, so its state has already changed when the
  // caller gets this error.
  if (e.resp.size() > *respLen) {
    return vxsdk::kScardEInsufficientBuffer;
  }
  if (!e.resp.empty()) {
    std::memcpy(resp, e.resp.data(), e.resp.size());
  }
  *respLen = static_cast<uint32_t>(e.resp.size());
  return 0;
}

int32_t Disconnect(PcscCard card, uint32_t disposition) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.disconnect;
  const Handle* h = Find(card);
  if (h == nullptr) {
    return kInvalidHandle;
  }
  F().disconnects.push_back(disposition);
  // A reset, as pcscd does it: the card's security state goes.
  if (disposition == vxsdk::kPcscResetCard && h->reader < F().readers.size()) {
    FakeReader& r = F().readers[h->reader];
    if (r.card && r.insertion == h->insertion) {
      r.card->Reset();
    }
  }
  return 0;
}

int32_t Release(PcscContext) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.release;
  return 0;
}

// Releases the buffer List allocated with new[].
int32_t Free(PcscContext, void* mem) {
  std::lock_guard<std::mutex> g(F().mutex);
  ++F().calls.free;
  delete[] static_cast<char*>(mem);
  return 0;
}

// The initializer is positional, so the order must match IPcsc's member order.
constexpr vxsdk::IPcsc kFake = {Establish, List,     StatusChange, Connect, Reconnect, Begin,
                                End,       Transmit, Disconnect,   Release, Free};

}  // namespace

FakePcsc& FakePcsc::Get() {
  static auto* f = new FakePcsc();
  return *f;
}

// Clearing first gives each installing test an empty fake.
void FakePcsc::Install() {
  Clear();
  vxsdk::SetPcscForTest(&kFake);
}

void FakePcsc::Uninstall() { vxsdk::SetPcscForTest(nullptr); }

// Resets results to success and turns tracing back on. Dropping readers releases this side's
// shares of their card cores, and clearing Handles makes every old handle invalid.
void FakePcsc::Clear() {
  std::lock_guard<std::mutex> g(mutex);
  readers.clear();
  calls = {};
  trace.clear();
  recordTrace = true;
  connectProtocols.clear();
  disconnects.clear();
  establishResult = 0;
  beginResult = 0;
  listResultOverride = 0;
  raw = false;
  rawList.clear();
  Handles().clear();
}

FakeReader& FakePcsc::AddReader(const std::string& name, std::shared_ptr<CardCore> card) {
  std::lock_guard<std::mutex> g(mutex);
  // A new reader starts at insertion 1 with no responder. The returned reference points into the
  // vector, so a later AddReader can invalidate it.
  readers.push_back({name, std::move(card), nullptr, {}, 1});
  return readers.back();
}

// Advancing insertion makes every handle connected to the pulled card stale.
void FakePcsc::Pull(size_t reader) {
  std::lock_guard<std::mutex> g(mutex);
  readers[reader].card.reset();
  readers[reader].responder = nullptr;
  ++readers[reader].insertion;
}

// Keeps any responder and advances insertion, so handles from before the insertion report a
// removed card.
void FakePcsc::Insert(size_t reader, std::shared_ptr<CardCore> card) {
  std::lock_guard<std::mutex> g(mutex);
  readers[reader].card = std::move(card);
  ++readers[reader].insertion;
}

}  // namespace test_support
