// The tabbed dialog with which an encrypting operation asks for its
// parameters. OK asks every page in order whether it accepts its input; the
// first that refuses comes to the front and the sheet stays open; when all
// accept, each page hands its results over and the sheet closes.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>
#include <functional>
#include <vector>

#include "dsutils/kit/modal_dialog.h"

class QPushButton;
class QTabWidget;

namespace dsutils::widgets {

class PromptService;

// The page command that asks a page whether it accepts its input.
inline constexpr int ID_PAGE_VALIDATE = 2034;

// One page of a sheet.
class SheetPage : public QWidget {
 public:
  explicit SheetPage(QWidget* parent = nullptr) : QWidget(parent) {}

  // A command from the sheet: ID_PAGE_VALIDATE writes into `accepted`
  // whether the page accepts (left false when it refuses); false for a
  // command the page does not know.
  bool command(int id, bool* accepted);

  // Takes the controls' values; true when the page accepts. A refusing
  // page tells the person why itself.
  virtual bool validatePage() = 0;
  // Sent only after every page accepted: the page puts its results where
  // the operation reads them.
  virtual void closePage() = 0;
  // The page's own defaults, once, when the sheet makes its tabs.
  virtual void initPage() {}
};

// A box of a page (caption "Dossar"), answered before it returns; on the
// GUI thread the windows stay served meanwhile.
int page_message(PromptService& prompts, const QString& text, unsigned flags);

// Opens the help topic of a context.
using HelpFunction = std::function<void(int context)>;
// The library's help: HelpService over the desktop's opener.
HelpFunction library_help();

// Window sizes remembered beside the lists' column widths (the INI file of
// IniColumnWidthProfile, section "WindowSizes"); an invalid size when none
// or an unreadable one is kept.
QSize saved_window_size(const QString& entry);
void save_window_size(const QString& entry, const QSize& size);

class COperationSheet : public ModalDialog {
 public:
  // `help` null: the desktop's help pages, whose failure is known.
  explicit COperationSheet(QWidget* parent = nullptr, HelpFunction help = {});

  void setTitle(const QString& title) { title_ = title; }
  const QString& title() const { return title_; }
  // The help button serves a context other than 0 only: with 0 it is disabled.
  void setHelpContext(int context);
  int helpContext() const { return helpContext_; }

  // The order in which OK asks the pages. Pages that store their values as
  // they accept are asked from the last tab to the first, so a refusal
  // leaves the tabs to its right written and those to its left untouched.
  enum class ValidationOrder { FirstToLast, LastToFirst };
  void setValidationOrder(ValidationOrder order) { order_ = order; }
  ValidationOrder validationOrder() const { return order_; }
  // An operation's sheet stays above the windows it was started from; a
  // settings sheet opened from the tray menu is an ordinary window.
  void setStaysOnTop(bool onTop);

  // The name under which the sheet's size is remembered from one showing to
  // the next (empty: it is not).
  void setSizeEntry(const QString& entry) { sizeEntry_ = entry; }
  // The size the sheet opens with when `available` is the screen's free area:
  // the size last given to it, else what its pages ask for (not below the
  // product's 540 x 400), kept inside the screen with room for the frame.
  QSize initialSize(const QSize& available) const;

  // Before the sheet is shown; the sheet holds the page as a child window.
  bool AddPage(SheetPage* page, const QString& tabTitle, int templateId);
  // Makes the tabs (called once before the sheet is first shown; open() and
  // exec() call it).
  void OnInitDialog();

  void SelectPage(int tab);
  int currentPage() const { return current_; }
  int pageCount() const { return static_cast<int>(pages_.size()); }
  SheetPage* page(int index) const;

  QTabWidget* tabs() const { return tabs_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* helpButton() const { return help_; }

  // The validation pass of OK and Enter.
  void OnOK();
  void OnHelp();      // the help button: only for a context other than 0
  void OnHelpInfo();  // F1: always

  void open() override;
  int exec() override;
  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Record {
    SheetPage* page = nullptr;
    QString tabTitle;
    int templateId = 0;
    int tabIndex = -1;
  };

  HelpFunction helpFunction_;
  QString title_;
  QString sizeEntry_;
  int helpContext_ = 0;
  ValidationOrder order_ = ValidationOrder::FirstToLast;
  std::vector<Record> pages_;
  int current_ = -1;
  bool initialised_ = false;
  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* help_;
};

}  // namespace dsutils::widgets
