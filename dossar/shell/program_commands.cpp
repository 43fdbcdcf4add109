/*
 * Binds each tray-menu command of the frame to a handler that opens one dialog on the program's
 * windows: the certificate directory, the settings pages, one sorting page per crypto operation,
 * and saving and loading the configuration file. Every handler captures the ProgramWindows by
 * value and builds its dependencies afresh each time it runs. Certificates are described through
 * the program's own toolkit copy. The configuration code's boxes and file dialogs go through
 * WindowsConfigUi, which waits for each asynchronous window's answer with UiBridge::runUntilDone.
 */
#include "dossar/shell/program_commands.h"

#include <QFile>
#include <QString>
#include <optional>

#include "dossar/certdir/pages/directory_pages.h"
#include "dossar/settings/certificate_name.h"
#include "dossar/settings/config_transfer.h"
#include "dossar/settings/pages/event_log_dlg.h"
#include "dossar/settings/pages/file_handling_page.h"
#include "dossar/settings/pages/general_page.h"
#include "dossar/settings/pages/ldap_page.h"
#include "dossar/settings/pages/mail_page.h"
#include "dossar/settings/pages/page_deps.h"
#include "dossar/settings/pages/sorting_pages.h"
#include "dossar/settings/settings_store.h"
#include "dossar/shell/main_frame.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/error_text_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/local_text.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"
#include "quillon2/ql_certinfo.h"

namespace dossar {

namespace {

// A null field gives an empty QString, so missing parts of the certificate info come out as empty
// texts.
QString from_local(const char* text) {
  return text == nullptr ? QString() : dsutils::widgets::local_text(QByteArray(text));
}

// A certificate's row texts through the program's own toolkit copy.
bool describe_certificate(const QByteArray& der, settings::CertificateDescription& out) {
  // The info is value-initialised and cleared on both paths, whether or not the parse succeeded.
  quillon2::QL_CERT_INFO info{};
  const int rc = quillon2::QL_get_cert_info(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), &info);
  // `out` is written only when the parse returns 0; on failure it keeps what it held and false is
  // returned.
  if (rc == 0) {
    const QString cn = from_local(info.subject.CN);
    // The owner is "CN <Email>" when the subject has a non-empty email, otherwise the CN alone.
    out.owner = info.subject.Email != nullptr && *info.subject.Email != '\0'
                    ? QStringLiteral("%1 <%2>").arg(cn, from_local(info.subject.Email))
                    : cn;
    out.issuer = from_local(info.issuer.CN);
    out.serial = from_local(info.serial);
    out.notBefore = from_local(info.not_before);
    out.notAfter = from_local(info.not_after);
    const char* const* fields = quillon2::QL_DN_fields(&info.issuer);
    QStringList issuer;
    // Eight issuer DN entries are joined with '|', with null entries turned empty, so an issuer
    // with only a CN still yields seven bars.
    for (std::size_t i = 0; i < 8; ++i) issuer << from_local(fields[i]);
    out.issuerName = issuer.join(QLatin1Char('|'));
  }
  quillon2::QL_CERT_INFO_clear(&info);
  return rc == 0;
}

// The configuration file's boxes and dialogs on the program's windows.
class WindowsConfigUi : public settings::ConfigUi {
 public:
  // Keeps its own copy of the three window pointers, so it does not depend on the caller's struct.
  explicit WindowsConfigUi(const ProgramWindows& w) : w_(w) {}

  void ShowMessage(const std::string& text, Icon icon, bool topmost) override {
    // Icon::kStop gives MB_OK | MB_ICONSTOP; any other icon gives an information box.
    unsigned flags = dsutils::MB_OK | (icon == Icon::kStop ? dsutils::MB_ICONSTOP : dsutils::MB_ICONINFORMATION);
    if (topmost) flags |= dsutils::MB_TOPMOST;
    ask(QString::fromStdString(text), flags);
  }
  void ShowError(int code) override { w_.errors->ShowError(code); }
  void ShowErrorText(const std::string& text) override {
    ask(QString::fromStdString(text),
        dsutils::MB_OK | dsutils::MB_ICONEXCLAMATION | dsutils::MB_TASKMODAL | dsutils::MB_SETFOREGROUND);
  }
  bool AskYesNo(const std::string& text) override {
    // Only IDYES counts as yes; any other answer, including the IDCANCEL that ask starts from,
    // counts as no.
    return ask(QString::fromStdString(text), dsutils::MB_YESNO | dsutils::MB_ICONQUESTION | dsutils::MB_TOPMOST) ==
           dsutils::IDYES;
  }
  std::string ChooseFile(const FileDialog& dialog) override {
    dsutils::widgets::FileDialogRequest request;
    request.save = dialog.save;
    request.initialPath = QString::fromStdString(dialog.proposedName);
    request.filter = QString::fromStdString(dialog.filter);
    QString suffix = QString::fromStdString(dialog.defaultExtension);
    // The dialog takes the suffix without its dot, so ".cfg" becomes "cfg".
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    request.defaultSuffix = suffix;
    request.confirmOverwrite = dialog.overwritePrompt;
    std::optional<QString> chosen;
    dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
      w_.files->open(request, [&chosen, done = std::move(done)](std::optional<QString> path) {
        chosen = std::move(path);
        done();
      });
    });
    // A cancelled dialog leaves `chosen` empty and gives an empty string; a chosen path is
    // returned in the local file-name encoding.
    return chosen ? QFile::encodeName(*chosen).toStdString() : std::string();
  }

 private:
  // runUntilDone returns only after the callback has called done, so the reference capture of
  // `answer` is still valid when the callback writes to it.
  int ask(const QString& text, unsigned flags) {
    int answer = dsutils::IDCANCEL;
    dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
      w_.prompts->open(text, flags, [&answer, done = std::move(done)](int a) {
        answer = a;
        done();
      });
    });
    return answer;
  }

  ProgramWindows w_;
};

settings::PageDeps page_deps(const ProgramWindows& w) {
  // Starts from the program's default page dependencies and replaces the windows and the
  // certificate describer with the program's own.
  settings::PageDeps deps = settings::program_page_deps();
  deps.prompts = w.prompts;
  deps.files = w.files;
  deps.describe = describe_certificate;
  return deps;
}

}  // namespace

void BindProgramCommands(CMainFrame& frame, const ProgramWindows& w) {
  // A fresh CertDirDeps is built on each run and the directory opens with no parent widget.
  frame.bindCommand(cmd::kCertDirectory, [w] {
    certdir::CertDirDeps deps = certdir::program_certdir_deps();
    deps.prompts = w.prompts;
    deps.files = w.files;
    certdir::ShowCertificateDirectory(nullptr, deps);
  });
  // Binds commands whose handler only shows one page with this signature; `frame` is used only
  // during binding, while the bound handler keeps `w` and `show` by value.
  const auto page = [&frame, w](int id, bool (*show)(QWidget*, settings::PageDeps&)) {
    frame.bindCommand(id, [w, show] {
      settings::PageDeps deps = page_deps(w);
      show(nullptr, deps);
    });
  };
  page(cmd::kLdapSettings, &settings::ShowLdapSettings);
  page(cmd::kGeneralSettings, &settings::ShowGeneralSettings);
  // The file page describes every certificate of the directory: the
  // toolkit is held started for the dialog, not started and stopped for
  // each certificate.
  frame.bindCommand(cmd::kFileSettings, [w] {
    settings::PageDeps deps = page_deps(w);
    const settings::CertificateDecoding decoding;
    settings::ShowFileSettings(nullptr, deps);
  });
  page(cmd::kMailSettings, &settings::ShowMailSettings);
  page(cmd::kFileSorting, &settings::ShowFileSorting);
  page(cmd::kMailSorting, &settings::ShowMailSorting);
  page(cmd::kEventLog, &settings::ShowEventLog);
  // The four sorting commands share one page, told apart by these operation codes.
  const std::pair<int, const char*> sortingPages[] = {{cmd::kSignSorting, "SGN"},
                                                      {cmd::kEncryptSorting, "ENC"},
                                                      {cmd::kVerifySorting, "CHEK"},
                                                      {cmd::kDecryptSorting, "UNENC"}};
  for (const auto& [id, operation] : sortingPages) {
    // Converted once at binding time and captured by value for each run.
    const QString code = QString::fromLatin1(operation);
    frame.bindCommand(id, [w, code] {
      settings::PageDeps deps = page_deps(w);
      settings::ShowSortingPage(nullptr, deps, code);
    });
  }
  // Saving and loading leave the tray's menu usable.
  frame.bindCommand(
      cmd::kSaveConfig,
      [w] {
        // The store and the UI adapter are made for each run and live only for the call.
        settings::CSettingsStore store;
        WindowsConfigUi ui(w);
        settings::OnSaveConfig(store, ui);
      },
      /*keepsMenu=*/true);
  frame.bindCommand(
      cmd::kLoadConfig,
      [w] {
        settings::CSettingsStore store;
        WindowsConfigUi ui(w);
        settings::OnLoadConfig(store, ui);
      },
      /*keepsMenu=*/true);
}

}  // namespace dossar
