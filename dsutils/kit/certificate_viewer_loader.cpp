/*
 * Opens the viewer library once, at construction, and keeps its buffer and file exports as
 * function pointers. Each Show call checks its pointer and arguments first, so a missing library
 * or export makes it do nothing. The process-wide loader is created at its first use and never
 * deleted.
 */
#include "dsutils/kit/certificate_viewer_loader.h"

#include <climits>

namespace dsutils::widgets {

CertificateViewerLoader::CertificateViewerLoader() {
  // When the library does not open, both pointers stay null, so available() and fileAvailable()
  // are false.
  if (!library_.open("DSCertificats.dll")) return;
  show_ = reinterpret_cast<SetDataFromBuffer>(library_.symbol("SetDataFromBuffer"));
  show_file_ = reinterpret_cast<SetDataFromFile>(library_.symbol("SetDataFromFile"));
}

void CertificateViewerLoader::ShowBuffer(const unsigned char* buffer, qsizetype length) {
  // The INT_MAX limit is needed because the export takes the length as an int.
  if (show_ == nullptr || buffer == nullptr || length <= 0 || length > INT_MAX) return;
  show_(buffer, static_cast<int>(length));
}

void CertificateViewerLoader::ShowBuffer(const QByteArray& certificate) {
  ShowBuffer(reinterpret_cast<const unsigned char*>(certificate.constData()), certificate.size());
}

void CertificateViewerLoader::ShowFile(const char* path) {
  if (show_file_ == nullptr || path == nullptr || *path == '\0') return;
  show_file_(path);
}

CertificateViewerLoader& library_certificate_viewer_loader() {
  static auto* loader = new CertificateViewerLoader();
  return *loader;
}

CertificateViewer library_certificate_viewer() {
  return [](const QByteArray& certificate) { library_certificate_viewer_loader().ShowBuffer(certificate); };
}

}  // namespace dsutils::widgets
