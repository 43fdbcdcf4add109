// Reading a file named by a caller or a user without trusting the name: it is
// opened without waiting (a FIFO or a device would block the open or the
// read) and judged by what was opened, so a name swapped between a check and
// the open changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vtpagina {

enum class FileRefusal {
  None,
  CannotOpen,  // missing, no permission, a dangling link
  Folder,
  NotRegular,  // a FIFO, a socket, a device
  TooLarge,
  ReadFailed,
};

// The whole content when the path names a regular file of at most `limit`
// bytes; else nullopt and, when `why` is given, the reason.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, FileRefusal* why = nullptr);

}  // namespace vtpagina
