// The program chooser ("Открыть с помощью"): the programs the desktop lists
// for a document's type; the chosen one gets the document as its one
// argument. Opened when the desktop has no default program for the type, or
// when the print spooler cannot print it.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "dsutils/kit/shell_service.h"

class QListWidget;
class QPushButton;
class QWindow;

namespace dsutils::widgets {

class PromptService;

// The box of a program of the document's type that did not start.
QString DefaultProgramFailedText(const QString& document);
// The box of the program chosen in the chooser that did not start.
QString ChosenProgramFailedText(const QString& program, const QString& document);

class CApplicationChooser : public QDialog {
 public:
  CApplicationChooser(ShellService& shell, QString document, QWidget* parent = nullptr);

  QListWidget* list() const { return list_; }
  QPushButton* okButton() const { return ok_; }
  const std::vector<DesktopApplication>& applications() const { return apps_; }
  // The id of the program started on OK, empty before.
  const QString& launched() const { return launched_; }
  // The lock the started program is to hold (LaunchHold), set before OK;
  // the started program's process id afterwards (0: none of ours).
  void setLaunchLock(std::string lockPath) { hold_.lockPath = std::move(lockPath); }
  long launchedPid() const { return hold_.pid; }
  // Where the box of a program that does not start goes (default: boxes).
  void setPrompts(PromptService* prompts) { prompts_ = prompts; }
  // Called with true right before the chosen program starts, with false
  // when it did not (the window that opened the chooser makes room for the
  // program's window).
  void setLaunching(std::function<void(bool)> launching) { launching_ = std::move(launching); }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Whether `window` is one the shown, modal chooser is kept over.
  bool blocks(const QWindow* window) const;

  ShellService& shell_;
  PromptService* prompts_ = nullptr;
  std::function<void(bool)> launching_;
  QString document_;
  std::vector<DesktopApplication> apps_;
  QString launched_;
  LaunchHold hold_;
  QListWidget* list_;
  QPushButton* ok_;
};

// Shows the chooser for `document` without blocking; it deletes itself
// when closed. `done` (may be empty) runs when it closes.
CApplicationChooser* open_application_chooser(const QString& document, ShellService& shell, QWidget* parent = nullptr,
                                              std::function<void()> done = {});

// Opens the document with the desktop's default program, or, when the type
// has none, the chooser (shown without blocking). A program of the type
// that does not start is told in a box (`prompts`, default: boxes) and its
// reason written to the event log.
void open_document_with_desktop(const QString& document, ShellService& shell, QWidget* parent = nullptr,
                                PromptService* prompts = nullptr);

}  // namespace dsutils::widgets
