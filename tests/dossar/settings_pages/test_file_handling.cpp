// The file processing page over a scratch directory of real certificates:
// the fill and its images, the saved recipients restored and pruned only
// when an entry is really gone, the IsAuto rule, moves, and the column
// widths kept in the registry store.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dossar/settings/pages/file_handling_page.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/widgets/recipients_page.h"
#include "platform/registry/registry_key.h"
#include "tests/dossar/settings_pages/pages_fixture.h"
#include "tests/dsutils/com/recipient_directory.h"
#include "tests/support/gui_test.h"

namespace dossar::settings::testing {
namespace {

using dsutils::testing::add_other_user;
using dsutils::testing::add_personal_entry;
using dsutils::testing::make_user_certificate;
using dsutils::testing::serial_text;
using dsutils::testing::set_executor_entry;
using dsutils::testing::store_users_bytes;
using dsutils::testing::stored_users;

// Each test gets real certificates from the test directory helpers. They are described through one
// crypto session shared by the whole suite, and every certificate the page asks to view is
// recorded.
class FileHandlingPage : public PagesTest {
 protected:
  // The test crypto is started once per suite. ready_ is checked in every SetUp, so a failed start
  // fails each test rather than being silently ignored.
  static void SetUpTestSuite() {
    ready_ = dsutils::testing::start_test_crypto();
    // The suite owns this session: it is opened here and closed and deleted in TearDownTestSuite.
    session_ = new dsutils::CryptoSession();
    session_->Open();
  }
  static void TearDownTestSuite() {
    session_->Close();
    delete session_;
  }
  void SetUp() override {
    PagesTest::SetUp();
    ASSERT_TRUE(ready_);
    // The description fails when the session cannot parse the DER. Cells 1 to 5 of recipient_cells
    // fill the page's fields, and the issuer name joins eight distinguished-name parts with '|'.
    deps_.describe = [](const QByteArray& der, CertificateDescription& d) {
      dsutils::CertificateInfo info;
      if (session_->GetCertificateInfo(der, info) != 0) return false;
      const QStringList cells = dsutils::widgets::recipient_cells(0, info, QString());
      d.owner = cells[1];
      d.issuer = cells[2];
      d.serial = cells[3];
      d.notBefore = cells[4];
      d.notAfter = cells[5];
      const dsutils::DistinguishedName& n = info.issuer;
      d.issuerName = QString::fromUtf8(n.C + '|' + n.SP + '|' + n.L + '|' + n.O + '|' + n.OU + '|' + n.T + '|' + n.CN +
                                       '|' + n.Email);
      return true;
    };
    // Every certificate the page asks to view is kept, so a test can count how many View requests
    // reached it.
    deps_.view = [this](const QByteArray& der) { viewed_.push_back(der); };
  }
  // Hex text builds the names: serial 0x61 gives owner "Пользователь 61" and alias "Псевдоним 61".
  void users(std::initializer_list<long> serials) {
    for (long s : serials) {
      const QByteArray der = make_user_certificate(QStringLiteral("Пользователь %1").arg(s, 0, 16), s);
      ASSERT_FALSE(der.isEmpty());
      ASSERT_TRUE(add_other_user(serial_text(s), der, QStringLiteral("Псевдоним %1").arg(s, 0, 16)));
    }
  }
  // Two personal entries are added, 0x71 and 0x72. Each has its Email emptied through its registry
  // key, and 0x71 is made the executor entry.
  void personal() {
    for (long s : {0x71L, 0x72L}) {
      const QByteArray der = make_user_certificate(QStringLiteral("Личный %1").arg(s, 0, 16), s);
      ASSERT_TRUE(add_personal_entry(serial_text(s), der, QStringLiteral("Свой %1").arg(s, 0, 16)));
      platform::reg::RegistryKey entry;
      ASSERT_TRUE(entry.OpenKey(platform::reg::HKEY_CURRENT_USER,
                                std::string(kSettingsRoot) + "\\Certificats\\Owner\\" + serial_text(s).toStdString()));
      ASSERT_TRUE(entry.SetString("Email", ""));
    }
    ASSERT_TRUE(set_executor_entry(serial_text(0x71)));
  }
  // Reads one column's text from every row of the list's model, in display order.
  static QStringList column(const SortableListCtrl& list, int c) {
    QStringList out;
    for (int r = 0; r < list.rows().rowCount(); ++r) out << list.rows().text(r, c);
    return out;
  }
  // Collects each row's image index, in row order.
  static std::vector<int> images(const SortableListCtrl& list) {
    std::vector<int> out;
    for (int r = 0; r < list.rows().rowCount(); ++r) out.push_back(list.rows().row(r).image);
    return out;
  }
  // Writes the IsAuto flag and recipient serials through the page store, the same store the page
  // reads from when it opens.
  void saveUsers(std::uint32_t isAuto, const QStringList& names) {
    ASSERT_TRUE(store_.SetEncryptSettings(isAuto, names));
  }
  // Reads the list back through the engine's own reader, so the checks see what the engine would
  // use, not what the page's store believes it wrote.
  static QStringList engineUsers() {
    std::uint32_t isAuto = 0;
    QStringList users;
    dsutils::EngineHelper().GetEncryptSettings(isAuto, users);
    return users;
  }

  static inline dsutils::CryptoSession* session_ = nullptr;
  static inline bool ready_ = false;
  std::vector<QByteArray> viewed_;
};

// Here 0x63 is saved in lower case yet still lands in the recipients, so serials match regardless
// of case. Recipients keep the saved order (63, 71), and the directory keeps the rest: other users
// first, then personal entry 72.
TEST_F(FileHandlingPage, FillOrderImagesAndRestoredRecipients) {
  users({0x61, 0x62, 0x63});
  personal();
  saveUsers(1, {serial_text(0x63).toLower(), serial_text(0x71)});
  CFileHandlingPage page(deps_);
  const SortableListCtrl& d = *page.directoryList();
  const SortableListCtrl& r = *page.recipientsList();
  EXPECT_EQ(column(d, 1), (QStringList{"Пользователь 61", "Пользователь 62", "Личный 72"}));
  // The number column counts rows from 1 in each list on its own.
  EXPECT_EQ(column(d, 0), (QStringList{"1", "2", "3"}));
  EXPECT_EQ(images(d), (std::vector<int>{0, 0, 2}));
  EXPECT_EQ(column(r, 1), (QStringList{"Пользователь 63", "Личный 71"}));
  EXPECT_EQ(column(r, 0), (QStringList{"1", "2"}));
  EXPECT_EQ(images(r), (std::vector<int>{0, 1}));
  EXPECT_EQ(column(r, 6), (QStringList{"Псевдоним 63", "Свой 71"}));
  // The box is checked and enabled because IsAuto was saved as 1 and the recipients list is not
  // empty.
  EXPECT_TRUE(page.autoBox()->isChecked());
  EXPECT_TRUE(page.autoBox()->isEnabled());
  QStringList headings;
  for (int c = 0; c < d.rows().columnCount(); ++c)
    headings << d.rows().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(headings, (QStringList{"№", "Владелец", "Издатель", "Серийный номер", "Начало периода", "Конец периода",
                                   "Псевдоним"}));
  page.show();
  gui_test::screenshot(&page, "settings_file_handling_page");
  gui_test::expect_no_english(&page);
  gui_test::expect_no_clipped_text(&page);
}

// 7F7F has no entry in the directory. It is dropped from the stored list even though the page is
// closed with Cancel.
TEST_F(FileHandlingPage, DeletedCertificatePrunedEvenOnCancel) {
  users({0x61, 0x62});
  saveUsers(1, {serial_text(0x61), QStringLiteral("7F7F"), serial_text(0x62)});
  CFileHandlingPage page(deps_);
  page.reject();
  EXPECT_EQ(engineUsers(), (QStringList{serial_text(0x61), serial_text(0x62)}));
}

// A stored entry whose bytes do not parse leaves the fill incomplete. Then nothing is pruned, not
// even the unknown 7F7F, and the stored bytes stay exactly as they were.
TEST_F(FileHandlingPage, UndecodableCertificateLeavesUsersByteIdentical) {
  users({0x61});
  ASSERT_TRUE(add_other_user(QStringLiteral("5A"), QByteArray("not a certificate"), QString()));
  saveUsers(1, {QStringLiteral("5A"), QStringLiteral("7F7F"), serial_text(0x61)});
  const QByteArray before = stored_users();
  CFileHandlingPage page(deps_);
  EXPECT_FALSE(page.fillComplete());
  page.reject();
  EXPECT_EQ(stored_users(), before);
  // An unreadable list is neither used nor touched.
  ASSERT_TRUE(store_users_bytes(QByteArray("\x05\x00\x01", 3)));
  const QByteArray damaged = stored_users();
  CFileHandlingPage again(deps_);
  EXPECT_EQ(again.recipientsList()->rows().rowCount(), 0);
  again.reject();
  EXPECT_EQ(stored_users(), damaged);
}

// The saved list holds only an unknown serial, so the recipients start empty and the auto box is
// unchecked and disabled despite IsAuto 1. Adding a row enables it but leaves it clear, and Clear
// both clears and disables it again.
TEST_F(FileHandlingPage, IsAutoRule) {
  users({0x61});
  saveUsers(1, {QStringLiteral("7F7F")});
  CFileHandlingPage page(deps_);
  EXPECT_FALSE(page.autoBox()->isChecked());
  EXPECT_FALSE(page.autoBox()->isEnabled());
  page.show();
  page.directoryList()->selectRow(0, true);
  page.OnAdd();
  EXPECT_TRUE(page.autoBox()->isEnabled());
  EXPECT_FALSE(page.autoBox()->isChecked());
  page.autoBox()->click();
  EXPECT_TRUE(page.autoBox()->isChecked());
  page.OnClear();
  EXPECT_FALSE(page.autoBox()->isChecked());
  EXPECT_FALSE(page.autoBox()->isEnabled());
}

// Rows 1 and 3 (62 and 64) are not next to each other. Both move in directory order, and each list
// is renumbered from 1.
TEST_F(FileHandlingPage, TwoRowsMovedKeepOrderAndRenumberBothLists) {
  users({0x61, 0x62, 0x63, 0x64});
  saveUsers(0, {});
  CFileHandlingPage page(deps_);
  page.show();
  SortableListCtrl& d = *page.directoryList();
  d.setFocus();
  d.clearSelection();
  // Select with Rows adds a whole row to the selection without dropping the one already selected.
  d.selectionModel()->select(d.model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  d.selectionModel()->select(d.model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  page.OnAdd();
  EXPECT_EQ(column(*page.recipientsList(), 1), (QStringList{"Пользователь 62", "Пользователь 64"}));
  EXPECT_EQ(column(*page.recipientsList(), 0), (QStringList{"1", "2"}));
  EXPECT_EQ(column(d, 1), (QStringList{"Пользователь 61", "Пользователь 63"}));
  EXPECT_EQ(column(d, 0), (QStringList{"1", "2"}));
  // After the move the Add button is disabled.
  EXPECT_FALSE(page.addButton()->isEnabled());
  // "Просмотр" with exactly one row selected only.
  SortableListCtrl& r = *page.recipientsList();
  // With both rows selected View does nothing; it acts only when exactly one row is selected.
  r.selectAll();
  page.OnView();
  EXPECT_TRUE(viewed_.empty());
  r.clearSelection();
  r.selectRow(1, true);
  page.OnView();
  ASSERT_EQ(viewed_.size(), 1U);
  // OK stores the recipients in the order the list shows them.
  QTest::mouseClick(page.okButton(), Qt::LeftButton);
  EXPECT_EQ(engineUsers(), (QStringList{serial_text(0x62), serial_text(0x64)}));
}

// Only the recipients list's widths are stored, in the registry store's
// profile key, and nothing goes to the library's INI file.
TEST_F(FileHandlingPage, ColumnWidthsLandInTheRegistryStore) {
  users({0x61});
  saveUsers(0, {serial_text(0x61)});
  CFileHandlingPage page(deps_);
  page.show();
  QTest::mouseClick(page.okButton(), Qt::LeftButton);
  const QString hex =
      storedHex(QStringLiteral("Dossar"), QStringLiteral("ColumnWidths"), QStringLiteral("EditCertOutputEnc"));
  // The stored REG_SZ data is UTF-8 plus a terminator, as sz_hex shows, so chopped(1) drops that
  // terminator.
  const QString widths = QString::fromUtf8(QByteArray::fromHex(hex.toLatin1())).chopped(1);
  // Seven commas with one at the end means seven widths, each followed by a comma, one for each of
  // the seven columns.
  EXPECT_EQ(widths.count(QLatin1Char(',')), 7) << widths.toStdString();
  EXPECT_TRUE(widths.endsWith(QLatin1Char(','))) << widths.toStdString();
  EXPECT_EQ(widths.section(QLatin1Char(','), 1, 1).toInt(), page.recipientsList()->columnWidth(1));
  EXPECT_TRUE(storedHex(QStringLiteral("Dossar"), QStringLiteral("ColumnWidths"), QStringLiteral("EditCertInputEnc"))
                  .isEmpty());
  EXPECT_FALSE(QFile::exists(path("config/dossar/DSUtils.ini")));
  // The key is the framework's profile key of the program.
  platform::reg::RegistryKey key;
  // The registry API reading the same value must agree with what sqlite3 read straight from the
  // database file.
  EXPECT_TRUE(key.OpenKey(platform::reg::HKEY_CURRENT_USER, kColumnWidthsKey));
  std::string text;
  EXPECT_TRUE(key.QueryString("EditCertOutputEnc", text));
  EXPECT_EQ(QString::fromStdString(text), widths);
}

// One user is added, auto is ticked and OK is pressed inside the shown dialog. After the entry
// function returns, the engine's reader sees IsAuto 1 and that single serial.
TEST_F(FileHandlingPage, EntryFunctionStoresOnOk) {
  users({0x61});
  saveUsers(0, {});
  when_shown<CFileHandlingPage>([](CFileHandlingPage* page) {
    page->directoryList()->selectRow(0, true);
    page->OnAdd();
    page->autoBox()->click();
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowFileSettings(nullptr, deps_));
  std::uint32_t isAuto = 0;
  QStringList users;
  ASSERT_TRUE(dsutils::EngineHelper().GetEncryptSettings(isAuto, users));
  EXPECT_EQ(isAuto, 1U);
  EXPECT_EQ(users, QStringList{serial_text(0x61)});
}

}  // namespace
}  // namespace dossar::settings::testing
