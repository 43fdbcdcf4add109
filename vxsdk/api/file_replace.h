// Replacing a token file so that a pulled card never leaves it torn. A card
// has no transactions and no rename, so the new content first goes whole
// into a journal file of the same folder (id kJournalId): a header naming
// the target, then the bytes; it is read back, and only then marked
// committed by one single-byte update. From that moment the journal holds
// the new content whole: the target is rewritten (in place, or deleted and
// created at its new size), read back, and the journal zeroed and deleted.
// At every moment one whole copy exists, the old file or the committed
// journal. The next bind of the folder (Recover) finishes a committed
// journal and discards any other.
//
// Header-only over the exports, so the command-line tool (linked to the
// library) and the token medium (which binds the exports by name) share it.
// `Api` provides, each returning the export's result code:
//   Open(dir, id, VXHandle*), Create(dir, id, size, flag, VXHandle*),
//   Info(file, VXObjectInfo*), Read(file, uint8_t*, uint32_t size) (whole
//   file from offset 0), Write(file, offset, const uint8_t*, uint16_t),
//   Delete(file), and Close(file) (no result).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "vxsdk/api/vxsdk_api.h"
#include "vxsdk/wipe.h"

namespace vxsdk_replace {

// Reserved in every folder the replacement writes to.
inline constexpr uint16_t kJournalId = 0xEFFE;
// "VXJ1", state, a reserved byte, target id and content length (big-endian).
inline constexpr size_t kHeaderSize = 10;
inline constexpr size_t kStateOffset = 4;
inline constexpr uint8_t kPending = 0;
inline constexpr uint8_t kCommitted = 1;
// The journal holds the header and the content in one 16-bit-sized file.
inline constexpr size_t kMaxContent = 0xFFFF - kHeaderSize;

inline bool IsNotFound(int32_t rc) {
  return rc == static_cast<int32_t>(0x86E06A82u) || rc == static_cast<int32_t>(0x86E06407u);
}

// A byte vector that holds secrets (key containers): wiped when it goes.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes() = default;
  explicit Bytes(size_t n) : v(n) {}
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { vxsdk::Wipe(v.data(), v.size()); }
};

template <class Api>
class FileReplacer {
 public:
  FileReplacer(Api& api, VXHandle dir) : api_(api), dir_(dir) {}

  // Finishes a committed journal of this folder, discards any other; 0
  // when the folder holds none afterwards.
  int32_t Recover() {
    VXHandle j = nullptr;
    int32_t rc = api_.Open(dir_, kJournalId, &j);
    if (IsNotFound(rc)) {
      return 0;
    }
    if (rc != 0) {
      return rc;
    }
    VXObjectInfo info{};
    rc = api_.Info(j, &info);
    Bytes bytes(rc == 0 ? info.size : 0);
    if (rc == 0 && !bytes.v.empty()) {
      rc = api_.Read(j, bytes.v.data(), static_cast<uint32_t>(bytes.v.size()));
    }
    if (rc != 0) {
      api_.Close(j);
      return rc;
    }
    const std::optional<uint16_t> target = CommittedTarget(bytes.v);
    if (target) {
      rc = Install(*target, bytes.v.data() + kHeaderSize, bytes.v.size() - kHeaderSize, info.flags != 0 ? 1 : 0);
      if (rc != 0) {
        api_.Close(j);
        return rc;
      }
    }
    return Discard(j, info.size);
  }

  // Puts `data` in file `id`. The protection flag is `flag` when given,
  // else the old file's (0 for a new file), never below `minimum`.
  int32_t Replace(uint16_t id, const uint8_t* data, size_t n, std::optional<int32_t> flag, int32_t minimum) {
    if (n > kMaxContent || id == kJournalId) {
      return VX_E_INVALIDARG;
    }
    int32_t rc = Recover();
    if (rc != 0) {
      return rc;
    }
    int32_t oldFlag = 0;
    VXHandle old = nullptr;
    rc = api_.Open(dir_, id, &old);
    if (rc == 0) {
      VXObjectInfo info{};
      rc = api_.Info(old, &info);
      oldFlag = info.flags != 0 ? 1 : 0;
      api_.Close(old);
    }
    if (rc != 0 && !IsNotFound(rc)) {
      return rc;
    }
    const int32_t f = std::max(flag ? (*flag != 0 ? 1 : 0) : oldFlag, minimum != 0 ? 1 : 0);

    Bytes journal(kHeaderSize + n);
    const uint8_t head[kHeaderSize] = {'V',
                                       'X',
                                       'J',
                                       '1',
                                       kPending,
                                       0,
                                       static_cast<uint8_t>(id >> 8),
                                       static_cast<uint8_t>(id),
                                       static_cast<uint8_t>(n >> 8),
                                       static_cast<uint8_t>(n)};
    std::memcpy(journal.v.data(), head, kHeaderSize);
    if (n != 0) {
      std::memcpy(journal.v.data() + kHeaderSize, data, n);
    }
    VXHandle j = nullptr;
    rc = api_.Create(dir_, kJournalId, static_cast<uint16_t>(journal.v.size()), f, &j);
    if (rc != 0) {
      return rc;
    }
    rc = WriteVerified(j, journal.v.data(), journal.v.size());
    if (rc != 0) {
      // Not committed: the old file is the one that counts.
      Discard(j, static_cast<uint16_t>(journal.v.size()));
      return rc;
    }
    const uint8_t committed = kCommitted;
    rc = api_.Write(j, static_cast<uint16_t>(kStateOffset), &committed, 1);
    if (rc == 0) {
      rc = Install(id, data, n, f);
    }
    if (rc != 0) {
      // Committed or not, the next Recover decides from the card.
      api_.Close(j);
      return rc;
    }
    // The target is whole and read back; a journal left behind now is
    // finished again, harmlessly, at the next bind.
    Discard(j, static_cast<uint16_t>(journal.v.size()));
    return 0;
  }

 private:
  static std::optional<uint16_t> CommittedTarget(const std::vector<uint8_t>& j) {
    if (j.size() < kHeaderSize || std::memcmp(j.data(), "VXJ1", 4) != 0 || j[kStateOffset] != kCommitted) {
      return std::nullopt;
    }
    const auto target = static_cast<uint16_t>(j[6] << 8 | j[7]);
    const size_t length = static_cast<size_t>(j[8] << 8 | j[9]);
    if (length != j.size() - kHeaderSize || target == kJournalId) {
      return std::nullopt;
    }
    return target;
  }

  // Writes the bytes at offset 0 and reads them back.
  int32_t WriteVerified(VXHandle h, const uint8_t* data, size_t n) {
    if (n == 0) {
      return 0;
    }
    int32_t rc = api_.Write(h, 0, data, static_cast<uint16_t>(n));
    if (rc != 0) {
      return rc;
    }
    Bytes back(n);
    rc = api_.Read(h, back.v.data(), static_cast<uint32_t>(n));
    if (rc != 0) {
      return rc;
    }
    return std::memcmp(back.v.data(), data, n) == 0 ? 0 : VX_E_FAIL;
  }

  // Puts the content in the target: in place when its size and flag fit,
  // else the old file zeroed, deleted and created anew.
  int32_t Install(uint16_t id, const uint8_t* data, size_t n, int32_t flag) {
    VXHandle t = nullptr;
    int32_t rc = api_.Open(dir_, id, &t);
    if (rc == 0) {
      VXObjectInfo info{};
      rc = api_.Info(t, &info);
      if (rc == 0 && info.size == n && (info.flags != 0 ? 1 : 0) == flag) {
        rc = WriteVerified(t, data, n);
        api_.Close(t);
        return rc;
      }
      if (rc == 0) {
        return Discard(t, info.size) == 0 ? Create(id, data, n, flag) : VX_E_FAIL;
      }
      api_.Close(t);
      return rc;
    }
    if (!IsNotFound(rc)) {
      return rc;
    }
    return Create(id, data, n, flag);
  }

  int32_t Create(uint16_t id, const uint8_t* data, size_t n, int32_t flag) {
    VXHandle t = nullptr;
    int32_t rc = api_.Create(dir_, id, static_cast<uint16_t>(n), flag, &t);
    if (rc != 0) {
      return rc;
    }
    rc = WriteVerified(t, data, n);
    api_.Close(t);
    return rc;
  }

  // Zeroes the file (a deleted file's bytes may stay on the card), deletes
  // it and closes the handle.
  int32_t Discard(VXHandle h, uint16_t size) {
    int32_t rc = 0;
    if (size != 0) {
      const std::vector<uint8_t> zeros(size, 0);
      rc = api_.Write(h, 0, zeros.data(), size);
    }
    if (rc == 0) {
      rc = api_.Delete(h);
    }
    api_.Close(h);
    return rc;
  }

  Api& api_;
  VXHandle dir_;
};

}  // namespace vxsdk_replace
