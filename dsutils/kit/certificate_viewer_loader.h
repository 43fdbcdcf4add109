// The outside certificate viewer "DSCertificats.dll": the view-certificate
// action of the sign, recipients, key-medium, decrypt and verification
// dialogs hands it an encoded certificate to show, the main program's
// directory pages a certificate file. The library is optional: when it is
// missing, or lacks an export, that action does nothing (the verification
// protocol tells the person; available() says whether it can show).
#pragma once

#include <QByteArray>
#include <functional>

#include "platform/dynlib.h"

namespace dsutils::widgets {

class CertificateViewerLoader {
 public:
  // Loads the viewer by name (platform/dynlib.h: $DOSSAR_LIB_PATH, the
  // program's folder and its ../lib, never the system path). It stays
  // loaded as long as this object, so a viewer window it opened outlives
  // the call.
  CertificateViewerLoader();
  virtual ~CertificateViewerLoader() = default;
  CertificateViewerLoader(const CertificateViewerLoader&) = delete;
  CertificateViewerLoader& operator=(const CertificateViewerLoader&) = delete;

  // True when the library is loaded and has the buffer export.
  bool available() const { return show_ != nullptr; }
  // True when the library is loaded and has the file export.
  bool fileAvailable() const { return show_file_ != nullptr; }

  // Hands the DER certificate and its length in bytes to the viewer; an
  // empty buffer, one of more than INT_MAX bytes, or no viewer: nothing.
  void ShowBuffer(const unsigned char* buffer, qsizetype length);
  void ShowBuffer(const QByteArray& certificate);
  // Hands the path of a certificate file (the file system's bytes, zero
  // terminated) to the viewer, which reads the file itself; a null or empty
  // path, or no viewer: nothing. A C string crosses the library boundary,
  // as every export of the viewer takes plain C types.
  void ShowFile(const char* path);

 private:
  using SetDataFromBuffer = void (*)(const unsigned char*, int);
  using SetDataFromFile = void (*)(const char*);
  platform::DynLib library_;
  SetDataFromBuffer show_ = nullptr;
  SetDataFromFile show_file_ = nullptr;
};

// Shows a certificate in the outside viewer.
using CertificateViewer = std::function<void(const QByteArray& certificate)>;

// The process's one viewer loader, made at its first use and never freed:
// a viewer window may outlive the dialog that opened it, and unloading the
// library under an open window would pull its code from under it.
CertificateViewerLoader& library_certificate_viewer_loader();
// ShowBuffer of that loader, as the dialogs take a viewer.
CertificateViewer library_certificate_viewer();

}  // namespace dsutils::widgets
