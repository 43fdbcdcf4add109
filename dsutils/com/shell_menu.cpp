/*
 * Maps each menu command to its host name and shown text through one table, and builds the list of
 * items a selection is offered from how each item was classified. ClassifySelectionItem examines a
 * name with stat and, for a file, asks the global toolkit session what kind of content it holds.
 * BuildMenu then picks one of five fixed layouts from that kind, the ".sga" flag and the size of
 * the selection. Name and text lookups search the table, so a command that has no row has no name
 * or text.
 */
#include "dsutils/com/shell_menu.h"

#include <sys/stat.h>

#include <QFile>

#include "dsutils/engine/session/crypto_session.h"

namespace dsutils {

namespace {

struct CommandRow {
  int command;
  const char* name;
  const char* text;
};

// ShellCommands returns commands in this row order. ShellCommandByName compares whole names, so
// "sign" never matches the "sign-encrypt" row.
const CommandRow kRows[] = {
    {kCmdSign, "sign", "Подписать"},
    {kCmdEncrypt, "encrypt", "Зашифровать"},
    {kCmdSignEncrypt, "sign-encrypt", "Подписать и зашифровать"},
    {kCmdVerify, "verify", "Проверить подпись"},
    {kCmdUnpack, "unpack", "Распаковать"},
    {kCmdAddSignature, "add-signature", "Добавить подпись"},
    {kCmdExtract, "extract", "Извлечь документ"},
    {kCmdExtractAll, "extract-all", "Извлечь все"},
    {kCmdProperties, "properties", "Свойства"},
};

// Linear search. Returns null for a separator or an offset with no row, and both callers turn that
// into an empty string.
const CommandRow* row_of(int command) {
  for (const CommandRow& r : kRows)
    if (r.command == command) return &r;
  return nullptr;
}

}  // namespace

QList<int> BuildMenu(const QList<SelectionItem>& selection) {
  constexpr int sep = kCmdSeparator;
  if (selection.isEmpty()) return {};
  if (selection.size() == 1) {
    const SelectionItem& item = selection.front();
    // A kind-0 file whose name lacks the ".sga" suffix is offered only the three protecting
    // commands. With the suffix it gets the full list, including add-signature and extract-all.
    if (item.kind == 0 && !item.isSga) return {kCmdSign, kCmdEncrypt, kCmdSignEncrypt};
    if (item.kind == 0)
      return {kCmdSign,    kCmdAddSignature, kCmdEncrypt, kCmdSignEncrypt, sep, kCmdVerify, sep,
              kCmdExtract, kCmdExtractAll,   sep,         kCmdProperties};
    if (item.kind == 1)
      return {kCmdSign, kCmdEncrypt, kCmdSignEncrypt, sep, kCmdVerify, sep, kCmdExtract, kCmdProperties};
    // ClassifySelectionItem sets kind to -1 or to 0..3 only. A kind of -1, a folder and any
    // selection of several items fall through to the general layout below.
    if (item.kind == 2 || item.kind == 3)
      return {kCmdSign, kCmdEncrypt, kCmdSignEncrypt, sep, kCmdUnpack, sep, kCmdProperties};
  }
  // A folder, a name the toolkit cannot tell, or several items.
  return {kCmdSign, kCmdEncrypt, kCmdSignEncrypt, sep, kCmdUnpack, sep, kCmdExtract};
}

QString ShellCommandText(int command) {
  const CommandRow* r = row_of(command);
  return r != nullptr ? QString::fromUtf8(r->text) : QString();
}

QString ShellCommandName(int command) {
  const CommandRow* r = row_of(command);
  return r != nullptr ? QString::fromLatin1(r->name) : QString();
}

std::optional<int> ShellCommandByName(const QString& name) {
  for (const CommandRow& r : kRows)
    if (name == QLatin1String(r.name)) return r.command;
  return std::nullopt;
}

QList<int> ShellCommands() {
  QList<int> all;
  for (const CommandRow& r : kRows) all.append(r.command);
  return all;
}

SelectionItem ClassifySelectionItem(const QString& path) {
  SelectionItem item;
  item.path = path;
  struct stat st {};
  // A name that cannot be examined counts as a folder.
  item.isFile = ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!item.isFile) return item;
  // Checked only for files and case-sensitive, so "x.SGA" is not flagged.
  item.isSga = path.endsWith(QLatin1String(".sga"), Qt::CaseSensitive);
  CryptoSession& session = global_crypto_session();
  // The hold opens the session for this one file and closes it on return. An open that fails
  // leaves kind at the value SelectionItem starts with.
  SessionHold hold(session);
  if (hold.Open() != 0) return item;
  const int kind = session.GetFileType(path);
  // Any answer outside 0..3 becomes -1, so BuildMenu gives the file the general layout.
  item.kind = kind >= 0 && kind <= 3 ? kind : -1;
  return item;
}

}  // namespace dsutils
