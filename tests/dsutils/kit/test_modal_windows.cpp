// Every modal window of the kit blocks the window behind it: while one is up,
// a click on the owner's button (delivered as the window system delivers it,
// through the owner's window) opens no second window and runs no second
// action. The owner is a dialog run modally, as the directory's dialogs are,
// and its button waits for the kit's window the way the program does
// (UiBridge::runUntilDone on the GUI thread, or a worker thread's wait).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "dsutils/kit/error_text_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/key_file_dialog.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/password_dialogs.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/random_seed_prompt.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// The dialogs on screen other than `except`.
std::vector<QDialog*> dialogs_up(const QWidget* except) {
  std::vector<QDialog*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d != nullptr && d != except && d->isVisible()) out.push_back(d);
  }
  return out;
}

// A click on `button` as the window system gives it: to the button's
// window, where a modal window in front stops it.
void window_click(QWidget* button) {
  QWidget* window = button->window();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
}

// The window behind: a modal dialog with one button whose action counts
// itself and then waits for the kit's window.
struct Owner {
  explicit Owner(std::function<void(QWidget*)> action) {
    dialog.setWindowTitle(QStringLiteral("Владелец"));
    auto* layout = new QVBoxLayout(&dialog);
    button = new QPushButton(QStringLiteral("Добавить"), &dialog);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, &dialog, [this, action = std::move(action)] {
      ++actions;
      action(&dialog);
    });
    // As exec() shows it, without a loop of its own in the test.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  QDialog dialog;
  QPushButton* button = nullptr;
  int actions = 0;
};

// Clicks the owner's button, and while the window it opened is up clicks it
// again; then closes whatever is up. Returns the most windows seen at once.
int click_twice_while_up(Owner& owner) {
  int most = 0;
  bool probed = false;
  bool probeDone = false;
  int idle = 0;
  // The second click runs from a timer of its own: when it gets through it
  // waits inside that timer for a second window, and this closer must still
  // run to end both.
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    const std::vector<QDialog*> up = dialogs_up(&owner.dialog);
    most = std::max(most, static_cast<int>(up.size()));
    if (!up.empty() && !probed) {
      probed = true;
      QTimer::singleShot(0, [&] {
        window_click(owner.button);
        probeDone = true;
      });
      return;
    }
    // A guard against a window that never came: the test must end.
    if (up.empty() && ++idle > 2000) {
      ADD_FAILURE() << "no window came up";
      for (QDialog* d : dialogs_up(&owner.dialog)) d->reject();
    }
    if (probeDone || up.size() >= 2) {
      for (QDialog* d : up) d->reject();
    }
  });
  closer.start();
  window_click(owner.button);
  // The closer ends every window the clicks opened.
  EXPECT_TRUE(QTest::qWaitFor([&] { return probeDone && dialogs_up(&owner.dialog).empty(); }, 20000));
  closer.stop();
  return most;
}

struct ModalCase {
  const char* name;
  // Runs on the owner's click: opens the kit's window with `owner` or
  // without one, as the program does, and returns when it has closed.
  std::function<void(QWidget* owner)> run;
};

// The case's name in gtest's messages.
void PrintTo(const ModalCase& c, std::ostream* os) { *os << c.name; }

// Waits on the GUI thread for a window opened with open().
void wait_for(QDialog* dialog) {
  UiBridge::runUntilDone([dialog](std::function<void()> done) {
    QObject::connect(dialog, &QDialog::finished, dialog, [done = std::move(done)](int) { done(); });
    dialog->open();
  });
}

std::vector<ModalCase> modal_cases() {
  static BoxPromptService boxes;
  static QtFileDialogService files;
  return {
      {"StopBox",
       [](QWidget*) {
         page_message(boxes, QStringLiteral("Необходимо задать файл сертификата!"), MB_OK | MB_ICONSTOP);
       }},
      {"Question",
       [](QWidget*) {
         page_message(boxes, QStringLiteral("Вы уверены, что хотите удалить сертификат(ы) ?"),
                      MB_YESNO | MB_ICONQUESTION);
       }},
      {"InsertMedium",
       [](QWidget*) {
         page_message(boxes, QStringLiteral("Установите ключевой носитель!"),
                      MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
       }},
      {"ErrorCode", [](QWidget*) { ErrorTextLoader(boxes).ShowError(5); }},
      {"OpenFileDialog",
       [](QWidget*) {
         FileDialogRequest request;
         request.filter = QStringLiteral("Сертификаты (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|");
         request.initialPath = QDir::tempPath();
         UiBridge::runUntilDone([&](std::function<void()> done) {
           files.open(request, [done = std::move(done)](const std::optional<QString>&) { done(); });
         });
       }},
      {"SaveFileDialog",
       [](QWidget*) {
         FileDialogRequest request;
         request.save = true;
         request.filter = QStringLiteral("Сертификаты (*.pem;*.der)|*.pem;*.der|");
         request.initialPath = QDir::tempPath();
         UiBridge::runUntilDone([&](std::function<void()> done) {
           files.open(request, [done = std::move(done)](const std::optional<QString>&) { done(); });
         });
       }},
      {"FolderChooserWithoutOwner",
       [](QWidget*) {
         InitialFolderBrowser browser(nullptr, QStringLiteral("Укажите путь к ключевому носителю"));
         browser.SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
         browser.SetInitialFolder(QDir::tempPath());
         browser.Browse();
       }},
      {"FolderChooserWithOwner",
       [](QWidget* owner) {
         InitialFolderBrowser browser(owner, QStringLiteral("Укажите путь к ключевому носителю"));
         browser.Browse();
       }},
      {"KeyPassword",
       [](QWidget*) {
         CKeyPasswordDlg dialog([](int) {}, nullptr, KeyPasswordForm::MainProgram);
         dialog.setKeyName(QStringLiteral("owner.key"));
         wait_for(&dialog);
       }},
      {"KeyPasswordOfTheLibrary",
       [](QWidget*) {
         CKeyPasswordDlg dialog([](int) {}, nullptr);
         wait_for(&dialog);
       }},
      {"TokenPassword",
       [](QWidget*) {
         CPasswordDlg dialog(nullptr, TokenOk::NeedsText);
         wait_for(&dialog);
       }},
      {"KeyFileOpened",
       [](QWidget*) {
         CKeyFileDlg dialog(files, nullptr);
         wait_for(&dialog);
       }},
      {"KeyFileRunModally",
       [](QWidget* owner) {
         CKeyFileDlg dialog(files, owner);
         dialog.exec();
       }},
      {"SeedPrompt", [](QWidget*) { RandomSeedPrompt::ask('a', 1, 16); }},
      {"OperationSheet",
       [](QWidget*) {
         COperationSheet sheet(nullptr, [](int) {});
         sheet.setWindowTitle(QStringLiteral("Зашифровать файл"));
         wait_for(&sheet);
       }},
  };
}

class ModalBoxes : public ::testing::TestWithParam<ModalCase> {};

TEST_P(ModalBoxes, TheOwnersButtonIsDeadWhileTheWindowIsUp) {
  const ModalCase& c = GetParam();
  Owner owner(c.run);
  const int most = click_twice_while_up(owner);
  EXPECT_EQ(most, 1) << c.name << ": a second window came up over the first";
  EXPECT_EQ(owner.actions, 1) << c.name << ": the owner's action ran again while its window was up";
  // Once the window is gone the owner takes clicks again.
  const int before = owner.actions;
  QTimer closeAgain;
  closeAgain.setInterval(5);
  QObject::connect(&closeAgain, &QTimer::timeout, [&] {
    for (QDialog* d : dialogs_up(&owner.dialog)) d->reject();
  });
  closeAgain.start();
  window_click(owner.button);
  closeAgain.stop();
  EXPECT_EQ(owner.actions, before + 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(KitWindows, ModalBoxes, ::testing::ValuesIn(modal_cases()),
                         [](const ::testing::TestParamInfo<ModalCase>& p) { return std::string(p.param.name); });

// A worker thread's box: the worker waits (UiBridge::runUntilDone) while
// the GUI thread runs on; the owner stays dead, the box itself takes its
// click and the worker gets the answer.
TEST(ModalWorkerBoxes, AWorkersBoxBlocksTheOwnerAndAnswersTheWorker) {
  BoxPromptService boxes;
  std::atomic<int> answer{0};
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> workers;
  Owner owner([&](QWidget*) {
    workers.emplace_back([&] {
      answer = page_message(boxes, QStringLiteral("Удалить сертификат?"), MB_YESNO | MB_ICONQUESTION);
      ++finished;
    });
  });
  window_click(owner.button);
  // Every worker is let go and joined on every way out of the test.
  const auto release_workers = [&] {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          for (QDialog* d : dialogs_up(&owner.dialog)) d->reject();
          return finished == workers.size();
        },
        10000));
    for (std::thread& t : workers) t.join();
    workers.clear();
  };
  if (!QTest::qWaitFor([&] { return dialogs_up(&owner.dialog).size() == 1; }, 10000)) {
    release_workers();
    FAIL() << "the worker's box did not come up";
  }
  QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(dialogs_up(&owner.dialog).front());
  EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
  // The owner's action runs within the click: had it got through, a second
  // worker would be asking already.
  window_click(owner.button);
  EXPECT_EQ(owner.actions, 1);
  EXPECT_EQ(workers.size(), 1U);
  EXPECT_EQ(dialogs_up(&owner.dialog).size(), 1U);
  // "Да", clicked on the box itself.
  if (box && owner.actions == 1) {
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    ASSERT_NE(yes, nullptr);
    window_click(yes);
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished == 1U; }, 5000));
    EXPECT_EQ(answer, IDYES);
  }
  release_workers();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialogs_up(&owner.dialog).empty(); }, 5000));
}

}  // namespace
}  // namespace dsutils::widgets
