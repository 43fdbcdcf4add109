/*
 * Builds the about dialog: the program icon, a seal image, a maker label, a label showing the help
 * index address, and read-only lines with the version of the program and of four libraries.
 * HyperlinkLabel looks like a link, in blue with a custom cursor, and is underlined while the
 * pointer is over it. help_folder picks the help folder from an environment variable, then the
 * installed share folder, then a build-time source folder, and help_index_address turns it into a
 * file URL.
 */
#include "dossar/shell/about_dlg.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <optional>
#include <utility>

#include "dossar/shell/module_version.h"
#include "platform/dynlib.h"

namespace dossar {

HyperlinkLabel::HyperlinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Plain text, so the address is never read as markup.
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, QColor(0, 0, 0xC0));
  setPalette(colours);
  setCursor(linkCursor());
}

QCursor HyperlinkLabel::linkCursor() {
  const QPixmap picture(QStringLiteral(":/dossar/cursor-131.png"));
  // A missing cursor resource falls back to the arrow cursor; otherwise the hotspot is the
  // picture's top-left corner.
  if (picture.isNull()) {
    return QCursor(Qt::ArrowCursor);
  }
  return QCursor(picture, 0, 0);
}

void HyperlinkLabel::setUnderlined(bool on) {
  QFont shown = font();
  shown.setUnderline(on);
  setFont(shown);
}

// Underlines on entry and removes it on leave, then lets QLabel handle the event.
void HyperlinkLabel::enterEvent(QEnterEvent* event) {
  setUnderlined(true);
  QLabel::enterEvent(event);
}

void HyperlinkLabel::leaveEvent(QEvent* event) {
  setUnderlined(false);
  QLabel::leaveEvent(event);
}

QString help_folder(const QString& program_folder) {
  // A non-empty DOSSAR_HELP_DIR wins over everything else, and it is returned unchecked.
  const QString env = qEnvironmentVariable("DOSSAR_HELP_DIR");
  if (!env.isEmpty()) return env;
  if (!program_folder.isEmpty()) {
    const QDir installed(program_folder + QStringLiteral("/../share/dossar/help"));
    // canonicalPath resolves the "/.." against the program folder and is only used when the folder
    // exists.
    if (installed.exists()) return installed.canonicalPath();
  }
#ifdef DOSSAR_HELP_SOURCE_DIR
  // A test build run where it was built.
  return QStringLiteral(DOSSAR_HELP_SOURCE_DIR);
#else
  return QString();
#endif
}

QString help_index_address() {
  const QString folder = help_folder(QCoreApplication::applicationDirPath());
  // With no help folder the label shows the empty text.
  if (folder.isEmpty()) return QString();
  return QUrl::fromLocalFile(QDir(folder).filePath(QStringLiteral("topic-1.html"))).toString();
}

CAboutDlg::CAboutDlg(QWidget* parent, std::vector<std::string> library_folders) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("О программе "));
  setWindowIcon(QIcon(QStringLiteral(":/dossar/tray-131.png")));
  // An empty list means the platform's own library search folders are used.
  if (library_folders.empty()) {
    library_folders = platform::dynlib_search_dirs();
  }

  lines_[0] = format_version_line("Dossar.EXE", program_version());
  struct Library {
    const char* windows_name;
    const char* label;
  };
  static constexpr Library kLibraries[] = {
      {"DSUtils.dll", "DSUtils.dll"},
      {"DSCertificats.dll", "DSCertificats.dll"},
      {"VTError.dll", "VTError.dll"},
      {"VTPagina.dll", "VTPagina.dll"},
  };
  for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
    const std::optional<VersionWords> version = library_version(kLibraries[i].windows_name, library_folders);
    if (version) {
      lines_[i + 1] = format_version_line(kLibraries[i].label, *version);
    }
  }

  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap(QStringLiteral(":/dossar/tray-131.png")));
  auto* seal = new QLabel(this);
  seal->setPixmap(QPixmap(QStringLiteral(":/dossar/seal-136.png")));
  auto* maker = new QLabel(QString::fromUtf8("Разработчики Dossar"), this);
  link_ = new HyperlinkLabel(help_index_address(), this);

  auto* grid = new QGridLayout;
  grid->addWidget(icon, 0, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->addWidget(maker);
  texts->addWidget(link_);
  for (const QString& line : lines_) {
    auto* edit = new QLineEdit(line, this);
    edit->setReadOnly(true);
    // Wide enough for the longest expected line plus 16 pixels.
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("DSCertificats.dll 00.00.00.00")) + 16);
    texts->addWidget(edit);
  }
  grid->addLayout(texts, 0, 1);
  grid->addWidget(seal, 0, 2, Qt::AlignTop);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* quit = new QPushButton(QString::fromUtf8("Выйти"), this);
  quit->setDefault(true);
  connect(quit, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(quit);

  auto* outer = new QVBoxLayout(this);
  outer->addLayout(grid);
  outer->addLayout(buttons);
  setSizeGripEnabled(false);
  // Fixed size: the dialog follows its layout and cannot be resized.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace dossar
