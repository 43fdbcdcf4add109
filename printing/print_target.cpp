/*
 * Decides where printing goes and builds the matching QPrinter. current() picks, in order, a PDF
 * path from the environment, the system's default printer, or a PDF file the user will choose;
 * make_printer() and choose_pdf_file() then act on that choice. The file name comes separately
 * from the printer, through a save dialog owned by the host's window when no parent is given.
 */
#include "printing/print_target.h"

#include <QDir>
#include <QFileDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStandardPaths>
#include <memory>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/file_dialog/file_dialog.h"
#include "printing/window_owner.h"

namespace vtpagina {

PrintTarget PrintTarget::current() {
  PrintTarget t;
#ifdef QCRYPTO_TEST_HOOKS
  // Under the test hooks this skips every source below and returns the target as constructed.
  if (platform::env("DOSSAR_PRINT_NO_TARGET").value_or("") == "1") return t;
#endif
  // An empty value counts as unset, so the default printer is tried next.
  if (const std::optional<std::string> pdf = platform::env("DOSSAR_PRINT_PDF"); pdf && !pdf->empty()) {
    t.kind_ = Kind::PdfFile;
    t.pdf_path_ = QString::fromLocal8Bit(pdf->c_str());
    return t;
  }
  const QPrinterInfo info = QPrinterInfo::defaultPrinter();
  if (!info.isNull()) {
    t.kind_ = Kind::Printer;
    t.printer_name_ = info.printerName();
    return t;
  }
  // With no default printer, the output is a PDF whose path the user picks.
  t.kind_ = Kind::PdfChosen;
  return t;
}

std::unique_ptr<QPrinter> PrintTarget::make_printer() const {
  std::unique_ptr<QPrinter> printer;
  if (kind_ == Kind::Printer) {
    printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setPrinterName(printer_name_);
  } else {
    // Both PDF kinds get the same A4 setup at kPdfResolution.
    printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setResolution(kPdfResolution);
    printer->setPageSize(QPageSize(QPageSize::A4));
  }
  // The indents are the only margins: the device's printable area is the page
  // (a printer keeps its hardware margins, the PDF writer has none).
  printer->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  return printer;
}

QString PrintTarget::choose_pdf_file(const QString& title, QWidget* parent) const {
  // The environment's path is returned without asking; a printer target gets an empty string.
  if (kind_ == Kind::PdfFile) return pdf_path_;
  if (kind_ != Kind::PdfChosen) return {};
  QString name = title;
  // A title is not a path: no folder separators in the proposed name.
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  // Example: the title "A/B" proposes "A_B.pdf" in the Documents folder, and an empty title
  // proposes "print.pdf".
  if (name.isEmpty()) name = QStringLiteral("print");
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  QWidget* owner = parent != nullptr ? parent : host_owner();
  // No caption: the dialog takes its own ("Сохранить как").
  const std::unique_ptr<QFileDialog> dialog = platform::make_file_dialog(
      owner, QString(), QDir(folder).filePath(name + QStringLiteral(".pdf")), QStringLiteral("Документы PDF (*.pdf)"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(QStringLiteral("pdf"));
  // A cancelled dialog and an empty selection both return an empty string.
  if (dialog->exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog->selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace vtpagina
