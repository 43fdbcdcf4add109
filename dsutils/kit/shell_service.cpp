// GIO before any Qt header: its headers use names that Qt defines as macros.
#include "dsutils/kit/shell_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QFile>
#include <filesystem>
#include <optional>
#include <system_error>

#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/run_process.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/environment.h"
#include "platform/message_box.h"

namespace dsutils::widgets {

namespace {
void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The content type of a file, empty when it cannot be read.
std::string content_type(GFile* file, std::string* error) {
  GError* gerror = nullptr;
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &gerror);
  std::string type;
  if (info == nullptr) {
    set_error(error, gerror != nullptr ? gerror->message : "the file's type is unknown");
  } else {
    const char* t = g_file_info_get_content_type(info);
    if (t != nullptr) type = t;
    g_object_unref(info);
  }
  if (gerror != nullptr) g_error_free(gerror);
  return type;
}

// Runs in the started program's process between fork and exec, so only
// system calls: the lock is opened without close-on-exec and held shared by
// the program from its first instruction. The spawn has already marked every
// inherited descriptor close-on-exec, so this is the one it keeps.
void hold_lock_in_child(gpointer lockPath) {
  const int fd = ::open(static_cast<const char*>(lockPath), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) ::flock(fd, LOCK_SH | LOCK_NB);
}

void note_pid(GDesktopAppInfo*, GPid pid, gpointer hold) { static_cast<LaunchHold*>(hold)->pid = pid; }

// The application's command is split into an argument vector and the file
// handed over as one argument; no shell sees it.
bool launch_app(GAppInfo* app, GFile* file, std::string* error, LaunchHold* hold) {
  GError* gerror = nullptr;
  bool ok = false;
  if (hold != nullptr && G_IS_DESKTOP_APP_INFO(app)) {
    hold->pid = 0;
    char* uri = g_file_get_uri(file);
    GList uris{uri, nullptr, nullptr};
    ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                   hold->lockPath.empty() ? nullptr : hold_lock_in_child,
                                                   const_cast<char*>(hold->lockPath.c_str()), note_pid, hold,
                                                   &gerror) != FALSE;
    g_free(uri);
  } else {
    GList files{file, nullptr, nullptr};
    ok = g_app_info_launch(app, &files, nullptr, &gerror) != FALSE;
  }
  if (!ok) set_error(error, gerror != nullptr ? gerror->message : "the application did not start");
  if (gerror != nullptr) g_error_free(gerror);
  return ok;
}

}  // namespace

bool ShellService::open(const std::string& path, std::string* error, bool* noApplication, LaunchHold* hold) {
  if (noApplication != nullptr) *noApplication = false;
  if (!regular_file(path)) {
    set_error(error, "no such file: " + path);
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  bool ok = false;
  const std::string type = content_type(file, error);
  if (!type.empty()) {
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (app == nullptr) {
      set_error(error, "no application opens files of type " + type);
      if (noApplication != nullptr) *noApplication = true;
    } else {
      ok = launch_app(app, file, error, hold);
      g_object_unref(app);
    }
  }
  g_object_unref(file);
  return ok;
}

bool ShellService::print(const std::string& path, std::string* error) {
  if (path.empty() || path[0] != '/' || !regular_file(path)) {
    set_error(error, "no such file: " + path);
    return false;
  }
  // lp says why it failed on its standard error: that text is the error.
  const ProcessResult r = RunProcess(QStringLiteral("lp"), {QFile::decodeName(path.c_str())}, /*withErrors=*/true);
  std::string output = r.output.toStdString();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (r.started && !r.crashed && r.exitCode == 0) return true;
  if (output.empty()) {
    output = !r.started || r.crashed ? "lp: " + r.errorText.toStdString()
                                     : "lp ended with status " + std::to_string(r.exitCode);
  }
  set_error(error, output);
  return false;
}

std::vector<DesktopApplication> ShellService::applicationsFor(const std::string& path) {
  std::vector<DesktopApplication> out;
  if (!regular_file(path)) return out;
  GFile* file = g_file_new_for_path(path.c_str());
  const std::string type = content_type(file, nullptr);
  g_object_unref(file);
  if (type.empty()) return out;
  GList* apps = g_app_info_get_all_for_type(type.c_str());
  // A type no program declares (the case where there is no default): every
  // program the person could run, as the system's "open with" offers.
  const bool all = apps == nullptr;
  if (all) apps = g_app_info_get_all();
  for (GList* l = apps; l != nullptr; l = l->next) {
    auto* app = static_cast<GAppInfo*>(l->data);
    if (all && g_app_info_should_show(app) == FALSE) continue;
    const char* id = g_app_info_get_id(app);
    const char* name = g_app_info_get_display_name(app);
    if (id != nullptr) out.push_back({id, name != nullptr ? name : id});
  }
  g_list_free_full(apps, g_object_unref);
  return out;
}

bool ShellService::launch(const std::string& id, const std::string& path, std::string* error, LaunchHold* hold) {
  if (!regular_file(path)) {
    set_error(error, "no such file: " + path);
    return false;
  }
  GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
  if (app == nullptr) {
    set_error(error, "no application " + id);
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  const bool ok = launch_app(G_APP_INFO(app), file, error, hold);
  g_object_unref(file);
  g_object_unref(app);
  return ok;
}

ShellService& shell_service() {
  static ShellService* service = new ShellService();  // lives as long as the process
  return *service;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the file this code was loaded from: libDSUtils.so, or the
// program that links the widgets itself.
std::string own_module_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&installed_help_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : file.parent_path().string();
}

std::string running_program_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::string installed_help_folder(const std::string& programFolder) {
  if (programFolder.empty()) return {};
  // bin/ and lib/ sit one level below the prefix, libexec/dossar/ and
  // lib/<multiarch>/ two.
  for (const char* up : {"/..", "/../.."}) {
    const std::string folder = programFolder + up + "/share/dossar/help";
    if (!is_directory(folder)) continue;
    std::error_code ec;
    const std::filesystem::path clean = std::filesystem::canonical(folder, ec);
    return ec ? folder : clean.string();
  }
  return {};
}

HelpService::HelpService(ShellService& shell, std::string folder, PromptService* prompts)
    : shell_(shell), folder_(std::move(folder)), prompts_(prompts) {
  if (!folder_.empty()) return;
  const std::optional<std::string> env = platform::env("DOSSAR_HELP_DIR");
  if (env && !env->empty()) {
    folder_ = *env;
    return;
  }
  folder_ = installed_help_folder(own_module_folder());
  if (folder_.empty()) folder_ = installed_help_folder(running_program_folder());
#ifdef DOSSAR_HELP_SOURCE_DIR
  // A test build run where it was built.
  if (folder_.empty()) folder_ = DOSSAR_HELP_SOURCE_DIR;
#endif
}

const std::vector<int>& HelpService::contexts() {
  static const std::vector<int> list = {1, 41, 43, 45, 51, 52, 53, 54, 58, 62, 66, 68, 69, 70, 71, 131215};
  return list;
}

std::string HelpService::expectedPage(int context) const {
  const std::string name = "topic-" + std::to_string(context) + ".html";
  return folder_.empty() ? name : folder_ + "/" + name;
}

std::string HelpService::page(int context) const {
  if (folder_.empty()) return {};
  const std::string path = expectedPage(context);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

bool HelpService::show(int context) {
  const std::string path = page(context);
  if (!path.empty() && shell_.open(path)) return true;
  const QString shown = QFile::decodeName(expectedPage(context).c_str());
  const QString text = path.empty() ? QStringLiteral("Страница справки не найдена:\n\n%1").arg(shown)
                                    : QStringLiteral(
                                          "Не найдена программа для просмотра справки.\n\n"
                                          "Страница справки:\n%1")
                                          .arg(shown);
  static BoxPromptService boxes;
  PromptService* prompts = prompts_ != nullptr ? prompts_ : &boxes;
  // The box does not wait: help is asked from windows that stay usable.
  const auto tell = [prompts, text] { prompts->open(text, MB_OK | MB_ICONEXCLAMATION, [](int) {}); };
  if (UiBridge::onGuiThread())
    tell();
  else
    UiBridge::post(tell);
  return false;
}

}  // namespace dsutils::widgets
