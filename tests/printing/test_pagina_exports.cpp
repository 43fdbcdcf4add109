// The library as a caller sees it: loaded by its Windows name, bound by
// export names, called without an application, from another thread, with no
// print target, and unloaded while or after a preview lives; and the demo
// tool that prints a stamp through it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "platform/dynlib.h"
#include "print_test_util.h"
#include "printing/vtpagina.h"
#include "tests/support/run_program.h"

namespace {

// The demo tool, headless, under coreutils' timeout (which answers 124 when it
// had to stop it): a tool that hangs fails its test instead of blocking it.
// args[0] is the tool's path.
test_support::ProgramResult run_print_tool(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "-k", "5", "60"});
  test_support::ProgramOptions options;
  options.separate_errors = true;
  // Leak checking of a whole Qt program answers fontconfig's caches, not ours.
  options.environment = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"};
  test_support::ProgramResult r = test_support::run_program(args, options);
  EXPECT_NE(r.status, 124) << "vtpagina-print hung";
  return r;
}

struct Exports {
  DllPaginaFn pagina = nullptr;
  DllGetPrintFontFn font = nullptr;
  DllGetPrintIndentsFn indents = nullptr;
  DllPrintSettingsFn settings = nullptr;
  DllEndPrintFn end = nullptr;
};

class PaginaExports : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DOSSAR_LIB_PATH", VTPAGINA_DIR, 1);
    dir_ = print_test::scratch_dir();
    pdf_ = dir_ + "/exports.pdf";
    ::setenv("DOSSAR_PRINT_PDF", pdf_.c_str(), 1);
    ASSERT_TRUE(load());
  }
  void TearDown() override {
    ::unsetenv("DOSSAR_PRINT_PDF");
    ::unsetenv("DOSSAR_PRINT_NO_TARGET");
  }

  bool load() {
    if (!lib_.open("VTPagina.dll")) return false;
    const char* names[] = {"DllPagina", "DllGetPrintFont", "DllGetPrintIndents", "DllPrintSettings", "DllEndPrint"};
    void* addr[5] = {};
    if (!lib_.bind_all(names, addr, 5)) return false;
    x_.pagina = reinterpret_cast<DllPaginaFn>(addr[0]);
    x_.font = reinterpret_cast<DllGetPrintFontFn>(addr[1]);
    x_.indents = reinterpret_cast<DllGetPrintIndentsFn>(addr[2]);
    x_.settings = reinterpret_cast<DllPrintSettingsFn>(addr[3]);
    x_.end = reinterpret_cast<DllEndPrintFn>(addr[4]);
    return true;
  }

  static std::vector<QMainWindow*> visible_main_windows() {
    std::vector<QMainWindow*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* m = qobject_cast<QMainWindow*>(w); m != nullptr && m->isVisible()) out.push_back(m);
    }
    return out;
  }

  platform::DynLib lib_;
  Exports x_;
  std::string dir_, pdf_;
};

TEST_F(PaginaExports, WithoutApplicationEveryExportFails) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  testing::internal::CaptureStderr();
  PrintListItem head{"x", PRINT_ITEM_TEXT, nullptr};
  x_.pagina(&head, nullptr, 0, 0);
  EXPECT_EQ(x_.font(), nullptr);
  EXPECT_EQ(x_.indents(), nullptr);
  x_.settings();
  EXPECT_EQ(x_.end(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* name : {"DllPagina", "DllGetPrintFont", "DllGetPrintIndents", "DllPrintSettings", "DllEndPrint"})
    EXPECT_NE(err.find("VTPagina: " + std::string(name) + ": у программы нет QApplication, ничего не сделано\n"),
              std::string::npos)
        << err;
  EXPECT_FALSE(std::filesystem::exists(pdf_));
}

TEST_F(PaginaExports, RecordsStartAtTheirDefaultsAndKeepWrites) {
  print_test::app();
  PrintFontRecord* font = x_.font();
  ASSERT_NE(font, nullptr);
  PrintFontRecord expected{};
  expected.lfHeight = 120;
  expected.lfCharSet = 204;
  std::strcpy(expected.lfFaceName, "Courier New");
  EXPECT_EQ(std::memcmp(font, &expected, sizeof expected), 0);
  PrintIndents* indents = x_.indents();
  ASSERT_NE(indents, nullptr);
  EXPECT_EQ(indents->left | indents->top | indents->right | indents->bottom, 0);
  *indents = PrintIndents{200, 200, 200, 200};
  EXPECT_EQ(x_.indents(), indents);
  EXPECT_EQ(x_.indents()->bottom, 200);
}

TEST_F(PaginaExports, NoTargetShowsTheMessageAndGettersAreNull) {
  print_test::app();
  ::setenv("DOSSAR_PRINT_NO_TARGET", "1", 1);
  print_test::BoxWatcher boxes;
  EXPECT_EQ(x_.font(), nullptr);
  EXPECT_EQ(x_.indents(), nullptr);
  PrintListItem head{"x", PRINT_ITEM_TEXT, nullptr};
  x_.pagina(&head, nullptr, 1, 0);
  x_.settings();
  EXPECT_EQ(x_.end(), 0);  // asks nothing of the target
  EXPECT_TRUE(visible_main_windows().empty());
  EXPECT_FALSE(std::filesystem::exists(pdf_));
  ASSERT_EQ(boxes.seen().size(), 4u);
  for (const auto& seen : boxes.seen()) {
    EXPECT_EQ(seen.caption.toStdString(), "Ostrel Печать");
    EXPECT_EQ(seen.text.toStdString(),
              "Перед тем как производить печать, требуется установить принтер.\n"
              "Для этого используйте команды 'Настройка', 'Принтеры' в меню 'Пуск'");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
  }
}

TEST_F(PaginaExports, EndPrintClosesThePreviewThenReloadAndPrint) {
  print_test::app();
  PrintListItem head{"Штамп", PRINT_ITEM_TEXT, nullptr};
  x_.pagina(&head, "Окно штампа", 1, 0);
  auto windows = visible_main_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->windowTitle().toStdString(), "Окно штампа");
  QPointer<QMainWindow> live = windows[0];
  EXPECT_EQ(x_.end(), 1);
  EXPECT_TRUE(live.isNull());  // gone synchronously, not at the next event loop
  EXPECT_EQ(x_.end(), 0);

  lib_.close();
  ASSERT_TRUE(load());
  x_.pagina(&head, nullptr, 0, 0);
  EXPECT_TRUE(std::filesystem::exists(pdf_));
  EXPECT_TRUE(visible_main_windows().empty());
}

// The host may unload the library while its preview is still open; the
// window's code must stay mapped until the window goes.
TEST_F(PaginaExports, PreviewOutlivesUnload) {
  print_test::app();
  PrintListItem head{"Текст", PRINT_ITEM_TEXT, nullptr};
  x_.pagina(&head, nullptr, 1, 0);
  ASSERT_EQ(visible_main_windows().size(), 1u);
  QPointer<QMainWindow> live = visible_main_windows()[0];
  const std::string path = std::string(VTPAGINA_DIR) + "/libVTPagina.so";
  lib_.close();
  // Still mapped after the last dlclose.
  void* again = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  if (again != nullptr) ::dlclose(again);
  live->resize(700, 800);
  QTest::qWait(20);
  live->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(live.isNull());
}

TEST_F(PaginaExports, CallsFromAnotherThreadRunOnTheGuiThread) {
  print_test::app();
  PrintIndents* direct = x_.indents();
  ASSERT_NE(direct, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  PrintIndents* from_thread = nullptr;
  int32_t ended = -1;
  PrintListItem head{"Из другого потока", PRINT_ITEM_TEXT, nullptr};
  std::thread worker([&] {
    from_thread = x_.indents();
    x_.pagina(&head, nullptr, 0, 0);  // a direct print
    x_.pagina(&head, nullptr, 1, 0);  // a preview, made on the GUI thread
    // The GUI thread looks at the preview before it is ended.
    for (int i = 0; i < 500 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = x_.end();
    done = true;
  });
  QThread* gui = QThread::currentThread();
  bool preview_on_gui_thread = false;
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (QMainWindow* w : visible_main_windows()) {
      preview_on_gui_thread = w->thread() == gui;
      seen = true;
    }
  }
  worker.join();
  EXPECT_EQ(from_thread, direct);
  EXPECT_TRUE(std::filesystem::exists(pdf_));
  EXPECT_TRUE(preview_on_gui_thread);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(visible_main_windows().empty());
}

TEST_F(PaginaExports, DemoToolPrintsTheStamp) {
  REQUIRE_POPPLER();
  const std::string signatures = dir_ + "/signatures.txt";
  std::FILE* f = std::fopen(signatures.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\n1. Сидоров С. С., подпись подтверждена\n2. Орлова О. О., подпись подтверждена\n", f);
  std::fclose(f);
  const std::string tmpl = std::string(DOSSAR_SOURCE_DIR) + "/printing/templates/stamp.txt";
  const auto r = run_print_tool({VTPAGINA_PRINT_TOOL, "--template", tmpl, "--signature-list", "отчёт.odt",
                                 "--signatures", signatures, "--pdf", pdf_});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(print_test::pdf_pages(pdf_), 1);
  EXPECT_EQ(print_test::pdf_images(pdf_), 1);
  const std::string text = print_test::pdf_text(pdf_);
  EXPECT_NE(text.find("Документ: отчёт.odt"), std::string::npos) << text;
  EXPECT_NE(text.find("Число подписей: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("2. Орлова О. О., подпись подтверждена"), std::string::npos) << text;

  struct Refusal {
    std::vector<std::string> argv;
    int status;
  } refusals[] = {
      {{VTPAGINA_PRINT_TOOL, "--template", tmpl}, 2},
      {{VTPAGINA_PRINT_TOOL, "--template", dir_ + "/none.txt", "--signature-list", "x", "--signatures", signatures,
        "--pdf", pdf_},
       1},
      {{VTPAGINA_PRINT_TOOL, "--bogus"}, 2},
  };
  for (const Refusal& c : refusals) {
    EXPECT_EQ(run_print_tool(c.argv).status, c.status) << c.argv.back();
  }
}

// The demo tool run as a user runs it, headless.
class PrintTool : public testing::Test {
 protected:
  void SetUp() override { dir_ = print_test::scratch_dir(); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  static test_support::ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VTPAGINA_PRINT_TOOL);
    return run_print_tool(std::move(args));
  }

  std::string dir_;
};

// Words of pdftotext -bbox with the page they stand on; page heights in points.
struct Word {
  int page;
  double y_min, y_max;
};
std::vector<Word> pdf_words(const std::string& pdf, std::vector<double>& page_heights) {
  const QString html = QString::fromStdString(print_test::run_tool({"pdftotext", "-bbox", pdf, "-"}));
  std::vector<Word> words;
  const QRegularExpression re(
      QStringLiteral("<page width=\"[0-9.]+\" height=\"([0-9.]+)\">|<word xMin=\"[-0-9.]+\" yMin=\"([-0-9.]+)\" "
                     "xMax=\"[-0-9.]+\" yMax=\"([-0-9.]+)\">"));
  for (auto it = re.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    if (m.capturedLength(1) > 0) {
      page_heights.push_back(m.captured(1).toDouble());
    } else {
      words.push_back({static_cast<int>(page_heights.size()), m.captured(2).toDouble(), m.captured(3).toDouble()});
    }
  }
  return words;
}

// A stamp that says every signature is confirmed lists every one: the list
// goes on over further pages, the stamp stands on the first only, the
// template's closing line follows, and no line is cut by a page's edge.
TEST_F(PrintTool, LongSignatureListGoesOnOverPages) {
  REQUIRE_POPPLER();
  constexpr int kSignatures = 300;
  std::vector<std::string> lines;
  std::string list = "\n";
  for (int i = 1; i <= kSignatures; ++i) {
    lines.push_back(std::to_string(i) + ". Подписант номер " + std::to_string(i) + ", подпись подтверждена");
    list += lines.back() + "\n";
  }
  const std::string signatures = write("signatures.txt", list);
  const std::string closing = "Заключение составлено автоматически";
  const std::string tmpl =
      write("stamp.txt", read(std::string(DOSSAR_SOURCE_DIR) + "/printing/templates/stamp.txt") + closing + "\n");
  // A stamp printed earlier is replaced whole.
  const std::string pdf = write("stamp.pdf", "an earlier stamp");

  const auto r = run({"--template", tmpl, "--signature-list", "отчёт.odt", "--signatures", signatures, "--pdf", pdf});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("(300 signature(s))"), std::string::npos) << r.output;
  EXPECT_EQ(read(pdf).compare(0, 5, "%PDF-"), 0);
  EXPECT_EQ(folder(), (std::set<std::string>{"signatures.txt", "stamp.txt", "stamp.pdf"}));

  const int pages = print_test::pdf_pages(pdf);
  EXPECT_GE(pages, 5);  // about 55 lines a page
  // One image, on page 1: the list of pdfimages is two header lines, then
  // one line per image that starts with its page.
  const std::string images = print_test::run_tool({"pdfimages", "-list", pdf});
  EXPECT_EQ(print_test::pdf_images(pdf), 1) << images;
  const std::size_t third_line = images.find('\n', images.find('\n') + 1) + 1;
  EXPECT_EQ(std::atoi(images.c_str() + third_line), 1) << images;

  const std::string text = print_test::pdf_text(pdf);
  EXPECT_NE(text.find("Число подписей: 300\n"), std::string::npos) << text;
  std::map<std::string, int> seen;
  std::size_t last_signature_at = 0;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(from, nl - from);
    line.erase(0, line.find_first_not_of(" \f"));
    line.erase(line.find_last_not_of(' ') + 1);
    ++seen[line];
    if (line == lines.back()) last_signature_at = from;
    from = nl + 1;
  }
  std::vector<std::string> lost, doubled;
  for (const std::string& line : lines) {
    if (seen[line] == 0) lost.push_back(line);
    if (seen[line] > 1) doubled.push_back(line);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " signatures lost, the first: " << lost.front();
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " signatures printed twice, the first: " << doubled.front();
  const std::size_t closing_at = text.find(closing);
  ASSERT_NE(closing_at, std::string::npos) << "the template's closing line is missing";
  EXPECT_GT(closing_at, last_signature_at);

  // Every word stands inside the indents of its page (the tool sets 200
  // device units at 600 dpi: 24 points): none is cut off at the bottom.
  std::vector<double> heights;
  const std::vector<Word> words = pdf_words(pdf, heights);
  ASSERT_EQ(static_cast<int>(heights.size()), pages);
  ASSERT_FALSE(words.empty());
  int outside = 0;
  for (const Word& w : words)
    outside += w.y_min < 24.0 - 1.0 || w.y_max > heights[static_cast<std::size_t>(w.page - 1)] - 24.0 + 1.0;
  EXPECT_EQ(outside, 0) << "words cut off by a page edge";
}

// What the library would refuse with a message box nobody answers headless,
// and what would block an open or a read, the tool refuses itself with a
// message and status 1; a stamp printed earlier stays as it was.
TEST_F(PrintTool, RefusesWhatWouldHangAndKeepsTheOldPdf) {
  const std::string tmpl = write("stamp.txt", "Документ: [!FILE_NAME!]\n[!SIGNATURES!]\n");
  const std::string signatures = write("signatures.txt", "1. Сидоров С. С., подпись подтверждена\n");
  const std::string oversize = write("huge.txt", "");
  std::filesystem::resize_file(oversize, 16u * 1024 * 1024 + 1);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder_path = dir_ + "/templates";
  std::filesystem::create_directory(folder_path);
  const std::string old_pdf = "%PDF-1.4 an earlier stamp";
  const std::string pdf = write("stamp.pdf", old_pdf);
  const std::set<std::string> before = folder();

  struct Case {
    const char* name;
    std::string template_path, signatures_path;
    std::string message;
  } cases[] = {
      {"template over 16 MiB", oversize, signatures, "the template " + oversize + " is too large"},
      {"template is a folder", folder_path, signatures, "the template " + folder_path + " is a folder"},
      {"template is a FIFO", fifo, signatures, "the template " + fifo + " is not a regular file"},
      {"template is a device", "/dev/zero", signatures, "the template /dev/zero is not a regular file"},
      {"signatures are a FIFO", tmpl, fifo, "the signatures " + fifo + " is not a regular file"},
      {"template is missing", dir_ + "/none.txt", signatures, "the template " + dir_ + "/none.txt cannot be opened"},
  };
  for (const Case& c : cases) {
    const auto r = run(
        {"--template", c.template_path, "--signature-list", "x.odt", "--signatures", c.signatures_path, "--pdf", pdf});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.errors;
    EXPECT_NE(r.errors.find("vtpagina-print: " + c.message), std::string::npos) << c.name << ": " << r.errors;
    EXPECT_EQ(read(pdf), old_pdf) << c.name;
    EXPECT_EQ(folder(), before) << c.name;
  }
}

}  // namespace
