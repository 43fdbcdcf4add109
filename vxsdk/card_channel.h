// One PC/SC connection to a card: shared access, nested transactions and a
// channel lock that its owner thread may take again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vxsdk/pcsc.h"

namespace vxsdk {

class CCardChannel {
 public:
  // Connects with T=0 or T=1; a card whose ATR offers neither (the older
  // token announces only T=15) is connected raw. Throws the PC/SC code.
  static std::shared_ptr<CCardChannel> Open(const std::string& reader, uint32_t shareMode);

  virtual ~CCardChannel();
  CCardChannel(const CCardChannel&) = delete;
  CCardChannel& operator=(const CCardChannel&) = delete;

  // Sends one command; *respLen is the buffer size in and the answer size out.
  virtual int32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen);
  // Only the outermost begin and end reach PC/SC.
  virtual int32_t BeginTransaction();
  virtual int32_t EndTransaction(uint32_t disposition);

  void Lock();
  void Unlock();

  // Closes the connection now, whoever still holds the channel (the
  // library's end): under the channel lock and the transaction mutex, so it
  // waits for a command or a begin already under way, then disconnects,
  // resetting a card left logged in, and releases the context. Later
  // transmits and begins answer 0x8010001E without reaching PC/SC, and an
  // end only unwinds the nesting. A second call does nothing.
  void Close();

  // Whether the card was last left with the PIN accepted: a login that no
  // logout followed. Such a channel resets the card when it closes, so a
  // login never outlives the process (or the library) that made it.
  void NoteLogin(bool loggedIn) { leftLoggedIn_.store(loggedIn); }
  bool LeftLoggedIn() const { return leftLoggedIn_.load(); }

  uint32_t ActiveProtocol() const { return protocol_.load(); }
  const std::string& Reader() const { return reader_; }
  int32_t TransactionDepth() const { return depth_.load(); }

 private:
  CCardChannel(std::string reader, uint32_t shareMode);
  bool OwnedByMe() const { return owner_.load() == std::this_thread::get_id(); }
  // After a reset by another connection (another process's, or one of ours
  // that closed logged in), connects again to the same card; true when the
  // call that saw the reset may be repeated.
  bool ReconnectAfterReset(int32_t rv);
  int32_t TransmitOnce(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen);

  PcscContext ctx_ = 0;
  PcscCard card_ = 0;
  // Both change only under the channel lock and the transaction mutex
  // together (Close), so a reader holding either sees them settled.
  bool connected_ = false;
  bool closed_ = false;
  uint32_t share_;
  // Changes when a reset card is connected again.
  std::atomic<uint32_t> protocol_{0};
  std::string reader_;
  std::mutex txMutex_;
  std::atomic<int32_t> depth_{0};
  std::atomic<bool> leftLoggedIn_{false};
  std::mutex lock_;
  std::atomic<std::thread::id> owner_{};
  int32_t ownerDepth_ = 0;
};

// Holds the channel lock for one card operation.
class ChannelLock {
 public:
  explicit ChannelLock(CCardChannel& ch) : ch_(ch) { ch_.Lock(); }
  ~ChannelLock() { ch_.Unlock(); }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

 private:
  CCardChannel& ch_;
};

}  // namespace vxsdk
