/*
 * Turns module versions into About-box lines and reads a library's version from the versioned file
 * name its link resolves to. A version is two 32-bit words holding four 16-bit fields, the first
 * field in the high half of `most`.
 */
#include "dossar/shell/module_version.h"

#include <charconv>
#include <system_error>

#include "platform/dynlib.h"

namespace dossar {

QString format_version_line(const char* label, VersionWords version) {
  return QString::asprintf("%s %d.%d.%d.%d", label, static_cast<int>(version.most >> 16),
                           static_cast<int>(version.most & 0xffff), static_cast<int>(version.least >> 16),
                           static_cast<int>(version.least & 0xffff));
}

// Example: link "libA.so" and real name "libA.so.1.2.3" give fields 1, 2, 3 and an unset fourth of
// 0, so most 0x00010002 and least 0x00030000.
std::optional<VersionWords> version_from_real_name(std::string_view real_name, std::string_view link_name) {
  if (link_name.empty() || real_name.size() <= link_name.size() + 1 || !real_name.starts_with(link_name) ||
      real_name[link_name.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = real_name.substr(link_name.size() + 1);
  std::uint32_t fields[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  while (true) {
    if (count == 4) {
      return std::nullopt;
    }
    const std::size_t dot = rest.find('.');
    const std::string_view field = rest.substr(0, dot);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // An empty field ("1..2", a trailing dot), trailing non-digits or a value above 65535 rejects
    // the whole name.
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || value > 0xffff) {
      return std::nullopt;
    }
    fields[count++] = value;
    if (dot == std::string_view::npos) {
      break;
    }
    rest = rest.substr(dot + 1);
  }
  return VersionWords{(fields[0] << 16) | fields[1], (fields[2] << 16) | fields[3]};
}

std::optional<VersionWords> library_version(std::string_view windows_name, const std::vector<std::string>& folders) {
  const std::string link_name = platform::dynlib_map_name(windows_name);
  // Only the first folder holding a link counts: a failed resolution or an unparsable name there
  // gives no version rather than trying later folders.
  for (const std::string& folder : folders) {
    std::error_code ec;
    // The development link, or the runtime link of an installed tree.
    const std::string link = platform::dynlib_file_in(folder, windows_name);
    if (link.empty()) {
      continue;
    }
    const std::filesystem::path real = std::filesystem::canonical(link, ec);
    if (ec) {
      return std::nullopt;
    }
    return version_from_real_name(real.filename().string(), link_name);
  }
  return std::nullopt;
}

VersionWords program_version() {
  // The patch is the third field; the fourth is always 0.
  return VersionWords{(static_cast<std::uint32_t>(DOSSAR_VERSION_MAJOR) << 16) | DOSSAR_VERSION_MINOR,
                      static_cast<std::uint32_t>(DOSSAR_VERSION_PATCH) << 16};
}

}  // namespace dossar
