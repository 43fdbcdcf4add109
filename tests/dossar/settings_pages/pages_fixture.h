// What the settings pages' tests share: a scratch registry store and
// folders per test, scripted boxes, file and folder choosers, recorded help
// topics, and the sqlite3 command that reads the store from outside.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "dossar/settings/pages/column_width_profile.h"
#include "dossar/settings/pages/page_deps.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"

namespace dossar::settings::testing {

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Runs `act` on the dialog of type T once the entry function under test has
// shown it; a dialog the action left open is closed, so a failing check
// never leaves the test waiting in the dialog's loop.
template <class T>
void when_shown(std::function<void(T*)> act, int triesLeft = 500) {
  QTimer::singleShot(10, [act = std::move(act), triesLeft] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* found = dynamic_cast<T*>(w);
      if (found == nullptr || !found->isVisible()) continue;
      act(found);
      if (found->isVisible()) found->reject();
      return;
    }
    if (triesLeft > 0) {
      when_shown<T>(std::move(act), triesLeft - 1);
      return;
    }
    ADD_FAILURE() << "the dialog was not shown";
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = dynamic_cast<QDialog*>(w); d != nullptr && d->isVisible()) d->reject();
    }
  });
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("DOSSAR_REGISTRY_DB", db().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (dir_.path() + "/data").toUtf8());
    deps_.store = &store_;
    deps_.prompts = &prompts_;
    deps_.files = &files_;
    deps_.chooseFolder = [this](QWidget*, const QString& title, const QString& initial) -> std::optional<QString> {
      folderRequests_.push_back({title, initial});
      if (folderAnswers_.empty()) return std::nullopt;
      std::optional<QString> a = folderAnswers_.front();
      folderAnswers_.pop_front();
      return a;
    };
    deps_.help = [this](int context) { help_.push_back(context); };
    deps_.profile = &profile_;
    deps_.today = [] { return QDate(2026, 12, 12); };
  }
  void TearDown() override {
    qunsetenv("DOSSAR_REGISTRY_DB");
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
  }

  QString db() const { return dir_.path() + "/registry.db"; }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }
  std::vector<QString> boxTexts() const {
    std::vector<QString> out;
    for (const auto& s : prompts_.seen()) out.push_back(s.text);
    return out;
  }
  // The store read from outside: the hex of a value's data below the key
  // whose last two names are `parent` and `key`; empty when there is none.
  QString storedHex(const QString& parent, const QString& key, const QString& value) const {
    QProcess p;
    p.start(QStringLiteral("sqlite3"),
            {db(), QStringLiteral("SELECT hex(v.data) FROM vals v JOIN keys k ON v.key=k.id JOIN keys p ON "
                                  "k.parent=p.id WHERE k.name='%1' AND p.name='%2' AND v.name='%3';")
                       .arg(key, parent, value)});
    if (!p.waitForFinished(30000)) return QStringLiteral("<sqlite3 did not finish>");
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
  }
  // A REG_SZ value's hex as the store keeps it (UTF-8 and its terminator).
  static QString sz_hex(const QString& text) {
    return QString::fromLatin1((text.toUtf8() + QByteArray(1, '\0')).toHex().toUpper());
  }

  QTemporaryDir dir_;
  // The data folder the environment below names ($XDG_DATA_HOME/dossar).
  RegistryPageStore store_{(dir_.path() + "/data/dossar").toStdString()};
  dsutils::widgets::ScriptedPromptService prompts_;
  dsutils::widgets::ScriptedFileDialogService files_;
  RegistryColumnWidthProfile profile_;
  struct FolderRequest {
    QString title, initial;
  };
  std::vector<FolderRequest> folderRequests_;
  std::deque<std::optional<QString>> folderAnswers_;
  std::vector<int> help_;
  PageDeps deps_;
};

}  // namespace dossar::settings::testing
