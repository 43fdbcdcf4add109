// Where the main program keeps its lists' column widths: the framework's
// application profile in the registry store, key
// "Software\Local AppWizard-Generated Applications\Dossar\ColumnWidths",
// one REG_SZ value per list name holding "%d," per column. Every list of the
// main program (the settings pages and the certificate directory) is given
// this profile; without it a list would write the library's DSUtils.ini.
#pragma once

#include "dsutils/widgets/sortable_list.h"

namespace dossar::settings {

inline constexpr const char* kColumnWidthsKey =
    "Software\\Local AppWizard-Generated Applications\\Dossar\\ColumnWidths";

class RegistryColumnWidthProfile : public dsutils::widgets::ColumnWidthProfile {
 public:
  // Empty when the list has no value (or one of another type).
  QString read(const QString& entry) override;
  void write(const QString& entry, const QString& widths) override;
};

// The program's profile object (lives as long as the process).
RegistryColumnWidthProfile& program_column_profile();

}  // namespace dossar::settings
