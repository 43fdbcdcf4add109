/*
 * Reads, edits and writes an INI-style list held as parallel vectors: section names beside
 * sections, each with value names, values and comments in file order, plus maps from a folded key
 * to the first matching index. ReadBytes walks the text line by line and feeds AddSection,
 * SetValue and AddSectionComment, so every adding method must keep the maps in step with the
 * vectors, and reindex rebuilds them when the folding rule changes. Render turns the model back
 * into CR LF text, and Write puts that text into a temporary file beside the path and renames it
 * over the path.
 */
#include "dsutils/engine/files/list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dsutils {
namespace {

// Only A to Z are folded; bytes outside ASCII, such as UTF-8 letters, keep their case.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The "C" locale's printable class, whatever locale the process runs in.
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO under that name
// from blocking the open before S_ISREG rejects it; the size limit is checked again while reading
// because the file may grow after fstat.
bool read_whole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > SignatureListFile::kMaxBytes) {
    ::close(fd);
    return false;
  }
  out.clear();
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(r));
    if (out.size() > SignatureListFile::kMaxBytes) {  // grew while being read
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool has_line_break(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// ReadBytes splits a line at its first marker, so a name "a=b" would read back as name "a" with
// "b=" prepended to its value; a name starting with a control byte would fail the read entirely.
bool writable_name(std::string_view name) {
  if (has_line_break(name) || name.find_first_of(";#[=") != std::string_view::npos) return false;
  return name.empty() || printable(name.front());
}

}  // namespace

SignatureListFile::SignatureListFile(std::string path) : path_(std::move(path)) {}

std::string SignatureListFile::key(std::string_view name) const {
  std::string k(name);
  if (caseInsensitive_)
    for (char& c : k) c = fold(c);
  return k;
}

// emplace keeps the first index, so after folding is turned on "Foo" and "foo" share one key and
// the earlier entry answers lookups.
void SignatureListFile::reindex() {
  sectionIndex_.clear();
  for (std::size_t i = 0; i < sectionNames_.size(); ++i) {
    sectionIndex_.emplace(key(sectionNames_[i]), static_cast<int>(i));
    Section& s = sections_[i];
    s.index.clear();
    for (std::size_t j = 0; j < s.names.size(); ++j) s.index.emplace(key(s.names[j]), static_cast<int>(j));
  }
}

void SignatureListFile::setCaseInsensitive(bool on) {
  caseInsensitive_ = on;
  reindex();
}

int SignatureListFile::FindSection(std::string_view name) const {
  const auto it = sectionIndex_.find(key(name));
  return it == sectionIndex_.end() ? -1 : it->second;
}

int SignatureListFile::AddSection(std::string_view name) {
  const int i = static_cast<int>(sectionNames_.size());
  sectionNames_.emplace_back(name);
  sections_.emplace_back();
  sectionIndex_.emplace(key(name), i);  // a duplicate keeps the first
  return i;
}

int SignatureListFile::FindValue(int section, std::string_view name) const {
  if (section < 0 || static_cast<std::size_t>(section) >= sections_.size()) return -1;
  const Section& s = sections_[static_cast<std::size_t>(section)];
  const auto it = s.index.find(key(name));
  return it == s.index.end() ? -1 : it->second;
}

// A value that already exists is replaced in place and keeps its position; with create false,
// nothing is added.
bool SignatureListFile::SetValue(std::string_view section, std::string_view name, std::string_view value, bool create) {
  int si = FindSection(section);
  if (si < 0) {
    if (!create) return false;
    si = AddSection(section);
  }
  Section& s = sections_[static_cast<std::size_t>(si)];
  const int vi = FindValue(si, name);
  if (vi >= 0) {
    s.values[static_cast<std::size_t>(vi)] = std::string(value);
    return true;
  }
  if (!create) return false;
  s.names.emplace_back(name);
  s.values.emplace_back(value);
  s.index.emplace(key(name), static_cast<int>(s.names.size() - 1));
  return true;
}

bool SignatureListFile::SetIntValue(std::string_view section, std::string_view name, int value, bool create) {
  return SetValue(section, name, std::to_string(value), create);
}

std::string SignatureListFile::GetValue(std::string_view section, std::string_view name,
                                        std::string_view fallback) const {
  const int si = FindSection(section);
  // A missing section gives si = -1, which FindValue turns into -1, so both misses end at the
  // fallback.
  const int vi = FindValue(si, name);
  if (vi < 0) return std::string(fallback);
  return sections_[static_cast<std::size_t>(si)].values[static_cast<std::size_t>(vi)];
}

int SignatureListFile::GetIntValue(std::string_view section, std::string_view name, int fallback) const {
  // The fallback goes through the same parsing as stored text: "12abc" gives 12, "abc" gives 0
  // rather than the fallback, and "5000000000" gives INT_MAX where long is wider than int.
  const std::string text = GetValue(section, name, std::to_string(fallback));
  // atoi's reading (blanks, sign, leading digits, 0 when none), with the
  // out-of-range cases saturated instead of undefined.
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool SignatureListFile::AddSectionComment(int section, std::string text) {
  if (section < 0 || static_cast<std::size_t>(section) >= sections_.size()) return false;
  sections_[static_cast<std::size_t>(section)].comments.push_back(std::move(text));
  return true;
}

bool SignatureListFile::AddSectionComment(std::string_view section, std::string text) {
  return AddSectionComment(FindSection(section), std::move(text));
}

void SignatureListFile::Clear() {
  sectionNames_.clear();
  sections_.clear();
  headerComments_.clear();
  sectionIndex_.clear();
}

bool SignatureListFile::Read() {
  std::string bytes;
  if (!read_whole(path_, bytes)) return false;
  return ReadBytes(bytes);
}

bool SignatureListFile::ReadBytes(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return false;
  std::string current;
  bool inSection = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    // Without a final newline, pos moves past the end and the loop stops after the last line.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line that starts with a control or non-ASCII byte ends the read with false; whatever was
    // read before it stays in the model.
    if (!printable(line.front())) {
      std::printf("Failing on char %d\n", static_cast<int>(static_cast<unsigned char>(line.front())));
      return false;
    }
    // The earliest marker sets the line's kind: "a=b;c" sets a to "b;c", and "x;y=z" is the
    // comment "y=z". Lines without any marker are skipped.
    const std::size_t mark = line.find_first_of(";#[=");
    if (mark == std::string_view::npos) continue;
    switch (line[mark]) {
      case ';':
      case '#': {
        std::string text(line.substr(mark + 1));
        // The comment goes to the first section whose key matches, which can be an earlier
        // duplicate of the current header.
        if (inSection)
          AddSectionComment(FindSection(current), std::move(text));
        else
          headerComments_.push_back(std::move(text));
        break;
      }
      case '=':
        // Values that come before any header create a section named "", which Render writes back
        // as "[]".
        SetValue(current, line.substr(0, mark), line.substr(mark + 1), true);
        break;
      default: {  // '['
        // rfind lets "[a]b]" name the section "a]b"; a line such as "x]y[z", whose only ']' comes
        // before the '[', is ignored.
        const std::size_t close = line.rfind(']');
        if (close == std::string_view::npos || close < mark) break;
        current = std::string(line.substr(mark + 1, close - mark - 1));
        inSection = true;
        // When folding is on, "[A] x=1 [a] y=2" adds a second section, but y lands in the first,
        // so the second stays empty.
        AddSection(current);
        break;
      }
    }
  }
  // A file holding only comments gives false.
  return !sectionNames_.empty();
}

std::string SignatureListFile::Render() const {
  std::string out;
  for (const std::string& c : headerComments_) {
    // A single unwritable text makes the whole result empty, so Write never writes a partial list.
    if (has_line_break(c)) return {};
    out += ';' + c + "\r\n";
  }
  if (!headerComments_.empty()) out += "\r\n";
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (has_line_break(sectionNames_[i])) return {};
    out += '[' + sectionNames_[i] + "]\r\n";
    const Section& s = sections_[i];
    for (const std::string& c : s.comments) {
      if (has_line_break(c)) return {};
      out += ';' + c + "\r\n";
    }
    for (std::size_t j = 0; j < s.names.size(); ++j) {
      if (!writable_name(s.names[j]) || has_line_break(s.values[j])) return {};
      out += s.names[j] + '=' + s.values[j] + "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

bool SignatureListFile::Write() const {
  const std::string bytes = Render();
  // An empty render counts as failure unless the model is empty too; in that case an empty file is
  // written.
  if (bytes.empty() && !(headerComments_.empty() && sections_.empty())) return false;
  if (path_.empty()) return false;
  const std::size_t slash = path_.rfind('/');
  std::string tmpl =
      (slash == std::string::npos ? std::string(".") : path_.substr(0, slash == 0 ? 1 : slash)) + "/.list-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (ok && n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) {
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // mkostemp creates the file as 0600, so it is widened to 0644; fsync makes the contents durable
  // before the rename points the name at them.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // close runs even after an earlier failure, and a failed close fails the write too.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmpl.c_str(), path_.c_str()) == 0;
  // On failure the temporary file is removed and the old list stays at the path.
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace dsutils
