/*
 * Gives OpenSSL a source/sink BIO whose files live on a token reached through a dynamically loaded
 * SDK, plus helpers that probe, list and erase token paths. A path names a reader and a chain of
 * four-hex-digit ids: touch binds the token in a matching reader, and walk opens the folders down
 * to the last id. A read open loads the whole file into the context's buffer, and writes go to
 * that buffer. write_back puts the buffer back on the token through FileReplacer on flush, reset
 * or reopen. Every SDK call goes through sdk_call, which logs in on demand and logs out when the
 * flags ask. The function table must be bound by load_token_sdk before any BIO is created.
 */
#include "crypto/bio/vxsdk_bio.h"

#include <openssl/err.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "crypto/bio/media.h"
#include "crypto/bio/media_buffer.h"
#include "crypto/bio/token_bio_ops.h"
#include "crypto/bio/token_codes.h"
#include "crypto/cclib/locks.h"
#include "crypto/cclib/secret.h"
#include "platform/dynlib.h"
#include "vxsdk/api/file_replace.h"

namespace qcrypto {
// The driver's own names (Ctx, Fn, kNames, make_method...), which the other
// media drivers' files use too.
namespace vxsdk_bio {
namespace {

// Indices into the SDK function table; call() indexes sdk().fn with them, and kFnCount sizes both
// the table and kNames.
enum Fn : std::size_t {
  kReadersEnumOpen,
  kReadersEnumNext,
  kReadersEnumClose,
  kTokenBind,
  kTokenUnbind,
  kTokenLogin,
  kTokenLogout,
  kTokenPinChange,
  kTokenMaxPinGet,
  kTokenMinPinGet,
  kTokenLabelGet,
  kTokenIDGet,
  kRootDirOpen,
  kDirCreate,
  kDirOpen,
  kDirGetInfo,
  kDirDelete,
  kDirClose,
  kDirEnumOpen,
  kDirEnumNext,
  kDirEnumClose,
  kFilesEnumOpen,
  kFilesEnumNext,
  kFilesEnumClose,
  kFileOpen,
  kFileCreate,
  kFileRead,
  kFileWrite,
  kFileDelete,
  kFileGetInfo,
  kFileClose,
  kFnCount
};

// Symbol names bound by load_token_sdk, one per Fn and in the same order; a shift would make
// call() cast a pointer to the wrong signature.
constexpr std::array<const char*, kFnCount> kNames = {
    "VXReadersEnumOpen", "VXReadersEnumNext", "VXReadersEnumClose", "VXTokenBind",      "VXTokenUnbind",
    "VXTokenLogin",      "VXTokenLogout",     "VXTokenPinChange",   "VXTokenMaxPinGet", "VXTokenMinPinGet",
    "VXTokenLabelGet",   "VXTokenIDGet",      "VXRootDirOpen",      "VXDirCreate",      "VXDirOpen",
    "VXDirGetInfo",      "VXDirDelete",       "VXDirClose",         "VXDirEnumOpen",    "VXDirEnumNext",
    "VXDirEnumClose",    "VXFilesEnumOpen",   "VXFilesEnumNext",    "VXFilesEnumClose", "VXFileOpen",
    "VXFileCreate",      "VXFileRead",        "VXFileWrite",        "VXFileDelete",     "VXFileGetInfo",
    "VXFileClose"};

// Matched case-insensitively at the start of every path; its length is also what vxdk_normalise is
// given.
constexpr std::string_view kKeyword = "Vexil";
// Put before the reader text taken from the path; for example "Vexil 2:..." gives the wanted
// reader name "QRL ifdh 2".
constexpr std::string_view kReaderPrefix = "QRL ifdh ";

// Bound once at library start, under the start lock; read without a lock
// afterwards, as the library's start and stop bracket every use.
using Sdk = TokenDriver<kFnCount>;

// Created on first use and never freed; C++11 makes the first initialisation of the local static
// thread-safe.
Sdk& sdk() {
  static Sdk* s = new Sdk();
  return *s;
}

template <class F>
F call(Fn i) {
  // Casts the stored pointer to the caller's signature F; nothing here checks that the slot was
  // loaded.
  return reinterpret_cast<F>(sdk().fn[i]);
}

// Per-BIO state: the token, current folder and open file handles (0 means none), login state, the
// file's bytes, the PIN and the open mode.
struct Ctx {
  VXHANDLE token = 0;
  VXHANDLE directory = 0;
  VXHANDLE file = 0;
  // Handed to FileReplacer::Replace on write-back; set by the LOGIN_2 option or by
  // VXBIO_CTRL_SET_PROTECTION.
  int32_t protection = 0;
  bool logged_in = false;
  // The path's last id, and the file that write_back replaces in c.directory.
  uint16_t file_id = 0;
  bool is_directory = false;
  MediaBuffer buffer;
  // Up to TOKEN_PASSWORD_MAX characters plus a terminator; a zero first byte means login must ask
  // the callback.
  SecretBuffer<TOKEN_PASSWORD_MAX + 1> password{};
  TOKEN_PASSWORD_CALLBACK callback = nullptr;
  std::string path;
  std::string medium;
  void* callback_argument = nullptr;
  // Holds the VXSDK_FLAG_LOGOUT_EACH and VXSDK_FLAG_DELETED bits and is read and replaced whole
  // through the ctrl commands.
  uint32_t flags = 0;
  bool open = false;
  int open_flags = 0;
  // Written to since the open. A read-write open that only read must not
  // put back the unread rest of its buffer in place of the file.
  bool written = false;

  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  // Releases the handles and wipes the PIN; it does not write the buffer back.
  ~Ctx() {
    release();
    password.wipe();
  }
  // Gives back every SDK handle and the bytes; the settings stay.
  void release() {
    // Handles are closed only while the SDK is bound, and are otherwise just forgotten. The file
    // and folder close before the token they belong to is unbound.
    if (sdk().bound) {
      if (file != 0) call<VXFileClose_fn>(kFileClose)(file);
      if (directory != 0) call<VXDirClose_fn>(kDirClose)(directory);
      if (token != 0) call<VXTokenUnbind_fn>(kTokenUnbind)(token);
    }
    file = directory = token = 0;
    logged_in = false;
    buffer.clear();
    // Cleansed before clear(), because clear() keeps the old characters in the string's storage.
    OPENSSL_cleanse(path.data(), path.size());
    path.clear();
    open = false;
    written = false;
  }
  char* pin() { return reinterpret_cast<char*>(password.data()); }
};

// Wipes first, so a shorter new PIN leaves no tail of the old one; null only clears. Text is cut
// at TOKEN_PASSWORD_MAX characters, so the terminator at index n always fits.
void set_password(Ctx& c, const char* text) {
  c.password.wipe();
  if (text == nullptr) return;
  const std::size_t n = strnlen(text, TOKEN_PASSWORD_MAX);
  std::memcpy(c.pin(), text, n);
  c.pin()[n] = '\0';
}

// Uses the stored PIN, or asks the callback once when none is stored. The callback's argument
// defaults to the medium string. Returns false without any SDK call when no PIN is obtained.
bool login(Ctx& c) {
  if (c.pin()[0] == '\0' && c.callback != nullptr) {
    void* arg = c.callback_argument != nullptr ? c.callback_argument : static_cast<void*>(c.medium.data());
    const int n = c.callback(c.pin(), static_cast<int>(TOKEN_PASSWORD_MAX + 1), 0, arg);
    // A length of 256 would leave no room for the terminator: 1-255 only.
    if (n < 1 || n > static_cast<int>(TOKEN_PASSWORD_MAX)) {
      c.password.wipe();
      return false;
    }
    c.pin()[n] = '\0';
  }
  // Still empty when there is no callback to ask.
  if (c.pin()[0] == '\0') return false;
  if (call<VXTokenLogin_fn>(kTokenLogin)(c.token, c.pin()) < 0) {
    QERR(ERRLIB_BIO, VXBIO_F_LOGIN, VXBIO_R_SDK_CALL);
    // A wrong PIN is not tried twice: the next login asks again.
    c.password.wipe();
    return false;
  }
  c.logged_in = true;
  return true;
}

// Logs out only under LOGOUT_EACH; otherwise the login lasts as long as the token handle.
void logout_if_asked(Ctx& c) {
  if ((c.flags & VXSDK_FLAG_LOGOUT_EACH) != 0 && c.logged_in) {
    call<VXTokenLogout_fn>(kTokenLogout)(c.token);
    c.logged_in = false;
  }
}

// Tests only the low 16 bits of a negative code, so for example rc 0x80006982 read as int32
// matches whatever its high half holds.
bool needs_login(int32_t rc) { return rc < 0 && (static_cast<uint32_t>(rc) & 0xFFFFu) == 0x6982u; }

// One SDK call for a context: a call refused for want of a login logs in
// and is repeated once. `quiet` leaves a plain failure off the error queue
// (a probe whose failure is an answer).
template <class F>
int32_t sdk_call(Ctx& c, int function, bool quiet, F&& f) {
  // f may run twice, so each lambda must be safe to repeat; the retry happens once only, and a
  // second refusal is reported like any failure.
  int32_t rc = f();
  if (needs_login(rc)) {
    if (!login(c)) {
      // Logged out even after a failed login, so LOGOUT_EACH holds on every path.
      logout_if_asked(c);
      QERR(ERRLIB_BIO, function, VXBIO_R_LOGIN);
      // Returns the first, refused code, so callers can still see needs_login(rc) and skip
      // queueing a second error.
      return rc;
    }
    rc = f();
  }
  logout_if_asked(c);
  // quiet drops only the SDK_CALL error; a failed login is always queued above.
  if (rc < 0 && !quiet) QERR(ERRLIB_BIO, function, VXBIO_R_SDK_CALL);
  return rc;
}

// The file operations of the replacement (vxsdk/api/file_replace.h) for a
// context: each one logs in when the card asks for the PIN, reads and
// writes under the token lock.
struct ReplaceOps {
  // Holds a reference, so it must not outlive the context it wraps.
  Ctx& c;
  int32_t Open(VXHANDLE dir, uint16_t id, VXHANDLE* out) {
    // Quiet: a failed open is left for the caller to judge and is not queued.
    return sdk_call(c, VXBIO_F_FILE_OPEN, true, [&] { return call<VXFileOpen_fn>(kFileOpen)(out, dir, id); });
  }
  int32_t Create(VXHANDLE dir, uint16_t id, uint16_t size, int32_t flag, VXHANDLE* out) {
    return sdk_call(c, VXBIO_F_FILE_CREATE, false,
                    [&] { return call<VXFileCreate_fn>(kFileCreate)(out, dir, id, size, flag); });
  }
  int32_t Info(VXHANDLE f, VXObjectInfo* info) {
    return sdk_call(c, VXBIO_F_FILE_INFO, false, [&] { return call<VXFileGetInfo_fn>(kFileGetInfo)(f, info); });
  }
  int32_t Read(VXHANDLE f, uint8_t* buf, uint32_t size) {
    return sdk_call(c, VXBIO_F_FILE_READ, false, [&] {
      // The lock is taken inside the lambda, so a login retry runs outside it and each attempt
      // locks on its own.
      CryptoLockGuard guard(CRYPTO_LOCK_VEXIL);
      return call<VXFileRead_fn>(kFileRead)(f, 0, VX_READ_TO_END, buf, size);
    });
  }
  int32_t Write(VXHANDLE f, uint16_t offset, const uint8_t* data, uint16_t n) {
    return sdk_call(c, VXBIO_F_FILE_WRITE, false, [&] {
      CryptoLockGuard guard(CRYPTO_LOCK_VEXIL);
      return call<VXFileWrite_fn>(kFileWrite)(f, offset, data, n);
    });
  }
  int32_t Delete(VXHANDLE f) {
    return sdk_call(c, VXBIO_F_FILE_DELETE, false, [&] { return call<VXFileDelete_fn>(kFileDelete)(f); });
  }
  // Not wrapped in sdk_call: a close neither logs in nor queues an error.
  void Close(VXHANDLE f) { call<VXFileClose_fn>(kFileClose)(f); }
};

// Finishes or discards a write to the current folder that a pulled card
// interrupted, before a file in it is opened.
bool recover_folder(Ctx& c) {
  // Works on c.directory, so walk must already have opened the path's last folder.
  ReplaceOps ops{c};
  if (vxsdk_replace::FileReplacer<ReplaceOps>(ops, c.directory).Recover() != 0) {
    QERR(ERRLIB_BIO, VXBIO_F_CHDIR, VXBIO_R_PASSED_UP);
    return false;
  }
  return true;
}

bool starts_with_keyword(const std::string& s) {
  // Case-insensitive prefix test; strings shorter than the keyword fail before any comparison.
  return s.size() >= kKeyword.size() && strncasecmp(s.c_str(), kKeyword.data(), kKeyword.size()) == 0;
}

// Opens the folders of the path; the last id is the file (or folder) the
// path names. `absent` tells a path that does not exist from a failure.
bool walk(Ctx& c, bool create, bool* absent) {
  // The path is a run of four-hex-digit ids with separators already stripped by touch. For
  // "00010002" there are two groups: 0x0001 is opened as a folder from the root, and 0x0002 is the
  // final id.
  std::string& p = c.path;
  // A length that is not a multiple of 4 fails without setting absent; touch then queues the CHDIR
  // error.
  if (p.size() % 4 != 0) return false;
  // Parses four characters most-significant first, in either case; "00A1" gives 0x00A1 = 161, and
  // any non-hex character fails.
  auto id_at = [&](std::size_t i, uint16_t* id) {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char ch = p[k];
      v <<= 4;
      if (ch >= '0' && ch <= '9')
        v |= static_cast<unsigned>(ch - '0');
      else if (ch >= 'a' && ch <= 'f')
        v |= static_cast<unsigned>(ch - 'a' + 10);
      else if (ch >= 'A' && ch <= 'F')
        v |= static_cast<unsigned>(ch - 'A' + 10);
      else
        return false;
    }
    *id = static_cast<uint16_t>(v);
    return true;
  };
  // The root goes into c.directory, which is then replaced by each folder as it opens.
  if (sdk_call(c, VXBIO_F_ROOT_OPEN, false,
               [&] { return call<VXRootDirOpen_fn>(kRootDirOpen)(&c.directory, c.token, VX_ROOT_SELECTOR); }) < 0) {
    return false;
  }
  // An empty remainder names the root itself, as a directory.
  if (p.empty()) {
    c.is_directory = true;
    return true;
  }
  const std::size_t groups = p.size() / 4;
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    uint16_t id = 0;
    if (!id_at(g * 4, &id)) return false;
    VXHANDLE next = 0;
    int32_t rc =
        sdk_call(c, VXBIO_F_FOLDER_OPEN, create, [&] { return call<VXDirOpen_fn>(kDirOpen)(&next, id, c.directory); });
    if (rc < 0 && create) {
      rc = sdk_call(c, VXBIO_F_FOLDER_CREATE, false,
                    [&] { return call<VXDirCreate_fn>(kDirCreate)(&next, id, c.directory, 0); });
    }
    if (rc < 0) {
      *absent = rc == VX_FILE_NOT_FOUND;
      return false;
    }
    // The parent closes only after the child is open, because the child's open needs the parent's
    // handle.
    call<VXDirClose_fn>(kDirClose)(c.directory);
    c.directory = next;
  }
  uint16_t id = 0;
  if (!id_at(p.size() - 4, &id)) return false;
  c.file_id = id;
  // Create mode stops at the parent folder; the file itself is made later by write_back's Replace.
  if (create) return true;
  VXHANDLE folder = 0;
  // The last id is tried quietly as a folder first; if that succeeds, the context becomes a
  // directory and no file handle is opened.
  if (sdk_call(c, VXBIO_F_FOLDER_OPEN, true, [&] { return call<VXDirOpen_fn>(kDirOpen)(&folder, id, c.directory); }) >=
      0) {
    call<VXDirClose_fn>(kDirClose)(c.directory);
    c.directory = folder;
    c.is_directory = true;
    VXObjectInfo info{};
    // The info result is thrown away; only whether the call succeeds decides the return.
    return sdk_call(c, VXBIO_F_FOLDER_INFO, false,
                    [&] { return call<VXDirGetInfo_fn>(kDirGetInfo)(c.directory, &info); }) >= 0;
  }
  // A file is never opened while its folder holds an unfinished write (the
  // write-back finishes or discards one itself before it writes).
  if (!recover_folder(c)) return false;
  // Quiet, so the error chosen below is the only one queued.
  const int32_t rc =
      sdk_call(c, VXBIO_F_FILE_OPEN, true, [&] { return call<VXFileOpen_fn>(kFileOpen)(&c.file, c.directory, id); });
  if (rc < 0) {
    if (rc == VX_FILE_NOT_FOUND) {
      *absent = true;
    } else if (!needs_login(rc)) {
      QERR(ERRLIB_BIO, VXBIO_F_FILE_OPEN, VXBIO_R_SDK_CALL);
    }
    return false;
  }
  VXObjectInfo info{};
  // As for folders, a GetInfo that succeeds is the final check that the file is usable.
  return sdk_call(c, VXBIO_F_FILE_INFO, false, [&] { return call<VXFileGetInfo_fn>(kFileGetInfo)(c.file, &info); }) >=
         0;
}

// Opens a token path into `c`: reader, options, folders.
bool touch(Ctx& c, const char* text, bool create, const MEDIUM_OPEN_OPTIONS* options, bool* absent) {
  *absent = false;
  // Fails without queueing an error when the SDK is unbound, the text is null, or the keyword is
  // missing.
  if (!sdk().bound || text == nullptr) return false;
  const std::string medium = vxdk_normalise(text, kKeyword.size());
  if (!starts_with_keyword(medium)) return false;
  std::size_t i = kKeyword.size();
  while (i < medium.size() && medium[i] == ' ') ++i;
  std::string wanted;
  // The reader text runs from the keyword to the first colon. With none before the colon, any
  // reader holding a token is taken.
  if (i < medium.size() && medium[i] != ':') {
    const std::size_t colon = medium.find(':', i);
    wanted = std::string(kReaderPrefix) + medium.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
  }
  VXHANDLE e = 0;
  if (call<VXReadersEnumOpen_fn>(kReadersEnumOpen)(&e) < 0) {
    QERR(ERRLIB_BIO, VXBIO_F_TOUCH, VXBIO_R_SDK_CALL);
    return false;
  }
  VXReaderInfo reader{};
  // Stops at the first successful bind. A failed bind queues an error and moves on to the next
  // reader, and readers with no token are skipped.
  while (c.token == 0 && call<VXReadersEnumNext_fn>(kReadersEnumNext)(e, &reader) >= 0) {
    const std::string name = vxdk_reader_name(reader);
    if (reader.token_present == 0) continue;
    if (!wanted.empty() && strcasecmp(wanted.c_str(), name.c_str()) != 0) continue;
    if (call<VXTokenBind_fn>(kTokenBind)(&c.token, name.c_str()) != 0) {
      c.token = 0;
      QERR(ERRLIB_VEXIL, VXBIO_F_BIND, VXBIO_R_PASSED_UP);
    }
  }
  call<VXReadersEnumClose_fn>(kReadersEnumClose)(e);
  // No reader matched or bound; errors queued by failed binds stay on the queue.
  if (c.token == 0) {
    QERR(ERRLIB_BIO, VXBIO_F_TOUCH, VXBIO_R_NO_READER);
    return false;
  }
  if (options != nullptr) {
    // Options apply only after a bind; LOGIN_1 assigns the flags outright rather than OR-ing them
    // in.
    if ((options->flags & MEDIUM_OPT_LOGIN_1) != 0) c.flags = VXSDK_FLAG_LOGOUT_EACH;
    if ((options->flags & MEDIUM_OPT_LOGIN_2) != 0) c.protection = 1;
    if ((options->flags & MEDIUM_OPT_PASSWORD) != 0) set_password(c, options->password);
  }
  // Kept so login can hand it to the password callback.
  c.medium = medium;
  const std::size_t colon = medium.find(':');
  // The path is the text after the first colon with both slash kinds removed;
  // "Vexil:\3f00\e007\0001" gives "3f00e0070001".
  for (char ch : colon == std::string::npos ? medium : medium.substr(colon + 1)) {
    if (ch != '\\' && ch != '/') c.path.push_back(ch);
  }
  // One of two fixed prefixes must lead the path and is stripped, so the example becomes "0001";
  // any other start is rejected.
  if (strncasecmp(c.path.c_str(), "3f00e007", 8) == 0) {
    c.path.erase(0, 8);
  } else if (strncasecmp(c.path.c_str(), "3f006666e007", 12) == 0) {
    c.path.erase(0, 12);
  } else {
    QERR(ERRLIB_BIO, VXBIO_F_CHDIR, VXBIO_R_PASSED_UP);
    return false;
  }
  if (!walk(c, create, absent)) {
    // No error is queued for an absent path, so callers can treat absence as an answer.
    if (!*absent) QERR(ERRLIB_BIO, VXBIO_F_CHDIR, VXBIO_R_PASSED_UP);
    return false;
  }
  return true;
}

// Loads the whole file into c.buffer. An empty file returns true with the buffer left as it was.
bool read_whole_file(Ctx& c) {
  VXObjectInfo info{};
  if (c.file == 0 ||
      sdk_call(c, VXBIO_F_FILE_INFO, false, [&] { return call<VXFileGetInfo_fn>(kFileGetInfo)(c.file, &info); }) < 0) {
    return false;
  }
  if (info.size == 0) return true;
  // Sized from GetInfo, then read from offset 0 to the end in one call.
  std::vector<unsigned char, WipingAllocator<unsigned char>> bytes(info.size);
  const int32_t got = sdk_call(c, VXBIO_F_FILE_READ, false, [&] {
    CryptoLockGuard guard(CRYPTO_LOCK_VEXIL);
    return call<VXFileRead_fn>(kFileRead)(c.file, 0, VX_READ_TO_END, bytes.data(), static_cast<uint32_t>(bytes.size()));
  });
  // Success is 0; the bytes read are min(count, size), the whole file.
  if (got < 0) return false;
  c.buffer.assign(bytes.data(), bytes.size());
  return true;
}

int32_t write_at_zero(Ctx& c, VXHANDLE file, const unsigned char* data, std::size_t n) {
  return sdk_call(c, VXBIO_F_FILE_WRITE, false, [&] {
    CryptoLockGuard guard(CRYPTO_LOCK_VEXIL);
    return call<VXFileWrite_fn>(kFileWrite)(file, 0, data, static_cast<uint16_t>(n));
  });
}

// Zeroes and deletes an open file; the handle is closed either way.
bool wipe_and_delete(Ctx& c, VXHANDLE& file, std::size_t size) {
  // The content is overwritten with zeros before the file is removed.
  const std::vector<unsigned char> zeros(size, 0);
  // If the zeroing fails, the delete is skipped. The handle is closed either way, and because file
  // is a reference, the caller's handle is reset to 0.
  const bool ok =
      (size == 0 || write_at_zero(c, file, zeros.data(), size) >= 0) &&
      sdk_call(c, VXBIO_F_FILE_DELETE, false, [&] { return call<VXFileDelete_fn>(kFileDelete)(file); }) >= 0;
  call<VXFileClose_fn>(kFileClose)(file);
  file = 0;
  return ok;
}

// Puts the buffer on the token through a journal file of the folder, so
// that the token holds the old content or the new one, whole, whenever the
// card goes (vxsdk/api/file_replace.h). The file keeps its protection, or
// gains it when the context asks for it.
int write_back(Ctx& c) {
  // Returns 1 when there is nothing to write: not open, not writable, or deleted through
  // VXSDK_delete. Returns 0 with an error queued on failure.
  if (!c.open || (c.open_flags & BIO_FP_WRITE) == 0 || (c.flags & VXSDK_FLAG_DELETED) != 0) return 1;
  if ((c.open_flags & BIO_FP_READ) != 0 && !c.written) return 1;
  // Everything still in the buffer becomes the new content and must fit FileReplacer's limit.
  const std::size_t n = c.buffer.pending();
  if (n > vxsdk_replace::kMaxContent) {
    QERR(ERRLIB_BIO, VXBIO_F_WRITE_BACK, VXBIO_R_PASSED_UP);
    return 0;
  }
  // Closed first, so no handle to the old file stays open across the replacement.
  if (c.file != 0) {
    call<VXFileClose_fn>(kFileClose)(c.file);
    c.file = 0;
  }
  int32_t rc = 0;
  try {
    ReplaceOps ops{c};
    vxsdk_replace::FileReplacer<ReplaceOps> files(ops, c.directory);
    rc = files.Replace(c.file_id, c.buffer.data(), n, std::nullopt, c.protection);
  } catch (const std::bad_alloc&) {
    QERR(ERRLIB_BIO, VXBIO_F_WRITE_BACK, VXBIO_R_MEMORY);
    return 0;
  }
  if (rc != 0) {
    QERR(ERRLIB_BIO, VXBIO_F_WRITE_BACK, VXBIO_R_PASSED_UP);
    return 0;
  }
  return 1;
}

int open_file(BIO* bio, Ctx& c, const char* path, int flags) {
  // A reopen writes the old file back first, and releases it even when that fails, so the old
  // buffer is then lost.
  if (c.open) {
    const int ok = write_back(c);
    c.release();
    if (ok == 0) {
      QERR(ERRLIB_BIO, VXBIO_F_SET_FILE_NAME, VXBIO_R_WRITE_BACK_BEFORE_REOPEN);
      return 0;
    }
  }
  if ((flags & (BIO_FP_READ | BIO_FP_WRITE)) == 0) {
    QERR(ERRLIB_BIO, VXBIO_F_SET_FILE_NAME, VXBIO_R_NO_READ_OR_WRITE);
    return 0;
  }
  // Open options come from ex_data slot 0 and may be null.
  const auto* options = static_cast<const MEDIUM_OPEN_OPTIONS*>(BIO_get_ex_data(bio, 0));
  const bool read = (flags & BIO_FP_READ) != 0;
  bool absent = false;
  // Write-only opens create missing folders. Read and read-write opens need an existing file, load
  // it whole, and refuse a directory.
  if (!touch(c, path, !read, options, &absent) || (read && (c.is_directory || !read_whole_file(c)))) {
    c.release();
    QERR(ERRLIB_BIO, VXBIO_F_SET_FILE_NAME, VXBIO_R_PASSED_UP);
    return 0;
  }
  // open is set only after every step has succeeded, so write_back ignores a failed open.
  c.open = true;
  c.open_flags = flags;
  return 1;
}

Ctx* ctx_of(BIO* bio) { return static_cast<Ctx*>(BIO_get_data(bio)); }

// Refused while the SDK is unbound. The context copies the process-wide callback now, so later
// vxdk_set_password_callback calls leave this BIO unchanged.
int bio_create(BIO* bio) {
  if (!sdk().bound) return 0;
  auto* c = new (std::nothrow) Ctx();
  if (c == nullptr) return 0;
  c->callback = sdk().callback;
  BIO_set_data(bio, c);
  BIO_set_init(bio, 1);
  return 1;
}

using Ops = TokenBioOps<Ctx, write_back>;

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  Ctx* c = ctx_of(bio);
  if (c == nullptr || !sdk().bound) return 0;
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH: {
      // Flush and reset both write back and then release, so the BIO must be reopened with
      // BIO_C_SET_FILENAME before further use.
      const int ok = write_back(*c);
      c->release();
      return ok;
    }
    case BIO_C_SET_FILENAME:
      return open_file(bio, *c, static_cast<const char*>(ptr), static_cast<int>(num));
    case VXBIO_CTRL_SET_PASSWORD_CALLBACK:
      c->callback = reinterpret_cast<TOKEN_PASSWORD_CALLBACK>(ptr);
      return 1;
    case VXBIO_CTRL_SET_PROTECTION:
      c->protection = static_cast<int32_t>(num);
      return 1;
    case VXBIO_CTRL_SET_PASSWORD:
      set_password(*c, static_cast<const char*>(ptr));
      return 1;
    case VXBIO_CTRL_SET_CALLBACK_ARG:
      c->callback_argument = ptr;
      return 1;
    // Includes VXSDK_FLAG_DELETED once VXSDK_delete has run.
    case VXBIO_CTRL_GET_FLAGS:
      return static_cast<long>(c->flags);
    case VXBIO_CTRL_SET_FLAGS:
      // Replaces all bits, LOGOUT_EACH and DELETED included.
      c->flags = static_cast<uint32_t>(num);
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* make_method() {
  // Takes a fresh dynamic type index; returns null when allocation fails.
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Vexil");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, Ops::write);
  BIO_meth_set_read(m, Ops::read);
  BIO_meth_set_puts(m, Ops::puts);
  BIO_meth_set_gets(m, Ops::gets);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  BIO_meth_set_destroy(m, Ops::destroy);
  return m;
}

// Opens a path for the helpers below; null when it does not open.
std::unique_ptr<Ctx> open_ctx(const char* path, const MEDIUM_OPEN_OPTIONS* options, bool* absent) {
  // Lets callers pass a null absent.
  bool dummy = false;
  if (absent == nullptr) absent = &dummy;
  if (!sdk().bound) return nullptr;
  auto c = std::make_unique<Ctx>();
  c->callback = sdk().callback;
  // create is false, so the path must already exist.
  if (!touch(*c, path, false, options, absent)) return nullptr;
  return c;
}

}  // namespace
}  // namespace vxsdk_bio

// Zero-initialised; free it with vxdk_file_info_free.
VEXIL_FILE_INFO* VEXIL_FILE_INFO_new() {
  auto* e = new (std::nothrow) VEXIL_FILE_INFO{};
  if (e == nullptr) QERR(ERRLIB_VEXIL, VEXIL_F_FILE_INFO_NEW, VXBIO_R_MEMORY);
  return e;
}

void vxdk_file_info_free(VEXIL_FILE_INFO* entry) { delete entry; }

std::string vxdk_reader_name(const VXReaderInfo& info) {
  // Bounded by the array size minus one, so a name with no terminator is not read past its array.
  return std::string(info.name, strnlen(info.name, sizeof info.name - 1));
}

void vxdk_fill_entry(VEXIL_FILE_INFO* entry, const VXObjectInfo& info, bool folder) {
  if (entry == nullptr) return;
  // The id as four lowercase hex digits, so 161 gives "00a1", the same form a path uses.
  std::snprintf(entry->name, sizeof entry->name, "%04x", static_cast<unsigned>(info.id));
  entry->is_directory = folder ? 1 : 0;
  entry->is_file = folder ? 0 : 1;
  entry->sdk_flags = info.flags;
  entry->reserved = 0;
  // Folders report size 0 whatever the SDK says.
  entry->size = folder ? 0 : info.size;
}

int load_token_sdk() { return vxsdk_bio::sdk().load("vxsdk", vxsdk_bio::kNames); }

void unload_token_sdk() { vxsdk_bio::sdk().unload(); }

int vxdk_bound() { return vxsdk_bio::sdk().bound ? 1 : 0; }

// Affects only contexts created afterwards (bio_create, open_ctx).
void vxdk_set_password_callback(TOKEN_PASSWORD_CALLBACK callback) { vxsdk_bio::sdk().callback = callback; }

const BIO_METHOD* BIO_s_vxdk() {
  // Built once; a null result from a failed creation is kept and returned on every later call.
  static BIO_METHOD* method = vxsdk_bio::make_method();
  return method;
}

// Any failure, a login failure included, gives 0; ERR_clear_error empties the thread's whole error
// queue, earlier errors too.
int vxdk_present(const char* path) {
  const bool ok = vxsdk_bio::open_ctx(path, nullptr, nullptr) != nullptr;
  ERR_clear_error();
  return ok ? 1 : 0;
}

int vxdk_is_directory(const char* path) {
  const std::unique_ptr<vxsdk_bio::Ctx> c = vxsdk_bio::open_ctx(path, nullptr, nullptr);
  ERR_clear_error();
  return c != nullptr && c->is_directory ? 1 : 0;
}

// Lists folders, then files, appending heap entries to out for the caller to free. On failure, the
// entries already appended stay in out.
int vxdk_list_directory(const char* path, std::vector<VEXIL_FILE_INFO*>* out) {
  const std::unique_ptr<vxsdk_bio::Ctx> c = vxsdk_bio::open_ctx(path, nullptr, nullptr);
  if (c == nullptr || !c->is_directory || out == nullptr) return 0;
  // One enumeration serves both passes with different Fn triples; only the open goes through
  // sdk_call, so next and close neither log in nor queue errors.
  auto walk_list = [&](vxsdk_bio::Fn open, vxsdk_bio::Fn next, vxsdk_bio::Fn close, bool folders) {
    VXHANDLE e = 0;
    if (vxsdk_bio::sdk_call(*c, VXBIO_F_FOLDER_INFO, false,
                            [&] { return vxsdk_bio::call<VXDirEnumOpen_fn>(open)(&e, c->directory); }) < 0) {
      return false;
    }
    bool ok = true;
    for (;;) {
      VXObjectInfo info{};
      const int32_t rc = vxsdk_bio::call<VXDirEnumNext_fn>(next)(e, &info);
      if (rc == VX_END_OF_LIST) break;
      if (rc < 0) {
        ok = false;
        break;
      }
      // The journal of an unfinished write is the medium's, not a file.
      if (!folders && info.id == vxsdk_replace::kJournalId) continue;
      VEXIL_FILE_INFO* entry = VEXIL_FILE_INFO_new();
      if (entry == nullptr) {
        ok = false;
        break;
      }
      vxdk_fill_entry(entry, info, folders);
      out->push_back(entry);
    }
    vxsdk_bio::call<VXDirEnumClose_fn>(close)(e);
    return ok;
  };
  // Files are listed only when the folder pass succeeded.
  return walk_list(vxsdk_bio::kDirEnumOpen, vxsdk_bio::kDirEnumNext, vxsdk_bio::kDirEnumClose, true) &&
                 walk_list(vxsdk_bio::kFilesEnumOpen, vxsdk_bio::kFilesEnumNext, vxsdk_bio::kFilesEnumClose, false)
             ? 1
             : 0;
}

int VXSDK_delete(BIO* bio) {
  vxsdk_bio::Ctx* c = bio != nullptr ? vxsdk_bio::ctx_of(bio) : nullptr;
  // Needs an open BIO naming a file; a write-only open has no file handle yet, because walk stops
  // before opening it, so it is opened here.
  if (c == nullptr || !c->open || c->is_directory) return 0;
  if (c->file == 0 && vxsdk_bio::sdk_call(*c, VXBIO_F_FILE_OPEN, false, [&] {
                        return vxsdk_bio::call<VXFileOpen_fn>(vxsdk_bio::kFileOpen)(&c->file, c->directory, c->file_id);
                      }) < 0) {
    return 0;
  }
  VXObjectInfo info{};
  if (vxsdk_bio::sdk_call(*c, VXBIO_F_FILE_INFO, false, [&] {
        return vxsdk_bio::call<VXFileGetInfo_fn>(vxsdk_bio::kFileGetInfo)(c->file, &info);
      }) < 0) {
    return 0;
  }
  // Set before the wipe, so a later write_back skips this file even when the delete fails.
  c->flags |= VXSDK_FLAG_DELETED;
  return vxsdk_bio::wipe_and_delete(*c, c->file, info.size) ? 1 : 0;
}

int vxdk_erase(const char* path, uint32_t opt_flags, const char* opt_password) {
  MEDIUM_OPEN_OPTIONS options{opt_flags, opt_password};
  bool absent = false;
  const std::unique_ptr<vxsdk_bio::Ctx> c = vxsdk_bio::open_ctx(path, &options, &absent);
  if (c == nullptr) {
    // An absent path counts as erased, and its errors are cleared.
    if (absent) ERR_clear_error();
    return absent ? 1 : 0;
  }
  // Folders are not erased.
  if (c->is_directory) return 0;
  VXObjectInfo info{};
  if (vxsdk_bio::sdk_call(*c, VXBIO_F_FILE_INFO, false, [&] {
        return vxsdk_bio::call<VXFileGetInfo_fn>(vxsdk_bio::kFileGetInfo)(c->file, &info);
      }) < 0) {
    return 0;
  }
  return vxsdk_bio::wipe_and_delete(*c, c->file, info.size) ? 1 : 0;
}

// Inserts the default "3f00\e007" after the first ":\" or ":/" unless the rest already starts with
// 3f00. "Vexil:\0001" becomes "Vexil:\3f00\e007\0001", "Vexil:\" becomes "Vexil:\3f00\e007", and
// "Vexil:0001" has no separator and stays unchanged.
std::string vxdk_normalise(const char* text, std::size_t keyword_length) {
  std::string s = text != nullptr ? text : "";
  if (s.size() < keyword_length) return s;
  std::size_t sep = s.find(":\\");
  const std::size_t alt = s.find(":/");
  // Whichever separator form comes first is used.
  if (sep == std::string::npos || (alt != std::string::npos && alt < sep)) sep = alt;
  if (sep == std::string::npos) return s;
  const std::string rest = s.substr(sep + 2);
  if (strncasecmp(rest.c_str(), "3f00", 4) == 0) return s;
  std::string out = s.substr(0, sep + 2) + "3f00\\e007";
  if (!rest.empty()) out += "\\" + rest;
  return out;
}

}  // namespace qcrypto
