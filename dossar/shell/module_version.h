// Versions of the program's modules for the About box. A library is never
// loaded for it: its version is the one in the real file name that its
// unversioned link points to (libDSUtils.so -> libDSUtils.so.0.1.0), or its
// runtime link in an installed tree (libDSUtils.so.0 -> libDSUtils.so.0.1.0).
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dossar {

// A file version as two 32-bit words: major.minor in the most significant
// word, patch.build in the least significant one (16 bits each).
struct VersionWords {
  std::uint32_t most = 0;
  std::uint32_t least = 0;
};

// "<label> %d.%d.%d.%d" from the four halves of the words.
QString format_version_line(const char* label, VersionWords version);

// The version in `real_name` for the link name `link_name`:
// "libX.so.0.1.0" for "libX.so" gives 0.1.0.0 (missing fields are 0). None
// when the name carries no version, a field is not a number or exceeds 16
// bits, or there are more than four.
std::optional<VersionWords> version_from_real_name(std::string_view real_name, std::string_view link_name);

// The version of the library of a Windows name ("DSUtils.dll") in the first
// of `folders` that holds its link (platform::dynlib_file_in); none when no folder holds it or its
// real name has no version.
std::optional<VersionWords> library_version(std::string_view windows_name, const std::vector<std::string>& folders);

// The version of this program, compiled in.
VersionWords program_version();

}  // namespace dossar
