/*
 * Maps the engine's message-box flags word to a Qt message box and the clicked button back to the
 * engine's answer, or, for tests, answers boxes from a queue. BoxPromptService::open builds the
 * box with makeBox, shows it application modal without blocking and reports through `done` once
 * the box finishes, after which the box deletes itself. ScriptedPromptService records each box and
 * answers at once, falling back to safe_answer when its queue is empty.
 */
#include "dsutils/kit/prompt_service.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <utility>

#include "dsutils/kit/modal_dialog.h"
#include "dsutils/kit/qt_translation.h"
#include "platform/message_box.h"

namespace dsutils::widgets {

int safe_answer(unsigned flags) {
  // Only the type bits count: MB_YESNOCANCEL, MB_OKCANCEL and MB_RETRYCANCEL all give IDCANCEL,
  // MB_YESNO gives IDNO and MB_OK gives IDOK.
  switch (flags & MB_TYPEMASK) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
      return IDNO;
    default:
      return IDCANCEL;
  }
}

QMessageBox* BoxPromptService::makeBox(const QString& text, unsigned flags) {
  auto* box = new QMessageBox();
  box->setWindowTitle(QStringLiteral("Dossar"));
  box->setText(text);
  // Icon bits other than the four handled values leave the box without an icon.
  switch (flags & MB_ICONMASK) {
    case MB_ICONSTOP:
      box->setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box->setIcon(QMessageBox::Question);
      break;
    case MB_ICONEXCLAMATION:
      box->setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box->setIcon(QMessageBox::Information);
      break;
    default:
      box->setIcon(QMessageBox::NoIcon);
  }
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton escape = QMessageBox::NoButton;
  // Type bits not listed fall back to a single OK button, which is also the escape button.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      buttons = QMessageBox::Ok | QMessageBox::Cancel;
      escape = QMessageBox::Cancel;
      break;
    case MB_YESNOCANCEL:
      buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      escape = QMessageBox::Cancel;
      break;
    case MB_YESNO:
      buttons = QMessageBox::Yes | QMessageBox::No;
      escape = QMessageBox::No;
      break;
    case MB_RETRYCANCEL:
      buttons = QMessageBox::Retry | QMessageBox::Cancel;
      escape = QMessageBox::Cancel;
      break;
    default:
      buttons = QMessageBox::Ok;
      escape = QMessageBox::Ok;
  }
  box->setStandardButtons(buttons);
  // The system's own words on the buttons, whether or not Qt's catalogue
  // could be loaded.
  const std::pair<QMessageBox::StandardButton, QString> words[] = {{QMessageBox::Yes, QStringLiteral("Да")},
                                                                   {QMessageBox::No, QStringLiteral("Нет")},
                                                                   {QMessageBox::Retry, QStringLiteral("Повтор")},
                                                                   {QMessageBox::Cancel, QStringLiteral("Отмена")},
                                                                   {QMessageBox::Ok, QStringLiteral("ОК")}};
  // Runs after setStandardButtons: button() is null for buttons the box lacks, so only the ones
  // present are relabelled.
  for (const auto& [button, word] : words) {
    if (QAbstractButton* b = box->button(button)) b->setText(word);
  }
  box->setEscapeButton(escape);
  // Boxes come from operations running behind other windows; they must be seen.
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
  return box;
}

int BoxPromptService::answerOf(int button) {
  // NoButton and any button not listed map to IDCANCEL.
  switch (button) {
    case QMessageBox::Ok:
      return IDOK;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    case QMessageBox::Retry:
      return IDRETRY;
    default:
      return IDCANCEL;
  }
}

void BoxPromptService::open(const QString& text, unsigned flags, std::function<void(int)> done) {
  // Installed before the box is built so Qt's own texts on it are translated.
  InstallQtTranslation();
  QMessageBox* box = makeBox(text, flags);
  // The box frees itself once closed, so the caller keeps no pointer to it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    // A closed window (no button) answers like its escape button.
    QAbstractButton* clicked = box->clickedButton();
    // Example: a Yes/No box closed from its title bar has no clicked button, answers through its
    // escape button No and reports IDNO.
    const int button = clicked != nullptr ? box->standardButton(clicked) : box->standardButton(box->escapeButton());
    done(answerOf(button));
  });
  // Not QMessageBox::open(): that would make the box, which has no owner,
  // modal to nothing, and the window behind it would still take clicks.
  show_application_modal(box);
}

void ScriptedPromptService::queue(int answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

void ScriptedPromptService::open(const QString& text, unsigned flags, std::function<void(int)> done) {
  int answer = 0;
  {
    std::lock_guard lock(mutex_);
    // Recorded under the lock before the answer is chosen, so seen() and unexpected() always
    // agree.
    seen_.push_back({text, flags});
    if (answers_.empty()) {
      ++unexpected_;
      answer = safe_answer(flags);
    } else {
      answer = answers_.front();
      answers_.pop_front();
    }
  }
  // Echo and `done` run after the lock is released, so either may call queue() or seen() without
  // blocking on the same mutex.
  if (echo_) echo_(Seen{text, flags}, answer);
  done(answer);
}

std::vector<ScriptedPromptService::Seen> ScriptedPromptService::seen() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return seen_;
}

int ScriptedPromptService::unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

}  // namespace dsutils::widgets
