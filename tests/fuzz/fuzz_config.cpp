// A configuration file comes from anyone. Whatever its bytes, the reader
// either refuses them or gives a record; a record written out and read back
// gives the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dossar/settings/config_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dossar::settings;
  ConfigRecord record;
  if (DecodeConfig(std::span<const std::uint8_t>(data, size), record) != ConfigDecode::kOk) return 0;
  const auto bytes = EncodeConfig(record);
  ConfigRecord again;
  if (DecodeConfig(bytes, again) != ConfigDecode::kOk) std::abort();
  if (EncodeConfig(again) != bytes) std::abort();
  return 0;
}
