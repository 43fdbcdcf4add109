// A PC/SC client process of its own for the e2e tests: binds the token,
// logs in with the PIN on standard input, reads a file of the key folder
// and exits without a logout, as the token medium and any program that ends
// or forgets do. Prints the file's first bytes in hex.
//   vxsdk-login-exit READER FILEID [unbind|exit]
// unbind (the default) closes its handles and unbinds first; exit calls
// exit(0) with the token, folder and file handles still open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vxsdk/api/vxsdk_api.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "unbind";
  if ((argc != 3 && argc != 4) || (mode != "unbind" && mode != "exit")) {
    std::fprintf(stderr, "usage: vxsdk-login-exit READER FILEID [unbind|exit]\n");
    return 2;
  }
  char pin[64] = "";
  if (std::fgets(pin, sizeof pin, stdin) == nullptr) {
    return 2;
  }
  std::string p(pin);
  while (!p.empty() && p.back() == '\n') {
    p.pop_back();
  }
  VXHandle token = nullptr, root = nullptr, file = nullptr;
  int32_t rc = VXTokenBind(&token, argv[1]);
  if (rc == 0) {
    rc = VXTokenLogin(token, p.c_str());
  }
  if (rc == 0) {
    rc = VXRootDirOpen(&root, token, 0xF007);
  }
  if (rc == 0) {
    rc = VXFileOpen(&file, root, static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 16)));
  }
  VXObjectInfo info{};
  if (rc == 0) {
    rc = VXFileGetInfo(file, &info);
  }
  std::vector<uint8_t> data(info.size);
  if (rc == 0) {
    rc = VXFileRead(file, 0, 0xFFFF, data.data(), static_cast<uint32_t>(data.size()));
  }
  if (mode == "unbind") {
    VXFileClose(file);
    VXDirClose(root);
    VXTokenUnbind(token);
  }
  if (rc != 0) {
    std::printf("failed 0x%08X\n", static_cast<unsigned>(rc));
    return 1;
  }
  std::printf("read");
  for (size_t i = 0; i < data.size() && i < 4; ++i) {
    std::printf(" %02x", data[i]);
  }
  std::printf("\n");
  std::fflush(stdout);
  // Still logged in: the library's end is all that is left.
  std::exit(0);
}
