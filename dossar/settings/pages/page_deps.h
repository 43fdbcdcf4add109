// What every settings dialog of the main program is built over: the store,
// the message boxes, the file and folder choosers, help, the lists' column
// profile, the certificate describer and viewer, and the clock. The tray
// frame passes program_page_deps(); tests pass scripted services.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <functional>
#include <optional>

#include "dossar/settings/pages/page_store.h"
#include "dsutils/widgets/file_dialog_service.h"
#include "dsutils/widgets/operation_sheet.h"
#include "dsutils/widgets/prompt_service.h"
#include "dsutils/widgets/sortable_list.h"

class QHBoxLayout;
class QPushButton;
class QWidget;

namespace dossar::settings {

using dsutils::widgets::ColumnWidthProfile;
using dsutils::widgets::FileDialogService;
using dsutils::widgets::HelpFunction;
using dsutils::widgets::PromptService;

// The texts of a certificate's row and what decides whether it is the
// executor's (serial and issuer name).
struct CertificateDescription {
  QString owner;      // CN, or "CN <e-mail>"
  QString issuer;     // the issuer's CN
  QString serial;     // as the toolkit writes it (hex)
  QString notBefore;  // the toolkit's texts
  QString notAfter;
  QString issuerName;  // every field of the issuer name, compared whole
};
// False when the DER bytes do not decode.
using CertificateDescriber = std::function<bool(const QByteArray& der, CertificateDescription& out)>;

// The folder chooser (file-system folders, status line): the chosen folder,
// nothing when the person cancelled.
using FolderChooser =
    std::function<std::optional<QString>(QWidget* owner, const QString& title, const QString& initialFolder)>;

struct PageDeps {
  PageStore* store = nullptr;
  PromptService* prompts = nullptr;
  FileDialogService* files = nullptr;
  FolderChooser chooseFolder;
  HelpFunction help;
  ColumnWidthProfile* profile = nullptr;
  CertificateDescriber describe;
  std::function<void(const QByteArray&)> view;  // the outside certificate viewer
  std::function<QDate()> today;
};

// The program's own: the registry store, message boxes, Qt's file dialogs,
// the folder browser, the help pages, the registry column profile, the
// viewer loader kept loaded for the process, the local date. The describer
// is the caller's (the main program's toolkit session).
PageDeps program_page_deps();

// Shows a page's box and waits for its answer.
int ask(const PageDeps& deps, const QString& text, unsigned flags);

// Shows an open or save dialog and waits for it: the chosen path, nothing
// when the person cancelled.
std::optional<QString> choose_file(const PageDeps& deps, const dsutils::widgets::FileDialogRequest& request);

// The folder question every page asks on OK: "Каталог \n\n%s\n\nне
// существует! Создать?" (Yes creates it with its parents).
enum class FolderAnswer { Exists, Created, Declined, CreationFailed };
FolderAnswer offer_folder_creation(const PageDeps& deps, const QString& folder);

// The button row of a page dialog: "Применить", `cancelText`, "Справка",
// right-aligned; OK is the default button.
struct ButtonRow {
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* help = nullptr;
  QHBoxLayout* layout = nullptr;
};
ButtonRow make_button_row(QWidget* parent, const QString& cancelText);

}  // namespace dossar::settings
