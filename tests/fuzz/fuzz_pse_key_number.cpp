// Key-file names come from whatever a key medium lists: reading a key number
// from any bytes must stay within them, and every name the media's own
// patterns make must read back as its number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/pse/medium/pse_medium.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the input's bytes, with nothing after them to lean on.
  std::vector<char> bytes(data, data + size);
  (void)qcrypto::PSE_key_number(bytes.data(), bytes.size());

  uint32_t n = 0;
  std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  char name[64];
  std::snprintf(name, sizeof name, "/m/pse/keys/%.8X.key", n);
  int as_int = 0;
  std::memcpy(&as_int, &n, sizeof as_int);
  if (qcrypto::PSE_key_number(name) != as_int) std::abort();
  std::snprintf(name, sizeof name, "iButton:\\PSE\\keys\\key .%.3u", n % 1000);
  if (qcrypto::PSE_key_number(name) != static_cast<int>(n % 1000)) std::abort();
  std::snprintf(name, sizeof name, "Vexil:\\b000\\aaaa\\%.4u", n % 10000);
  if (qcrypto::PSE_key_number(name) != static_cast<int>(n % 10000)) std::abort();
  return 0;
}
