// The About box: the program's and its libraries' versions, the maker and
// the address of the help pages.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QString>
#include <array>
#include <string>
#include <vector>

namespace dossar {

// A label drawn as a link: dark blue, underlined while the mouse is over
// it, with the program's link cursor. It opens nothing.
class HyperlinkLabel : public QLabel {
 public:
  explicit HyperlinkLabel(const QString& text, QWidget* parent = nullptr);
  // The link cursor's picture, or the standard arrow without one.
  static QCursor linkCursor();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setUnderlined(bool on);
};

class CAboutDlg : public QDialog {
 public:
  // Libraries are looked for in `library_folders` (the program's own
  // search folders by default).
  explicit CAboutDlg(QWidget* parent = nullptr, std::vector<std::string> library_folders = {});

  // The five module lines, in the order shown; an empty one when the
  // module's version could not be read.
  const std::array<QString, 5>& lines() const { return lines_; }
  HyperlinkLabel* link() const { return link_; }

 private:
  std::array<QString, 5> lines_;
  HyperlinkLabel* link_ = nullptr;
};

// The help pages' folder: $DOSSAR_HELP_DIR, else the one installed with the
// program in `program_folder` (<prefix>/bin gives <prefix>/share/dossar/help),
// else, in a test build only, the source tree's; empty when there is none.
QString help_folder(const QString& program_folder);
// The address of the help pages' index, as the About box shows it (empty
// when there are no help pages).
QString help_index_address();

}  // namespace dossar
