// The .sga archive, written and read with libarchive in-process: no outside
// program, no shell, no member name ever used as a path outside its folder.
#include "dsutils/engine/files/signature_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/files/archive_owners.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/list_file.h"
#include "dsutils/engine/ui/error_text.h"

namespace dsutils {
namespace sga {
namespace {

// The block size, 64 KiB, that libarchive reads the descriptor in, and the size of every buffer
// that member data passes through.
constexpr std::size_t kBlock = 1 << 16;

// The same Qt conversion is used both ways, so a member name stored as bytes decodes back to the
// name it was encoded from.
QByteArray fs(const QString& path) { return QFile::encodeName(path); }
std::string bytes_of(const QString& name) { return QFile::encodeName(name).toStdString(); }
QString name_of(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

// Sets `why` only when the caller asked for a reason; returning false lets each check end in a
// single `return fail(...)`.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Null when libarchive cannot make a reader or refuses the tar format; callers treat that as a
// failure to read.
qcrypto::UniquePtr<archive> new_reader() {
  qcrypto::UniquePtr<archive> a(archive_read_new());
  // Tar dialects only (ustar, GNU, pax), no compression filters.
  if (a && archive_read_support_format_tar(a.get()) != ARCHIVE_OK) a.reset();
  return a;
}

// One member header as the rules allow it; its name on success.
bool check_entry(archive_entry* e, std::int64_t limit, const std::set<std::string>& reserved, std::string& name,
                 std::string* why) {
  const char* path = archive_entry_pathname(e);
  // A header whose name libarchive cannot give is refused rather than read as an empty name.
  if (!path) return fail(why, "member without a readable name");
  name = path;
  // Only a single name with no slash, backslash or control byte, and not "." or "..", passes, so
  // joining it to a folder path never leaves that folder.
  if (!plain_member_name(name)) return fail(why, "member name is not a plain file name: " + name);
  // The reserved names are "Src" and the archive's own file name (reserved_for), so an unpacked
  // member can never land over the archive being read.
  if (reserved.count(name)) return fail(why, "reserved member name: " + name);
  // Links, other file types and sparse members are all refused, so extract only ever writes plain
  // bytes into plain files, one per member.
  if (archive_entry_hardlink(e)) return fail(why, "hard link member: " + name);
  if (archive_entry_symlink(e)) return fail(why, "symbolic link member: " + name);
  if (archive_entry_filetype(e) != AE_IFREG) return fail(why, "member is not a regular file: " + name);
  if (archive_entry_sparse_count(e) != 0) return fail(why, "sparse member: " + name);
  const std::int64_t size = archive_entry_size(e);
  // The limit is the archive's own size: with no compression, a member cannot hold more data than
  // its archive. A 10 KiB archive whose header claims a 1 MiB member fails here, before any data
  // is read.
  if (!archive_entry_size_is_set(e) || size < 0 || size > limit) return fail(why, "member size out of bounds: " + name);
  return true;
}

// Reads the members' headers (and the list file's bytes) without writing
// anything.
bool scan(archive* a, std::int64_t limit, const std::vector<std::string>& reserved, Contents& out, std::string* why) {
  const std::set<std::string> reservedSet(reserved.begin(), reserved.end());
  std::set<std::string> seen;
  std::string listBytes;
  bool haveList = false;
  // Starts empty on each call; a failed scan may leave it holding the members read so far.
  out = Contents{};
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Any result but ARCHIVE_OK, including a warning, ends the scan as damaged.
    if (r != ARCHIVE_OK) {
      const char* text = archive_error_string(a);
      return fail(why, std::string("damaged archive: ") + (text ? text : "?"));
    }
    // Checked before the member is added: kMaxMembers members pass, and one more fails.
    if (out.members.size() >= kMaxMembers) return fail(why, "too many members");
    std::string name;
    if (!check_entry(e, limit, reservedSet, name, why)) return false;
    // Names must be unique, because extract creates each member with O_EXCL and the list refers to
    // members by name.
    if (!seen.insert(name).second) return fail(why, "duplicate member: " + name);
    out.members.push_back(name);
    if (name == kListName) {
      const std::int64_t size = archive_entry_size(e);
      if (size > static_cast<std::int64_t>(SignatureListFile::kMaxBytes)) return fail(why, "list file too large");
      // Only the list's bytes are read into memory, within the list file's own maximum; a read
      // shorter than the header's size fails.
      listBytes.resize(static_cast<std::size_t>(size));
      if (size > 0 && archive_read_data(a, listBytes.data(), listBytes.size()) != size)
        return fail(why, "list file cut short");
      haveList = true;
    } else if (archive_read_data_skip(a) != ARCHIVE_OK) {
      return fail(why, "damaged member data: " + name);
    }
  }
  if (!haveList) return fail(why, "no list file");
  SignatureListFile list;
  list.ReadBytes(listBytes);  // values read before a bad line count
  // The version must be exactly 1; a missing key reads as the default 0 and fails.
  if (list.GetIntValue("Header", "Version", 0) != 1) return fail(why, "list version is not 1");
  out.document = list.GetValue("Context", "Document", "");
  if (out.document.empty()) return fail(why, "list names no document");
  // Signatures are read from Signature_1 upward and stop at the first missing or empty key: after
  // a gap at Signature_2, Signature_3 is not read.
  for (int n = 1; n <= static_cast<int>(kMaxMembers); ++n) {
    std::string v = list.GetValue("Context", "Signature_" + std::to_string(n), "");
    if (v.empty()) break;
    out.signatures.push_back(std::move(v));
  }
  // A member here is a name the archive holds other than the list file itself; no signature may
  // name the document.
  auto member = [&](const std::string& n) { return n != kListName && seen.count(n) != 0; };
  if (!member(out.document)) return fail(why, "list names a document that is not a member");
  for (const std::string& s : out.signatures)
    if (!member(s) || s == out.document) return fail(why, "list names a signature that is not a member: " + s);
  return true;
}

// Owns the descriptor and closes it when destroyed, so every early return in a caller releases it.
// `size` is the file's size when it was opened, and it bounds every member.
struct OpenedArchive {
  int fd = -1;
  std::int64_t size = 0;
  ~OpenedArchive() {
    if (fd >= 0) ::close(fd);
  }
};

bool open_archive(const QString& path, OpenedArchive& out) {
  // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from waiting
  // on a FIFO, which the S_ISREG check then refuses.
  out.fd = ::open(fs(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (out.fd < 0 || ::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.size = st.st_size;
  return true;
}

qcrypto::UniquePtr<archive> reader_at_start(const OpenedArchive& f) {
  // Every reader starts at offset 0 of the shared descriptor, so scan, extract and copy_members
  // can each read the same file in turn.
  if (::lseek(f.fd, 0, SEEK_SET) != 0) return {};
  qcrypto::UniquePtr<archive> a = new_reader();
  if (!a || archive_read_open_fd(a.get(), f.fd, kBlock) != ARCHIVE_OK) return {};
  return a;
}

// Removes only the named members and then the folder; the rmdir does nothing while anything else
// is left inside.
void remove_staging(const QString& staging, const std::vector<std::string>& names) {
  for (const std::string& n : names) ::unlink(fs(staging + QLatin1Char('/') + name_of(n)).constData());
  ::rmdir(fs(staging).constData());
}

// Unpacks the checked archive into a fresh folder beside it, then renames
// every member into place: a damaged or changed archive leaves nothing.
bool extract(const OpenedArchive& f, const QString& folder, const std::vector<std::string>& reserved,
             const Contents& expected, std::string* why) {
  // mkdtemp replaces the XXXXXX with a unique suffix and makes the folder with mode 0700. Because
  // it sits inside the target folder, the later renames stay on one file system.
  QByteArray tmpl = fs(folder + QStringLiteral("/.sga-unpack-XXXXXX"));
  if (!::mkdtemp(tmpl.data())) return fail(why, "cannot make the unpack folder");
  const QString staging = QFile::decodeName(tmpl);
  std::vector<std::string> written;
  auto abandon = [&](const std::string& text) {
    remove_staging(staging, written);
    return fail(why, text);
  };
  // A second pass over the same descriptor: every header must match what scan saw, in the same
  // order and count.
  qcrypto::UniquePtr<archive> a = reader_at_start(f);
  if (!a) return abandon("cannot read the archive");
  const std::set<std::string> reservedSet(reserved.begin(), reserved.end());
  std::vector<char> buf(kBlock);
  // `i` counts headers. If scan saw [list, doc, doc.1] and this pass meets a fourth header, then i
  // = 3 >= 3 and everything is abandoned.
  for (std::size_t i = 0;; ++i) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (i != expected.members.size()) return abandon("archive changed while read");
      break;
    }
    std::string name;
    if (r != ARCHIVE_OK || i >= expected.members.size() || !check_entry(e, f.size, reservedSet, name, why) ||
        name != expected.members[i])
      return abandon("archive changed while read");
    const QString target = staging + QLatin1Char('/') + name_of(name);
    // The mode a member was stored with is its author's word, not ours: a
    // member comes out as every result does, its owner's alone.
    const int out =
        file_layer_fault() != 0
            ? -1
            : ::open(fs(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kResultFileMode);
    // O_EXCL in a fresh private folder: a name that already exists there cannot be written twice.
    if (out < 0) return abandon("cannot create member " + name);
    // Recorded right after creation, so abandon also removes a member whose data failed part-way.
    written.push_back(name);
    std::int64_t left = archive_entry_size(e);
    bool ok = true;
    // Reads until the header's size is met; a read of 0, an error, or more bytes than remain stops
    // it. For a member of 100 bytes, one read of 100 brings `left` to 0.
    while (ok && left > 0) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      ok = n > 0 && n <= left && write_all(out, buf.data(), static_cast<std::size_t>(n));
      if (ok) left -= n;
    }
    // A write error reported only when the file is closed still fails the member.
    ok = ::close(out) == 0 && ok;
    if (!ok) return abandon("member data cut short: " + name);
  }
  // A folder in the way of a member would make the renames stop half-way.
  for (const std::string& n : written) {
    struct stat st {};
    // lstat does not follow links: a link to a folder is not counted as a folder here, since a
    // rename replaces the link itself.
    if (::lstat(fs(folder + QLatin1Char('/') + name_of(n)).constData(), &st) == 0 && S_ISDIR(st.st_mode))
      return abandon("a folder is in the way of member " + n);
  }
  for (const std::string& n : written) {
    // rename within one file system puts each member over any file of that name in one step.
    if (::rename(fs(staging + QLatin1Char('/') + name_of(n)).constData(),
                 fs(folder + QLatin1Char('/') + name_of(n)).constData()) != 0)
      return abandon("cannot place member " + n);
  }
  // Everything has been moved out, so only the now-empty staging folder is left to remove.
  written.clear();
  ::rmdir(fs(staging).constData());
  return true;
}

// --- writing ---

bool add_header(archive* w, const std::string& name, std::int64_t size, mode_t perm, time_t mtime) {
  qcrypto::UniquePtr<archive_entry> e(archive_entry_new());
  if (!e) return false;
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Only the permission bits are stored, without the setuid, setgid and sticky bits; the type is
  // always a regular file.
  archive_entry_set_perm(e.get(), perm & 0777);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  // The owner recorded is the effective ids of the writing process, not those of the file read.
  archive_entry_set_uid(e.get(), ::geteuid());
  archive_entry_set_gid(e.get(), ::getegid());
  return archive_write_header(w, e.get()) == ARCHIVE_OK;
}

bool add_bytes(archive* w, const std::string& name, const std::string& bytes) {
  // A member made from memory, with mode 0644 and the current time; an empty member has a header
  // only.
  if (!add_header(w, name, static_cast<std::int64_t>(bytes.size()), 0644, ::time(nullptr))) return false;
  return bytes.empty() || archive_write_data(w, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
}

// A member from a regular file of the folder, never through a link.
bool add_file(archive* w, const QString& folder, const std::string& name) {
  // O_NOFOLLOW refuses a link name, and the fstat that follows checks the very file that is read.
  const int fd =
      ::open(fs(folder + QLatin1Char('/') + name_of(name)).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && add_header(w, name, st.st_size, st.st_mode, st.st_mtime);
  std::vector<char> buf(kBlock);
  std::int64_t left = st.st_size;
  // Exactly st_size bytes are copied: a file that changes size while it is read fails, because a
  // read returns 0 or more than the header still allows.
  while (ok && left > 0) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    // A read cut short by a signal is retried.
    if (r < 0 && errno == EINTR) continue;
    ok = r > 0 && r <= left && archive_write_data(w, buf.data(), static_cast<std::size_t>(r)) == r;
    if (ok) left -= r;
  }
  ::close(fd);
  return ok;
}

// Every member of a checked archive but `skip`, data and all, in order.
bool copy_members(archive* w, const OpenedArchive& f, const std::string& skip) {
  // Member headers are rebuilt with add_header, so each keeps its mode and modification time but
  // takes the current process's owner.
  qcrypto::UniquePtr<archive> a = reader_at_start(f);
  if (!a) return false;
  std::vector<char> buf(kBlock);
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // The member to be replaced drops out here, and the caller appends it again at the end.
    if (name == skip) continue;
    const std::int64_t size = archive_entry_size(e);
    if (!add_header(w, name, size, archive_entry_perm(e), archive_entry_mtime(e))) return false;
    std::int64_t left = size;
    while (left > 0) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n <= 0 || n > left || archive_write_data(w, buf.data(), static_cast<std::size_t>(n)) != n) return false;
      left -= n;
    }
  }
}

// Builds an archive under a temporary name in `folder`; the name on success.
QString build_archive(const QString& folder, const std::function<bool(archive*)>& fill) {
  if (file_layer_fault() != 0) return {};
  QByteArray tmpl = fs(folder + QStringLiteral("/.sga-new-XXXXXX"));
  // mkostemp creates the file with O_EXCL and mode 0600 in the target folder, so the later rename
  // stays on one file system.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return {};
  bool ok = false;
  {
    qcrypto::UniquePtr<archive> w(archive_write_new());
    // The writer is closed even when `fill` failed, and a failed close fails the build too; the
    // writer is freed at the closing brace, before the descriptor is used again.
    ok = w && archive_write_set_format_gnutar(w.get()) == ARCHIVE_OK &&
         archive_write_open_fd(w.get(), fd) == ARCHIVE_OK && fill(w.get());
    ok = w && archive_write_close(w.get()) == ARCHIVE_OK && ok;
  }
  // Made (mkostemp) and kept its owner's alone: the archive holds the
  // document, which others may have no right to read.
  ok = ok && file_layer_fault() == 0 && ::fchmod(fd, kResultFileMode) == 0 && ::fsync(fd) == 0;
  // The descriptor is closed on every path; on failure the temporary file is removed and an empty
  // name is returned.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmpl.constData());
    return {};
  }
  return QFile::decodeName(tmpl);
}

// Puts the new archive in place of the old one in one rename; the old bytes
// are erased afterwards under a second name they kept until then.
bool replace_archive(EngineHelper& helper, const QString& built, const QString& target) {
  QByteArray old = fs(GetPathFromName(target) + QStringLiteral("/.sga-old-XXXXXX"));
  // mkostemp only reserves a unique name: the file is removed, and the name then takes a second
  // link to the old archive, so its bytes outlive the rename.
  const int fd = ::mkostemp(old.data(), O_CLOEXEC);
  bool haveOld = false;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(old.constData());
    haveOld = ::link(fs(target).constData(), old.constData()) == 0;
  }
  // The rename replaces the target in one step; on failure the second link and the built file are
  // removed, and the target keeps what it held.
  if (file_layer_fault(false) != 0 || ::rename(fs(built).constData(), fs(target).constData()) != 0) {
    if (haveOld) ::unlink(old.constData());
    ::unlink(fs(built).constData());
    return false;
  }
  if (haveOld) helper.EraseWorkFile(QFile::decodeName(old));
  return true;
}

std::vector<std::string> reserved_for(const QString& archivePath) {
  return {"Src", bytes_of(GetFileFromName(archivePath))};
}

}  // namespace

// Examples: "a/b" and "." are refused, while "..x" and "doc.1" pass.
bool plain_member_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool check_archive_bytes(std::string_view bytes, const std::vector<std::string>& reserved, Contents& out,
                         std::string* why) {
  qcrypto::UniquePtr<archive> a = new_reader();
  if (!a || archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(why, "not an archive");
  // For a buffer, the buffer's own size bounds each member.
  return scan(a.get(), static_cast<std::int64_t>(bytes.size()), reserved, out, why);
}

bool check_archive_file(const QString& path, Contents& out, std::string* why) {
  OpenedArchive f;
  if (!open_archive(path, f)) return fail(why, "not a readable regular file");
  qcrypto::UniquePtr<archive> a = reader_at_start(f);
  if (!a) return fail(why, "not an archive");
  return scan(a.get(), f.size, reserved_for(path), out, why);
}

}  // namespace sga

int EngineHelper::WriteSignatureList(const QString& documentPath, const QString& archivePath) {
  const QString folder = GetPathFromName(documentPath);
  const QString document = GetFileFromName(documentPath);
  // Returns 0 for a bare document name with no folder part, or for an empty archive path.
  if (folder.isEmpty() || archivePath.isEmpty()) return 0;
  const std::string doc = sga::bytes_of(document);
  // The signature file is expected beside the document under the document's name plus ".1":
  // "report.pdf" gives "report.pdf.1".
  const std::string sig = doc + ".1";
  // A name that could not stand as a member would not read back either.
  if (!sga::plain_member_name(doc) || doc == sga::kListName || doc == "Src") return 0;

  // The list is written to disk in the document's folder, replacing any list file already there,
  // before the archive is built from it.
  SignatureListFile list(sga::bytes_of(folder + QLatin1Char('/') + QLatin1String(sga::kListName)));
  list.Clear();
  list.AddHeaderComment(" =========================== ");
  list.AddHeaderComment(" === Signature list file === ");
  list.AddHeaderComment(" =========================== ");
  list.SetValue("Header", "Company", sga::kCompany, true);
  list.SetIntValue("Header", "Version", 1, true);
  list.SetValue("Context", "Document", doc, true);
  list.SetValue("Context", "Signature_1", sig, true);
  if (!list.Write()) return 0;

  // Built in the archive's folder; all three members are read from the document's folder and must
  // exist there.
  const QString built = sga::build_archive(GetPathFromName(archivePath), [&](archive* w) {
    return sga::add_file(w, folder, doc) && sga::add_file(w, folder, sig) && sga::add_file(w, folder, sga::kListName);
  });
  if (built.isEmpty()) return 0;
  // The new archive replaces any file at archivePath in one rename, and on failure the built file
  // is removed.
  if (file_layer_fault(false) != 0 || ::rename(sga::fs(built).constData(), sga::fs(archivePath).constData()) != 0) {
    ::unlink(sga::fs(built).constData());
    return 0;
  }
  return 1;
}

int EngineHelper::ReadSignatureList(const QString& archivePath, QString& document, QStringList& signatures) {
  const QString folder = GetPathFromName(archivePath);
  sga::OpenedArchive f;
  // Returns 0 for a bare archive name or a file that cannot be opened as a regular file.
  if (folder.isEmpty() || !sga::open_archive(archivePath, f)) return 0;
  const std::vector<std::string> reserved = sga::reserved_for(archivePath);
  sga::Contents contents;
  std::string why;
  qcrypto::UniquePtr<archive> a = sga::reader_at_start(f);
  // Nothing is unpacked unless the scan passed, and the reason for any rejection is written to the
  // event log.
  if (!a || !sga::scan(a.get(), f.size, reserved, contents, &why) ||
      !sga::extract(f, folder, reserved, contents, &why)) {
    error_text_loader().LogLine(QStringLiteral("Архив подписей отклонен: %1\r\n%2")
                                    .arg(GetFileFromName(archivePath), QString::fromStdString(why)));
    return 0;
  }
  document = sga::name_of(contents.document);
  signatures.clear();
  for (const std::string& s : contents.signatures) signatures.append(sga::name_of(s));
  return 1;
}

int EngineHelper::AppendArchiveSignature(const QString& archivePath, const QString& signature, bool replace) {
  const QString folder = GetPathFromName(archivePath);
  const std::string sig = sga::bytes_of(GetFileFromName(signature));
  // The signature lies beside the archive: a bare name, or a path there.
  const bool beside = !signature.contains(QLatin1Char('/')) || GetPathFromName(signature) == folder;
  if (folder.isEmpty() || !beside || !sga::plain_member_name(sig) || sig == sga::kListName) return 0;
  sga::OpenedArchive f;
  if (!sga::open_archive(archivePath, f)) return 0;
  const std::vector<std::string> reserved = sga::reserved_for(archivePath);
  sga::Contents contents;
  qcrypto::UniquePtr<archive> a = sga::reader_at_start(f);
  // The archive is checked in full before anything is rebuilt from it.
  if (!a || !sga::scan(a.get(), f.size, reserved, contents, nullptr)) return 0;

  QString built;
  if (replace) {
    // The signature moves to the end; the list and every other member stay.
    built = sga::build_archive(
        folder, [&](archive* w) { return sga::copy_members(w, f, sig) && sga::add_file(w, folder, sig); });
    return !built.isEmpty() && sga::replace_archive(*this, built, archivePath) ? 1 : 0;
  }

  // The list is read from the file beside the archive, not from the archive's own member.
  SignatureListFile list(sga::bytes_of(folder + QLatin1Char('/') + QLatin1String(sga::kListName)));
  if (!list.Read()) return 0;
  const std::string document = list.GetValue("Context", "Document", "");
  if (document.empty() || document == sig) return 0;
  // `n` is the first free Signature_ index: with Signature_1 and Signature_2 set, n = 3.
  int n = 1;
  while (n <= static_cast<int>(sga::kMaxMembers) &&
         !list.GetValue("Context", "Signature_" + std::to_string(n), "").empty())
    ++n;
  // Keeps the list, the document and signatures 1 to n within kMaxMembers.
  if (n > static_cast<int>(sga::kMaxMembers) - 2) return 0;
  list.SetValue("Context", "Signature_" + std::to_string(n), sig, true);
  // The members follow the list: entries after a gap that the new one
  // closes come along, so every name the list gives is in the archive.
  std::vector<std::string> signatures;
  // With the gap filled by the new entry, the entries after it are collected too.
  for (int m = 1;; ++m) {
    std::string v = list.GetValue("Context", "Signature_" + std::to_string(m), "");
    if (v.empty()) break;
    // A name twice would make two members of one name.
    if (std::find(signatures.begin(), signatures.end(), v) != signatures.end()) return 0;
    signatures.push_back(std::move(v));
  }
  const std::string listBytes = list.Render();
  if (listBytes.empty()) return 0;
  // The new list comes first, from memory, then the document, then the signatures in reverse list
  // order, so the newest comes first.
  built = sga::build_archive(folder, [&](archive* w) {
    if (!sga::add_bytes(w, sga::kListName, listBytes) || !sga::add_file(w, folder, document)) return false;
    for (auto it = signatures.rbegin(); it != signatures.rend(); ++it)
      if (!sga::add_file(w, folder, *it)) return false;
    return true;
  });
  if (built.isEmpty()) return 0;
  // The list on disk is written only after the archive has been built; if either step fails, the
  // built file is removed.
  if (!list.Write() || !sga::replace_archive(*this, built, archivePath)) {
    ::unlink(sga::fs(built).constData());
    return 0;
  }
  return 1;
}

}  // namespace dsutils
