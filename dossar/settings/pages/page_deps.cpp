/*
 * Builds the program's PageDeps and the helpers every settings page shares: message boxes through
 * the prompt service, file choice through the file service, folder checks with an offer to create
 * the folder, the OK/Cancel/Help row and the browse button.
 */
#include "dossar/settings/pages/page_deps.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>

#include "dossar/settings/pages/column_width_profile.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"

namespace dossar::settings {

using namespace dsutils;  // the box flags and answers

PageDeps program_page_deps() {
  // Function-local statics: one store and one instance of each service for the whole process, and
  // every call returns a new PageDeps pointing at the same objects.
  static RegistryPageStore store;
  static dsutils::widgets::BoxPromptService prompts;
  static dsutils::widgets::QtFileDialogService files;
  PageDeps deps;
  deps.store = &store;
  deps.prompts = &prompts;
  deps.files = &files;
  deps.chooseFolder = [](QWidget* owner, const QString& title, const QString& initial) -> std::optional<QString> {
    dsutils::widgets::InitialFolderBrowser browser(owner, title);
    browser.SetFlags(dsutils::widgets::BIF_RETURNONLYFSDIRS | dsutils::widgets::BIF_STATUSTEXT);
    browser.SetInitialFolder(initial);
    // A cancelled browse gives nullopt, which the caller treats as no change.
    if (!browser.Browse()) return std::nullopt;
    return browser.GetFolderPath();
  };
  deps.help = dsutils::widgets::library_help();
  deps.profile = &program_column_profile();
  // Loaded on first use and kept for the process: a viewer window it opened
  // must outlive the call that opened it.
  deps.view = [](const QByteArray& der) { dsutils::widgets::library_certificate_viewer_loader().ShowBuffer(der); };
  deps.today = [] { return QDate::currentDate(); };
  return deps;
}

int ask(const PageDeps& deps, const QString& text, unsigned flags) {
  // Returns the answer of the box, for example IDYES, which offer_folder_creation compares
  // against.
  return dsutils::widgets::page_message(*deps.prompts, text, flags);
}

std::optional<QString> choose_file(const PageDeps& deps, const dsutils::widgets::FileDialogRequest& request) {
  if (deps.files == nullptr) return std::nullopt;
  std::optional<QString> chosen;
  // The result is read only after runUntilDone returns. The callback stores the chosen path before
  // calling done, so chosen holds the result or nullopt.
  dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
    deps.files->open(request, [&chosen, done = std::move(done)](std::optional<QString> path) {
      chosen = std::move(path);
      done();
    });
  });
  return chosen;
}

FolderAnswer offer_folder_creation(const PageDeps& deps, const QString& folder) {
  // An existing directory returns Exists without asking.
  if (QFileInfo(folder).isDir()) return FolderAnswer::Exists;
  const int answer =
      ask(deps, QStringLiteral("Каталог \n\n%1\n\nне существует! Создать?").arg(folder), MB_YESNO | MB_ICONQUESTION);
  // Any answer other than Yes counts as Declined.
  if (answer != IDYES) return FolderAnswer::Declined;
  return deps.store->CreateDirectoryPath(folder) ? FolderAnswer::Created : FolderAnswer::CreationFailed;
}

ButtonRow make_button_row(QWidget* parent, const QString& cancelText) {
  ButtonRow row;
  row.ok = new QPushButton(QStringLiteral("Применить"), parent);
  row.cancel = new QPushButton(cancelText, parent);
  row.help = new QPushButton(QStringLiteral("Справка"), parent);
  // Making OK the default lets Enter trigger it. Turning autoDefault off on Cancel and Help keeps
  // Enter bound to OK even when one of them has focus.
  row.ok->setDefault(true);
  row.cancel->setAutoDefault(false);
  row.help->setAutoDefault(false);
  // The layout has no parent here; it is owned by whichever layout the caller adds it to.
  row.layout = new QHBoxLayout();
  row.layout->addStretch(1);
  row.layout->addWidget(row.ok);
  row.layout->addWidget(row.cancel);
  row.layout->addWidget(row.help);
  return row;
}

QToolButton* make_browse_button(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(QStringLiteral("..."));
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  return button;
}

}  // namespace dossar::settings
