// ExtractArchive and ExtractGroup over the real toolkit and real archives:
// what comes out where, what is asked and shown, and that no signed file
// or archive ever loses a byte, on damaged and hostile input too.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsutils/engine/files/archive_owners.h"
#include "dsutils/engine/files/signature_archive.h"
#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/file_state.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;
using platform::reg::RegistryKey;

const std::string kExtractedDocument = "the extracted document\nline two\n";
const QString kSaveFilterArchive = QStringLiteral("Все файлы (.*)|*.*|");
const QString kSaveFilterDocument = QStringLiteral("Все файлы (*.*)|*.*|");

// Runs `fn` on a thread whose effective capabilities are dropped, so that a
// test run as root meets folder permissions as any user does (capabilities
// belong to the thread). The operation's interface is the thread's too.
void without_privileges(EngineUi& ui, const std::function<void()>& fn) {
  // The lambda captures by reference, which holds because join() waits for the thread before the
  // function returns; a failed ASSERT inside only returns from the lambda, so `fn` is then skipped
  // rather than run with privileges.
  std::thread([&] {
    // Version 3 of the capability header takes two data structs (the low and high 32 capability
    // bits), and pid 0 addresses the calling thread itself.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // Only the effective sets are cleared, so a root run loses the permission override for folder
    // checks; a folder chmodded to 0500 then refuses new entries to this thread.
    data[0].effective = 0;
    data[1].effective = 0;
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    // Installed after capset, so the operation and every box it raises run on the unprivileged
    // thread; the scope ends before the thread does.
    const OperationUiScope scope(&ui);
    fn();
  }).join();
}

// One member as make_tar writes it.
struct Member {
  Member(std::string n, std::string d, std::string l = {})
      : name(std::move(n)), data(std::move(d)), symlink(std::move(l)) {}
  std::string name;
  std::string data;
  std::string symlink;  // non-empty: a symbolic link member
};

// A tar archive as a hostile sender may write it: names and types as given.
std::string make_tar(const std::vector<Member>& members) {
  // Receives every archive byte through the write callback below, so the archive never touches the
  // disk until a test writes it.
  std::string out;
  qcrypto::UniquePtr<archive> w(archive_write_new());
  // GNU tar format, whose extensions let long names pass through as given.
  archive_write_set_format_gnutar(w.get());
  // The client data is `out`; no open or close callback is needed. The write callback appends each
  // block and reports all `n` bytes as taken.
  archive_write_open(
      w.get(), &out, nullptr,
      [](archive*, void* p, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  // Names are written verbatim, so entries such as "../escaped" reach the extractor just as a
  // hostile sender would put them.
  for (const Member& m : members) {
    qcrypto::UniquePtr<archive_entry> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.name.c_str());
    // Every member gets mode 0644, whatever its type.
    archive_entry_set_perm(e.get(), 0644);
    if (m.symlink.empty()) {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
    } else {
      // A link member carries only its target and size 0, so the reader gets no data for it.
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), m.symlink.c_str());
      archive_entry_set_size(e.get(), 0);
    }
    archive_write_header(w.get(), e.get());
    // Data is written only when present; a link member's data is empty, so nothing follows its
    // header.
    if (!m.data.empty()) archive_write_data(w.get(), m.data.data(), m.data.size());
  }
  // Closing writes the trailing blocks that finish the tar stream into `out`.
  archive_write_close(w.get());
  return out;
}

// Builds the text of the signature list member: a header section, then the document name and one
// numbered Signature_ line per entry, each line ending in CRLF. For ("doc.txt", {"doc.txt.1"}) the
// tail reads "Document=doc.txt\r\nSignature_1=doc.txt.1\r\n".
std::string list_naming(const std::string& document, const std::vector<std::string>& signatures) {
  std::string s = "[Header]\r\nCompany=Veltrana\r\nVersion=1\r\n[Context]\r\nDocument=" + document + "\r\n";
  // Numbering starts at 1, so the i-th signature becomes Signature_<i+1>.
  for (std::size_t i = 0; i < signatures.size(); ++i)
    s += "Signature_" + std::to_string(i + 1) + "=" + signatures[i] + "\r\n";
  return s;
}

// Keeps the texts of the file-information dialog.
class FileInfoTextsUi : public ScriptedUi {
 public:
  // Forwards to ScriptedUi first so its own handling of the dialog is kept, then records the body
  // text.
  void showFileInfo(const FileInfoRequest& request) override {
    ScriptedUi::showFileInfo(request);
    shown.append(request.body);
  }
  // One entry per dialog shown, in the order shown.
  QStringList shown;
};

// Boxes with only an OK button: nothing is queued for them.
int ok_boxes(const ScriptedUi& ui) {
  // Counts boxes that need no queued answer; the tests compare this with unscripted() so that any
  // other box left unanswered shows as a mismatch.
  int n = 0;
  // MB_TYPEMASK keeps only the button bits, so a box with an icon flag, such as MB_OK |
  // MB_ICONSTOP, still counts as OK-only.
  for (const auto& m : ui.messages()) n += (m.flags & MB_TYPEMASK) == MB_OK ? 1 : 0;
  return n;
}

// Fixture folders: docs holds the sources, mk stages the parts of an archive, out is the result
// folder and errors the error folder for sorting.
class ExtractTest : public UnpackFixture {
 protected:
  void SetUp() override {
    UnpackFixture::SetUp();
    for (const char* d : {"docs", "mk", "out", "errors"}) ASSERT_TRUE(QDir().mkpath(path(d)));
  }
  void TearDown() override {
    ::chmod(QFile::encodeName(path("docs")).constData(), 0700);
    ::chmod(QFile::encodeName(path("out")).constData(), 0700);
    UnpackFixture::TearDown();
  }
  // `document` signed into `out` (a .sgn message); the document itself removed.
  void make_signed(const QString& document, const QString& out) {
    // Writes the plain document, signs it by party A into `out`, then removes it.
    write_file(document, kExtractedDocument);
    ASSERT_EQ(sign(path(document), path(out), {&partyA()}, true), ql::QL_OK);
    // With the document gone, extraction must rebuild it from the message alone, and no existing
    // file raises a replace question.
    ASSERT_TRUE(QFile::remove(path(document)));
  }
  // The archive docs/<archive> holding `document` with its detached
  // signatures document.1 (party A) and document.2 (party B).
  void make_archive(const QString& document, const QString& archive) {
    // The parts are built in mk, so docs never holds the loose document or its signatures before a
    // test runs.
    const QString doc = path("mk/" + document);
    write_file("mk/" + document, kExtractedDocument);
    // Two detached signatures by two parties, so the archive holds two signature members.
    ASSERT_EQ(sign(doc, doc + ".1", {&partyA()}, true, 1), ql::QL_OK);
    ASSERT_EQ(sign(doc, doc + ".2", {&partyB()}, true, 1), ql::QL_OK);
    const QString built = path("mk/" + archive);
    // Both helper calls return 1 on success; the list goes first, then the second party's
    // signature is appended to the archive.
    ASSERT_EQ(engine_helper().WriteSignatureList(doc, built), 1);
    ASSERT_EQ(engine_helper().AppendArchiveSignature(built, doc + ".2", false), 1);
    // Moved into docs only once finished, so docs holds just the completed archive.
    ASSERT_TRUE(QFile::rename(built, path("docs/" + archive)));
  }
  void sorting(const char* code, std::uint32_t result, const QString& resultPath, std::uint32_t error = 0,
               const QString& errorPath = QString()) {
    // Writes the Sorting\<code> key: the Result and Error flags with their folders; the error pair
    // defaults to 0 and an empty path.
    RegistryKey key;
    open_key(key, std::string("\\Sorting\\") + code);
    key.SetDword("Result", result);
    key.SetString("ResultPath", resultPath.toStdString());
    key.SetDword("Error", error);
    key.SetString("ErrorPath", errorPath.toStdString());
  }
  std::map<QString, std::string> snapshot(const QStringList& files) const {
    // Files that do not exist are skipped, so expect_kept demands only the bytes of files present
    // at snapshot time.
    std::map<QString, std::string> out;
    for (const QString& f : files)
      if (QFileInfo::exists(f)) out[f] = read_file(f);
    return out;
  }
  // Every file of `before` holds its bytes again, and no working folder is left.
  void expect_kept(const std::map<QString, std::string>& before) const {
    for (const auto& [f, bytes] : before) EXPECT_EQ(read_file(f), bytes) << f.toStdString();
    // The engine's working root must be empty afterwards: no working folder is left on any path,
    // cancels and refusals included.
    const QDir root(engine_helper().TmpRoot());
    EXPECT_TRUE(root.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
        << root.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).join(",").toStdString();
  }
  QStringList entries(const char* folder) const {
    // Sorted by name with hidden entries included, so the lists compare directly with the expected
    // ones.
    return QDir(path(folder)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name);
  }
  // The event log the operations append to; an absent file reads as empty here.
  QString log() const { return QString::fromUtf8(read_file(path("events.log"))); }
};

// ExtractArchive, one row per case of the operation.
TEST_F(ExtractTest, ArchiveTable) {
  // One archive and one .sgn serve every row; each row removes the outputs of the one before it.
  make_archive("report.doc", "report.sga");
  // The signatures are read from mk so the extracted signature files can be checked byte for byte.
  const std::string sig1 = read_file(path("mk/report.doc.1"));
  const std::string sig2 = read_file(path("mk/report.doc.2"));
  make_signed("docs/plain.txt", "docs/plain.txt.sgn");
  struct Row {
    const char* what;
    const char* file;
    std::function<void(ScriptedUi&)> setup;
    int value;
    QStringList docs;  // what the docs folder holds afterwards
    // Each file, relative to the fixture, with the bytes it must hold after the run.
    std::vector<std::pair<const char*, std::string>> written;
    std::vector<std::string> boxes;  // the start of each box, in order
    QStringList saveAsked;           // the names offered by save dialogs
  };
  const QString report = path("docs/report.doc");
  const std::string done = "Документ и подписи извлечены из архива:\r\n" + path("docs/report.sga").toStdString() +
                           "\r\n\r\nДокумент: \r\n" + report.toStdString() + "\r\n\r\nПодписи: \r\n" +
                           report.toStdString() + " : report.doc.1\r\n" + report.toStdString() +
                           " : report.doc.2\r\n\r\n";
  const Row rows[] = {
      {"report.doc with .1 and .2 gives three files and both signature lines",
       "docs/report.sga",
       [](ScriptedUi&) {},
       1,
       {"plain.txt.sgn", "report.doc", "report.doc.1", "report.doc.2", "report.sga"},
       {{"docs/report.doc", kExtractedDocument}, {"docs/report.doc.1", sig1}, {"docs/report.doc.2", sig2}},
       {done},
       {}},
      {"a file that is not .sga: 0, nothing shown",
       "docs/plain.txt.sgn",
       [](ScriptedUi&) {},
       0,
       {"plain.txt.sgn", "report.sga"},
       {},
       {},
       {}},
      {"the document and its signatures exist, each replaced on Yes",
       "docs/report.sga",
       [this](ScriptedUi& ui) {
         // All three targets exist, so the operation asks once per file; three queued Yes answers
         // replace them in that order.
         write_file("docs/report.doc", "older document");
         write_file("docs/report.doc.1", "older signature");
         write_file("docs/report.doc.2", "older signature");
         ui.queueMessage(IDYES);
         ui.queueMessage(IDYES);
         ui.queueMessage(IDYES);
       },
       1,
       {"plain.txt.sgn", "report.doc", "report.doc.1", "report.doc.2", "report.sga"},
       {{"docs/report.doc", kExtractedDocument}, {"docs/report.doc.1", sig1}, {"docs/report.doc.2", sig2}},
       {"Файл извлекаемого документа уже существует: \n " + report.toStdString() + "\n\nЗаменить?",
        "Файл подписи уже существует: \n " + report.toStdString() + ".1\n\nЗаменить?",
        "Файл подписи уже существует: \n " + report.toStdString() + ".2\n\nЗаменить?", done},
       {}},
      {"No, then the save dialog names the document",
       "docs/report.sga",
       [this](ScriptedUi& ui) {
         write_file("docs/report.doc", "older document");
         ui.queueMessage(IDNO);
         // The save dialog is offered the existing document's path; the chosen name moves only the
         // document, while the signatures still land in docs, as this row's docs list shows.
         ui.queueSaveFile(path("out/chosen.doc"));
       },
       1,
       {"plain.txt.sgn", "report.doc", "report.doc.1", "report.doc.2", "report.sga"},
       {{"docs/report.doc", "older document"}, {"out/chosen.doc", kExtractedDocument}, {"docs/report.doc.1", sig1}},
       {"Файл извлекаемого документа уже существует:",
        "Документ и подписи извлечены из архива:\r\n" + path("docs/report.sga").toStdString() +
            "\r\n\r\nДокумент: \r\n" + path("out/chosen.doc").toStdString() + "\r\n\r\nПодписи: \r\n" +
            path("out/chosen.doc").toStdString() + " : report.doc.1\r\n"},
       {report}},
      {"No, then the save dialog cancelled: 1, the archive back, nothing written",
       "docs/report.sga",
       [this](ScriptedUi& ui) {
         write_file("docs/report.doc", "older document");
         ui.queueMessage(IDNO);
         // A cancelled save dialog: the run still returns 1, but only the older document stays
         // beside the archive.
         ui.queueSaveFile(std::nullopt);
       },
       1,
       {"plain.txt.sgn", "report.doc", "report.sga"},
       {{"docs/report.doc", "older document"}},
       {"Файл извлекаемого документа уже существует:"},
       {report}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Removing a file that is absent just fails quietly, so every row starts with only the archive
    // and the .sgn in docs.
    for (const char* f : {"docs/report.doc", "docs/report.doc.1", "docs/report.doc.2", "out/chosen.doc"})
      QFile::remove(path(f));
    ScriptedUi ui;
    row.setup(ui);
    // Taken after setup, so files written by setup are not held to their bytes; only the two
    // sources are.
    const auto before = snapshot({path("docs/report.sga"), path("docs/plain.txt.sgn")});
    // Compared only in the row returning 0, to show that a file refused as not .sga adds no event.
    const std::string logBefore = read_file(path("events.log"));
    // -1 matches no expected value, so a run that never assigned it fails.
    int value = -1;
    {
      // The scope ends before the checks, so the interface is uninstalled even if a check below
      // stops the test.
      const OperationUiScope scope(&ui);
      value = ExtractArchive(path(row.file));
    }
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(entries("docs"), row.docs);
    for (const auto& [file, bytes] : row.written) EXPECT_EQ(read_file(path(file)), bytes) << file;
    // ASSERT keeps the indexing below within range when the count differs.
    ASSERT_EQ(ui.messages().size(), row.boxes.size());
    for (std::size_t i = 0; i < row.boxes.size(); ++i)
      EXPECT_TRUE(ui.messages()[i].text.toStdString().starts_with(row.boxes[i])) << ui.messages()[i].text.toStdString();
    // Each save dialog must start at the expected path and carry the archive filter, compared
    // verbatim.
    ASSERT_EQ(ui.saveFileRequests().size(), static_cast<std::size_t>(row.saveAsked.size()));
    for (qsizetype i = 0; i < row.saveAsked.size(); ++i) {
      EXPECT_EQ(ui.saveFileRequests()[i].initialPath, row.saveAsked[i]);
      EXPECT_EQ(ui.saveFileRequests()[i].filter, kSaveFilterArchive);
    }
    EXPECT_EQ(ui.unscripted(), ok_boxes(ui));  // every question was answered as queued
    if (row.value == 0) {
      EXPECT_EQ(read_file(path("events.log")), logBefore);
    }
    // Also proves the working root is empty after every row, the cancel row included.
    expect_kept(before);
  }
}

// Damaged and hostile archives: refused with the archive kept byte for byte,
// nothing written beside it or outside its folder, and the refusal sorted as
// a failure (into the "DOC" error folder, never the result folder).
TEST_F(ExtractTest, DamagedAndHostileArchives) {
  // A list naming one signature, reused by rows whose damage lies elsewhere.
  const std::string list = list_naming("doc.txt", {"doc.txt.1"});
  struct Row {
    const char* what;
    std::string bytes;
  };
  // Rows in order: the list names a second signature that is not in the archive; a member path
  // leaving the folder; a link member pointing outside; a member named Src; no list member at all;
  // bytes that are not tar.
  const Row rows[] = {
      {"the list names a missing signature",
       make_tar({{"doc.txt", kExtractedDocument},
                 {sga::kListName, list_naming("doc.txt", {"doc.txt.1", "doc.txt.2"})},
                 {"doc.txt.1", "sig"}})},
      {"a member climbing out",
       make_tar({{"doc.txt", kExtractedDocument}, {"../escaped", "x"}, {sga::kListName, list}})},
      {"a link member",
       make_tar({{"doc.txt", kExtractedDocument}, {"doc.txt.1", "", "/etc/passwd"}, {sga::kListName, list}})},
      {"a member named Src", make_tar({{"doc.txt", kExtractedDocument}, {"Src", "x"}, {sga::kListName, list}})},
      {"no list", make_tar({{"doc.txt", kExtractedDocument}, {"doc.txt.1", "sig"}})},
      {"not a tar at all", "plain text named like an archive"},
  };
  // Results go to out and failures to errors, so a refusal must leave a copy in errors and nothing
  // in out.
  sorting("DOC", 1, path("out"), 1, path("errors"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row overwrites the same archive path with its own bytes.
    write_file("docs/bad.sga", row.bytes);
    const auto before = snapshot({path("docs/bad.sga")});
    ScriptedUi ui;
    int value = -1;
    {
      const OperationUiScope scope(&ui);
      value = ExtractArchive(path("docs/bad.sga"));
    }
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_EQ(entries("docs"), QStringList{"bad.sga"});
    EXPECT_TRUE(entries("out").isEmpty());
    // "../escaped" resolved against docs would land here, beside docs.
    EXPECT_FALSE(QFileInfo::exists(path("escaped")));
    // Sorted as a failure: a copy in the error folder, the source in place.
    EXPECT_EQ(read_file(path("errors/bad.sga")), row.bytes);
    EXPECT_TRUE(log().contains("Ошибка при распаковке TAR архива.\r\nФайл: " + path("docs/bad.sga")));
    expect_kept(before);
    // Removed so the next row's check of the error copy sees only that row's copy.
    QFile::remove(path("errors/bad.sga"));
    // The file-information dialog says the same of it.
    FileInfoTextsUi info;
    {
      // The same damaged archive, shown through the file-information query with its own interface.
      const OperationUiScope scope(&info);
      EXPECT_EQ(ShowFileState(path("docs/bad.sga")), 0);
    }
    // Exactly one dialog text: the single unsigned-or-damaged verdict.
    EXPECT_EQ(info.shown, QStringList{QStringLiteral("Документ не подписан или испорчен!")});
  }
}

// A folder that cannot be written: the signature cannot be written into the
// result folder (the archive is put back, not left in the working folder),
// and an archive in a read-only folder cannot even be taken up.
TEST_F(ExtractTest, ReadOnlyFolders) {
  make_archive("report.doc", "report.sga");
  const auto before = snapshot({path("docs/report.sga")});
  sorting("DOC", 1, path("out"));
  // Mode 0500 lets out be listed and entered, but no entry can be added once the thread lacks the
  // override.
  ASSERT_EQ(::chmod(QFile::encodeName(path("out")).constData(), 0500), 0);
  ScriptedUi ui;
  int value = -1;
  // Run without privileges, so a root run also meets the folder's permission.
  without_privileges(ui, [&] { value = ExtractArchive(path("docs/report.sga")); });
  EXPECT_EQ(value, 0);
  // Exactly one box: the first signature's write into out fails and the run ends there.
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].text,
            QStringLiteral("Ошибка при записи файла подписи: \n %1\n").arg(path("out/report.doc.1")));
  EXPECT_EQ(ui.messages()[0].flags, MB_YESNO | MB_ICONINFORMATION);
  EXPECT_TRUE(log().contains(QStringLiteral("Ошибка при записи файла подписи: \n %1\n").arg(path("out/report.doc.1"))));
  // Nothing stays in out, neither the document nor a signature.
  EXPECT_TRUE(entries("out").isEmpty());
  expect_kept(before);

  // out writable again; now the archive's own folder is made read-only.
  ASSERT_EQ(::chmod(QFile::encodeName(path("out")).constData(), 0700), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(path("docs")).constData(), 0500), 0);
  // The archive's own folder read-only: it cannot be taken away, nor can
  // anything be written beside it; it stays as it is.
  sorting("DOC", 0, QString());
  // With result sorting off, outputs go beside the archive in read-only docs, so the same error
  // names docs/report.doc.1.
  ScriptedUi second;
  without_privileges(second, [&] { value = ExtractArchive(path("docs/report.sga")); });
  EXPECT_EQ(value, 0);
  ASSERT_EQ(second.messages().size(), 1u);
  EXPECT_EQ(second.messages()[0].text,
            QStringLiteral("Ошибка при записи файла подписи: \n %1\n").arg(path("docs/report.doc.1")));
  // docs still holds only the archive: nothing was written beside it, and it was not moved away.
  EXPECT_EQ(entries("docs"), QStringList{"report.sga"});
  EXPECT_TRUE(entries("out").isEmpty());
  expect_kept(before);
}

// While the save dialog is up, the archive is still at its path, and an
// editor saves another file there: the cancel keeps that file, and nothing
// is put back over it or beside it.
TEST_F(ExtractTest, AFileSavedAtTheArchivesPathMeanwhileIsKept) {
  make_archive("report.doc", "report.sga");
  // Kept to check, from inside the dialog, that the archive is still at its path.
  const std::string archive = read_file(path("docs/report.sga"));
  // An existing document makes extraction ask; the queued No then leads to the save dialog where
  // the intruder acts.
  write_file("docs/report.doc", "older document");
  class Intruder : public ScriptedUi {
   public:
    explicit Intruder(std::function<void()> act) : act_(std::move(act)) {}
    // Runs the intruding action first, then returns the queued answer, here a cancel.
    std::optional<QString> chooseSaveFile(const SaveFileRequest& request) override {
      act_();
      return ScriptedUi::chooseSaveFile(request);
    }

   private:
    std::function<void()> act_;
  } ui([this, &archive] {
    EXPECT_EQ(read_file(path("docs/report.sga")), archive) << "the archive stays at its path meanwhile";
    // Written under another name and renamed over the archive, so the new file appears at that
    // path in one step.
    write_file("docs/.report.new", "someone else's file");
    ASSERT_EQ(::rename(QFile::encodeName(path("docs/.report.new")).constData(),
                       QFile::encodeName(path("docs/report.sga")).constData()),
              0);
  });
  ui.queueMessage(IDNO);
  ui.queueSaveFile(std::nullopt);
  int value = -1;
  {
    const OperationUiScope scope(&ui);
    value = ExtractArchive(path("docs/report.sga"));
  }
  // A cancelled save dialog still gives 1, as in the cancel row of ArchiveTable.
  EXPECT_EQ(value, 1);
  // The intruder's file keeps its bytes: the archive was not put back over it.
  EXPECT_EQ(read_file(path("docs/report.sga")), "someone else's file");
  // No restored copy of the archive appears beside it either.
  EXPECT_EQ(entries("docs"), (QStringList{"report.doc", "report.sga"}));
  // With an empty snapshot this only checks that no working folder is left.
  expect_kept({});
}

// The process's write counters: every byte written by a write call, and
// what reached the storage.
std::pair<long long, long long> written_bytes() {
  // -1 marks a counter not found, such as when the file cannot be opened; the caller asserts it
  // was found.
  long long wchar = -1, storage = -1;
  if (FILE* f = std::fopen("/proc/self/io", "r")) {
    char key[64];
    long long value = 0;
    // Each line reads "key: value"; %63s bounds the key to the 64-byte buffer, and the loop stops
    // at the first line that does not match.
    while (std::fscanf(f, "%63s %lld", key, &value) == 2) {
      if (std::string(key) == "wchar:") wchar = value;
      if (std::string(key) == "write_bytes:") storage = value;
    }
    std::fclose(f);
  }
  return {wchar, storage};
}

// ShowFileState of an archive is a query: the process writes no byte at all.
TEST_F(ExtractTest, FileStateOfAnArchiveWritesNothing) {
  make_archive("report.doc", "report.sga");
  FileInfoTextsUi ui;
  // Read before the query; reading /proc itself adds nothing to the write counters.
  const auto before = written_bytes();
  ASSERT_GE(before.first, 0);
  int value = -1;
  {
    const OperationUiScope scope(&ui);
    value = ShowFileState(path("docs/report.sga"));
  }
  const auto after = written_bytes();
  EXPECT_EQ(value, 0);
  // The query shows one dialog, the signed verdict, and returns 0.
  EXPECT_EQ(ui.shown, QStringList{QStringLiteral("Документ подписан!")});
  // Nothing reached the storage. The sanitizers' runtime probes memory by
  // writing it to a pipe, which wchar counts: there only write_bytes holds.
  EXPECT_EQ(after.second, before.second);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Without a sanitizer, not even a write call to a pipe or terminal may happen.
  EXPECT_EQ(after.first, before.first);
#endif
  // The counter does count a file written and synced.
  write_file("docs/written.bin", std::string(65536, 'w'));
  {
    // fsync pushes the 65536 bytes to storage, so write_bytes must grow by at least that much: the
    // counter does see writes, which makes the unchanged value above meaningful.
    QFile synced(path("docs/written.bin"));
    ASSERT_TRUE(synced.open(QIODevice::ReadWrite));
    ASSERT_EQ(::fsync(synced.handle()), 0);
  }
  EXPECT_GE(written_bytes().second, after.second + 65536);
}

// What ExtractGroup returned and what it left in the job's result; -1 until a run sets them.
struct GroupOutcome {
  int value = -1;
  int result = -1;
};

class ExtractGroupTest : public ExtractTest {
 protected:
  // Runs ExtractGroup on a job holding `files`, with `ui` installed for the call only, and returns
  // both outcomes.
  GroupOutcome run(const QStringList& files, EngineUi& ui) {
    OperationJob job;
    job.files = files;
    GroupOutcome o;
    {
      const OperationUiScope scope(&ui);
      o.value = ExtractGroup(&job);
    }
    o.result = job.result;
    return o;
  }
  // The group completion text; for example group_summary(2, 1) reports two documents, one of them
  // with errors.
  static std::string group_summary(int total, int errors) {
    return "Групповая операция извлечения документа завершена!\r\n\r\nВсего документов: " + std::to_string(total) +
           "\r\n\r\nИз них с ошибками: " + std::to_string(errors) + "\r\n\r\n";
  }
  // The single-file completion text naming the signed source and the extracted document by their
  // fixture paths.
  std::string single_summary(const char* source, const char* target) const {
    return "Документ успешно извлечен!\r\nПодписанный документ:\r\n " + path(source).toStdString() +
           "\r\n\r\nИзвлеченный документ: \r\n" + path(target).toStdString() + "\r\n";
  }
};

// ExtractGroup, one row per case of the operation. Every source holds its
// bytes afterwards (the registry is fresh: no Sorting key at all).
TEST_F(ExtractGroupTest, Table) {
  make_signed("docs/a.txt", "docs/a.txt.sgn");
  make_signed("docs/b.txt", "docs/b.txt.sgn");
  // A signed message whose name has no .sgn ending, so the extracted name gets a [1] suffix.
  make_signed("docs/x-doc", "docs/x");
  make_archive("d.txt", "d.sga");
  // Ends in .sgn but is not a signed message, so extracting it fails.
  write_file("docs/plain.sgn", "not a signed message");
  struct Row {
    const char* what;
    QStringList files;
    std::function<void(ScriptedUi&)> setup;
    GroupOutcome outcome;
    std::vector<std::pair<const char*, std::string>> written;  // empty string: must not exist
    std::vector<std::string> boxes;                            // each box's text (a prefix)
    int saveAsked = 0;
  };
  // Maps fixture-relative names to full paths, in the given order.
  const auto f = [this](std::initializer_list<const char*> names) {
    QStringList out;
    for (const char* n : names) out << path(n);
    return out;
  };
  const std::string older = "older document";
  const Row rows[] = {
      {"one .sgn",
       f({"docs/a.txt.sgn"}),
       [](ScriptedUi&) {},
       {1, kOpOk},
       {{"docs/a.txt", kExtractedDocument}},
       {single_summary("docs/a.txt.sgn", "docs/a.txt")}},
      {"one .sgn whose document exists asks; Yes replaces it",
       f({"docs/a.txt.sgn"}),
       [&](ScriptedUi& ui) {
         write_file("docs/a.txt", older);
         ui.queueMessage(IDYES);
       },
       {1, kOpOk},
       {{"docs/a.txt", kExtractedDocument}},
       {"Файл уже существует: \n " + path("docs/a.txt").toStdString() + "\n\nЗаменить?",
        single_summary("docs/a.txt.sgn", "docs/a.txt")}},
      {"No: the save dialog names another file",
       f({"docs/a.txt.sgn"}),
       [&](ScriptedUi& ui) {
         write_file("docs/a.txt", older);
         ui.queueMessage(IDNO);
         ui.queueSaveFile(path("out/other.txt"));
       },
       {1, kOpOk},
       {{"docs/a.txt", older}, {"out/other.txt", kExtractedDocument}},
       {"Файл уже существует:", single_summary("docs/a.txt.sgn", "out/other.txt")},
       1},
      {"No and the save dialog cancelled: 184, nothing written",
       f({"docs/a.txt.sgn"}),
       [&](ScriptedUi& ui) {
         write_file("docs/a.txt", older);
         ui.queueMessage(IDNO);
         ui.queueSaveFile(std::nullopt);
       },
       {0, kOpCancelled},
       {{"docs/a.txt", older}},
       {"Файл уже существует:"},
       1},
      {"two files never ask: a taken name gives the document a free one",
       f({"docs/a.txt.sgn", "docs/d.sga"}),
       [&](ScriptedUi& ui) {
         // With two files nothing asks about existing names: the queued Yes answers only the group
         // question, and each taken name gets a [1] suffix before its extension.
         write_file("docs/a.txt", older);
         write_file("docs/d.txt", older);
         ui.queueMessage(IDYES);
       },
       {1, kOpOk},
       {{"docs/a.txt", older},
        {"docs/d.txt", older},
        {"docs/a[1].txt", kExtractedDocument},
        {"docs/d[1].txt", kExtractedDocument}},
       {"\nИзвлечь документы в группе файлов ?\nВсего файлов: 2", group_summary(2, 0)}},
      {"the group question declined: nothing done",
       f({"docs/a.txt.sgn", "docs/d.sga"}),
       [](ScriptedUi& ui) { ui.queueMessage(IDNO); },
       {1, kOpCancelled},
       {{"docs/a.txt", ""}, {"docs/d.txt", ""}},
       {"\nИзвлечь документы в группе файлов ?\nВсего файлов: 2"}},
      {"a file named without .sgn gives x[1], one and in a group",
       f({"docs/x", "docs/b.txt.sgn"}),
       [](ScriptedUi& ui) { ui.queueMessage(IDYES); },
       {1, kOpOk},
       {{"docs/x[1]", kExtractedDocument}, {"docs/b.txt", kExtractedDocument}},
       {"\nИзвлечь", group_summary(2, 0)}},
      {"one file named without .sgn",
       f({"docs/x"}),
       [](ScriptedUi&) {},
       {1, kOpOk},
       {{"docs/x[1]", kExtractedDocument}},
       {single_summary("docs/x", "docs/x[1]")}},
      {"an unsigned file in a group is counted",
       f({"docs/plain.sgn", "docs/a.txt.sgn"}),
       [](ScriptedUi& ui) { ui.queueMessage(IDYES); },
       {1, kOpFinishedWithErrors},
       {{"docs/plain", ""}, {"docs/a.txt", kExtractedDocument}},
       {"\nИзвлечь", group_summary(2, 1)}},
      {"an unsigned file alone ends with its box",
       f({"docs/plain.sgn"}),
       [](ScriptedUi&) {},
       {0, kOpFinishedWithErrors},
       {{"docs/plain", ""}},
       {"Ошибка при извлечении документа. \r\nКод ошибки : "}},
      {"no files", {}, [](ScriptedUi&) {}, {0, kOpNoFiles}, {}, {"Не выбраны файлы для извлечения документов!"}},
  };
  // All five sources are held to their bytes in every row, whether or not the row names them.
  const QStringList sources = f({"docs/a.txt.sgn", "docs/b.txt.sgn", "docs/x", "docs/d.sga", "docs/plain.sgn"});
  {
    // A fresh registry: no sorting settings at all.
    RegistryKey sorting;
    // The key cannot be opened, so outputs go beside their sources in every row.
    ASSERT_FALSE(sorting.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + "\\Sorting"));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes every output any row can leave, so each row starts from the same docs and out.
    for (const char* n :
         {"docs/a.txt", "docs/b.txt", "docs/d.txt", "docs/x[1]", "out/other.txt", "docs/a[1].txt", "docs/d[1].txt"})
      QFile::remove(path(n));
    ScriptedUi ui;
    row.setup(ui);
    const auto before = snapshot(sources);
    const GroupOutcome o = run(row.files, ui);
    EXPECT_EQ(o.value, row.outcome.value);
    EXPECT_EQ(o.result, row.outcome.result);
    for (const auto& [file, bytes] : row.written) {
      if (bytes.empty())
        EXPECT_FALSE(QFileInfo::exists(path(file))) << file;
      else
        EXPECT_EQ(read_file(path(file)), bytes) << file;
    }
    ASSERT_EQ(ui.messages().size(), row.boxes.size());
    for (std::size_t i = 0; i < row.boxes.size(); ++i)
      EXPECT_TRUE(ui.messages()[i].text.toStdString().starts_with(row.boxes[i])) << ui.messages()[i].text.toStdString();
    ASSERT_EQ(ui.saveFileRequests().size(), static_cast<std::size_t>(row.saveAsked));
    // Only rows on a.txt.sgn raise a save dialog, so each one starts at docs/a.txt with the
    // document filter.
    for (const SaveFileRequest& r : ui.saveFileRequests()) {
      EXPECT_EQ(r.initialPath, path("docs/a.txt"));
      EXPECT_EQ(r.filter, kSaveFilterDocument);
    }
    EXPECT_EQ(ui.unscripted(), ok_boxes(ui));  // every question was answered as queued
    expect_kept(before);
  }
}

// A cancel before the second of three files: the first is finished (here a
// failure, counted), the other two are left as they are, and the text says
// so with the errors so far.
TEST_F(ExtractGroupTest, CancelBeforeTheSecondOfThree) {
  // plain.sgn comes first, so its failure is what the first file leaves behind.
  write_file("docs/plain.sgn", "not a signed message");
  make_signed("docs/a.txt", "docs/a.txt.sgn");
  make_archive("d.txt", "d.sga");
  const QStringList files{path("docs/plain.sgn"), path("docs/a.txt.sgn"), path("docs/d.sga")};
  const auto before = snapshot(files);
  // The progress list below shows that the run stopped after plain.sgn.
  CancelAtFile ui(QStringLiteral("plain.sgn"));
  // Answers the group question, the first of the two boxes.
  ui.queueMessage(IDYES);
  const GroupOutcome o = run(files, ui);
  EXPECT_EQ(o.value, 0);
  EXPECT_EQ(o.result, kOpCancelled);
  const std::string text =
      "\r\nOnперация извлечь документ прервана пользователем!\r\n\r\nВсего файлов: 3\r\n\r\nИз них с ошибками: "
      "1\r\n\r\n";
  // Two boxes: the group question, then the cancel report with three files and the one failure so
  // far.
  ASSERT_EQ(ui.messages().size(), 2u);
  EXPECT_EQ(ui.messages()[1].text.toStdString(), text);
  EXPECT_EQ(ui.messages()[1].flags, MB_OK | MB_ICONINFORMATION);
  // The cancel report also goes to the event log, word for word.
  EXPECT_TRUE(log().contains(QString::fromStdString(text)));
  EXPECT_EQ(ui.progressFiles(), QStringList{"plain.sgn"});
  // No document was extracted: docs holds only the three sources.
  EXPECT_EQ(entries("docs"), (QStringList{"a.txt.sgn", "d.sga", "plain.sgn"}));
  expect_kept(before);
}

// The "DOC" result folder takes the documents; a damaged archive and a
// result folder that cannot be written end a single run with their box, the
// source kept.
TEST_F(ExtractGroupTest, ResultFolderAndBadInput) {
  make_signed("docs/a.txt", "docs/a.txt.sgn");
  // The list names doc.txt.1, but the archive holds no such member.
  write_file("docs/bad.sga",
             make_tar({{"doc.txt", kExtractedDocument}, {sga::kListName, list_naming("doc.txt", {"doc.txt.1"})}}));
  // Documents go to out on success; no error folder is set.
  sorting("DOC", 1, path("out"));
  const auto before = snapshot({path("docs/a.txt.sgn"), path("docs/bad.sga")});
  {
    ScriptedUi ui;
    // The document lands in out; it is removed so the later read-only run starts with out empty.
    const GroupOutcome o = run({path("docs/a.txt.sgn")}, ui);
    EXPECT_EQ(o.result, kOpOk);
    EXPECT_EQ(read_file(path("out/a.txt")), kExtractedDocument);
    ASSERT_TRUE(QFile::remove(path("out/a.txt")));
  }
  {
    ScriptedUi ui;
    const GroupOutcome o = run({path("docs/bad.sga")}, ui);
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(o.result, kOpFinishedWithErrors);
    ASSERT_EQ(ui.messages().size(), 1u);
    // The single-file box for a damaged archive, an OK-only box with a stop icon.
    EXPECT_EQ(ui.messages()[0].text,
              QStringLiteral("Ошибка при распаковке TAR архива. Файл: %1").arg(path("docs/bad.sga")));
    EXPECT_EQ(ui.messages()[0].flags, MB_OK | MB_ICONSTOP);
  }
  // out becomes read-only for the last run.
  ASSERT_EQ(::chmod(QFile::encodeName(path("out")).constData(), 0500), 0);
  {
    ScriptedUi ui;
    GroupOutcome o;
    // The job is built inside the lambda so ExtractGroup runs on the thread without capabilities,
    // where without_privileges has already installed the interface.
    without_privileges(ui, [&] {
      OperationJob job;
      job.files = QStringList{path("docs/a.txt.sgn")};
      o.value = ExtractGroup(&job);
      o.result = job.result;
    });
    EXPECT_EQ(o.value, 0);
    // A result folder that cannot be written ends the run with this result and one box naming the
    // target file.
    EXPECT_EQ(o.result, kOpWorkFolderFailed);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text,
              QStringLiteral("Ошибка при записи файла на диск. \r\nФайл: %1").arg(path("out/a.txt")));
  }
  // No run left anything in out, and docs holds only the two sources.
  EXPECT_TRUE(entries("out").isEmpty());
  EXPECT_EQ(entries("docs"), (QStringList{"a.txt.sgn", "bad.sga"}));
  expect_kept(before);
}

#ifdef DOSSAR_DSENGINE
// dsengine extract-all and extract, once each.
TEST_F(ExtractTest, DsengineExtractAllAndExtract) {
  make_archive("report.doc", "report.sga");
  make_signed("docs/a.txt", "docs/a.txt.sgn");
  const auto before = snapshot({path("docs/report.sga"), path("docs/a.txt.sgn")});
  // Standard output and standard error are kept apart: output holds the result line, errors the
  // box texts.
  test_support::ProgramOptions options;
  options.separate_errors = true;
  const test_support::ProgramResult all =
      test_support::run_program({DOSSAR_DSENGINE, "extract-all", path("docs/report.sga").toStdString()}, options);
  EXPECT_EQ(all.status, 0) << all.output << all.errors;
  EXPECT_EQ(all.output, "result=1\n");
  EXPECT_NE(all.errors.find("Документ и подписи извлечены из архива:"), std::string::npos) << all.errors;
  EXPECT_EQ(read_file(path("docs/report.doc")), kExtractedDocument);
  EXPECT_TRUE(QFileInfo::exists(path("docs/report.doc.1")));
  EXPECT_TRUE(QFileInfo::exists(path("docs/report.doc.2")));

  // One file whose document exists: --no declines the replacement, and
  // --save-as= answers the save dialog.
  const test_support::ProgramResult one =
      test_support::run_program({DOSSAR_DSENGINE, "extract", "--no", "--save-as=" + path("out/saved.doc").toStdString(),
                                 path("docs/report.sga").toStdString()},
                                options);
  // The existing docs/report.doc from the run above raises the replace question, which --no
  // declines.
  EXPECT_EQ(one.status, 0) << one.output << one.errors;
  EXPECT_EQ(one.output, "result=0\n");
  EXPECT_NE(one.errors.find("Файл уже существует:"), std::string::npos) << one.errors;
  EXPECT_EQ(read_file(path("out/saved.doc")), kExtractedDocument);

  // Two files: --yes answers the group question, and a.txt is extracted beside its source.
  const test_support::ProgramResult group =
      test_support::run_program({DOSSAR_DSENGINE, "extract", "--yes", path("docs/a.txt.sgn").toStdString(),
                                 path("docs/report.sga").toStdString()},
                                options);
  EXPECT_EQ(group.status, 0) << group.output << group.errors;
  EXPECT_EQ(group.output, "result=0\n");
  EXPECT_NE(group.errors.find("Всего документов: 2"), std::string::npos) << group.errors;
  EXPECT_EQ(read_file(path("docs/a.txt")), kExtractedDocument);
  // All runs kept both sources byte for byte and left no working folder.
  expect_kept(before);
}
#endif

}  // namespace
}  // namespace dsutils::testing
