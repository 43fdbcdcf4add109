/*
 * Runs the host's print requests. run_pagina copies the item list, reads and decodes any template,
 * and builds a PrintSpec from the text and two shared static records, the font and the indents. It
 * then either prints at once or opens a PreviewWindow that prints when closed through its print
 * action. Only one preview is tracked, in a static slot: each new run and end_print destroy the
 * earlier one first. run_print_settings edits the shared records, and later jobs copy them.
 */
#include "printing/print_job.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPrinter>
#include <QTemporaryFile>
#include <cstdio>
#include <cstring>

#include "printing/fill.h"
#include "printing/preview_window.h"
#include "printing/regular_file.h"
#include "printing/settings_dialog.h"
#include "printing/window_owner.h"

namespace vtpagina {
namespace {

// Holds the one tracked preview; the QPointer turns null by itself once the window is deleted.
QPointer<PreviewWindow>& preview_slot() {
  static QPointer<PreviewWindow> slot;
  return slot;
}

// Set through set_font_chooser; while empty, run_print_settings falls back to the QFontDialog
// chooser.
FontChooser& chooser_slot() {
  static FontChooser chooser;
  return chooser;
}

void show_box(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QWidget* owner = host_owner();
  QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
  stack_over(&box, owner);
  box.exec();
}

// Closes the preview now, so nothing of it outlives the call.
bool destroy_preview() {
  QPointer<PreviewWindow>& slot = preview_slot();
  if (slot.isNull()) return false;
  PreviewWindow* w = slot.data();
  // Emptied before the close, so live_preview already returns null while the window tears down.
  slot.clear();
  w->close();
  delete w;  // closed but not yet deleted (the deferred delete would come later)
  return true;
}

}  // namespace

PrintFontRecord& font_record() {
  // Default font: a height of 120 tenths, that is 12 points, and the face copied together with its
  // terminating NUL.
  static PrintFontRecord record = [] {
    PrintFontRecord r{};
    r.lfHeight = 120;
    r.lfCharSet = 204;
    std::memcpy(r.lfFaceName, "Courier New", sizeof "Courier New");
    return r;
  }();
  return record;
}

// Indents start at zero; run_print_settings commits into this record, and each later job takes a
// copy of it.
PrintIndents& indent_record() {
  static PrintIndents indents{};
  return indents;
}

bool check_target(const PrintTarget& target) {
  if (target.exists()) return true;
  show_box(QMessageBox::Warning, QString::fromUtf8(kNoPrinterCaption), QString::fromUtf8(kNoPrinterText));
  return false;
}

std::optional<std::string> read_template_file(const std::string& path) {
  return read_regular_file(path, kMaxTemplateBytes);
}

bool print_to_target(const PrintSpec& spec, const PrintTarget& target, const QString& title, QWidget* parent) {
  std::unique_ptr<QPrinter> printer = target.make_printer();
  printer->setDocName(title);
  // A printer target is painted directly; any other target goes to a PDF file the user picks, and
  // an empty path (cancelled) prints nothing.
  if (target.kind() == PrintTarget::Kind::Printer) return paint_job(spec, *printer) > 0;

  const QString path = target.choose_pdf_file(title, parent);
  if (path.isEmpty()) return false;
  // Written under a temporary name beside the target and renamed when whole.
  const QFileInfo info(path);
  // The part file sits in the target's own directory, so the final rename stays within one
  // directory; on any failure the QTemporaryFile deletes it and the target file is left untouched.
  QTemporaryFile part(QDir(info.absolutePath()).filePath(QStringLiteral(".%1.XXXXXX.part").arg(info.fileName())));
  if (!part.open()) {
    std::fprintf(stderr, "VTPagina: нельзя записать в папку файла %s\n", path.toLocal8Bit().constData());
    return false;
  }
  part.close();
  // Closed first, then handed to the printer by name; auto-removal still stays on until the rename
  // succeeds.
  printer->setOutputFileName(part.fileName());
  if (paint_job(spec, *printer) == 0) {
    std::fprintf(stderr, "VTPagina: печать в файл %s не удалась\n", path.toLocal8Bit().constData());
    return false;
  }
  if (std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
    std::fprintf(stderr, "VTPagina: не удалось переименовать готовый файл в %s\n", path.toLocal8Bit().constData());
    return false;
  }
  // The part name no longer exists after the rename, so the destructor must not try to remove it.
  part.setAutoRemove(false);
  return true;
}

void run_pagina(const PrintListItem* items, const char* title, int32_t show, int32_t close_owner) {
  const PrintTarget target = PrintTarget::current();
  if (!check_target(target)) return;
  // Watched: when the active window is the earlier preview, it goes next.
  const QPointer<QWidget> active = host_owner();
  // An earlier preview ends first.
  const bool replaced = destroy_preview();
  // If the active window was the old preview, the pointer is null now and the host is asked again;
  // a hidden owner is dropped, since the preview would disable and stack over a window nobody
  // sees.
  QWidget* owner = active.data();
  if (owner == nullptr && replaced) owner = host_owner();
  if (owner != nullptr && owner->isHidden()) owner = nullptr;

  const PrintItems collected = collect_items(items);
  std::optional<std::string> decoded;
  if (collected.template_path) {
    const std::optional<std::string> bytes = read_template_file(*collected.template_path);
    if (!bytes) {
      show_box(QMessageBox::Critical, QStringLiteral("Dossar"),
               QStringLiteral("Failed to open file ") + QString::fromUtf8(*collected.template_path));
      // Nothing is printed from a template that could not be read.
      return;
    }
    decoded = decode_template(*bytes);
  }

  // The font and indents are copied, so a settings change made while this preview is open does not
  // alter its pages.
  PrintSpec spec;
  spec.text = QString::fromUtf8(job_text(decoded, collected));
  spec.font = font_record();
  spec.indents = indent_record();
  spec.signature_list = collected.signature_list_mode();
  const QString window_title = title != nullptr ? QString::fromUtf8(title) : QString::fromUtf8(kDefaultTitle);

  // With show zero the job goes straight to the target and no preview is tracked.
  if (show == 0) {
    print_to_target(spec, target, window_title, owner);
    return;
  }
  auto* window = new PreviewWindow(std::move(spec), target, window_title, owner, close_owner != 0);
  preview_slot() = window;
  window->show();
  window->raise();
  window->activateWindow();
}

// 1 when a preview was open and has been closed, 0 when there was none.
int32_t end_print() { return destroy_preview() ? 1 : 0; }

PreviewWindow* live_preview() { return preview_slot().data(); }

FontChooser default_font_chooser() {
  return [](const QFont& initial, QWidget* parent) -> std::optional<QFont> {
    QFontDialog dialog(initial, parent);
    stack_over(&dialog, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedFont();
  };
}

void set_font_chooser(FontChooser chooser) { chooser_slot() = std::move(chooser); }

void run_print_settings() {
  if (!check_target(PrintTarget::current())) return;
  PrintSettingsModel model(font_record(), indent_record());
  FontChooser chooser = chooser_slot() ? chooser_slot() : default_font_chooser();
  QWidget* owner = host_owner();
  PrintSettingsDialog dialog(model, std::move(chooser), owner);
  stack_over(&dialog, owner);
  // The model holds copies: a cancelled dialog leaves both shared records as they were.
  if (dialog.exec() == QDialog::Accepted) model.commit(font_record(), indent_record());
}

}  // namespace vtpagina
