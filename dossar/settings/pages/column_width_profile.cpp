/*
 * Keeps list column widths as registry strings under kColumnWidthsKey for the current user, one
 * value per entry name; program_column_profile hands every caller the same function-local static
 * instance.
 */
#include "dossar/settings/pages/column_width_profile.h"

#include <string>

#include "platform/registry/registry_key.h"

namespace dossar::settings {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;

QString RegistryColumnWidthProfile::read(const QString& entry) {
  if (entry.isEmpty()) return {};
  RegistryKey key;
  std::string text;
  // A missing key or a value that cannot be read as a string both give an empty text.
  if (!key.OpenKey(HKEY_CURRENT_USER, kColumnWidthsKey) || !key.QueryString(entry.toStdString(), text)) return {};
  return QString::fromStdString(text);
}

void RegistryColumnWidthProfile::write(const QString& entry, const QString& widths) {
  if (entry.isEmpty()) return;
  RegistryKey key;
  // Opens the key, creating it when missing; if neither works, the widths are dropped without
  // notice.
  if (!key.OpenKey(HKEY_CURRENT_USER, kColumnWidthsKey) && !key.CreateKey(HKEY_CURRENT_USER, kColumnWidthsKey)) return;
  key.SetString(entry.toStdString(), widths.toStdString());
}

RegistryColumnWidthProfile& program_column_profile() {
  static RegistryColumnWidthProfile profile;
  return profile;
}

}  // namespace dossar::settings
