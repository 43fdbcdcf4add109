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

// The help pages' index: the page of "Справка" in the tray menu.
inline constexpr int kHelpIndexContext = 1;
// Its address, as the About box shows it; empty when no help is installed.
QString help_index_address();

}  // namespace dossar
