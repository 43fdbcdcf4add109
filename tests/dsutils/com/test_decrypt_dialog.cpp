// The decrypt window on a message the stock openssl command enveloped for
// four RSA recipients: the executor, one only in the local directory, one
// only in a private slapd, one found nowhere. The output names as a table,
// the replace question, and the file information window.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <atomic>
#include <thread>

#include "dsutils/engine/operations/file_state.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/decrypt_dialog.h"
#include "dsutils/widgets/widget_ui.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"
#include "tests/support/run_program.h"
#include "tests/support/slapd_harness.h"

namespace dsutils::widgets {
namespace {

using dsutils::testing::bytes;
using dsutils::testing::kStockOpenssl;
using dsutils::testing::under_ci;
using dsutils::testing::UnpackFixture;

// Each row feeds DecryptOutputName a working file, the caller's input name and the sort settings.
// With Result 0, "/home/u/docs/x.enc" loses its ".enc" and stays beside the input. With Result 1
// the base name "x" goes into ResultPath, and "/sorted/" gives "/sorted/x" with no doubled slash.
// When the lowercase ".enc" suffix is absent ("x.p7m", "x.ENC") or is the whole name (".enc"), the
// input name comes back unchanged, or only its base name is moved under ResultPath.
TEST(DecryptNames, OutputNameTable) {
  struct Case {
    const char* what;
    QString file, input;
    std::uint32_t result;
    QString resultPath;
    QString expected;
  };
  const Case cases[] = {
      {"x.enc, Result 0: beside the input", "/work/tmp/1/x.enc", "/home/u/docs/x.enc", 0, "/sorted", "/home/u/docs/x"},
      {"x.enc, Result 1: in the result folder", "/work/tmp/1/x.enc", "/home/u/docs/x.enc", 1, "/sorted/unenc",
       "/sorted/unenc/x"},
      {"x.enc, Result 1, folder with a slash", "/work/tmp/1/x.enc", "/home/u/docs/x.enc", 1, "/sorted/", "/sorted/x"},
      {"no .enc: the caller's name", "/work/tmp/1/x.p7m", "/home/u/docs/x.p7m", 0, "", "/home/u/docs/x.p7m"},
      {"no .enc, Result 1", "/work/tmp/1/x.p7m", "/home/u/docs/x.p7m", 1, "/r", "/r/x.p7m"},
      {"\".ENC\" is not \".enc\"", "/work/tmp/1/x.ENC", "/home/u/docs/default", 0, "", "/home/u/docs/default"},
      {"a name that is only \".enc\"", "/work/tmp/1/.enc", "/home/u/docs/.enc", 0, "", "/home/u/docs/.enc"},
  };
  for (const Case& c : cases) {
    SortSettings s;
    s.Result = c.result;
    s.ResultPath = c.resultPath;
    EXPECT_EQ(DecryptOutputName(c.file, c.input, s), c.expected) << c.what;
  }
  // The recipient list uses four image kinds, asserted per row in the tests below.
  EXPECT_EQ(decrypt_images().size(), 4);
}

// A leaf party plus its serial as upper-case hex, the form under which the registry and directory
// entries are named.
struct RsaParty {
  test_support::Party party;
  QString serial;
};

// One RSA root CA and the four recipients it signs.
struct RsaWorld {
  test_support::Party root;
  RsaParty executor, local, ldap, nobody;
};

// Built on the first call and kept for the whole run, so every test sees the same keys and
// certificates. If key or certificate creation fails, it returns early and leaves the DER empty,
// which SetUp's assertions then catch.
const RsaWorld& rsa_world() {
  static const RsaWorld* made = [] {
    auto* w = new RsaWorld();
    w->root.key.reset(test_support::pki_new_key(test_support::PkiKeyType::kRsa));
    test_support::PkiCertSpec root;
    root.common_name = "RSA Root";
    root.basic_constraints = test_support::PkiBasicConstraints::kCa;
    root.key_usage = test_support::PkiKeyUsage::kCa;
    if (!w->root.key) return w;
    w->root.cert.reset(test_support::pki_make_cert(w->root.key.get(), root, nullptr, w->root.key.get()));
    if (!w->root.cert) return w;
    w->root.der = test_support::to_der(w->root.cert.get());
    // Serial 0x51 is stored in the certificate, and QString::number(0x51, 16) gives "51", the name
    // used for the registry entry below.
    const auto leaf = [w](RsaParty& p, const char* cn, long serial) {
      p.party.key.reset(test_support::pki_new_key(test_support::PkiKeyType::kRsa));
      test_support::PkiCertSpec spec;
      spec.common_name = cn;
      spec.serial = serial;
      if (p.party.key)
        p.party.cert.reset(test_support::pki_make_cert(p.party.key.get(), spec, w->root.cert.get(), w->root.key.get()));
      if (p.party.cert) p.party.der = test_support::to_der(p.party.cert.get());
      // The serial string is set even when no certificate could be made.
      p.serial = QString::number(serial, 16).toUpper();
    };
    leaf(w->executor, "Исполнитель Иванов", 0x51);
    leaf(w->local, "Петров из справочника", 0x52);
    leaf(w->ldap, "Сидоров из LDAP", 0x53);
    leaf(w->nobody, "Никому не известный", 0x54);
    return w;
  }();
  return *made;
}

class DecryptWindow : public UnpackFixture {
 protected:
  // Without the stock openssl command, SetUp makes no enveloped message, registry entry or
  // directory user.
  void SetUp() override {
    UnpackFixture::SetUp();
    if (!stock_openssl_at_hand()) return;
    const RsaWorld& w = rsa_world();
    // A failed rsa_world() shows here as empty DER, which stops SetUp before openssl is run.
    for (const RsaParty* p : {&w.executor, &w.local, &w.ldap, &w.nobody}) ASSERT_FALSE(p->party.der.empty());
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    write_file("docs/report.txt", "the report\n");
    // Each recipient's PEM file is appended after these options, so the recipient order in the
    // message is executor, local, LDAP, nobody. That order is rows 1 to 4 in the window.
    std::vector<std::string> args = {kStockOpenssl,
                                     "cms",
                                     "-encrypt",
                                     "-binary",
                                     "-aes256",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     path("docs/report.txt").toStdString(),
                                     "-out",
                                     path("docs/report.txt.enc").toStdString()};
    int n = 0;
    for (const RsaParty* p : {&w.executor, &w.local, &w.ldap, &w.nobody}) {
      // The files are named r0.pem to r3.pem, in recipient order.
      const QString pem = path(QStringLiteral("r%1.pem").arg(n++));
      FILE* f = std::fopen(pem.toUtf8().constData(), "w");
      ASSERT_NE(f, nullptr);
      PEM_write_X509(f, p->party.cert.get());
      std::fclose(f);
      args.push_back(pem.toStdString());
    }
    const test_support::ProgramResult r = test_support::run_program(args);
    ASSERT_EQ(r.status, 0) << r.output;
    // The executor's personal entry, named by its serial as the directory names them.
    platform::reg::RegistryKey entry;
    // The entry name "51" equals the executor's hex serial, which is how the dialog ties this
    // entry to the first recipient.
    open_key(entry, "\\Certificats\\Owner\\51");
    const QByteArray der = bytes(w.executor.party.der);
    // The key file does not exist; no test in this file decrypts with it.
    entry.SetString("File", "/nonexistent/key.p8");
    entry.SetString("Path", "");
    entry.SetString("Profile", "Исполнитель");
    entry.SetDword("SCZI", 0);
    // SerNum holds the whole DER certificate; the answer test compares key.serNum against exactly
    // these bytes.
    entry.SetBinary("SerNum", der.constData(), static_cast<std::uint32_t>(der.size()));
    // Marks entry "51" as the owner, which gives row 1 the executor image and the initial
    // selection.
    set_executor("51");
    // The local recipient is found only through this directory entry, under serial "52".
    directory_user(w.local.serial, bytes(w.local.party.der));
  }

  // Writes the Owner value; an empty string leaves the owner entry naming no personal entry.
  void set_executor(const std::string& entry) {
    platform::reg::RegistryKey owner;
    open_key(owner, "\\Certificats\\Owner");
    owner.SetString("Owner", entry);
  }

  // The private slapd with the LDAP recipient in it, and the settings that
  // name it; false (the test skipped or failed) when it cannot start.
  bool start_ldap() {
    // On a start failure the reason goes into skipped_ so the caller can skip the test; under CI
    // the failure is also recorded. An empty skipped_ with false means adding the entry failed,
    // and that failure was already reported.
    std::string why;
    if (!slapd_.start(&why)) {
      if (under_ci()) ADD_FAILURE() << "slapd: " << why;
      skipped_ = why;
      return false;
    }
    const RsaWorld& w = rsa_world();
    test_support::SlapdServer::Entry entry;
    entry.cn = "sidorov";
    entry.objectClasses = {"device", "pkiUser", "dossarSerialHolder"};
    // 83 is 0x53, the LDAP leaf's serial in decimal.
    entry.serialDecimal = "83";
    entry.certificates = {w.ldap.party.der};
    if (!slapd_.add(entry, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
    // Points the settings at the private slapd on loopback, under the harness's suffix.
    ldap_settings("127.0.0.1", std::to_string(slapd_.port()), test_support::SlapdServer::suffix());
    return true;
  }

  // Help requests and certificate views are only recorded into help_ and viewed_, so the tests can
  // check what the window asked for.
  std::unique_ptr<CDecryptDlg> dialog(const QString& file, const QString& input) {
    DecryptDialogServices services;
    services.prompts = &prompts_;
    services.files = &files_;
    services.help = [this](int context) { help_.push_back(context); };
    services.viewer = [this](const QByteArray& c) { viewed_.push_back(c); };
    auto dlg = std::make_unique<CDecryptDlg>(std::move(services));
    DecryptRequest request;
    request.inputFile = file;
    request.sourceName = input;
    dlg->setRequest(request);
    return dlg;
  }
  // Reads the cell texts of column c, top to bottom, from the list's row model.
  static QStringList column(const CDecryptDlg& d, int c) {
    QStringList out;
    for (int r = 0; r < d.list()->rows().rowCount(); ++r) out << d.list()->rows().text(r, c);
    return out;
  }
  // Clicks the centre of the row's column-1 cell, so the selection changes the way a mouse click
  // would change it.
  void select(CDecryptDlg& d, int row) {
    const QRect rect = d.list()->visualRect(d.list()->rows().index(row, 1));
    QTest::mouseClick(d.list()->viewport(), Qt::LeftButton, {}, rect.center());
  }

  test_support::SlapdServer slapd_;
  std::string skipped_;
  ScriptedPromptService prompts_;
  ScriptedFileDialogService files_;
  std::vector<int> help_;
  std::vector<QByteArray> viewed_;
};

TEST_F(DecryptWindow, FourRecipientsFromEverySource) {
  // A non-empty skipped_ means slapd could not start here; otherwise a failure has already been
  // added.
  if (!start_ldap()) {
    if (!skipped_.empty()) GTEST_SKIP() << "slapd: " << skipped_;
    return;
  }
  const RsaWorld& w = rsa_world();
  auto dlg = dialog(path("docs/report.txt.enc"), path("docs/report.txt.enc"));
  ASSERT_TRUE(dlg->OnInitDialog());
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Расшифровать"));
  // Column 0 holds the padded recipient number and column 3 the hex serial. Column 6 holds the
  // profile, and only the executor's registry entry has one.
  EXPECT_EQ(column(*dlg, 0), QStringList({" 1 ", " 2 ", " 3 ", " 4 "}));
  EXPECT_EQ(column(*dlg, 1), QStringList({"Исполнитель Иванов", "Петров из справочника", "Сидоров из LDAP", ""}));
  EXPECT_EQ(column(*dlg, 2), QStringList({"RSA Root", "RSA Root", "RSA Root", "RSA Root"}));
  EXPECT_EQ(column(*dlg, 3), QStringList({"51", "52", "53", "54"}));
  EXPECT_EQ(column(*dlg, 6), QStringList({"Исполнитель", "", "", ""}));
  std::vector<int> images;
  for (int r = 0; r < dlg->list()->rows().rowCount(); ++r) images.push_back(dlg->list()->rows().row(r).image);
  // Row 1 matches the owner entry, row 2 the local directory, row 3 the LDAP entry, and row 4 is
  // found nowhere.
  EXPECT_EQ(images, std::vector<int>({kDecryptExecutor, kDecryptRegistered, kDecryptOther, kDecryptUnknown}));
  // Column 4 is filled only for a recipient whose certificate was found.
  EXPECT_FALSE(column(*dlg, 4)[2].isEmpty()) << "the LDAP certificate is described";
  EXPECT_TRUE(column(*dlg, 4)[3].isEmpty());
  // The executor's row is chosen; the names are proposed.
  EXPECT_EQ(dlg->list()->selectedRowList(), std::vector<int>({0}));
  EXPECT_TRUE(dlg->okButton()->isEnabled());
  EXPECT_TRUE(dlg->viewButton()->isEnabled());
  // The input field shows only the base name, and the proposed output drops ".enc" and stays
  // beside the input.
  EXPECT_EQ(dlg->inputEdit()->text(), QStringLiteral("report.txt.enc"));
  EXPECT_EQ(dlg->outputEdit()->text(), path("docs/report.txt"));
  // The unknown recipient can be looked at in the list but not chosen.
  select(*dlg, 3);
  EXPECT_EQ(dlg->list()->selectedRowList(), std::vector<int>({3}));
  EXPECT_FALSE(dlg->okButton()->isEnabled());
  EXPECT_FALSE(dlg->viewButton()->isEnabled());
  dlg->accept();
  EXPECT_TRUE(dlg->isVisible()) << "no certificate: nothing to decrypt with";
  // The LDAP row has a certificate, so OK is enabled and View passes that row's DER certificate to
  // the viewer.
  select(*dlg, 2);
  EXPECT_TRUE(dlg->okButton()->isEnabled());
  QTest::mouseClick(dlg->viewButton(), Qt::LeftButton);
  ASSERT_EQ(viewed_.size(), 1U);
  EXPECT_EQ(viewed_[0], bytes(w.ldap.party.der));
  // F1 reaches the help service with this window's context number.
  QTest::keyClick(dlg.get(), Qt::Key_F1);
  EXPECT_EQ(help_, std::vector<int>({71}));
  // Each label must be on a visible child whose "text" property matches exactly.
  for (const char* text : {"Получатели зашифрованного сообщения", "Имя расшифрованого файла", "Просмотр",
                           "Расшифровать", "Отменить", "Справка"}) {
    bool found = false;
    for (QWidget* child : dlg->findChildren<QWidget*>())
      found = found || (child->isVisible() && child->property("text").toString() == QString::fromUtf8(text));
    EXPECT_TRUE(found) << text;
  }
  EXPECT_EQ(dlg->findChild<QGroupBox*>()->title(), QStringLiteral("Файл для расшифрования "));
  // Reselects the executor row before the layout check and screenshot.
  select(*dlg, 0);
  gui_test::expect_no_clipped_text(dlg.get());
  gui_test::screenshot(dlg.get(), "decrypt_dialog");
}

TEST_F(DecryptWindow, NoToReplaceKeepsTheWindowOpen) {
  // An existing report.txt makes the proposed output name trigger the replace question.
  write_file("docs/report.txt", "an older report\n");
  auto dlg = dialog(path("docs/report.txt.enc"), path("docs/report.txt.enc"));
  ASSERT_TRUE(dlg->OnInitDialog());
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  // "..." offers the proposed name with the filter; the chosen name stands.
  files_.queue(path("docs/report-copy.txt"));
  QTest::mouseClick(dlg->browseButton(), Qt::LeftButton);
  ASSERT_EQ(files_.seen().size(), 1U);
  EXPECT_EQ(files_.seen()[0].filter, QStringLiteral("Все файлы (*.*)|*.*||"));
  EXPECT_EQ(files_.seen()[0].initialPath, path("docs/report.txt"));
  // Only the window's own question below, not the file dialog's as well.
  EXPECT_TRUE(files_.seen()[0].save);
  EXPECT_FALSE(files_.seen()[0].confirmOverwrite);
  EXPECT_EQ(dlg->outputEdit()->text(), path("docs/report-copy.txt"));
  // Back to the existing file, so OK has to ask before replacing it.
  dlg->outputEdit()->setText(path("docs/report.txt"));
  // No keeps the window open with result 0; the Yes queued next accepts it.
  prompts_.queue(IDNO);
  QTest::mouseClick(dlg->okButton(), Qt::LeftButton);
  ASSERT_EQ(prompts_.seen().size(), 1U);
  EXPECT_EQ(prompts_.seen()[0].text,
            QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(path("docs/report.txt")));
  EXPECT_EQ(prompts_.seen()[0].flags & MB_TYPEMASK, unsigned{MB_YESNO});
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), 0);
  prompts_.queue(IDYES);
  QTest::mouseClick(dlg->okButton(), Qt::LeftButton);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const DecryptAnswer a = dlg->answer(true);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.outputPath, path("docs/report.txt"));
  EXPECT_TRUE(a.replaceAgreed) << "the Yes goes with the answer: the operation does not ask again";
  // The executor row stayed selected from the start, so the answer carries entry "51".
  EXPECT_EQ(a.key.name, QStringLiteral("51"));
  EXPECT_EQ(a.key.serNum, bytes(rsa_world().executor.party.der));
  // No prompt came beyond the two that were queued.
  EXPECT_EQ(prompts_.unexpected(), 0);
  // The list keeps its column widths under its own entry.
  dlg.reset();
  const QString ini = IniColumnWidthProfile::defaultPath();
  EXPECT_TRUE(QString::fromStdString(read_file(ini)).contains(QStringLiteral("UnEncriptFile="))) << ini.toStdString();
}

// The file-state command through the widget UI: the window shows the file
// and its state, and OK ends the command.
TEST_F(DecryptWindow, FileStateShowsTheInformationWindow) {
  BoxPromptService boxes;
  WidgetUi ui(boxes);
  std::atomic<bool> done{false};
  int result = -1;
  std::thread worker([&] {
    const OperationUiScope scope(&ui);
    // report.txt is plain text, so the state text reports the document as unprotected or damaged.
    result = ShowFileState(path("docs/report.txt"));
    done.store(true);
  });
  CFileInfoDlg* info = dialog_test::wait_window<CFileInfoDlg>();
  EXPECT_NE(info, nullptr);
  if (info != nullptr) {
    EXPECT_EQ(info->nameEdit()->text(), path("docs/report.txt"));
    EXPECT_EQ(info->description(), QStringLiteral("Документ не защищен или испорчен!"));
    EXPECT_TRUE(dialog_test::click_button(info, QStringLiteral("OK")));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  worker.join();
  EXPECT_EQ(result, 0);
}

TEST_F(DecryptWindow, WithoutTheExecutorRowZeroIsChosenAndAMissingFileIsRefused) {
  // No LDAP server answers: the LDAP recipient stays unknown.
  ldap_settings("127.0.0.1", std::to_string(test_support::free_loopback_port()), test_support::SlapdServer::suffix());
  // With no owner, entry "51" still counts as registered, and the selection falls to row 0.
  set_executor("");
  auto dlg = dialog(path("docs/report.txt.enc"), path("docs/report.txt.enc"));
  ASSERT_TRUE(dlg->OnInitDialog());
  std::vector<int> images;
  for (int r = 0; r < dlg->list()->rows().rowCount(); ++r) images.push_back(dlg->list()->rows().row(r).image);
  EXPECT_EQ(images, std::vector<int>({kDecryptRegistered, kDecryptRegistered, kDecryptUnknown, kDecryptUnknown}));
  EXPECT_EQ(dlg->list()->selectedRowList(), std::vector<int>({0}));

  // A body that does not read is no message to the toolkit: nothing listed,
  // nothing to choose.
  const std::string whole = read_file(path("docs/report.txt.enc"));
  // The first 120 bytes of the DER message do not parse. OnInitDialog still succeeds, but it lists
  // no rows and OK stays disabled.
  write_file("docs/junk.enc", whole.substr(0, 120));
  auto junk = dialog(path("docs/junk.enc"), path("docs/junk.enc"));
  EXPECT_TRUE(junk->OnInitDialog());
  EXPECT_EQ(junk->list()->rows().rowCount(), 0);
  EXPECT_FALSE(junk->okButton()->isEnabled());
  // A file that cannot be read at all shows the toolkit's error and is refused.
  auto gone = dialog(path("docs/gone.enc"), path("docs/gone.enc"));
  EXPECT_FALSE(gone->OnInitDialog());
  ASSERT_EQ(ui_.messages().size(), 1U);
  EXPECT_EQ(ui_.messages()[0].text, error_text_loader().ErrorMessage(quillon2::QL_ERR_INPUT));
}

// The window keeps the description exactly as given, with CRLF line ends, while its edit shows
// plain LF lines.
TEST_F(DecryptWindow, FileInformationShowsItsTexts) {
  CFileInfoDlg dlg;
  const QString text = QStringLiteral("Файл подписан.\r\n Подпись №1\r\n Результат проверки: ПОДПИСЬ ПОДТВЕРЖДЕНА\r\n");
  dlg.setTexts(QStringLiteral("/home/u/docs/report.txt.sgn"), text);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Информация ..."));
  EXPECT_EQ(dlg.findChild<QGroupBox*>()->title(), QStringLiteral(" Имя файла "));
  EXPECT_EQ(dlg.nameEdit()->text(), QStringLiteral("/home/u/docs/report.txt.sgn"));
  EXPECT_TRUE(dlg.nameEdit()->isReadOnly());
  EXPECT_TRUE(dlg.descriptionEdit()->isReadOnly());
  EXPECT_EQ(dlg.description(), text);
  // The text edit turns each CRLF into LF, while description() still returns the original text.
  EXPECT_EQ(dlg.descriptionEdit()->toPlainText(), QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  gui_test::expect_no_clipped_text(&dlg);
  gui_test::screenshot(&dlg, "file_info_dialog");
  EXPECT_TRUE(dialog_test::click_button(&dlg, QStringLiteral("OK")));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace dsutils::widgets
