/*
 * Connects to a reader over PC/SC and serialises traffic to the card. Open establishes a context
 * and connects, first asking for T0 or T1 and falling back to raw when the reader reports a
 * protocol mismatch. Transmit runs under a per-thread reentrant channel lock. A card reset seen
 * outside a transaction is answered by one reconnect and one retry. Nested transactions are
 * counted in depth_, so only the outermost begin and end reach PC/SC. Close and the destructor
 * reset the card instead of leaving it when leftLoggedIn_ is set.
 */
#include "vxsdk/card_channel.h"

#include "vxsdk/ca_exception.h"

namespace vxsdk {

CCardChannel::CCardChannel(std::string reader, uint32_t shareMode) : share_(shareMode), reader_(std::move(reader)) {}

std::shared_ptr<CCardChannel> CCardChannel::Open(const std::string& reader, uint32_t shareMode) {
  std::shared_ptr<CCardChannel> ch(new CCardChannel(reader, shareMode));
  int32_t rv = Pcsc().establish(kPcscScopeUser, &ch->ctx_);
  if (rv != 0) {
    VX_THROW(rv);
  }
  uint32_t active = 0;
  rv = Pcsc().connect(ch->ctx_, ch->reader_.c_str(), shareMode, kPcscProtocolT0 | kPcscProtocolT1, &ch->card_, &active);
  if (rv == kScardEProtoMismatch) {
    rv = Pcsc().connect(ch->ctx_, ch->reader_.c_str(), shareMode, kPcscProtocolRaw, &ch->card_, &active);
  }
  ch->protocol_.store(active);
  if (rv != 0) {
    VX_THROW(rv);  // the destructor releases the context
  }
  ch->connected_ = true;
  return ch;
}

CCardChannel::~CCardChannel() {
  if (connected_) {
    // Leaving the card as it is would leave it logged in for every other
    // PC/SC client of the machine until it is pulled.
    Pcsc().disconnect(card_, leftLoggedIn_.load() ? kPcscResetCard : kPcscLeaveCard);
  }
  if (ctx_ != 0) {
    Pcsc().release(ctx_);
  }
}

void CCardChannel::Close() {
  // The channel lock is taken before txMutex_, so Close waits for a running transmit and for begin
  // or end. closed_ makes a second Close return at once.
  ChannelLock hold(*this);
  std::lock_guard<std::mutex> g(txMutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  if (connected_) {
    Pcsc().disconnect(card_, leftLoggedIn_.load() ? kPcscResetCard : kPcscLeaveCard);
    connected_ = false;
    leftLoggedIn_.store(false);
  }
  if (ctx_ != 0) {
    Pcsc().release(ctx_);
    ctx_ = 0;
  }
}

void CCardChannel::Lock() {
  // The owning thread only bumps the depth, so every Lock needs its own Unlock: after Lock, Lock,
  // Unlock the depth is 1 and the mutex is still held.
  if (OwnedByMe()) {
    ++ownerDepth_;
    return;
  }
  lock_.lock();
  owner_.store(std::this_thread::get_id());
  ownerDepth_ = 1;
}

void CCardChannel::Unlock() {
  if (--ownerDepth_ == 0) {
    owner_.store(std::thread::id());
    lock_.unlock();
  }
}

bool CCardChannel::ReconnectAfterReset(int32_t rv) {
  if (rv != kScardWResetCard || !connected_) {
    return false;
  }
  // The reconnect asks for the same protocol family the channel already uses: raw stays raw,
  // anything else asks for T0 or T1.
  const uint32_t protocols =
      protocol_.load() == kPcscProtocolRaw ? kPcscProtocolRaw : kPcscProtocolT0 | kPcscProtocolT1;
  uint32_t active = 0;
  if (Pcsc().reconnect(card_, share_, protocols, kPcscLeaveCard, &active) != 0) {
    return false;
  }
  protocol_.store(active);
  // A reset card has forgotten its PIN.
  leftLoggedIn_.store(false);
  return true;
}

int32_t CCardChannel::TransmitOnce(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen) {
  // After Close, every transmit answers service-stopped with an empty response.
  if (closed_) {
    *respLen = 0;
    return kScardEServiceStopped;
  }
  // The first transmit overwrites *respLen with the received length. Restoring room gives the
  // retry the whole buffer again, for example 258 bytes rather than the 2 of a status-only reply.
  const uint32_t room = *respLen;
  int32_t rv = Pcsc().transmit(card_, protocol_.load(), cmd, cmdLen, resp, respLen);
  // Inside a transaction nobody else can have reset the card.
  if (depth_.load() == 0 && ReconnectAfterReset(rv)) {
    *respLen = room;
    rv = Pcsc().transmit(card_, protocol_.load(), cmd, cmdLen, resp, respLen);
  }
  return rv;
}

int32_t CCardChannel::Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen) {
  if (OwnedByMe()) {
    return TransmitOnce(cmd, cmdLen, resp, respLen);
  }
  ChannelLock hold(*this);
  return TransmitOnce(cmd, cmdLen, resp, respLen);
}

int32_t CCardChannel::BeginTransaction() {
  std::lock_guard<std::mutex> g(txMutex_);
  if (closed_) {
    return kScardEServiceStopped;
  }
  if (depth_.load() == 0) {
    int32_t rv = Pcsc().begin(card_);
    if (ReconnectAfterReset(rv)) {
      rv = Pcsc().begin(card_);
    }
    if (rv != 0) {
      return rv;
    }
  }
  depth_.fetch_add(1);
  return 0;
}

// Begin, begin, end: fetch_sub returns 2 and nothing is sent. The next end gets 1 and calls
// Pcsc().end.
int32_t CCardChannel::EndTransaction(uint32_t disposition) {
  std::lock_guard<std::mutex> g(txMutex_);
  // An end without its begin must not end another caller's transaction.
  if (depth_.load() == 0) {
    return 0;
  }
  // A closed connection took its transaction with it.
  if (depth_.fetch_sub(1) == 1 && !closed_) {
    return Pcsc().end(card_, disposition);
  }
  return 0;
}

}  // namespace vxsdk
