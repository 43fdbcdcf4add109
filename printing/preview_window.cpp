#include "printing/preview_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>

#include "printing/print_job.h"
#include "printing/window_owner.h"

namespace vtpagina {

PreviewWindow::PreviewWindow(PrintSpec spec, PrintTarget target, const QString& title, QWidget* owner, bool close_owner)
    : spec_(std::move(spec)), target_(std::move(target)), owner_(owner), close_owner_(close_owner) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  printer_ = target_.make_printer();
  printer_->setDocName(title);
  preview_ = new QPrintPreviewWidget(printer_.get(), this);
  setCentralWidget(preview_);
  QObject::connect(preview_, &QPrintPreviewWidget::paintRequested, preview_,
                   [this](QPrinter* p) { paint_job(spec_, *p); });

  auto* bar = new QToolBar(this);
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  addToolBar(Qt::TopToolBarArea, bar);
  print_ = bar->addAction(QStringLiteral("Печать..."));
  next_ = bar->addAction(QStringLiteral("Вперед"));
  previous_ = bar->addAction(QStringLiteral("Назад"));
  pages_ = bar->addAction(QStringLiteral("&Два листа"));
  zoom_in_ = bar->addAction(QStringLiteral("Увеличить"));
  zoom_out_ = bar->addAction(QStringLiteral("Уменьшить"));
  close_ = bar->addAction(QStringLiteral("Закрыть"));
  // A tool button shows the icon text, which Qt derives by dropping "...":
  // the buttons carry the captions as they are.
  for (QAction* a : bar->actions()) a->setIconText(a->text());
  // A toolbar's buttons take no keyboard focus of their own: without the
  // mouse the preview could be neither printed nor closed. Tab walks the
  // pages and the buttons in their row's order; Space presses the focused
  // button, Return and Enter too (eventFilter).
  QWidget* previous = preview_;
  for (QAction* a : bar->actions()) {
    auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(a));
    if (button == nullptr) continue;
    button->setFocusPolicy(Qt::TabFocus);
    button->installEventFilter(this);
    setTabOrder(previous, button);
    previous = button;
  }
  // Escape closes it, as "Закрыть" does; not while a modal window over it
  // (the program chooser after a print) blocks it: Qt matches shortcuts of
  // a blocked window that has the focus for a moment.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // An Escape held to close the window over it repeats once that window is
  // gone: only a fresh press closes the preview.
  escape->setAutoRepeat(false);
  QObject::connect(escape, &QShortcut::activated, this, [this] {
    if (!blocked_) close();
  });

  QObject::connect(print_, &QAction::triggered, this, [this] {
    print_requested_ = true;
    close();
  });
  QObject::connect(close_, &QAction::triggered, this, [this] { close(); });
  QObject::connect(next_, &QAction::triggered, this, [this] {
    state_.next();
    apply_view();
  });
  QObject::connect(previous_, &QAction::triggered, this, [this] {
    state_.previous();
    apply_view();
  });
  QObject::connect(zoom_in_, &QAction::triggered, this, [this] {
    state_.zoom_in();
    apply_view();
  });
  QObject::connect(zoom_out_, &QAction::triggered, this, [this] {
    state_.zoom_out();
    apply_view();
  });
  QObject::connect(pages_, &QAction::triggered, this, [this] {
    state_.toggle_pages();
    apply_view();
  });

  // The pages are laid out now, so the toolbar is right before the first paint.
  preview_->updatePreview();
  state_.set_page_count(preview_->pageCount());
  apply_view();
  // A page and a half high where the screen has room; never past the free
  // area of the screen, where its bottom (the page's end) could not be seen.
  platform::fit_on_screen(this, QSize(900, 1000), owner_);

  // Over its owner, which it disables: beneath a topmost owner the preview
  // could not be reached and the owner would take no click.
  stack_over(this, owner_);
  if (owner_) owner_->setEnabled(false);
}

PreviewWindow::~PreviewWindow() {
  if (!owner_) return;
  owner_->setEnabled(true);
  if (close_owner_) {
    owner_->close();
  } else {
    owner_->activateWindow();
  }
}

bool PreviewWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowBlocked) blocked_ = true;
  if (event->type() == QEvent::WindowUnblocked) blocked_ = false;
  return QMainWindow::event(event);
}

bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QToolButton*>(watched);
    if (button != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat()) {
      if (button->isEnabled()) button->click();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void PreviewWindow::apply_view() {
  preview_->setViewMode(state_.shows_two_pages() ? QPrintPreviewWidget::FacingPagesView
                                                 : QPrintPreviewWidget::SinglePageView);
  if (state_.zoom() == 0) {
    preview_->fitInView();
  } else {
    preview_->setZoomFactor(state_.zoom() == 1 ? 1.0 : 2.0);
  }
  preview_->setCurrentPage(state_.current_page());
  refresh();
}

void PreviewWindow::refresh() {
  next_->setEnabled(state_.can_next());
  previous_->setEnabled(state_.can_previous());
  zoom_in_->setEnabled(state_.can_zoom_in());
  zoom_out_->setEnabled(state_.can_zoom_out());
  pages_->setEnabled(state_.can_toggle_pages());
  pages_->setText(state_.pages_caption());
  pages_->setIconText(state_.pages_caption());
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
  if (!finished_) {
    finished_ = true;
    // Printing comes after the preview has ended, as a print of its own.
    if (print_requested_) {
      print_requested_ = false;
      hide();
      print_to_target(spec_, target_, windowTitle(), owner_);
    }
  }
  event->accept();
}

}  // namespace vtpagina
