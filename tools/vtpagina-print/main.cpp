// vtpagina-print: prints a verification stamp through the printing library,
// loaded by its published name and called through its exports, as the
// verification dialog does. The output goes to a PDF file (no printer, no
// dialog), so the program also runs headless (QT_QPA_PLATFORM=offscreen).
//
//   vtpagina-print --template F --signature-list NAME --signatures F --pdf OUT [--preview]
//
// --preview opens the preview instead of printing at once; its "Печать..."
// writes OUT. The program ends when the preview closes.
//
// Whatever the library would refuse with a message box, which nobody answers
// headless, is refused here first with a message and status 1. OUT is
// written under a temporary name beside it and renamed when whole, so an
// existing OUT survives a failed run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dynlib.h"
#include "printing/fill.h"
#include "printing/regular_file.h"
#include "printing/vtpagina.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vtpagina-print --template F --signature-list NAME --signatures F --pdf OUT [--preview]\n");
  return 2;
}

std::string error_text(int code) { return std::generic_category().message(code); }

// The list is small; a bigger file is not a list of signatures.
constexpr std::size_t kMaxSignaturesBytes = 1u << 20;

const char* refusal_text(vtpagina::FileRefusal why) {
  switch (why) {
    case vtpagina::FileRefusal::Folder:
      return "is a folder";
    case vtpagina::FileRefusal::NotRegular:
      return "is not a regular file";
    case vtpagina::FileRefusal::TooLarge:
      return "is too large";
    case vtpagina::FileRefusal::ReadFailed:
      return "cannot be read";
    case vtpagina::FileRefusal::CannotOpen:
    case vtpagina::FileRefusal::None:
      break;
  }
  return "cannot be opened";
}

std::optional<std::string> read_input(const char* what, const std::string& path, std::size_t limit) {
  vtpagina::FileRefusal why = vtpagina::FileRefusal::None;
  std::optional<std::string> bytes = vtpagina::read_regular_file(path, limit, &why);
  if (!bytes) {
    std::fprintf(stderr, "vtpagina-print: the %s %s %s", what, path.c_str(), refusal_text(why));
    if (why == vtpagina::FileRefusal::TooLarge) std::fprintf(stderr, " (at most %zu bytes)", limit);
    std::fprintf(stderr, "\n");
  }
  return bytes;
}

// The library opens the template by its name. It gets the name of a sealed
// in-memory copy of the bytes checked here, so no file put in the template's
// place meanwhile can reach it. -1 when the copy cannot be made.
int sealed_copy(const std::string& bytes) {
  const int fd = ::memfd_create("vtpagina-template", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A fresh empty file beside `target`, named after it; empty on failure.
std::string temporary_beside(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = folder + (folder.back() == '/' ? "" : "/") + "." + name + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  ::close(fd);
  return pattern;
}

// Whether the library left a PDF at `path` (the empty placeholder means
// nothing was printed).
bool holds_pdf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char head[5] = {};
  const bool pdf = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == sizeof head &&
                   std::memcmp(head, "%PDF-", sizeof head) == 0;
  ::close(fd);
  return pdf;
}

// Removes the temporary output unless it was handed on.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(std::string path) : path_(std::move(path)) {}
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  bool rename_to(const std::string& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string template_path, list_name, signatures_path, pdf;
  bool preview = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--template") {
      ok = value(template_path);
    } else if (a == "--signature-list") {
      ok = value(list_name);
    } else if (a == "--signatures") {
      ok = value(signatures_path);
    } else if (a == "--pdf") {
      ok = value(pdf);
    } else if (a == "--preview") {
      preview = true;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (template_path.empty() || list_name.empty() || signatures_path.empty() || pdf.empty()) return usage();

  const std::optional<std::string> signatures = read_input("signatures", signatures_path, kMaxSignaturesBytes);
  if (!signatures) return 1;
  // The library would refuse these with a message box.
  const std::optional<std::string> template_bytes = read_input("template", template_path, vtpagina::kMaxTemplateBytes);
  if (!template_bytes) return 1;
  const int template_fd = sealed_copy(*template_bytes);
  if (template_fd < 0) {
    std::fprintf(stderr, "vtpagina-print: cannot copy the template: %s\n", error_text(errno).c_str());
    return 1;
  }
  const std::string template_name = "/proc/self/fd/" + std::to_string(template_fd);
  if (!vtpagina::read_regular_file(template_name, vtpagina::kMaxTemplateBytes)) {
    std::fprintf(stderr, "vtpagina-print: cannot hand the template over (is /proc mounted?)\n");
    return 1;
  }
  int count = 0;
  for (std::size_t from = 0; from < signatures->size();) {
    std::size_t nl = signatures->find('\n', from);
    if (nl == std::string::npos) nl = signatures->size();
    if (signatures->find_first_not_of(" \t\r", from) < nl) ++count;
    from = nl + 1;
  }

  TemporaryOutput out(temporary_beside(pdf));
  if (out.path().empty()) {
    std::fprintf(stderr, "vtpagina-print: cannot write beside %s: %s\n", pdf.c_str(), error_text(errno).c_str());
    return 1;
  }
  // The PDF target of the library, without a save dialog.
  ::setenv("DOSSAR_PRINT_PDF", out.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread runs yet
  QApplication app(argc, argv);

  platform::DynLib lib;
  if (!lib.open("VTPagina.dll")) {
    std::fprintf(stderr, "vtpagina-print: VTPagina.dll (libVTPagina.so) was not found\n");
    return 1;
  }
  const char* names[] = {"DllPagina", "DllGetPrintIndents", "DllEndPrint"};
  void* addr[3] = {};
  if (!lib.bind_all(names, addr, 3)) {
    std::fprintf(stderr, "vtpagina-print: the library lacks its exports\n");
    return 1;
  }
  const auto pagina = reinterpret_cast<DllPaginaFn>(addr[0]);
  const auto indents = reinterpret_cast<DllGetPrintIndentsFn>(addr[1]);
  const auto end_print = reinterpret_cast<DllEndPrintFn>(addr[2]);

  // The verification dialog's page indents.
  if (PrintIndents* in = indents(); in != nullptr) *in = PrintIndents{200, 200, 200, 200};

  const PrintSignatureList list{list_name.c_str(), signatures->c_str(), count};
  PrintListItem tmpl{template_name.c_str(), PRINT_ITEM_TEMPLATE_PATH, nullptr};
  PrintListItem head{&list, PRINT_ITEM_SIGNATURE_LIST, &tmpl};
  pagina(&head, "Штамп заключения о проверке ЭЦП", preview ? 1 : 0, 0);

  if (preview) {
    // Ends when the preview's window closes (printed or not).
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(w) != nullptr && w->isVisible()) return;
      app.quit();
    });
    poll.start(100);
    app.exec();
    end_print();
  }
  if (!holds_pdf(out.path())) {
    std::fprintf(stderr, "vtpagina-print: nothing was printed to %s\n", pdf.c_str());
    return 1;
  }
  if (!out.rename_to(pdf)) {
    std::fprintf(stderr, "vtpagina-print: cannot write %s: %s\n", pdf.c_str(), error_text(errno).c_str());
    return 1;
  }
  std::printf("vtpagina-print: the stamp of %s (%d signature(s)) is in %s\n", list_name.c_str(), count, pdf.c_str());
  return 0;
}
