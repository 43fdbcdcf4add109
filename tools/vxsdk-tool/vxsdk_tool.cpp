// vxsdk-tool: the token SDK's exports from the command line. The PIN is read
// from a file descriptor (--pin-fd), never from the arguments, which other
// users of the machine can see.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vxsdk/api/file_replace.h"
#include "vxsdk/api/vxsdk_api.h"

namespace {

// The status the code reports as no running PC/SC service; the literal is above INT32_MAX, so it
// goes through unsigned to become the negative int32_t the exports return.
constexpr int32_t kNoService = static_cast<int32_t>(0x8010001Du);

// Status 2 marks a misuse of the command line, apart from the status 1 that a failed operation
// returns.
int Usage() {
  std::fprintf(stderr,
               "usage: vxsdk-tool [--pin-fd N] [--root SELECTOR] readers\n"
               "       vxsdk-tool [--pin-fd N] info READER\n"
               "       vxsdk-tool [--pin-fd N] [--root SELECTOR] ls READER [DIR/DIR...]\n"
               "       vxsdk-tool --pin-fd N [--root SELECTOR] [--protect 0|1] put READER DIR/.../FILE LOCAL\n"
               "       vxsdk-tool [--pin-fd N] [--root SELECTOR] get READER DIR/.../FILE LOCAL|-\n"
               "ids are 4 hex digits; the root selector defaults to 0xF007; put keeps a file's\n"
               "protection unless --protect is given (a new file: 0)\n");
  return 2;
}

// Returns 1 so that each command can end with `return Fail(...)`; any other code is printed as
// eight hex digits of its unsigned value.
int Fail(const char* what, int32_t rc) {
  if (rc == kNoService) {
    std::fprintf(stderr, "vxsdk-tool: %s: no PC/SC service runs (0x8010001D)\n", what);
  } else {
    std::fprintf(stderr, "vxsdk-tool: %s failed: 0x%08X\n", what, static_cast<unsigned>(rc));
  }
  return 1;
}

// Splits on '/' and demands exactly four hex digits per part, so "3f00/0a01" gives {0x3F00,
// 0x0A01}, while "3f0" or an empty part between two slashes gives false; an empty text gives no
// ids and true.
bool ParseIds(const std::string& text, std::vector<uint16_t>* ids) {
  ids->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string part = text.substr(pos, end - pos);
    if (part.size() != 4 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    ids->push_back(static_cast<uint16_t>(std::strtoul(part.c_str(), nullptr, 16)));
    pos = end + 1;
  }
  return true;
}

// The PIN from a descriptor: one line of at most 255 bytes, its newline
// stripped and nothing else. It is read a byte at a time so that nothing
// after the line is taken from the descriptor, and the call returns as soon
// as the line is in, whatever the writer does next.
bool ReadPin(int fd, std::string* pin) {
  // 256 bytes leave room to tell a 255-byte PIN from a longer one: the loop ends at a newline, at
  // end of input, on an error or when the buffer is full.
  char buf[256];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t r = ::read(fd, buf + n, 1);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    if (buf[n] == '\n') {
      break;
    }
    ++n;
  }
  // 256 bytes without a newline is a PIN too long, not one to cut.
  const bool ok = n > 0 && n < sizeof buf;
  if (ok) {
    pin->assign(buf, n);
  }
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing of a buffer
  // that is about to go out of scope.
  volatile char* v = buf;
  for (size_t i = 0; i < sizeof buf; ++i) {
    v[i] = 0;
  }
  return ok;
}

// The bytes are zeroed before clear(), since clear() alone leaves them in the string's storage.
void WipeString(std::string* s) {
  volatile char* v = s->data();
  for (size_t i = 0; i < s->size(); ++i) {
    v[i] = 0;
  }
  s->clear();
}

// Closes whatever handles a command opened, in reverse order.
struct Handles {
  // Each handle is paired with its own close export; closing in reverse shuts files and subfolders
  // before the folder or token they were opened through.
  std::vector<std::pair<VXHandle, int32_t (*)(VXHandle)>> open;
  void Add(VXHandle h, int32_t (*close)(VXHandle)) { open.emplace_back(h, close); }
  ~Handles() {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      it->second(it->first);
    }
  }
};

// The destructor's logout runs before the members are destroyed, so the token is logged out before
// ~Handles unbinds it.
struct Session {
  // Below 0 no PIN is read and Login does nothing.
  int pinFd = -1;
  uint16_t root = 0xF007;
  // Unset, put keeps a file's protection as it is.
  std::optional<int32_t> protect;
  Handles handles;
  VXHandle token = nullptr;
  bool loggedIn = false;

  ~Session() {
    if (loggedIn) {
      VXTokenLogout(token);
    }
  }
  // The token is recorded for unbinding only when the bind succeeded.
  int32_t Bind(const char* reader) {
    const int32_t rc = VXTokenBind(&token, reader);
    if (rc == 0) {
      handles.Add(token, VXTokenUnbind);
    }
    return rc;
  }
  // Without a PIN descriptor it returns 0, so the command goes on without a login; loggedIn is set
  // only on success, so the destructor logs out only a real login.
  int32_t Login() {
    if (pinFd < 0) {
      return 0;
    }
    std::string pin;
    if (!ReadPin(pinFd, &pin)) {
      std::fprintf(stderr, "vxsdk-tool: no PIN on descriptor %d\n", pinFd);
      // Fail then reports this as the login failing.
      return VX_E_INVALIDARG;
    }
    const int32_t rc = VXTokenLogin(token, pin.c_str());
    WipeString(&pin);
    loggedIn = rc == 0;
    return rc;
  }
  // Opens the root folder and the folders of `dirs` below it.
  int32_t OpenDir(const std::vector<uint16_t>& dirs, VXHandle* dir) {
    // Each folder is recorded before the next is opened, so a failure partway still closes the
    // ones already open; with no ids *dir is the root folder.
    int32_t rc = VXRootDirOpen(dir, token, root);
    if (rc != 0) {
      return rc;
    }
    handles.Add(*dir, VXDirClose);
    for (uint16_t id : dirs) {
      VXHandle next = nullptr;
      rc = VXDirOpen(&next, id, *dir);
      if (rc != 0) {
        return rc;
      }
      handles.Add(next, VXDirClose);
      *dir = next;
    }
    return 0;
  }
};

// The file operations of the replacement, straight onto the exports.
struct Exports {
  // The calls FileReplacer<Exports> makes, each passed straight to the export of the same purpose.
  int32_t Open(VXHandle dir, uint16_t id, VXHandle* out) { return VXFileOpen(out, dir, id); }
  int32_t Create(VXHandle dir, uint16_t id, uint16_t size, int32_t flag, VXHandle* out) {
    return VXFileCreate(out, dir, id, size, flag);
  }
  int32_t Info(VXHandle f, VXObjectInfo* info) { return VXFileGetInfo(f, info); }
  // A count of 0xFFFF reads to the end, as VXFileRead caps the count at the file's size less the
  // offset.
  int32_t Read(VXHandle f, uint8_t* buf, uint32_t size) { return VXFileRead(f, 0, 0xFFFF, buf, size); }
  int32_t Write(VXHandle f, uint16_t offset, const uint8_t* data, uint16_t n) {
    return VXFileWrite(f, offset, data, n);
  }
  int32_t Delete(VXHandle f) { return VXFileDelete(f); }
  void Close(VXHandle f) { VXFileClose(f); }
};

// Needs no session or bind; any non-zero result from Next ends the list, and the command succeeds
// even with no readers.
int Readers() {
  VXHandle e = nullptr;
  const int32_t rc = VXReadersEnumOpen(&e);
  if (rc != 0) {
    return Fail("reader list", rc);
  }
  VXReaderInfo info{};
  int count = 0;
  while (VXReadersEnumNext(e, &info) == 0) {
    std::printf("%s\t%s\n", info.name, info.token_present != 0 ? "card" : "empty");
    ++count;
  }
  VXReadersEnumClose(e);
  if (count == 0) {
    std::printf("no readers\n");
  }
  return 0;
}

// No login is made; each query runs only if the one before succeeded, and the first failure is
// reported for them all.
int Info(Session& s, const char* reader) {
  if (int32_t rc = s.Bind(reader); rc != 0) {
    return Fail("bind", rc);
  }
  // CopyOut cuts the hex serial to fit these buffers and ends it with a NUL.
  char id[64] = "";
  uint32_t idSize = sizeof id;
  char label[256] = "";
  uint32_t labelSize = sizeof label;
  int32_t minPin = 0, maxPin = 0;
  int32_t rc = VXTokenIDGet(s.token, id, &idSize);
  if (rc == 0) {
    rc = VXTokenLabelGet(s.token, label, &labelSize);
  }
  if (rc == 0) {
    rc = VXTokenMinPinGet(s.token, &minPin);
  }
  if (rc == 0) {
    rc = VXTokenMaxPinGet(s.token, &maxPin);
  }
  if (rc != 0) {
    return Fail("token information", rc);
  }
  std::printf("serial %s\nlabel %s\npin %d-%d\n", id, label, minPin, maxPin);
  return 0;
}

// Binds the reader, logs in and opens the folder `dirs`: 0, or the exit code
// after the failing step was reported.
int OpenFolder(Session& s, const char* reader, const std::vector<uint16_t>& dirs, VXHandle* dir) {
  // The handles opened here belong to the session and are closed when main's Session goes away.
  if (int32_t rc = s.Bind(reader); rc != 0) {
    return Fail("bind", rc);
  }
  if (int32_t rc = s.Login(); rc != 0) {
    return Fail("login", rc);
  }
  if (int32_t rc = s.OpenDir(dirs, dir); rc != 0) {
    return Fail("folder open", rc);
  }
  return 0;
}

// Folders are listed before files; only VX_E_NO_MORE_ITEMS counts as a normal end, and the
// enumeration is closed before that check.
int List(Session& s, const char* reader, const std::vector<uint16_t>& dirs) {
  VXHandle dir = nullptr;
  if (const int code = OpenFolder(s, reader, dirs, &dir); code != 0) {
    return code;
  }
  struct Kind {
    const char* name;
    int32_t (*open)(VXHandle*, VXHandle);
    int32_t (*next)(VXHandle, VXObjectInfo*);
    int32_t (*close)(VXHandle);
  } kinds[] = {{"dir", VXDirEnumOpen, VXDirEnumNext, VXDirEnumClose},
               {"file", VXFilesEnumOpen, VXFilesEnumNext, VXFilesEnumClose}};
  for (const Kind& k : kinds) {
    VXHandle e = nullptr;
    if (int32_t rc = k.open(&e, dir); rc != 0) {
      return Fail("listing", rc);
    }
    VXObjectInfo info{};
    int32_t rc = 0;
    while ((rc = k.next(e, &info)) == 0) {
      // Copied into unsigned and int to match the %04x, %u and %d formats.
      const unsigned id = info.id, size = info.size;
      const int flag = info.flags;
      std::printf("%s %04x size=%u protected=%d\n", k.name, id, size, flag);
    }
    k.close(e);
    if (rc != VX_E_NO_MORE_ITEMS) {
      return Fail("listing", rc);
    }
  }
  return 0;
}

// The reading loop stops once the content is over kMaxContent, so at most one more 4096-byte block
// is read before the size check below refuses the file.
int Put(Session& s, const char* reader, const std::vector<uint16_t>& path, const char* local) {
  std::vector<uint8_t> data;
  {
    FILE* f = std::fopen(local, "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "vxsdk-tool: cannot read %s\n", local);
      return 1;
    }
    uint8_t buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
      data.insert(data.end(), buf, buf + n);
      if (data.size() > vxsdk_replace::kMaxContent) {
        break;
      }
    }
    std::fclose(f);
  }
  if (data.size() > vxsdk_replace::kMaxContent) {
    std::fprintf(stderr, "vxsdk-tool: %s is over %zu bytes\n", local, vxsdk_replace::kMaxContent);
    return 1;
  }
  VXHandle dir = nullptr;
  // Every id but the last names a folder; with one id the file sits in the root folder, and main
  // makes sure the list is not empty.
  if (const int code = OpenFolder(s, reader, {path.begin(), path.end() - 1}, &dir); code != 0) {
    return code;
  }
  Exports api;
  vxsdk_replace::FileReplacer<Exports> files(api, dir);
  const int32_t rc = files.Replace(path.back(), data.data(), data.size(), s.protect, 0);
  // The content is wiped whether or not the replacement succeeded.
  vxsdk::Wipe(data.data(), data.size());
  if (rc != 0) {
    return Fail("file write", rc);
  }
  return 0;
}

int Get(Session& s, const char* reader, const std::vector<uint16_t>& path, const char* local) {
  VXHandle dir = nullptr;
  if (const int code = OpenFolder(s, reader, {path.begin(), path.end() - 1}, &dir); code != 0) {
    return code;
  }
  // A write the card was pulled from is finished (or undone) before the
  // file is read.
  Exports api;
  if (int32_t rc = vxsdk_replace::FileReplacer<Exports>(api, dir).Recover(); rc != 0) {
    return Fail("unfinished write", rc);
  }
  VXHandle file = nullptr;
  if (int32_t rc = VXFileOpen(&file, dir, path.back()); rc != 0) {
    return Fail("file open", rc);
  }
  s.handles.Add(file, VXFileClose);
  VXObjectInfo info{};
  if (int32_t rc = VXFileGetInfo(file, &info); rc != 0) {
    return Fail("file information", rc);
  }
  // The buffer takes the size the card reports, so the read fits it exactly.
  std::vector<uint8_t> data(info.size);
  if (int32_t rc = VXFileRead(file, 0, 0xFFFF, data.data(), static_cast<uint32_t>(data.size())); rc != 0) {
    return Fail("file read", rc);
  }
  // A short write to stdout gives status 1.
  if (std::strcmp(local, "-") == 0) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() ? 0 : 1;
  }
  // Written whole under a temporary name, then put in place.
  const std::string tmp = std::string(local) + ".part";
  // O_EXCL makes a leftover .part file fail the command instead of being overwritten; 0600 limits
  // the copy to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "vxsdk-tool: cannot create %s\n", tmp.c_str());
    return 1;
  }
  bool ok = true;
  // The loop stops at the first write that fails or writes nothing.
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    ok = w > 0;
    done += ok ? static_cast<size_t>(w) : 0;
  }
  // The calls come before `&& ok`, so fsync and close run even after a failed write; the data is
  // on disk before the rename puts the file in place.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // On any failure the .part file is removed and an existing file at `local` is left as it was.
  if (!ok || std::rename(tmp.c_str(), local) != 0) {
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "vxsdk-tool: cannot write %s\n", local);
    return 1;
  }
  return 0;
}

}  // namespace

// Options come in pairs before the command; strtoul with base 0 takes decimal or 0x-prefixed
// values, and the loop stops at the first argument that does not start with "--" or has no value
// after it.
int main(int argc, char** argv) {
  Session s;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[i + 1], &end, 0);
    if (end == argv[i + 1] || *end != '\0') {
      return Usage();
    }
    // An unknown option or a value out of its range (descriptor up to 1024, selector up to 0xFFFF,
    // protection 0 or 1) prints the usage.
    if (std::strcmp(argv[i], "--pin-fd") == 0 && v <= 1024) {
      s.pinFd = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--root") == 0 && v <= 0xFFFF) {
      s.root = static_cast<uint16_t>(v);
    } else if (std::strcmp(argv[i], "--protect") == 0 && v <= 1) {
      s.protect = static_cast<int32_t>(v);
    } else {
      return Usage();
    }
  }
  if (i >= argc) {
    return Usage();
  }
  const std::string cmd = argv[i];
  const int rest = argc - i - 1;
  char** a = argv + i + 1;
  std::vector<uint16_t> ids;
  if (cmd == "readers" && rest == 0) {
    return Readers();
  }
  if (cmd == "info" && rest == 1) {
    return Info(s, a[0]);
  }
  // With no path, ids stays empty and the root folder is listed.
  if (cmd == "ls" && (rest == 1 || rest == 2) && (rest == 1 || ParseIds(a[1], &ids))) {
    return List(s, a[0], ids);
  }
  // The last id names the file, so at least one id is required.
  if ((cmd == "put" || cmd == "get") && rest == 3 && ParseIds(a[1], &ids) && !ids.empty()) {
    return cmd == "put" ? Put(s, a[0], ids, a[2]) : Get(s, a[0], ids, a[2]);
  }
  return Usage();
}
