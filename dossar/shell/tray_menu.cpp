/*
 * Builds the tray's popup menu: a root with a picture strip down its side, the commands in
 * separator-delimited groups, and a settings submenu that itself holds a sorting submenu. Each
 * item is enabled or disabled by asking `works` with its command id once, as the menu is built.
 * The returned root is newly allocated for the caller to own.
 */
#include "dossar/shell/tray_menu.h"

#include "dossar/shell/bmp_menu.h"

namespace dossar {

// Loaded from the Qt resources; QPixmap gives a null pixmap when the resource is absent.
QPixmap menu_strip_picture() { return QPixmap(QStringLiteral(":/dossar/strip-153.png")); }

CBmpMenu* make_tray_menu(const std::function<bool(int)>& works) {
  auto* root = new CBmpMenu(kMenuStripWidth, false, menu_strip_picture(), true);
  auto add = [&works](CBmpMenu* menu, const char* text, int id) {
    QAction* action = menu->addCommand(QString::fromUtf8(text), id);
    // The enabled state is fixed when the menu is built; a later change in `works` shows up only
    // in the next menu.
    action->setEnabled(works(id));
  };
  // The texts are shown as they stand: the blanks that line up the Shift
  // keys are part of them, and no item has a shortcut of its own.
  add(root, "О программе", cmd::kAbout);
  add(root, "Справка", cmd::kHelp);
  root->addSeparator();
  add(root, "Подписать", cmd::kSign);
  add(root, "Зашифровать", cmd::kEncrypt);
  add(root, "Подписать и зашифровать", cmd::kSignEncrypt);
  add(root, "Распаковать", cmd::kUnpack);
  root->addSeparator();
  add(root, "Локальный справочник           Shift+D", cmd::kCertDirectory);
  CBmpMenu* settings = root->addSubMenu(QString::fromUtf8("Настройки"));
  add(settings, "Справочник LDAP", cmd::kLdapSettings);
  add(settings, "Общие настройки", cmd::kGeneralSettings);
  add(settings, "Обработка файлов", cmd::kFileSettings);
  add(settings, "Обработка почты", cmd::kMailSettings);
  CBmpMenu* sorting = settings->addSubMenu(QString::fromUtf8("Сортировка"));
  add(sorting, "Криптооперации с файлами", cmd::kFileSorting);
  add(sorting, "Криптооперации с почтой", cmd::kMailSorting);
  // Added to the root after both submenus, so it comes below "Настройки".
  add(root, "Журнал событий                      Shift+G", cmd::kEventLog);
  root->addSeparator();
  add(root, "&Сохранить конфигурацию      Shift+S", cmd::kSaveConfig);
  add(root, "&Загрузить конфигурацию       Shift+L", cmd::kLoadConfig);
  root->addSeparator();
  add(root, "Выход", cmd::kExit);
  return root;
}

}  // namespace dossar
