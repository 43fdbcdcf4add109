// The main program's toolkit callbacks and the prompts they open. The
// callbacks run on the thread that called the toolkit; every window is made
// and run on the GUI thread (UiBridge): a worker waits for the answer, the
// GUI thread itself waits in a local event loop. Without a QApplication
// every prompt counts as cancelled.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace dsutils::widgets {
class FileDialogService;
class PromptService;
}  // namespace dsutils::widgets

namespace dossar::certdir {

// Where the prompts go. Any field left empty takes the desktop's default:
// message boxes, the open-file dialog, no owner window and no help.
struct PromptSetup {
  dsutils::widgets::PromptService* prompts = nullptr;
  dsutils::widgets::FileDialogService* files = nullptr;
  // The window that owns the password dialogs (GUI thread).
  std::function<QWidget*()> owner;
  // Opens a help topic by context number (the key password dialog's help).
  std::function<void(int)> help;
};
// Replaces the setup; the services must outlive every prompt.
void SetPromptSetup(PromptSetup setup);

// The text of the key-file retry box before the file name is put in.
extern const char kKeyFileRetryText[];

// The callbacks, with the toolkit's arguments and results.
// The typed character (> 0), or -1 when none was obtained.
int OnRandomSensor(int character, int current, int total, void* user);
// The password without a terminator and its length; -1 on cancel or when it
// does not fit.
int OnKeyPassword(char* buffer, int size, int flag, void* user);
// 1: read the key file again (Yes), 0 otherwise.
int OnKeyFileRetry(int code, const char* keyFileName);
// 1: retry the Touch-Memory call; 0 otherwise and for codes without a text.
int OnTouchMemoryMessage(int port1, int port2, int status);
// The PIN with its terminator and its length; 0 on cancel (the buffer is
// then left as it was) or when it does not fit.
int OnTokenPassword(char* buffer, int size, int flag, void* user);

// The key-file dialog over the setup's file dialogs: true on OK, with the
// key file as typed or chosen in `keyFile`.
bool AskKeyFile(const QString& mediumFolder, QString& keyFile, QWidget* owner = nullptr);

}  // namespace dossar::certdir
