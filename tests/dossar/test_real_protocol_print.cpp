// The real program over a signed file, as a person uses it: `dossar
// <file>.sgn` on an X server of its own (Xvfb) with a settings tree of the
// test PKI; clicks by xdotool on "Печать", "Да", the preview's
// "Печать...", "Просмотр" and "Закрыть". The stamp goes to the printing
// library's PDF target (DOSSAR_PRINT_PDF), the document opens with the
// desktop's default program (a recording program of the scratch data
// folder), and the program ends with the signed file back in its place.
// Every process is started here and stopped by its own handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry_key.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"

namespace dsutils {
namespace {

using dsutils::testing::bytes;
using dsutils::testing::under_ci;
using dsutils::testing::UnpackFixture;

const std::string kDocument = "printed and opened from the real program\n";

class RealDossarProtocolPrint : public UnpackFixture {
 protected:
  void SetUp() override {
    UnpackFixture::SetUp();
    QStringList missing;
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "xwdtopnm", "pdfinfo", "pdftotext", "update-desktop-database"}) {
      tools_[tool] = QStandardPaths::findExecutable(QString::fromLatin1(tool));
      if (tools_[tool].isEmpty()) missing << QString::fromLatin1(tool);
    }
    if (!missing.isEmpty()) {
      const std::string reason = "missing: " + missing.join(QLatin1Char(' ')).toStdString();
      if (under_ci()) FAIL() << reason;
      GTEST_SKIP() << reason;
    }
    ASSERT_TRUE(use_scratch_tmp({"docs", "run", "config", "data/applications"}));
    ASSERT_TRUE(QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The settings tree: the CA trusted, the signer in the directory under
    // its serial, no extraction after the window. No template is set, as
    // after an installation: "Печать" fills the stamp template shipped with
    // the programs (the build tree keeps it where an installation puts it).
    platform::reg::RegistryKey ca, users, log;
    open_key(ca, "\\Certificats\\Ca");
    const std::vector<unsigned char> caDer = test_support::to_der(test_ca_certificate());
    ASSERT_TRUE(ca.SetBinary("CA", caDer.data(), static_cast<std::uint32_t>(caDer.size())));
    directory_user("2A", bytes(partyA().der));
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetDword("UnPackDoc", 0));
    // The desktop's default program for text: the recording program.
    std::ofstream(path("data/applications/dossar-recorder.desktop").toStdString())
        << "[Desktop Entry]\nType=Application\nName=Dossar recorder\nExec=" << FAKE_OPENER
        << " %f\nMimeType=text/plain;\n";
    std::ofstream(path("config/mimeapps.list").toStdString())
        << "[Default Applications]\ntext/plain=dossar-recorder.desktop\n";
    ASSERT_EQ(Run("update-desktop-database", {path("data/applications")}, nullptr), 0);
    write_file("docs/doc.txt", kDocument);
    ASSERT_EQ(sign(path("docs/doc.txt"), path("docs/doc.txt.sgn"), {&partyA()}, true), quillon2::QL_OK);
    ASSERT_TRUE(QFile::remove(path("docs/doc.txt")));
    signed_ = read_file(path("docs/doc.txt.sgn"));
    StartServer();
  }

  void TearDown() override {
    // Newest first: the program, then the server.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      QProcess* p = it->get();
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(3000)) {
        p->kill();
        p->waitForFinished(3000);
      }
    }
    processes_.clear();
    UnpackFixture::TearDown();
  }

  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DOSSAR_TEST_UI_SCRIPT"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    env.insert(QStringLiteral("DOSSAR_LIB_PATH"), QStringLiteral(DOSSAR_LIB_DIR ":" DOSSAR_STANDIN_LIB_DIR));
    env.insert(QStringLiteral("DOSSAR_PRINT_PDF"), path("stamp.pdf"));
    env.insert(QStringLiteral("FAKE_OPENER_OUT"), path("opened.txt"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return env;
  }

  QProcess* Start(const QString& program, const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(Env());
    p->setProgram(program);
    p->setArguments(args);
    p->setStandardInputFile(QProcess::nullDevice());
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start();
    if (!p->waitForStarted(5000)) {
      ADD_FAILURE() << "cannot start " << program.toStdString();
      return nullptr;
    }
    processes_.push_back(std::move(p));
    return processes_.back().get();
  }

  // A short tool run to its end: its status, its output into `out`.
  int Run(const char* tool, const QStringList& args, QString* out) {
    QProcess p;
    p.setProcessEnvironment(Env());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(tools_[tool], args);
    if (!p.waitForFinished(20000)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << tool << " did not finish";
      return -1;
    }
    if (out != nullptr) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  void StartServer() {
    for (int n = 120 + static_cast<int>(QCoreApplication::applicationPid() % 150); n < 500; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
          QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
        continue;
      display_ = QStringLiteral(":%1").arg(n);
      QProcess* server =
          Start(tools_["Xvfb"], {display_, QStringLiteral("-screen"), QStringLiteral("0"),
                                 QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      ASSERT_NE(server, nullptr);
      const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
      if (QTest::qWaitFor([&] { return QFile::exists(socket) || server->state() == QProcess::NotRunning; }, 10000) &&
          server->state() == QProcess::Running)
        return;
      processes_.pop_back();  // taken meanwhile by another server
    }
    FAIL() << "no free display for Xvfb";
  }

  // The visible window whose name is exactly `name` (the largest one), as
  // its absolute rectangle.
  std::optional<QRect> Window(const QString& name) {
    QString ids;
    if (Run("xdotool",
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QLatin1Char('^') + QRegularExpression::escape(name) + QLatin1Char('$')},
            &ids) != 0)
      return std::nullopt;
    std::optional<QRect> best;
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      QString shell;
      Run("xdotool", {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, &shell);
      std::map<QString, int> v;
      for (const QString& line : shell.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0) v[line.left(eq)] = line.mid(eq + 1).toInt();
      }
      const QRect r(v[QStringLiteral("X")], v[QStringLiteral("Y")], v[QStringLiteral("WIDTH")],
                    v[QStringLiteral("HEIGHT")]);
      if (r.width() > 50 && (!best || r.width() * r.height() > best->width() * best->height())) best = r;
    }
    return best;
  }
  std::optional<QRect> WaitWindow(const QString& name, int ms = 60000) {
    std::optional<QRect> found;
    if (!QTest::qWaitFor([&] { return (found = Window(name)).has_value(); }, ms)) return std::nullopt;
    return found;
  }
  void Click(QPoint at) {
    Run("xdotool",
        {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
         QStringLiteral("1")},
        nullptr);
  }

  // The whole screen as <screenshots>/<name>.png.
  void RootPicture(const std::string& name) {
    QProcess xwd;
    xwd.setProcessEnvironment(Env());
    xwd.setStandardOutputFile(path("root.xwd"));
    xwd.start(tools_["xwd"], {QStringLiteral("-root"), QStringLiteral("-silent")});
    ASSERT_TRUE(xwd.waitForFinished(10000));
    QProcess convert;
    convert.setStandardInputFile(path("root.xwd"));
    convert.setStandardOutputFile(path("root.pnm"));
    convert.setStandardErrorFile(QProcess::nullDevice());
    convert.start(tools_["xwdtopnm"], {});
    ASSERT_TRUE(convert.waitForFinished(10000));
    const QImage picture(path("root.pnm"));
    ASSERT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.save(QString::fromStdString(gui_test::screenshot_dir() + "/" + name + ".png")));
  }

  std::map<std::string, QString> tools_;
  QString display_;
  std::vector<std::unique_ptr<QProcess>> processes_;
  std::string signed_;
};

// The buttons of the protocol window ("Протокол проверки ЭЦП", 880 x 560):
// "Просмотр" and "Печать" at the left of the bottom row, "Закрыть" at the
// right; the question box's "Да" left of "Нет" at its bottom right; the
// preview's "Печать..." first in its tool bar; the chooser's "Отменить" at
// its bottom right.
TEST_F(RealDossarProtocolPrint, PrintYesAndOpenEndWithAPdfAnOpenedDocumentAndTheFileBack) {
  QProcess* dossar = Start(QStringLiteral(DOSSAR_PROGRAM), {path("docs/doc.txt.sgn")});
  ASSERT_NE(dossar, nullptr);
  const std::optional<QRect> protocol = WaitWindow(QStringLiteral("Протокол проверки ЭЦП"));
  ASSERT_TRUE(protocol) << dossar->readAll().toStdString();
  QTest::qWait(500);  // painted
  RootPicture("real_dossar_protocol_window");
  // The file is checked in the working folder; it stays at its path meanwhile.
  EXPECT_TRUE(QFile::exists(path("docs/doc.txt.sgn")));
  const QPoint bottom(protocol->left(), protocol->bottom() - 22);

  Click(bottom + QPoint(222, 0));  // "Печать"
  const std::optional<QRect> box = WaitWindow(QStringLiteral("Dossar"), 20000);
  ASSERT_TRUE(box);
  Click(QPoint(box->right() - 137, box->bottom() - 23));  // "Да"
  const std::optional<QRect> preview = WaitWindow(QStringLiteral("Штамп заключения о проверке ЭЦП"), 30000);
  ASSERT_TRUE(preview) << "the extraction did not end: no stamp preview";
  Click(preview->topLeft() + QPoint(40, 14));  // "Печать..."
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path("stamp.pdf")); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Window(QStringLiteral("Штамп заключения о проверке ЭЦП")); }, 30000))
      << "printing closes the preview";
  // The print command cannot reach a spooler here: the program chooser
  // opened for the document before the preview, and is cancelled now that
  // nothing covers it.
  if (const std::optional<QRect> chooser = Window(QStringLiteral("Открыть с помощью"))) {
    Click(QPoint(chooser->right() - 59, chooser->bottom() - 22));  // "Отменить"
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Window(QStringLiteral("Открыть с помощью")); }, 30000));
  }

  Click(bottom + QPoint(136, 0));  // "Просмотр"
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(path("opened.txt")).size() > 0; }, 30000)) << "nothing was opened";
  RootPicture("real_dossar_after_print_and_open");

  Click(bottom + QPoint(742, 0));  // "Закрыть"
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end";
  EXPECT_EQ(dossar->exitCode(), 0) << dossar->readAll().toStdString();

  QString info, text;
  ASSERT_EQ(Run("pdfinfo", {path("stamp.pdf")}, &info), 0);
  EXPECT_TRUE(info.contains(QStringLiteral("Pages:"))) << info.toStdString();
  ASSERT_EQ(Run("pdftotext", {QStringLiteral("-layout"), path("stamp.pdf"), QStringLiteral("-")}, &text), 0);
  EXPECT_TRUE(text.contains(QStringLiteral("doc.txt.sgn"))) << text.toStdString();
  EXPECT_TRUE(text.simplified().contains(QStringLiteral("1. Party A"))) << text.toStdString();
  const QString opened = QString::fromUtf8(read_file(path("opened.txt")).c_str()).trimmed();
  EXPECT_EQ(read_file(opened), kDocument) << opened.toStdString();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_) << "the checked file is back in its place";
  const QStringList left =
      QDir(path("tmp/DOSSAR-%1").arg(::getuid())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
}  // namespace dsutils
