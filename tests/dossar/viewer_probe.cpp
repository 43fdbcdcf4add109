// Loads the certificate viewer the way the dialogs' loader does and says
// whether it was found. Built into the build tree's bin/ beside the
// programs, so it looks where they look: without DOSSAR_LIB_PATH, the
// program's folder, ../lib and ../lib/dossar.
#include <cstdio>

#include "dsutils/kit/certificate_viewer_loader.h"

int main() {
  const dsutils::widgets::CertificateViewerLoader loader;
  std::printf("viewer %s\n", loader.available() && loader.fileAvailable() ? "found" : "missing");
  return loader.available() && loader.fileAvailable() ? 0 : 1;
}
