// Qt's own texts (file dialogs, the standard buttons, its error messages) in
// Russian, like every text of the program's own.
#pragma once

namespace platform {

// Loads Qt's Russian catalogue from Qt's translations folder
// (QLibraryInfo::TranslationsPath) into the running QApplication, once per
// application; later calls only report. On the GUI thread. False when there
// is no application or the catalogue is not installed: Qt's texts then stay
// English, and only the program's own words are Russian.
bool InstallQtTranslation();

}  // namespace platform
