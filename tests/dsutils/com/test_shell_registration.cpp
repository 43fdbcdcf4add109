// Registration with the file managers, into a scratch $XDG_DATA_HOME, checked
// by the desktop's own tools and parsers (desktop-file-validate, GLib's key
// files and shell parser, gio, update-mime-database, Qt's MIME database), and
// every command line run as its file manager runs it, the host installed
// under a folder with a blank and a recording host behind it.
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>
#include <chrono>
#include <thread>

#include "dsutils/com/registration.h"
#include "dsutils/com/shell_menu.h"
#include "tests/dsutils/com/com_test_util.h"
#include "tests/support/run_program.h"

namespace dsutils {
namespace {

using test_support::ProgramOptions;
using test_support::ProgramResult;
using test_support::run_program;

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A desktop tool the test needs: absent, it fails under CI and skips elsewhere.
#define REQUIRE_TOOL(name)                                                                 \
  do {                                                                                     \
    if (!tool_present(name)) {                                                             \
      if (under_ci()) FAIL() << (name) << " is not installed (scripts/install-deps.sh)";   \
      GTEST_SKIP() << (name) << " is not installed (scripts/install-deps.sh installs it)"; \
    }                                                                                      \
  } while (0)

bool tool_present(const char* name) {
  for (const QString& dir : QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'))) {
    if (!dir.isEmpty() &&
        ::access(QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(name)).constData(), X_OK) == 0)
      return true;
  }
  return false;
}

// One record of the recording host: the operation and its paths.
struct Call {
  std::string op;
  QStringList paths;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.op << " [";
  for (const QString& p : c.paths) os << '"' << p.toStdString() << "\" ";
  return os << ']';
}

class Registration : public com_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    data_ = path("data");
    setenv("XDG_CONFIG_HOME", path("config").toLocal8Bit().constData(), 1);
    setenv("XDG_DATA_DIRS", "/usr/share", 1);
    // The host installed under a folder with a blank in its name.
    ASSERT_TRUE(QDir().mkpath(path("host dir")));
    host_ = path("host dir/dsutils-shell");
    ASSERT_EQ(::symlink(SHELL_RECORDER, QFile::encodeName(host_).constData()), 0);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_DIRS");
    ScratchTest::TearDown();
  }

  // The environment every desktop tool and the host run with.
  ProgramOptions options() const {
    ProgramOptions o;
    o.environment = {"XDG_DATA_HOME=" + data_.toStdString(),
                     "XDG_CONFIG_HOME=" + path("config").toStdString(),
                     "XDG_DATA_DIRS=/usr/share",
                     "HOME=" + path("home").toStdString(),
                     "DOSSAR_SHELL_RECORD=" + path("record").toStdString(),
                     "ASAN_OPTIONS=detect_leaks=0"};
    return o;
  }

  QMap<QString, QByteArray> our_files() const {
    QMap<QString, QByteArray> files;
    for (const QString& name : RegistrationFileNames()) {
      QFile f(data_ + QLatin1Char('/') + name);
      if (f.open(QIODevice::ReadOnly)) files.insert(name, f.readAll());
    }
    return files;
  }

  // The records so far, waiting up to ten seconds for `count` of them (a
  // program started by gio runs on its own).
  std::vector<Call> records(std::size_t count) const {
    std::vector<Call> calls;
    for (int i = 0; i < 1000; ++i) {
      calls.clear();
      const std::string bytes = read_file(path("record"));
      std::size_t at = 0;
      while (at < bytes.size()) {
        Call c;
        std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos) break;
        c.op = bytes.substr(at, end - at);
        at = end + 1;
        while (at < bytes.size() && bytes[at] != '\0') {
          end = bytes.find('\0', at);
          c.paths << QFile::decodeName(QByteArray::fromStdString(bytes.substr(at, end - at)));
          at = end + 1;
        }
        ++at;
        calls.push_back(c);
      }
      if (calls.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls;
  }

  // The selection: names with blanks, quotes, a leading "-", Cyrillic
  // letters, a newline and names that begin like a URI, in one folder.
  QStringList make_selection() {
    const QStringList names = {QStringLiteral("a b.txt"),         QStringLiteral("q'uo\"te.txt"),
                               QStringLiteral("-lead.txt"),       QStringLiteral("Документ.txt"),
                               QStringLiteral("new\nline.txt"),   QStringLiteral("file:x"),
                               QStringLiteral("file:..%2Fsecret")};
    EXPECT_TRUE(QDir().mkpath(path("sel")));
    QStringList full;
    for (const QString& n : names) {
      write_file(QStringLiteral("sel/") + n, "x");
      full << path(QStringLiteral("sel/") + n);
    }
    return full;
  }
  // One archive for the single-item commands.
  QString make_archive() {
    EXPECT_TRUE(QDir().mkpath(path("one")));
    const QString name = QStringLiteral("-s 'q\" Архив\nx.sga");
    write_file(QStringLiteral("one/") + name, "x");
    return path(QStringLiteral("one/") + name);
  }

  // The op the recording host names for a command.
  static std::string recorded_op(int command, int selected) {
    switch (command) {
      case kCmdVerify:
        return "unpack-file";
      case kCmdUnpack:
        return selected == 1 ? "unpack-file" : "unpack-group";
      default:
        return ShellCommandName(command).toStdString();
    }
  }
  static bool single(int command) {
    return command == kCmdVerify || command == kCmdAddSignature || command == kCmdExtractAll ||
           command == kCmdProperties;
  }

  QString data_, host_;
};

TEST_F(Registration, TwiceIsByteIdenticalAndUnregisterRemovesOnlyOurs) {
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("update-desktop-database");
  const QString service = path("bin/dsutils service");
  const RegistrationResult first = RegisterFileManagers(host_, data_, service);
  ASSERT_TRUE(first.ok) << first.error.toStdString();
  const QMap<QString, QByteArray> once = our_files();
  EXPECT_EQ(once.size(), RegistrationFileNames().size());
  EXPECT_EQ(RegistrationFileNames().size(), 4 + 9 + 9 + 2 + 1);
  // The bus splits Exec as sh does: the blank stays inside the program's name.
  EXPECT_EQ(once.value(QLatin1String(kBusServiceFile)),
            "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=\"" + service.toUtf8() + "\"\n");
  ASSERT_TRUE(RegisterFileManagers(host_, data_, service).ok);
  EXPECT_EQ(our_files(), once);
  // Service menus and scripts are executable, the rest is not; no temporary
  // file is left anywhere.
  for (const QString& name : RegistrationFileNames()) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(data_ + QLatin1Char('/') + name).constData(), &st), 0) << name.toStdString();
    const bool exec = name.startsWith(QLatin1String("kio/")) || name.startsWith(QLatin1String("nautilus/"));
    EXPECT_EQ(st.st_mode & 0777, exec ? 0755u : 0644u) << name.toStdString();
  }
  QDirIterator all(data_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (all.hasNext()) EXPECT_FALSE(all.next().contains(QLatin1String("/.dossar-")));
  // The caches were made.
  EXPECT_TRUE(QFile::exists(data_ + QStringLiteral("/mime/mime.cache")));
  EXPECT_TRUE(QFile::exists(data_ + QStringLiteral("/applications/mimeinfo.cache")));

  // Somebody else's files beside ours.
  const QStringList foreign = {
      QStringLiteral("kio/servicemenus/other.desktop"), QStringLiteral("nautilus/scripts/Dossar/mine"),
      QStringLiteral("nemo/actions/other.nemo_action"), QStringLiteral("mime/packages/other.xml"),
      QStringLiteral("applications/other.desktop"),     QStringLiteral("dbus-1/services/other.service")};
  for (const QString& f : foreign) write_file(QStringLiteral("data/") + f, "not ours\n");
  for (int round = 0; round < 2; ++round) {
    const RegistrationResult r = UnregisterFileManagers(data_);
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_TRUE(our_files().isEmpty());
    for (const QString& f : foreign)
      EXPECT_EQ(read_file(data_ + QLatin1Char('/') + f), "not ours\n") << f.toStdString();
  }
  // Without the foreign script the scripts' folder goes as well.
  ASSERT_TRUE(QFile::remove(data_ + QStringLiteral("/nautilus/scripts/Dossar/mine")));
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  ASSERT_TRUE(UnregisterFileManagers(data_).ok);
  EXPECT_FALSE(QDir(data_ + QStringLiteral("/nautilus/scripts/Dossar")).exists());
}

TEST_F(Registration, AFailureNamesTheFileAndLeavesNoHalfWrittenFile) {
  // A data folder below a file, and a service menu's name taken by a folder.
  write_file("plain", "x");
  RegistrationResult r = RegisterFileManagers(host_, path("plain/data"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.contains(path("plain/data/kio/servicemenus/dossar-files.desktop"))) << r.error.toStdString();

  const QString blocked = data_ + QStringLiteral("/nemo/actions/dossar-sign.nemo_action");
  ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
  r = RegisterFileManagers(host_, data_);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.contains(blocked)) << r.error.toStdString();
  EXPECT_TRUE(QDir(blocked + QStringLiteral("/inside")).exists());
  EXPECT_TRUE(QDir(data_ + QStringLiteral("/nemo/actions")).entryList(QDir::Files | QDir::Hidden).isEmpty());
  if (::geteuid() != 0) {
    // An unwritable folder (root writes anyway).
    ASSERT_EQ(::chmod(QFile::encodeName(data_ + QStringLiteral("/nemo/actions")).constData(), 0500), 0);
    QDir(blocked).removeRecursively();
    r = RegisterFileManagers(host_, data_);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains(blocked)) << r.error.toStdString();
    ::chmod(QFile::encodeName(data_ + QStringLiteral("/nemo/actions")).constData(), 0700);
  }
  // A host path no key file line can hold.
  EXPECT_FALSE(RegisterFileManagers(path("bad\nhost"), path("data2")).ok);
  EXPECT_FALSE(QDir(path("data2")).exists());
}

// What dsutils-shell --register and --unregister print when they fail: a
// Russian line naming what failed (a path, a program), the system's own
// reason after it.
TEST_F(Registration, FailuresAreToldInRussian) {
  write_file("plain", "x");
  struct Case {
    const char* what;
    QString host, dataHome, service;
    QString error;  // the whole text, or its start where the system's reason follows
  };
  const Case cases[] = {
      {"no data folder", host_, QString(), QString(),
       QString::fromUtf8("нет папки данных: не заданы ни XDG_DATA_HOME, ни домашняя папка")},
      {"a control character in the host's path", path("bad\nhost"), data_, QString(),
       QString::fromUtf8("путь к программе dsutils-shell содержит управляющий символ")},
      {"a relative host", QStringLiteral("bin/dsutils-shell"), data_, QString(),
       QString::fromUtf8("путь к программе dsutils-shell не абсолютный: bin/dsutils-shell")},
      {"a relative service", host_, data_, QStringLiteral("bin/dsutils-service"),
       QString::fromUtf8("путь к программе dsutils-service не один абсолютный путь: bin/dsutils-service")},
      {"a data folder below a file", host_, path("plain/data"), QString(),
       path("plain/data/kio/servicemenus/dossar-files.desktop") + QString::fromUtf8(": не удалось создать папку")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RegistrationResult r = RegisterFileManagers(c.host, c.dataHome, c.service);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // A name taken by a folder: the write, and the removal, fail on it.
  const QString blocked = data_ + QStringLiteral("/nemo/actions/dossar-sign.nemo_action");
  ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
  RegistrationResult r = RegisterFileManagers(host_, data_);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.startsWith(blocked + QString::fromUtf8(": не удалось записать: "))) << r.error.toStdString();
  r = UnregisterFileManagers(data_);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.startsWith(blocked + QString::fromUtf8(": не удалось удалить: "))) << r.error.toStdString();
}

// Without HOME (a service, a cron job) the entries go to the home of the
// user's passwd entry, never to the root folder; with no data folder at all
// nothing is written.
TEST_F(Registration, WithoutHomeTheDataFolderIsThePasswdHomes) {
  const QByteArray home = qgetenv("HOME"), xdg = qgetenv("XDG_DATA_HOME");
  const bool hadHome = qEnvironmentVariableIsSet("HOME"), hadXdg = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const QString fallback = DefaultDataHome();
  if (hadHome) ::setenv("HOME", home.constData(), 1);
  if (hadXdg) ::setenv("XDG_DATA_HOME", xdg.constData(), 1);
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(fallback, QFile::decodeName(pw->pw_dir) + QStringLiteral("/.local/share"));

  const RegistrationResult r = RegisterFileManagers(host_, QString());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_FALSE(UnregisterFileManagers(QString()).ok);
}

// The quoting of the host's path in each file, exactly.
TEST(RegistrationQuoting, ExecArgumentAndShellWord) {
  EXPECT_EQ(DesktopExecArgument(QStringLiteral("/opt/a b/host")), QStringLiteral("\"/opt/a b/host\""));
  EXPECT_EQ(DesktopExecArgument(QStringLiteral("/x/\"$`\\%y")), QStringLiteral("\"/x/\\\\\"\\\\$\\\\`\\\\\\\\%%y\""));
  EXPECT_EQ(ShellSingleQuoted(QStringLiteral("/a b/it's")), QStringLiteral("'/a b/it'\\''s'"));
}

// The bus entry as the bus reads it: a key file (its escapes undone, an
// unknown one refusing the whole file), then Exec split as sh would split it.
TEST(BusActivationFile, WrittenForTheKeyFileAndReadBackAsTheBusReadsIt) {
  EXPECT_EQ(BusExecArgument(QStringLiteral("/x/\"$`\\%y")), QStringLiteral("\"/x/\\\\\"\\\\$\\\\`\\\\\\\\%y\""));
  for (const char* folder : {"/opt/install dir", "/opt/it's", "/opt/back\\slash", "/opt/$HOME", "/opt/100%",
                             "/opt/a b'c\\d$e\"`%;#", "/opt/Программы"}) {
    SCOPED_TRACE(folder);
    const QString service = QString::fromUtf8(folder) + QStringLiteral("/dsutils-service");
    QByteArray entry;
    for (const RegistrationFile& f : RegistrationFiles(QStringLiteral("/host"), service))
      if (f.path == QLatin1String(kBusServiceFile)) entry = f.content;
    const std::optional<QStringList> command = BusServiceCommand(entry);
    ASSERT_TRUE(command.has_value()) << entry.toStdString();
    EXPECT_EQ(*command, QStringList{service});
  }
  struct Row {
    const char* what;
    QByteArray entry;
    std::optional<QStringList> command;
  };
  const Row rows[] = {
      {"plain", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=/opt/s --x\n", QStringList{"/opt/s", "--x"}},
      {"key-file escapes", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=/opt/a\\sb\n", QStringList{"/opt/a", "b"}},
      // Shell quoting alone: "\'" is no key-file escape, so the bus ignores
      // the file ...
      {"shell-quoted quote", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec='/opt/it'\\''s/s'\n", std::nullopt},
      // ... and a lone backslash is taken by the key file first.
      {"shell-quoted backslash", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec='/opt/a\\\\b/s'\n",
       QStringList{"/opt/a\\b/s"}},
      {"double-quoted backslash", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=\"/opt/a\\\\\\\\b/s\"\n",
       QStringList{"/opt/a\\b/s"}},
      {"unfinished quote", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=\"/opt/s\n", std::nullopt},
      {"no Exec", "[D-BUS Service]\nName=DSUtils.DSUtil\n", std::nullopt},
      {"Exec of another group", "[Other]\nExec=/opt/s\n[D-BUS Service]\nName=DSUtils.DSUtil\n", std::nullopt},
      {"another name", "[D-BUS Service]\nName=Other.Name\nExec=/opt/s\n", std::nullopt},
      {"not UTF-8", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=/opt/\xff/s\n", std::nullopt},
      {"escape at the end", "[D-BUS Service]\nName=DSUtils.DSUtil\nExec=/opt/s\\\n", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(BusServiceCommand(r.entry), r.command) << r.what;
}

GKeyFile* load_key_file(const QString& file) {
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(kf, QFile::encodeName(file).constData(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << file.toStdString() << ": " << (error ? error->message : "?");
    g_clear_error(&error);
  }
  return kf;
}

QString key(GKeyFile* kf, const char* group, const char* name) {
  gchar* v = g_key_file_get_string(kf, group, name, nullptr);
  const QString s = v != nullptr ? QString::fromUtf8(v) : QString();
  g_free(v);
  return s;
}

// desktop-file-validate on the opening entry and on each service-menu
// action written out as an application entry; the service menus and the
// Nemo actions read with GLib's key-file parser for the keys their file
// managers read.
TEST_F(Registration, EntriesPassTheDesktopParsers) {
  REQUIRE_TOOL("desktop-file-validate");
  REQUIRE_TOOL("update-mime-database");
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  ProgramResult v = run_program(
      {"desktop-file-validate", (data_ + QStringLiteral("/applications/dossar-open.desktop")).toStdString()});
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "");

  QSet<QString> offered;
  const QStringList menus =
      QDir(data_ + QStringLiteral("/kio/servicemenus")).entryList({"dossar-*.desktop"}, QDir::Files);
  EXPECT_EQ(menus.size(), 4);
  int written = 0;
  for (const QString& m : menus) {
    SCOPED_TRACE(m.toStdString());
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/kio/servicemenus/") + m);
    EXPECT_EQ(key(kf, "Desktop Entry", "Type"), QStringLiteral("Service"));
    EXPECT_EQ(key(kf, "Desktop Entry", "X-KDE-Submenu"), QStringLiteral("Dossar"));
    EXPECT_EQ(key(kf, "Desktop Entry", "ServiceTypes"), QStringLiteral("KonqPopupMenu/Plugin"));
    EXPECT_FALSE(key(kf, "Desktop Entry", "MimeType").isEmpty());
    gsize n = 0;
    gchar** actions = g_key_file_get_string_list(kf, "Desktop Entry", "Actions", &n, nullptr);
    EXPECT_GT(n, 0u);
    for (gsize i = 0; i < n; ++i) {
      const std::string group = std::string("Desktop Action ") + actions[i];
      const std::optional<int> command = ShellCommandByName(QString::fromUtf8(actions[i]));
      ASSERT_TRUE(command.has_value()) << actions[i];
      offered.insert(QString::fromUtf8(actions[i]));
      EXPECT_EQ(key(kf, group.c_str(), "Name"), ShellCommandText(*command));
      const QString exec = key(kf, group.c_str(), "Exec");
      EXPECT_TRUE(exec.endsWith(QStringLiteral(" %F"))) << exec.toStdString();
      // The action as an application entry, Exec byte for byte as stored.
      gchar* raw = g_key_file_get_value(kf, group.c_str(), "Exec", nullptr);
      const QString entry = path(QStringLiteral("actions/dossar-%1.desktop").arg(QString::fromUtf8(actions[i])));
      QDir().mkpath(path("actions"));
      write_file(QStringLiteral("actions/dossar-%1.desktop").arg(QString::fromUtf8(actions[i])),
                 "[Desktop Entry]\nType=Application\nName=" + ShellCommandText(*command).toStdString() +
                     "\nExec=" + std::string(raw) + "\n");
      g_free(raw);
      v = run_program({"desktop-file-validate", entry.toStdString()});
      EXPECT_EQ(v.status, 0) << v.output;
      EXPECT_EQ(v.output, "");
      ++written;
    }
    g_strfreev(actions);
    g_key_file_free(kf);
  }
  EXPECT_EQ(written, 9);
  EXPECT_EQ(offered.size(), 9);

  const QStringList nemo =
      QDir(data_ + QStringLiteral("/nemo/actions")).entryList({"dossar-*.nemo_action"}, QDir::Files);
  EXPECT_EQ(nemo.size(), 9);
  for (const QString& a : nemo) {
    SCOPED_TRACE(a.toStdString());
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/nemo/actions/") + a);
    const QString command = a.mid(7).chopped(12);  // dossar-<command>.nemo_action
    ASSERT_TRUE(ShellCommandByName(command).has_value());
    EXPECT_EQ(key(kf, "Nemo Action", "Name"), ShellCommandText(*ShellCommandByName(command)));
    EXPECT_EQ(key(kf, "Nemo Action", "Active"), QStringLiteral("true"));
    EXPECT_TRUE(key(kf, "Nemo Action", "Exec").endsWith(QStringLiteral(" %U")));
    const QString selection = key(kf, "Nemo Action", "Selection");
    EXPECT_EQ(selection, single(*ShellCommandByName(command)) ? QStringLiteral("s") : QStringLiteral("notnone"));
    EXPECT_NE(key(kf, "Nemo Action", "Extensions").isEmpty(), key(kf, "Nemo Action", "Mimetypes").isEmpty());
    EXPECT_FALSE(key(kf, "Nemo Action", "Icon-Name").isEmpty());
    g_key_file_free(kf);
  }
}

// Registrations outlive the package when a user removes it without
// unregistering: each entry then hides itself once the host is gone. GIO
// stops offering the opening entry for the types (TryExec), KDE's menus
// carry TryExec and Nemo's actions Dependencies, each naming the host
// exactly once the key file's escapes are undone (a folder with ';' and '\\').
TEST_F(Registration, EntriesHideWhenTheHostIsGone) {
  REQUIRE_TOOL("gio");
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("update-desktop-database");
  ASSERT_TRUE(QDir().mkpath(path("odd;dir\\x")));
  const QString host = path("odd;dir\\x/dsutils-shell");
  ASSERT_EQ(::symlink(SHELL_RECORDER, QFile::encodeName(host).constData()), 0);
  ASSERT_TRUE(RegisterFileManagers(host, data_).ok);

  GKeyFile* open = load_key_file(data_ + QStringLiteral("/applications/dossar-open.desktop"));
  EXPECT_EQ(key(open, "Desktop Entry", "TryExec"), host);
  g_key_file_free(open);
  const QStringList menus =
      QDir(data_ + QStringLiteral("/kio/servicemenus")).entryList({"dossar-*.desktop"}, QDir::Files);
  EXPECT_EQ(menus.size(), 4);
  for (const QString& m : menus) {
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/kio/servicemenus/") + m);
    EXPECT_EQ(key(kf, "Desktop Entry", "TryExec"), host) << m.toStdString();
    g_key_file_free(kf);
  }
  const QStringList nemo =
      QDir(data_ + QStringLiteral("/nemo/actions")).entryList({"dossar-*.nemo_action"}, QDir::Files);
  EXPECT_EQ(nemo.size(), 9);
  for (const QString& a : nemo) {
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/nemo/actions/") + a);
    gsize n = 0;
    gchar** deps = g_key_file_get_string_list(kf, "Nemo Action", "Dependencies", &n, nullptr);
    QStringList got;
    for (gsize i = 0; i < n; ++i) got << QString::fromUtf8(deps[i]);
    g_strfreev(deps);
    EXPECT_EQ(got, QStringList{host}) << a.toStdString();
    g_key_file_free(kf);
  }

  const auto offered = [&](const char* type) {
    const ProgramResult r = run_program({"gio", "mime", type}, options());
    return r.output.find("dossar-open.desktop") != std::string::npos;
  };
  for (const char* type :
       {"application/x-dossar-signed", "application/x-dossar-archive", "application/x-dossar-encrypted"}) {
    EXPECT_TRUE(offered(type)) << type;
  }
  ASSERT_TRUE(QFile::remove(host));
  for (const char* type :
       {"application/x-dossar-signed", "application/x-dossar-archive", "application/x-dossar-encrypted"}) {
    EXPECT_FALSE(offered(type)) << type;
  }
}

// After registration Qt and GIO name the three types, by name and, for a
// file without an extension, by its content in every length form.
TEST_F(Registration, TheTypesAreKnownByNameAndContent) {
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("gio");
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  const std::string oidHead = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07";
  struct Row {
    const char* name;
    std::string bytes;
    const char* type;
  };
  const std::string body(64, 'z');
  const Row rows[] = {
      {"doc.sgn", "plain text\n", "application/x-dossar-signed"},
      {"doc.sga", "plain text\n", "application/x-dossar-archive"},
      {"doc.enc", "plain text\n", "application/x-dossar-encrypted"},
      {"signed-short", std::string("\x30\x40", 2) + oidHead + "\x02" + body, "application/x-dossar-signed"},
      {"signed-indefinite", std::string("\x30\x80", 2) + oidHead + "\x02" + body, "application/x-dossar-signed"},
      {"signed-81", std::string("\x30\x81\x90", 3) + oidHead + "\x02" + body, "application/x-dossar-signed"},
      {"signed-82", std::string("\x30\x82\x01\x00", 4) + oidHead + "\x02" + body, "application/x-dossar-signed"},
      {"signed-83", std::string("\x30\x83\x01\x00\x00", 5) + oidHead + "\x02" + body, "application/x-dossar-signed"},
      {"enveloped", std::string("\x30\x82\x01\x00", 4) + oidHead + "\x03" + body, "application/x-dossar-encrypted"},
      {"signed-enveloped", std::string("\x30\x82\x01\x00", 4) + oidHead + "\x04" + body,
       "application/x-dossar-encrypted"},
  };
  QMimeDatabase db;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(QString::fromLatin1(r.name), r.bytes);
    EXPECT_EQ(db.mimeTypeForFile(path(QString::fromLatin1(r.name))).name().toStdString(), r.type);
    const ProgramResult g = run_program(
        {"gio", "info", "-a", "standard::content-type", path(QString::fromLatin1(r.name)).toStdString()}, options());
    EXPECT_EQ(g.status, 0) << g.output;
    EXPECT_NE(g.output.find(std::string("standard::content-type: ") + r.type), std::string::npos) << g.output;
  }
  // A signed data's OID further in is no match.
  write_file("late", std::string("\x30\x82\x01\x00\x00\x00", 6) + oidHead + "\x02" + body);
  EXPECT_NE(db.mimeTypeForFile(path("late")).name(), QStringLiteral("application/x-dossar-signed"));
}

// Each command line as its file manager runs it reaches the operation with
// every selected name as one unchanged absolute path.
TEST_F(Registration, CommandLinesAsEachFileManagerRunsThem) {
  REQUIRE_TOOL("gio");
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("update-desktop-database");
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  const QStringList selection = make_selection();
  const QString archive = make_archive();
  std::size_t expected = 0;

  // Dolphin: each action as an application entry, launched by GLib's
  // Desktop Entry expansion of %F (the rule KIO follows too).
  for (const QString& m :
       QDir(data_ + QStringLiteral("/kio/servicemenus")).entryList({"dossar-*.desktop"}, QDir::Files)) {
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/kio/servicemenus/") + m);
    gsize n = 0;
    gchar** actions = g_key_file_get_string_list(kf, "Desktop Entry", "Actions", &n, nullptr);
    for (gsize i = 0; i < n; ++i) {
      const int command = *ShellCommandByName(QString::fromUtf8(actions[i]));
      SCOPED_TRACE(std::string("dolphin ") + actions[i]);
      const std::string group = std::string("Desktop Action ") + actions[i];
      gchar* raw = g_key_file_get_value(kf, group.c_str(), "Exec", nullptr);
      const QString entry = path(QStringLiteral("launch-%1.desktop").arg(QString::fromUtf8(actions[i])));
      write_file(QStringLiteral("launch-%1.desktop").arg(QString::fromUtf8(actions[i])),
                 std::string("[Desktop Entry]\nType=Application\nName=x\nExec=") + raw + "\n");
      g_free(raw);
      const QStringList files = single(command) ? QStringList{archive} : selection;
      std::vector<std::string> argv = {"gio", "launch", entry.toStdString()};
      for (const QString& f : files) argv.push_back(f.toStdString());
      const ProgramResult r = run_program(argv, options());
      EXPECT_EQ(r.status, 0) << r.output;
      const std::vector<Call> calls = records(++expected);
      ASSERT_EQ(calls.size(), expected);
      EXPECT_EQ(calls.back(), (Call{recorded_op(command, static_cast<int>(files.size())), files}));
    }
    g_strfreev(actions);
    g_key_file_free(kf);
  }

  // The opening entry, found by gio open from the MIME package.
  write_file(QStringLiteral("one/Подписанный документ.sgn"), "x");
  const QString sgn = path(QStringLiteral("one/Подписанный документ.sgn"));
  {
    const ProgramResult r = run_program({"gio", "open", sgn.toStdString()}, options());
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Call> calls = records(++expected);
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls.back(), (Call{"unpack-file", {sgn}}));
  }

  // Nautilus: each script run in the selection's folder with the names as
  // its arguments, relative to that folder.
  const QString saved = QDir::currentPath();
  for (const int command : ShellCommands()) {
    SCOPED_TRACE("nautilus " + ShellCommandName(command).toStdString());
    const QString script = data_ + QStringLiteral("/nautilus/scripts/Dossar/") + ShellCommandText(command);
    const QStringList files = single(command) ? QStringList{archive} : selection;
    std::vector<std::string> argv = {script.toStdString()};
    ASSERT_TRUE(QDir::setCurrent(single(command) ? path("one") : path("sel")));
    for (const QString& f : files) argv.push_back(GetFileFromName(f).toStdString());
    const ProgramResult r = run_program(argv, options());
    QDir::setCurrent(saved);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Call> calls = records(++expected);
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls.back(), (Call{recorded_op(command, static_cast<int>(files.size())), files}));
  }

  // Nemo: %U replaced by the URIs (each in double quotes, Quote=double)
  // joined by blanks, the line split by GLib's shell parser.
  for (const int command : ShellCommands()) {
    SCOPED_TRACE("nemo " + ShellCommandName(command).toStdString());
    GKeyFile* kf =
        load_key_file(data_ + QStringLiteral("/nemo/actions/dossar-%1.nemo_action").arg(ShellCommandName(command)));
    QString exec = key(kf, "Nemo Action", "Exec");
    EXPECT_EQ(key(kf, "Nemo Action", "Quote"), QStringLiteral("double"));
    g_key_file_free(kf);
    const QStringList files = single(command) ? QStringList{archive} : selection;
    // GLib's own URIs, each in the quotes the action asks for.
    QStringList uris;
    for (const QString& f : files) {
      gchar* uri = g_filename_to_uri(QFile::encodeName(f).constData(), nullptr, nullptr);
      ASSERT_NE(uri, nullptr);
      uris << QLatin1Char('"') + QString::fromUtf8(uri) + QLatin1Char('"');
      g_free(uri);
    }
    exec.replace(QStringLiteral("%U"), uris.join(QLatin1Char(' ')));
    gint argc = 0;
    gchar** parsed = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec.toUtf8().constData(), &argc, &parsed, nullptr)) << exec.toStdString();
    std::vector<std::string> argv(parsed, parsed + argc);
    g_strfreev(parsed);
    EXPECT_EQ(argv.front(), host_.toStdString());
    const ProgramResult r = run_program(argv, options());
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Call> calls = records(++expected);
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls.back(), (Call{recorded_op(command, static_cast<int>(files.size())), files}));
  }
  // No command of the Part's menus was refused on the way.
  for (const Call& c : records(expected)) EXPECT_NE(c.op, "menu");
}

// What the desktop shows of the entries reads in Russian: the opening
// entry's name and comment (in "Open With" lists) under a Russian locale, the
// menu items as they stand. The entry stays valid.
class RegistrationRussian : public Registration {};

TEST_F(RegistrationRussian, TheOpeningEntryAndTheMenusReadInRussian) {
  REQUIRE_TOOL("desktop-file-validate");
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("update-desktop-database");
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  const QString open = data_ + QStringLiteral("/applications/dossar-open.desktop");
  const ProgramResult v = run_program({"desktop-file-validate", open.toStdString()});
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "");
  // Every locale's value, not only this process's.
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_file(kf, QFile::encodeName(open).constData(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  auto localized = [kf](const char* name, const char* locale) {
    gchar* value = g_key_file_get_locale_string(kf, "Desktop Entry", name, locale, nullptr);
    const QString s = value != nullptr ? QString::fromUtf8(value) : QString();
    g_free(value);
    return s;
  };
  EXPECT_TRUE(g_key_file_has_key(kf, "Desktop Entry", "Name[ru]", nullptr));
  EXPECT_TRUE(g_key_file_has_key(kf, "Desktop Entry", "Comment[ru]", nullptr));
  EXPECT_EQ(localized("Name", "ru_RU.UTF-8"), QStringLiteral("Dossar"));
  EXPECT_EQ(localized("Comment", "ru_RU.UTF-8"),
            QStringLiteral("Проверить подпись или распаковать защищенный документ"));
  EXPECT_EQ(localized("Comment", "C"), QStringLiteral("Verify or unpack a protected document"));
  g_key_file_free(kf);
  // The menus name their items in Russian only.
  for (const int command : ShellCommands()) {
    kf = load_key_file(data_ + QStringLiteral("/nemo/actions/dossar-%1.nemo_action").arg(ShellCommandName(command)));
    const QString name = key(kf, "Nemo Action", "Name");
    g_key_file_free(kf);
    EXPECT_EQ(name, ShellCommandText(command));
    EXPECT_FALSE(name.contains(QRegularExpression(QStringLiteral("[A-Za-z]")))) << name.toStdString();
  }
}

// The bus entry on a real session bus: dbus-daemon reads the written file
// from its service folder and starts the service from an install folder
// whose name holds a blank, quotes, backslashes and "$"; a client's first
// call reaches the service, whose process runs the registered path.
class BusActivation : public Registration {};

TEST_F(BusActivation, TheWrittenEntryStartsTheServiceFromAnyInstallFolder) {
  REQUIRE_TOOL("dbus-run-session");
  REQUIRE_TOOL("dbus-daemon");
  const ProgramResult python = run_program({DOSSAR_PYTHON, "-c", "import dbus"});
  if (python.status != 0) {
    if (under_ci()) FAIL() << "python3-dbus: " << python.output;
    GTEST_SKIP() << "python3-dbus is not installed (scripts/install-deps.sh installs it)";
  }
  const QString config = path("bus.conf");
  write_file("bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
             "  <auth>EXTERNAL</auth>\n  <servicedir>" +
                 (data_ + QStringLiteral("/dbus-1/services")).toHtmlEscaped().toStdString() +
                 "</servicedir>\n"
                 "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  // The client: the first call starts the service; then the process that
  // owns the name and the program it runs.
  const char* client =
      "import dbus, sys\n"
      "bus = dbus.SessionBus()\n"
      "made = bus.get_object('DSUtils.DSUtil', '/DSUtil').Create(dbus_interface='DSUtils.Factory')\n"
      "driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')\n"
      "pid = driver.GetConnectionUnixProcessID('DSUtils.DSUtil', dbus_interface='org.freedesktop.DBus')\n"
      "program = open('/proc/%d/cmdline' % pid, 'rb').read().split(b'\\0')[0]\n"
      "sys.stdout.buffer.write(b'created ' + str(made).encode() + b'\\nprogram ' + program + b'\\n')\n";
  ProgramOptions o = options();
  o.environment.push_back("QT_QPA_PLATFORM=offscreen");
  for (const char* folder : {"install dir", "it's $HOME", "back\\slash", "a b'c\\d$e\"`%"}) {
    SCOPED_TRACE(folder);
    const QString dir = path(QStringLiteral("install/") + QString::fromUtf8(folder));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString service = dir + QStringLiteral("/dsutils-service");
    ASSERT_EQ(::symlink(DSUTILS_SERVICE, QFile::encodeName(service).constData()), 0);
    const RegistrationResult r = RegisterFileManagers(host_, data_, service);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const ProgramResult run = run_program(
        {"dbus-run-session", "--config-file=" + config.toStdString(), "--", DOSSAR_PYTHON, "-c", client}, o);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("created /DSUtil/1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("program " + std::string(QFile::encodeName(service).constData()) + "\n"),
              std::string::npos)
        << run.output;
  }
  // A folder no key-file line can hold is refused before anything is
  // written.
  const RegistrationResult refused =
      RegisterFileManagers(host_, path("data2"), QStringLiteral("/opt/tab\there/dsutils-service"));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(QDir(path("data2")).exists());
}

// The file managers' entries offer their items in local folders only, and
// a selection that reaches the host with nothing local in it (a remote
// folder's URIs) is answered with the box, through each file manager's own
// way of starting it; every Nemo action is also launched by GLib's own %U
// expansion (gio launch).
class FileManagerUri : public Registration {};

TEST_F(FileManagerUri, LocalFilesOnlyAndABoxForRemoteOnes) {
  REQUIRE_TOOL("gio");
  REQUIRE_TOOL("update-mime-database");
  REQUIRE_TOOL("update-desktop-database");
  ASSERT_TRUE(RegisterFileManagers(host_, data_).ok);
  const QStringList selection = make_selection();
  const QString archive = make_archive();
  for (const QString& m :
       QDir(data_ + QStringLiteral("/kio/servicemenus")).entryList({"dossar-*.desktop"}, QDir::Files)) {
    GKeyFile* kf = load_key_file(data_ + QStringLiteral("/kio/servicemenus/") + m);
    EXPECT_EQ(key(kf, "Desktop Entry", "X-KDE-Protocols"), QStringLiteral("file")) << m.toStdString();
    g_key_file_free(kf);
  }
  std::size_t expected = 0;
  for (const int command : ShellCommands()) {
    SCOPED_TRACE("nemo " + ShellCommandName(command).toStdString());
    GKeyFile* kf =
        load_key_file(data_ + QStringLiteral("/nemo/actions/dossar-%1.nemo_action").arg(ShellCommandName(command)));
    EXPECT_EQ(key(kf, "Nemo Action", "UriScheme"), QStringLiteral("file"));
    gchar* raw = g_key_file_get_value(kf, "Nemo Action", "Exec", nullptr);
    const QString entry = QStringLiteral("nemo-%1.desktop").arg(ShellCommandName(command));
    write_file(entry, std::string("[Desktop Entry]\nType=Application\nName=x\nExec=") + raw + "\n");
    g_free(raw);
    g_key_file_free(kf);
    const QStringList files = single(command) ? QStringList{archive} : selection;
    std::vector<std::string> argv = {"gio", "launch", path(entry).toStdString()};
    for (const QString& f : files) argv.push_back(f.toStdString());
    const ProgramResult r = run_program(argv, options());
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Call> calls = records(++expected);
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls.back(), (Call{recorded_op(command, static_cast<int>(files.size())), files}));
  }

  // A remote folder: Nemo's URIs (the action would not be offered there, but
  // a stale menu or another caller may still pass them), the same through
  // gio launch, and Nautilus's script, which gets no names there, only the
  // URIs in its environment.
  const QString sftp = QStringLiteral("sftp://host/home/u/a%20b.txt");
  const QString smb = QStringLiteral("smb://server/share/c.doc");
  GKeyFile* kf = load_key_file(data_ + QStringLiteral("/nemo/actions/dossar-sign.nemo_action"));
  QString exec = key(kf, "Nemo Action", "Exec");
  g_key_file_free(kf);
  exec.replace(QStringLiteral("%U"), QLatin1Char('"') + sftp + QStringLiteral("\" \"") + smb + QLatin1Char('"'));
  gint argc = 0;
  gchar** parsed = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec.toUtf8().constData(), &argc, &parsed, nullptr)) << exec.toStdString();
  std::vector<std::string> argv(parsed, parsed + argc);
  g_strfreev(parsed);
  ProgramResult r = run_program(argv, options());
  EXPECT_EQ(r.status, 2) << r.output;
  std::vector<Call> calls = records(++expected);
  ASSERT_EQ(calls.size(), expected);
  ASSERT_EQ(calls.back().op, "box");
  ASSERT_EQ(calls.back().paths.size(), 1);
  const QString both = calls.back().paths.front();
  EXPECT_TRUE(both.startsWith(QStringLiteral("Выбранные файлы находятся не на этом компьютере"))) << both.toStdString();
  EXPECT_TRUE(both.contains(QStringLiteral("sftp://host/home/u/a b.txt"))) << both.toStdString();
  EXPECT_TRUE(both.contains(smb)) << both.toStdString();

  r = run_program({"gio", "launch", path("nemo-sign.desktop").toStdString(), sftp.toStdString()}, options());
  EXPECT_EQ(r.status, 0) << r.output;
  calls = records(++expected);
  ASSERT_EQ(calls.size(), expected);
  ASSERT_EQ(calls.back().op, "box");
  EXPECT_TRUE(calls.back().paths.value(0).contains(QStringLiteral("sftp://host/"))) << r.output;

  const QString script = data_ + QStringLiteral("/nautilus/scripts/Dossar/") + ShellCommandText(kCmdEncrypt);
  ProgramOptions remote = options();
  remote.environment.push_back("NAUTILUS_SCRIPT_SELECTED_URIS=" + sftp.toStdString() + "\n" + smb.toStdString() + "\n");
  r = run_program({script.toStdString()}, remote);
  EXPECT_EQ(r.status, 2) << r.output;
  calls = records(++expected);
  ASSERT_EQ(calls.size(), expected);
  ASSERT_EQ(calls.back().op, "box");
  EXPECT_EQ(calls.back().paths, QStringList{both});
  // Run with names, the script passes them on as names even with the
  // variable set.
  const QString saved = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(path("sel")));
  r = run_program({script.toStdString(), "file:x"}, remote);
  QDir::setCurrent(saved);
  EXPECT_EQ(r.status, 0) << r.output;
  calls = records(++expected);
  ASSERT_EQ(calls.size(), expected);
  EXPECT_EQ(calls.back(), (Call{"encrypt", {path("sel/file:x")}}));
}

}  // namespace
}  // namespace dsutils
