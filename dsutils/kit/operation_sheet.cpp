/*
 * Implements the tabbed operation sheet and its helpers. AddPage only records pages; OnInitDialog
 * turns them into tabs before the first showing, since open() and exec() call it. OK and Enter ask
 * each page through command(ID_PAGE_VALIDATE) in the chosen order and stop at the first refusal.
 * Only when every page accepts do all pages get closePage and the sheet accept. The sheet's size
 * goes through the "WindowSizes" section of the column-width INI file: read by initialSize when
 * tabs are made, written by done() on close.
 */
#include "dsutils/kit/operation_sheet.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/shell_service.h"
#include "dsutils/kit/sortable_list.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"

namespace dsutils::widgets {

bool SheetPage::command(int id, bool* accepted) {
  // Only this command is known; for any other id, accepted is left untouched and false is
  // returned. True here means "command known", not "page accepts".
  if (id != ID_PAGE_VALIDATE) return false;
  const bool ok = validatePage();
  if (accepted != nullptr) *accepted = ok;
  return true;
}

int page_message(PromptService& prompts, const QString& text, unsigned flags) {
  // answer keeps safe_answer(flags) unless the box's callback writes one.
  int answer = safe_answer(flags);
  UiBridge::runUntilDone([&](std::function<void()> done) {
    prompts.open(text, flags, [&answer, done = std::move(done)](int a) {
      answer = a;
      done();
    });
  });
  return answer;
}

namespace {
// 284 x 196 dialog units: the smallest size a sheet opens with.
constexpr QSize kSmallestSheet(540, 400);
// The title bar and borders the window manager adds around the sheet.
constexpr QSize kFrameRoom(16, 48);

// Example: entry "Encrypt" gives the key "WindowSizes/Encrypt".
QString window_size_key(const QString& entry) { return QStringLiteral("WindowSizes/") + entry; }
}  // namespace

QSize saved_window_size(const QString& entry) {
  const QString file = IniColumnWidthProfile::defaultPath();
  // No entry or no INI path: the invalid size makes callers fall back to their own size.
  if (entry.isEmpty() || file.isEmpty()) return {};
  const QSettings settings(file, QSettings::IniFormat);
  const QVariant value = settings.value(window_size_key(entry));
  // "width,height"; a value written by hand without quotes reads as a list.
  const QStringList fields =
      value.typeId() == QMetaType::QStringList ? value.toStringList() : value.toString().split(QLatin1Char(','));
  if (fields.size() != 2) return {};
  bool wOk = false;
  bool hOk = false;
  const int w = fields[0].trimmed().toInt(&wOk);
  const int h = fields[1].trimmed().toInt(&hOk);
  // Anything but two plausible numbers is ignored.
  if (!wOk || !hOk || w < 100 || h < 100 || w > 32767 || h > 32767) return {};
  return {w, h};
}

void save_window_size(const QString& entry, const QSize& size) {
  const QString file = IniColumnWidthProfile::defaultPath();
  if (entry.isEmpty() || !size.isValid() || file.isEmpty()) return;
  // Creates the INI file's folder so the first save has somewhere to write.
  QDir().mkpath(QFileInfo(file).absolutePath());
  QSettings settings(file, QSettings::IniFormat);
  // Stored as one "w,h" string, the form saved_window_size parses.
  settings.setValue(window_size_key(entry), QStringLiteral("%1,%2").arg(size.width()).arg(size.height()));
  settings.sync();
}

HelpFunction library_help() {
  return [](int context) {
    // A new HelpService over shell_service() is made for each help request.
    HelpService help(shell_service());
    help.show(context);
  };
}

COperationSheet::COperationSheet(QWidget* parent, HelpFunction help)
    : ModalDialog(parent),
      helpFunction_(std::move(help)),
      tabs_(new QTabWidget(this)),
      ok_(new QPushButton(QStringLiteral("Зашифровать"), this)),
      cancel_(new QPushButton(QStringLiteral("Отмена"), this)),
      help_(new QPushButton(QStringLiteral("Справка"), this)) {
  // Operations run behind other windows; the sheet must be seen.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  // No title-bar help button; help comes from the Help button and F1.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  ok_->setDefault(true);
  ok_->setAutoDefault(true);
  // Cancel and Help do not become the default when focused, so Enter stays with OK.
  cancel_->setAutoDefault(false);
  help_->setAutoDefault(false);
  tabs_->setObjectName(QStringLiteral("tabs204"));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  buttons->addWidget(help_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_, 1);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(help_, &QPushButton::clicked, this, [this] { OnHelp(); });
  // The -1 reported when there is no current tab is ignored.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index >= 0) SelectPage(index);
  });
  // Stays disabled until setHelpContext gives a nonzero context.
  help_->setEnabled(false);
  // Only a starting size; OnInitDialog resizes again once the pages are in.
  resize(kSmallestSheet);
}

void COperationSheet::setHelpContext(int context) {
  helpContext_ = context;
  help_->setEnabled(context != 0);
}

QSize COperationSheet::initialSize(const QSize& available) const {
  QSize wanted = saved_window_size(sizeEntry_);
  if (!wanted.isValid()) wanted = sizeHint().expandedTo(kSmallestSheet);
  // Example: available 1024x768 gives room 1008x720, so a saved 1200x900 becomes 1008x720. An
  // invalid available size gives an invalid room and no bound.
  const QSize room = available - kFrameRoom;
  if (room.isValid()) wanted = wanted.boundedTo(room);
  // Never below the layout's minimum, even when that exceeds the room.
  return wanted.expandedTo(minimumSizeHint());
}

bool COperationSheet::AddPage(SheetPage* page, const QString& tabTitle, int templateId) {
  pages_.push_back(Record{page, tabTitle, templateId, -1});
  return true;
}

SheetPage* COperationSheet::page(int index) const {
  return index >= 0 && index < pageCount() ? pages_[static_cast<std::size_t>(index)].page : nullptr;
}

void COperationSheet::OnInitDialog() {
  // open() and exec() both call this; the flag makes the tabs only once.
  if (initialised_) return;
  initialised_ = true;
  // Blocked so that addTab's currentChanged does not run SelectPage while the pages are only
  // partly added.
  const QSignalBlocker quiet(tabs_);
  for (Record& r : pages_) {
    // A null page gets no tab, and its Record keeps tabIndex -1.
    if (r.page == nullptr) continue;
    r.tabIndex = tabs_->addTab(r.page, r.tabTitle);
    r.page->initPage();
  }
  // With no tabs this leaves current_ at -1.
  SelectPage(0);
  if (!title_.isEmpty()) setWindowTitle(title_);
  // The pages know their contents now (the lists their columns); the
  // layouts drop what they measured before, which a window not yet shown
  // is not told.
  for (QWidget* w : findChildren<QWidget*>()) w->updateGeometry();
  for (QLayout* l : findChildren<QLayout*>()) l->invalidate();
  const QScreen* shown = screen();
  resize(initialSize(shown != nullptr ? shown->availableGeometry().size() : QSize()));
}

void COperationSheet::SelectPage(int tab) {
  if (tab > -1) {
    // An index past the last tab changes nothing, not even current_.
    if (tab >= tabs_->count()) return;
    if (tabs_->currentIndex() != tab) {
      // Blocked so that this change does not re-enter SelectPage through currentChanged.
      const QSignalBlocker quiet(tabs_);
      tabs_->setCurrentIndex(tab);
    }
  }
  // A negative tab gives current_ -1, so every page is disabled below.
  current_ = tab >= 0 && tab < tabs_->count() ? tab : -1;
  // Every page but the chosen one is disabled: focus cannot reach it.
  for (int i = 0; i < tabs_->count(); ++i) {
    if (i == current_) continue;
    if (QWidget* w = tabs_->widget(i)) w->setEnabled(false);
  }
  if (QWidget* w = current_ >= 0 ? tabs_->widget(current_) : nullptr) {
    w->setEnabled(true);
    w->show();
    w->raise();
  }
}

void COperationSheet::setStaysOnTop(bool onTop) { setWindowFlag(Qt::WindowStaysOnTopHint, onTop); }

void COperationSheet::OnOK() {
  // Example: with three pages and LastToFirst, the loop visits indexes 2, 1, 0.
  const bool backwards = order_ == ValidationOrder::LastToFirst;
  const std::size_t n = pages_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Record& r = pages_[backwards ? n - 1 - i : i];
    if (r.page == nullptr) continue;
    // Starts false, so a page that never writes it counts as refusing.
    bool accepted = false;
    r.page->command(ID_PAGE_VALIDATE, &accepted);
    if (!accepted) {
      SelectPage(r.tabIndex);
      return;
    }
  }
  // closePage always runs first to last, whatever the validation order.
  for (Record& r : pages_) {
    if (r.page != nullptr) r.page->closePage();
  }
  accept();
}

void COperationSheet::OnHelp() {
  // With context 0 the Help button does nothing; F1 goes to OnHelpInfo without this check.
  if (helpContext_ != 0) OnHelpInfo();
}

void COperationSheet::OnHelpInfo() {
  // An operation's sheet stays on top: the help comes above it.
  show_help_over(this, helpContext_, helpFunction_);
}

void COperationSheet::keyPressEvent(QKeyEvent* event) {
  // F1 with any modifier falls through to QDialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    OnHelpInfo();
    return;
  }
  // Enter anywhere on the sheet is OK (a page's own button takes its own).
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    // The key is consumed here, so QDialog's own default-button handling never sees Enter.
    OnOK();
    return;
  }
  QDialog::keyPressEvent(event);
}

void COperationSheet::open() {
  // The tabs must exist before showing, so that the initial size is measured with the pages in
  // place.
  OnInitDialog();
  ModalDialog::open();
}

int COperationSheet::exec() {
  OnInitDialog();
  // QDialog::exec shows the sheet modal and waits in its own loop instead of using
  // ModalDialog::open.
  return QDialog::exec();
}

void COperationSheet::done(int result) {
  // Only a sheet whose tabs were made saves its size; an empty entry is skipped inside
  // save_window_size.
  if (initialised_) save_window_size(sizeEntry_, size());
  QDialog::done(result);
}

}  // namespace dsutils::widgets
