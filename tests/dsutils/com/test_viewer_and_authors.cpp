// The certificate viewer's loader (a fake viewer that records, none, one
// without its export, and the stand-in's window) and the author list shared
// by the sign dialog and the sign page.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include "crypto/cclib/ossl_owners.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/widgets/author_list.h"
#include "platform/dynlib.h"
#include "tests/dsutils/com/com_test_util.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using dialog_test::LibPath;

using dialog_test::recorded;

// The stand-in viewer's window on screen, null when there is none.
QDialog* shown_viewer() {
  // Scans every top-level widget. When more than one visible widget has this name, the last one in
  // the list is returned.
  QDialog* viewer = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("DSCertificatsViewer") && w->isVisible()) viewer = qobject_cast<QDialog*>(w);
  return viewer;
}

TEST(ViewerLoader, HandsTheBytesToTheViewerFoundByName) {
  // Made before the loader and kept for the whole test, so every lookup and call happens under it.
  LibPath lib(FAKE_VIEWER_DIR);
  CertificateViewerLoader loader;
  ASSERT_TRUE(loader.available());
  const QByteArray der("\x30\x03\x02\x01\x05", 5);
  // Only the nonempty buffer may reach the fake. A record count of 1 proves the empty call was
  // dropped, and the recorded bytes must equal these five.
  loader.ShowBuffer(der);
  loader.ShowBuffer(QByteArray());  // nothing to show: not handed on
  std::string bytes;
  EXPECT_EQ(recorded(FAKE_VIEWER_DIR, bytes), 1);
  EXPECT_EQ(bytes, der.toStdString());
}

TEST(ViewerLoader, HandsAFilePathToTheViewerAsItIs) {
  LibPath lib(FAKE_VIEWER_DIR);
  CertificateViewerLoader loader;
  ASSERT_TRUE(loader.fileAvailable());
  // Cyrillic letters, spaces and '№' must reach the viewer byte for byte, with no re-encoding.
  const std::string path = "/tmp/Сертификаты банка/ключ №1.der";
  loader.ShowFile(path.c_str());
  loader.ShowFile("");       // nothing to show: not handed on
  loader.ShowFile(nullptr);  // nor this
  std::string bytes;
  EXPECT_EQ(recorded(FAKE_VIEWER_DIR, bytes), 1);
  EXPECT_EQ(bytes, path);
}

TEST(ViewerLoader, WithoutTheLibraryOrItsExportNothingHappens) {
  // Covers both a folder without the library and one whose library lacks the export. Each must
  // leave both checks false and both calls harmless.
  for (const char* dir : {EMPTY_DIR, FAKE_VIEWER_NOEXPORT_DIR}) {
    LibPath lib(dir);
    CertificateViewerLoader loader;
    EXPECT_FALSE(loader.available()) << dir;
    EXPECT_FALSE(loader.fileAvailable()) << dir;
    loader.ShowBuffer(QByteArray("\x30\x00", 2));  // must not crash or show anything
    loader.ShowFile("/tmp/x.der");
  }
  std::string bytes;
  // Only the no-export folder's library could have recorded anything; 0 shows the loader never
  // called into it.
  EXPECT_EQ(recorded(FAKE_VIEWER_NOEXPORT_DIR, bytes), 0);
  // Any visible top-level would mean the loader showed something despite having no viewer.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

TEST(ViewerLoader, TheStandInShowsTheCertificateFields) {
  LibPath lib(STANDIN_DIR);
  CertificateViewerLoader loader;
  ASSERT_TRUE(loader.available());
  // A self-signed RSA certificate: no issuer certificate, and the same key signs.
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::pki_new_key(test_support::PkiKeyType::kRsa));
  ASSERT_TRUE(key);
  test_support::PkiCertSpec spec;
  spec.common_name = "Viewer Test";
  spec.serial = 0x1234;
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_TRUE(cert);
  const std::vector<unsigned char> der = test_support::to_der(cert.get());
  loader.ShowBuffer(der.data(), static_cast<qsizetype>(der.size()));
  QDialog* viewer = shown_viewer();
  ASSERT_NE(viewer, nullptr);
  // Lets queued events run before the labels are read.
  QApplication::processEvents();
  EXPECT_TRUE(viewer->findChild<QLabel*>(QStringLiteral("subject"))->text().contains(QLatin1String("Viewer Test")));
  EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("serial"))->text(), QLatin1String("1234"));
  EXPECT_FALSE(viewer->findChild<QLabel*>(QStringLiteral("notAfter"))->text().isEmpty());
  gui_test::expect_no_clipped_text(viewer);
  gui_test::screenshot(viewer, "certificate_viewer_standin");
  // The QPointer turns null when the dialog is destroyed, so the wait passes only if closing frees
  // it rather than just hiding it.
  QPointer<QDialog> gone(viewer);
  viewer->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
}

TEST(ViewerLoader, TheStandInReadsAPemFileByItsPath) {
  LibPath lib(STANDIN_DIR);
  CertificateViewerLoader loader;
  ASSERT_TRUE(loader.fileAvailable());
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::pki_new_key(test_support::PkiKeyType::kRsa));
  ASSERT_TRUE(key);
  test_support::PkiCertSpec spec;
  spec.common_name = "File Viewer Test";
  spec.serial = 0x4321;
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_TRUE(cert);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The same encodeName form of this Cyrillic path is used to write the file and to hand it over,
  // so both sides see the same bytes.
  const QString path = dir.filePath(QStringLiteral("сертификат.pem"));
  {
    // The inner scope frees the BIO before ShowFile, so the PEM is flushed and closed when the
    // viewer reads it.
    BIO* out = BIO_new_file(QFile::encodeName(path).constData(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PEM_write_bio_X509(out, cert.get()), 1);
    BIO_free(out);
  }
  loader.ShowFile(QFile::encodeName(path).constData());
  QDialog* viewer = shown_viewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(
      viewer->findChild<QLabel*>(QStringLiteral("subject"))->text().contains(QLatin1String("File Viewer Test")));
  EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("serial"))->text(), QLatin1String("4321"));
  QPointer<QDialog> gone(viewer);
  viewer->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
}

// The stand-in speaks the system's language: Russian labels and button, and
// validity in the system's date form "dd.MM.yyyy HH:mm:ss", as the
// certificate holds it (a UTCTime and a GeneralizedTime).
TEST(ViewerRussian, TextsAndDatesInTheSystemsForm) {
  LibPath lib(STANDIN_DIR);
  CertificateViewerLoader loader;
  ASSERT_TRUE(loader.available());
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::pki_new_key(test_support::PkiKeyType::kRsa));
  ASSERT_TRUE(key);
  test_support::PkiCertSpec spec;
  spec.common_name = "Даты";
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_TRUE(cert);
  // The viewer shows, it does not verify: the times are set after signing.
  qcrypto::UniquePtr<ASN1_TIME> from(ASN1_TIME_new());
  qcrypto::UniquePtr<ASN1_TIME> to(ASN1_TIME_new());
  ASSERT_TRUE(from && to);
  // The UTCTime fields read YYMMDDhhmmss, so "26 12 12 07 04 36" must show as "12.12.2026
  // 07:04:36". The GeneralizedTime carries a four-digit year, 2051.
  ASSERT_EQ(ASN1_UTCTIME_set_string(from.get(), "261212070436Z"), 1);
  ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(to.get(), "20510301235901Z"), 1);
  ASSERT_EQ(X509_set1_notBefore(cert.get(), from.get()), 1);
  ASSERT_EQ(X509_set1_notAfter(cert.get(), to.get()), 1);
  const std::vector<unsigned char> der = test_support::to_der(cert.get());
  loader.ShowBuffer(der.data(), static_cast<qsizetype>(der.size()));
  QDialog* viewer = shown_viewer();
  ASSERT_NE(viewer, nullptr);
  QApplication::processEvents();
  EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("notBefore"))->text(), QStringLiteral("12.12.2026 07:04:36"));
  EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("notAfter"))->text(), QStringLiteral("01.03.2051 23:59:01"));
  const QList<QAbstractButton*> buttons = viewer->findChildren<QAbstractButton*>();
  // Exactly one button, and it must be the Russian close button.
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons.front()->text(), QStringLiteral("Закрыть"));
  // No Latin word anywhere but in the certificate's own fields.
  QStringList texts{viewer->windowTitle()};
  // Named labels hold certificate fields. The unnamed ones are fixed captions, collected with the
  // title in the order findChildren returns them.
  for (QLabel* label : viewer->findChildren<QLabel*>())
    if (label->objectName().isEmpty()) texts << label->text();
  EXPECT_EQ(texts, (QStringList{"Сертификат",
                                "Владелец:", "Издатель:", "Серийный номер:", "Действителен с:", "Действителен по:"}));
  gui_test::screenshot(viewer, "certificate_viewer_russian");
  QPointer<QDialog> gone(viewer);
  // Closes through the button itself, so the button's own handler must destroy the dialog.
  buttons.front()->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
}

class AuthorList : public com_test::ScratchTest {
 protected:
  // Writes an owner entry under Owner\<name>. SerNum holds the name's own bytes, which lets a test
  // check serNum against "a". readable false leaves SerNum out, and FillAuthorList drops such an
  // entry.
  void entry(const std::string& name, const std::string& profile, bool readable = true) {
    platform::reg::RegistryKey e;
    open_key(e, "\\Certificats\\Owner\\" + name);
    ASSERT_TRUE(e.SetString("Profile", profile));
    ASSERT_TRUE(e.SetString("Path", "/keys/" + name));
    ASSERT_TRUE(e.SetString("File", name + ".key"));
    ASSERT_TRUE(e.SetDword("SCZI", 0));
    if (readable) {
      ASSERT_TRUE(e.SetBinary("SerNum", name.data(), static_cast<std::uint32_t>(name.size())));
    }
  }
  // Names the executor by its entry name in the Owner value.
  void executor(const std::string& name) {
    platform::reg::RegistryKey owner;
    open_key(owner, "\\Certificats\\Owner");
    ASSERT_TRUE(owner.SetString("Owner", name));
  }
};

TEST_F(AuthorList, EntriesInStoreOrderSortedByProfileWithTheExecutorSelected) {
  entry("b", "Борисов");
  entry("a", "яковлев");
  entry("c", "Алексеев");
  entry("d", "broken", false);  // no certificate: dropped
  executor("a");
  QString name;
  QStringList names;
  // Enumeration gives a, b, c, d although they were written b, a, c, d. The unreadable d is still
  // enumerated.
  for (std::uint32_t i = 0; engine_helper().EnumOwnerEntry(i, name); ++i) names << name;
  EXPECT_EQ(names, (QStringList{"a", "b", "c", "d"}));

  QComboBox combo;
  std::vector<OwnerRecord> authors;
  // Here d is dropped. The combo is ordered by profile, and the return value is the combo index of
  // the executor's profile: a's profile "яковлев" is third, so 2.
  const int selected = FillAuthorList(combo, authors);
  ASSERT_EQ(authors.size(), 3u);
  EXPECT_EQ(authors[0].name, "a");  // reading order
  EXPECT_EQ(authors[1].name, "b");
  EXPECT_EQ(authors[2].name, "c");
  ASSERT_EQ(combo.count(), 3);
  EXPECT_EQ(combo.itemText(0), QStringLiteral("Алексеев"));
  EXPECT_EQ(combo.itemText(1), QStringLiteral("Борисов"));
  EXPECT_EQ(combo.itemText(2), QStringLiteral("яковлев"));
  EXPECT_EQ(selected, 2);
  EXPECT_EQ(combo.currentIndex(), 2);
  // The selected combo item, index 2, maps back to a's record, even though authors[2] is c.
  const OwnerRecord* chosen = SelectedAuthor(combo, authors);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name, "a");
  EXPECT_EQ(chosen->path, "/keys/a");
  EXPECT_EQ(chosen->serNum, QByteArray("a"));
}

TEST_F(AuthorList, NoExecutorSelectsNothingAndNoDirectoryGivesAnEmptyList) {
  QComboBox combo;
  std::vector<OwnerRecord> authors;
  // An empty store gives no items, no selection, and -1.
  EXPECT_EQ(FillAuthorList(combo, authors), -1);
  EXPECT_EQ(combo.count(), 0);
  EXPECT_EQ(SelectedAuthor(combo, authors), nullptr);

  entry("x", "X");
  // The executor names an entry that does not exist. The same combo and vector are reused; one
  // item is listed and none selected.
  executor("gone");
  EXPECT_EQ(FillAuthorList(combo, authors), -1);
  EXPECT_EQ(combo.count(), 1);
  EXPECT_EQ(combo.currentIndex(), -1);
  EXPECT_EQ(SelectedAuthor(combo, authors), nullptr);
}

}  // namespace
}  // namespace dsutils::widgets
