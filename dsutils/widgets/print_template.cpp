#include "dsutils/widgets/print_template.h"

#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <system_error>

namespace dsutils::widgets {

namespace {

// Every process that shows the protocol window is one of the programs of
// bin/ (dossar, dsutils-shell, and dsutils-service for the clients on the
// bus), so the template is looked for from the running program alone.
QString running_program_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? QString() : QFile::decodeName(exe.parent_path().c_str());
}

}  // namespace

QString ShippedStampTemplate(const QString& programFolder) {
  if (programFolder.isEmpty()) return {};
  const QFileInfo file(programFolder + QStringLiteral("/" DOSSAR_BIN_TO_TEMPLATES "/stamp.txt"));
  return file.isFile() ? file.canonicalFilePath() : QString();
}

QString PrintTemplate(const QString& stored, const QString& programFolder) {
  if (!stored.trimmed().isEmpty()) return stored;
  return ShippedStampTemplate(programFolder);
}

QString PrintTemplate(const QString& stored) {
  if (!stored.trimmed().isEmpty()) return stored;
  return ShippedStampTemplate(running_program_folder());
}

}  // namespace dsutils::widgets
