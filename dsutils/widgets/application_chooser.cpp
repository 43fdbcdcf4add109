#include "dsutils/widgets/application_chooser.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/message_box.h"
#include "platform/window_stacking/window_stacking.h"

namespace dsutils::widgets {

namespace {

PromptService& boxes() {
  static auto* service = new BoxPromptService();  // lives as long as the process
  return *service;
}

void tell(PromptService* prompts, const QString& text) {
  PromptService& service = prompts != nullptr ? *prompts : boxes();
  service.open(text, MB_OK | MB_ICONSTOP | MB_TASKMODAL | MB_SETFOREGROUND, [](int) {});
}

}  // namespace

QString DefaultProgramFailedText(const QString& document) {
  return QStringLiteral("Не удалось открыть документ программой, назначенной для его типа.\nФайл: %1")
      .arg(GetFileFromName(document));
}

QString ChosenProgramFailedText(const QString& program, const QString& document) {
  return QStringLiteral("Не удалось открыть документ выбранной программой.\nПрограмма: %1\nФайл: %2")
      .arg(program, GetFileFromName(document));
}

CApplicationChooser::CApplicationChooser(ShellService& shell, QString document, QWidget* parent)
    : QDialog(parent), shell_(shell), document_(std::move(document)), list_(new QListWidget(this)) {
  setObjectName(QStringLiteral("CApplicationChooser"));
  setWindowTitle(QStringLiteral("Открыть с помощью"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* label = new QLabel(QStringLiteral("Выберите программу для открытия файла:"), this);
  auto* name = new QLabel(GetFileFromName(document_), this);
  name->setObjectName(QStringLiteral("document"));
  list_->setObjectName(QStringLiteral("applications"));
  apps_ = shell_.applicationsFor(QFile::encodeName(document_).toStdString());
  for (const DesktopApplication& app : apps_) {
    auto* item = new QListWidgetItem(QString::fromStdString(app.name), list_);
    item->setData(Qt::UserRole, QString::fromStdString(app.id));
  }
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("Открыть"), QDialogButtonBox::AcceptRole);
  ok_->setDefault(true);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &CApplicationChooser::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { ok_->setEnabled(row >= 0); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(name);
  layout->addWidget(list_, 1);
  layout->addWidget(buttons);
  if (!apps_.empty()) list_->setCurrentRow(0);
  ok_->setEnabled(list_->currentRow() >= 0);
  platform::fit_on_screen(this, QSize(420, 320));
  // A click on a window beneath it that it blocks (the stamp's preview, the
  // window that opened it) gives that window the keyboard: Qt focuses a
  // clicked window under the focused one itself, past the window manager,
  // which would have kept the keyboard with the modal chooser. Keys would
  // go to a window that takes none until the chooser was clicked; it takes
  // the keyboard back at once.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
    if (!blocks(focused)) return;
    QTimer::singleShot(0, this, [this] {
      if (!isVisible()) return;
      raise();
      activateWindow();
    });
  });
}

bool CApplicationChooser::blocks(const QWindow* window) const {
  const QWindow* own = windowHandle();
  // Only while it is the modal window on top: a box over it keeps the keyboard.
  if (window == nullptr || own == nullptr || window == own || !isVisible() || QGuiApplication::modalWindow() != own)
    return false;
  // The windows it is kept over, each over the next.
  for (const QWindow* w = own; w != nullptr;) {
    const QWindow* under = w->parent() != nullptr ? w->parent() : w->transientParent();
    if (under == window) return true;
    w = under;
  }
  return false;
}

void CApplicationChooser::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // It comes up while another window of the program had the keyboard (the
  // stamp's preview): the keys go to the list, Return to "Открыть", at once.
  if (list_->count() > 0) {
    list_->setFocus(Qt::ActiveWindowFocusReason);
  } else {
    ok_->setFocus(Qt::ActiveWindowFocusReason);
  }
  raise();
  activateWindow();
}

void CApplicationChooser::accept() {
  QListWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  const QString id = item->data(Qt::UserRole).toString();
  std::string error;
  if (launching_) launching_(true);
  // The chosen program's window comes above the chooser too, which stays on
  // top until it closes.
  if (!start_outside(this, [&] {
        return shell_.launch(id.toStdString(), QFile::encodeName(document_).toStdString(), &error,
                             hold_.lockPath.empty() ? nullptr : &hold_);
      })) {
    // The chooser stays up for another choice; the person learns why
    // nothing opened, the event log keeps the desktop's reason.
    if (launching_) launching_(false);
    error_text_loader().LogLine(QStringLiteral("%1: %2").arg(id, QString::fromStdString(error)));
    tell(prompts_, ChosenProgramFailedText(item->text(), document_));
    return;
  }
  launched_ = id;
  QDialog::accept();
}

CApplicationChooser* open_application_chooser(const QString& document, ShellService& shell, QWidget* parent,
                                              std::function<void()> done) {
  auto* chooser = new CApplicationChooser(shell, document, parent);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(chooser, &QDialog::finished, chooser, [done = std::move(done)](int) {
    if (done) done();
  });
  chooser->open();
  return chooser;
}

void open_document_with_desktop(const QString& document, ShellService& shell, QWidget* parent, PromptService* prompts) {
  std::string error;
  bool noApplication = false;
  // The program's window is to come above the window it was opened from.
  if (start_outside(parent,
                    [&] { return shell.open(QFile::encodeName(document).toStdString(), &error, &noApplication); }))
    return;
  if (noApplication) {
    open_application_chooser(document, shell, parent)->setPrompts(prompts);
    return;
  }
  error_text_loader().LogLine(QStringLiteral("%1: %2").arg(document, QString::fromStdString(error)));
  tell(prompts, DefaultProgramFailedText(document));
}

}  // namespace dsutils::widgets
