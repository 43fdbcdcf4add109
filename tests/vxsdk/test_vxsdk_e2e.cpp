// The token SDK's core over a real pcscd with vpcd and the card emulator
// (started by pcscd_harness.sh as a ctest fixture; see its state file).
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bio/media.h"
#include "crypto/bio/vxsdk_bio.h"
#include "tests/support/run_program.h"
#include "tests/vxsdk/e2e_fixture.h"
#include "vxsdk/apdu.h"
#include "vxsdk/api/vxsdk_api.h"
#include "vxsdk/ca_exception.h"
#include "vxsdk/registry.h"

namespace {

using vxsdk::CardBracket;
using vxsdk::CReaderRegistry;
using vxsdk_e2e::CodeOf;
using vxsdk_e2e::Hex;
using vxsdk_e2e::TokenE2e;

// Makes a file in the key folder by the exports, logged in, and lets the
// card go again.
void MakeKeyFile(const std::string& reader, uint16_t id, const std::vector<uint8_t>& data, int32_t flag) {
  CReaderRegistry::Instance().ClearForTest();
  VXHandle tok = nullptr, root = nullptr, file = nullptr;
  ASSERT_EQ(VXTokenBind(&tok, reader.c_str()), 0);
  ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
  ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
  ASSERT_EQ(VXFileCreate(&file, root, id, static_cast<uint16_t>(data.size()), flag), 0);
  if (!data.empty()) {
    ASSERT_EQ(VXFileWrite(file, 0, data.data(), static_cast<uint16_t>(data.size())), 0);
  }
  EXPECT_EQ(VXFileClose(file), 0);
  EXPECT_EQ(VXDirClose(root), 0);
  EXPECT_EQ(VXTokenLogout(tok), 0);
  EXPECT_EQ(VXTokenUnbind(tok), 0);
  CReaderRegistry::Instance().ClearForTest();
}

TEST_F(TokenE2e, PcscScanShowsBothReadersAndTheAtr) {
  Present("K2-13");
  const auto r = test_support::run_program({"pcsc_scan", "-c", "-n", "-t", "5"});
  EXPECT_NE(r.output.find("QRL ifdh T 00 00"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("QRL ifdh T 00 01"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("3B F2 98 00 FF C1 10 31 FE 55 C8 03 15"), std::string::npos) << r.output;
}

TEST_F(TokenE2e, PcscEnumerationListsTheTokenAndTheEmptyReader) {
  Present("K2-12");
  const auto list = CReaderRegistry::Instance().ListReaders();
  // The fixture's tree, as the emulator holds it.
  const std::string tree = Control("dump");
  EXPECT_NE(tree.find("3F00/A000/1000/0001 file size=7"), std::string::npos) << tree;
  std::map<std::string, int32_t> seen;
  for (const auto& e : list) {
    seen[e.name] = e.present;
  }
  ASSERT_EQ(seen.count(reader_), 1u);
  ASSERT_EQ(seen.count(state_["empty"]), 1u);
  EXPECT_EQ(seen[reader_], 1);
  EXPECT_EQ(seen[state_["empty"]], 0);
  EXPECT_EQ(CodeOf([&] { CReaderRegistry::Instance().BindReader(state_["empty"]); }),
            static_cast<int32_t>(0x8010000Cu));
  EXPECT_EQ(CReaderRegistry::Instance().ListK2Tokens().size(), 1u);
}

TEST_F(TokenE2e, TokenNewerOsLoginAndPinChangeByBothPaths) {
  Present("K2-13");
  auto t = Bind();
  EXPECT_EQ(Hex(t->Serial()), state_["serial"]);
  EXPECT_EQ(CodeOf([&] { Login(*t, "9999"); }), static_cast<int32_t>(0x86E063CEu));
  EXPECT_EQ(CodeOf([&] { Login(*t, ""); }), static_cast<int32_t>(0x86E06416u));
  ASSERT_EQ(CodeOf([&] { Login(*t, "1234"); }), 0);
  {
    CardBracket b(*t);
    t->ChangePin(reinterpret_cast<const uint8_t*>("24682468"), 8);
  }
  ASSERT_EQ(Control("fault putdata"), "ok\n");
  {
    CardBracket b(*t);
    t->ChangePin(reinterpret_cast<const uint8_t*>("1357"), 4);
  }
  ASSERT_EQ(Control("fault none"), "ok\n");
  {
    CardBracket b(*t);
    t->Logout();
  }
  EXPECT_EQ(CodeOf([&] { Login(*t, "24682468"); }), static_cast<int32_t>(0x86E063CEu));
  EXPECT_EQ(CodeOf([&] { Login(*t, "1357"); }), 0);
  std::string label;
  {
    CardBracket b(*t);
    label = t->Label();
  }
  EXPECT_EQ(label, "Vexil e2e token");
}

TEST_F(TokenE2e, TokenOlderOsThroughRaw) {
  Present("K1");
  // pcscd refuses T=0|T=1 for this ATR.
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  const LONG rv =
      SCardConnect(ctx_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  EXPECT_EQ(static_cast<uint32_t>(rv), 0x8010000Fu);
  if (rv == SCARD_S_SUCCESS) {
    SCardDisconnect(h, SCARD_LEAVE_CARD);
  }
  auto t = Bind();
  EXPECT_EQ(t->Kind(), vxsdk::TokenKind::K1);
  EXPECT_EQ(t->Channel().ActiveProtocol(), vxsdk::kPcscProtocolRaw);
  EXPECT_EQ(Hex(t->Serial()), state_["serial"]);
  EXPECT_EQ(CodeOf([&] { Login(*t, "1111"); }), static_cast<int32_t>(0x86E063CEu));
  EXPECT_EQ(CodeOf([&] { Login(*t, "1234"); }), 0);
  CardBracket b(*t);
  EXPECT_EQ(t->Label(), "Vexil e2e token");
}

// A floor far below what loopback gives (thousands a second), high enough to
// catch a 40 ms stall per message (Nagle against a delayed ACK gave 19/s).
TEST_F(TokenE2e, TokenCommandsFlowAtFourHundredASecond) {
  Present("K2-13");
  auto t = Bind();
  CardBracket b(*t);
  vxsdk::ChannelLock lock(t->Channel());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    vxsdk::K2Command(0x00, 0xA4, 0x00, 0x0C, {}, 0x00).SendChecked(t->Channel());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500));
  std::printf("200 APDUs over pcscd in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(TokenE2e, TokenSwapIsSeenAtTheNextBind) {
  Present("K2-12");
  auto first = Bind();
  EXPECT_EQ(Bind().get(), first.get());
  ASSERT_EQ(Control("remove"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  ASSERT_EQ(Control("swap 0badcafe"), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
  auto second = Bind();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(Hex(second->Serial()), "0badcafe");
  ASSERT_EQ(Control("remove"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  ASSERT_EQ(Control("swap " + state_["serial"]), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
}

TEST_F(TokenE2e, TokenPulledMidCommandGivesAPcscCode) {
  Present("K2-13");
  auto t = Bind();
  ASSERT_EQ(Control("fault drop 2"), "ok\n");
  const auto start = std::chrono::steady_clock::now();
  const int32_t code = CodeOf([&] {
    CardBracket b(*t);
    t->Label();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(static_cast<uint32_t>(code) & 0xFFFF0000u, 0x80100000u) << std::hex << code;
  std::printf("pulled mid-command: 0x%08X\n", static_cast<unsigned>(code));
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_EQ(Control("fault none"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  // Once pcscd has seen the card go, the old connection says so.
  EXPECT_EQ(CodeOf([&] {
              CardBracket b(*t);
              t->Label();
            }),
            static_cast<int32_t>(0x80100069u));
  ASSERT_EQ(Control("insert"), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
  EXPECT_EQ(CodeOf([&] { Bind(); }), 0);
}

// The exports, bind to unbind, over pcscd on both generations; the folder
// E007 does not exist on the fresh card and is made by the root open.
TEST_F(TokenE2e, ExportsRoundTripOnBothGenerations) {
  for (const char* persona : {"K1", "K2-13"}) {
    SCOPED_TRACE(persona);
    Present(persona);
    CReaderRegistry::Instance().ClearForTest();
    VXHandle tok = nullptr, root = nullptr, sub = nullptr, file = nullptr, files = nullptr;
    ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
    ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
    ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
    VXObjectInfo info{};
    ASSERT_EQ(VXDirGetInfo(root, &info), 0);
    EXPECT_EQ(info.id, 0xE007);
    ASSERT_EQ(VXDirCreate(&sub, 0x0101, root, 0), 0);
    ASSERT_EQ(VXFileCreate(&file, sub, 0x0001, 300, 1), 0);
    std::vector<uint8_t> data(300);
    std::iota(data.begin(), data.end(), uint8_t{7});
    ASSERT_EQ(VXFileWrite(file, 0, data.data(), 300), 0);
    std::vector<uint8_t> back(300);
    ASSERT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 300), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(VXFilesEnumOpen(&files, sub), 0);
    ASSERT_EQ(VXFilesEnumNext(files, &info), 0);
    EXPECT_EQ(info.id, 0x0001);
    EXPECT_EQ(info.size, 300);
    EXPECT_EQ(int32_t{info.flags}, 1);
    EXPECT_EQ(VXFilesEnumNext(files, &info), VX_E_NO_MORE_ITEMS);
    EXPECT_EQ(VXFilesEnumClose(files), 0);
    EXPECT_EQ(VXFileDelete(file), 0);
    EXPECT_EQ(VXFileClose(file), 0);
    EXPECT_EQ(VXDirDelete(sub), 0);
    EXPECT_EQ(VXDirClose(sub), 0);
    EXPECT_EQ(VXDirClose(root), 0);
    EXPECT_EQ(VXTokenLogout(tok), 0);
    EXPECT_EQ(VXTokenUnbind(tok), 0);
    EXPECT_EQ(Control("dump").find("/E007/0101"), std::string::npos) << "the folder is gone";
  }
}

int g_prompts = 0;
int CountAndAnswerPin(char* buffer, int size, int /*flags*/, void* /*argument*/) {
  ++g_prompts;
  std::snprintf(buffer, static_cast<size_t>(size), "1234");
  return 4;
}

// The token medium over the real libvxsdk.so (loaded by name from its build
// folder) and the system's PC/SC service.
class TokenMediumE2e : public TokenE2e {
 protected:
  void SetUp() override {
    TokenE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ::setenv("DOSSAR_LIB_PATH", VXSDK_LIBRARY_DIR, 1);
    ASSERT_EQ(qcrypto::load_token_sdk(), 1);
    qcrypto::vxdk_set_password_callback(CountAndAnswerPin);
    g_prompts = 0;
  }
  void TearDown() override {
    qcrypto::vxdk_set_password_callback(nullptr);
    qcrypto::unload_token_sdk();
    ::unsetenv("DOSSAR_LIB_PATH");
    TokenE2e::TearDown();
  }
  static bool WriteFile(const char* path, const std::vector<uint8_t>& data) {
    BIO* bio = qcrypto::media_fopen(path, "wb");
    if (bio == nullptr) {
      ERR_print_errors_fp(stderr);
      return false;
    }
    const bool ok = BIO_write(bio, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) &&
                    BIO_flush(bio) == 1;
    BIO_free(bio);
    if (!ok) ERR_print_errors_fp(stderr);
    return ok;
  }
  static bool ReadFile(const char* path, std::vector<uint8_t>* out) {
    out->clear();
    BIO* bio = qcrypto::media_fopen(path, "rb");
    if (bio == nullptr) {
      return false;
    }
    unsigned char buf[128];
    for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) {
      out->insert(out->end(), buf, buf + n);
    }
    BIO_free(bio);
    return true;
  }
};

TEST_F(TokenMediumE2e, StoresAndReadsBackThroughTheReaderPath) {
  for (const char* persona : {"K1", "K2-13"}) {
    SCOPED_TRACE(persona);
    Present(persona);
    g_prompts = 0;
    const char* path = "Vexil T 00 00:\\3f00\\e007\\a001";
    std::vector<uint8_t> data(700);
    std::iota(data.begin(), data.end(), uint8_t{3});
    ASSERT_TRUE(WriteFile(path, data));
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadFile(path, &back));
    EXPECT_EQ(back, data);
    EXPECT_NE(Control("dump").find("/E007/A001 file size=700"), std::string::npos) << Control("dump");
    EXPECT_GE(g_prompts, 1) << "creating needs the PIN";
  }
}

// The fixture's key file is protected: the read is refused with 6982, the
// medium asks the PIN once, logs in and reads.
TEST_F(TokenMediumE2e, AProtectedFileAsksThePinOnce) {
  Present("K2-13");
  CReaderRegistry::Instance().ClearForTest();
  VXHandle tok = nullptr, root = nullptr, file = nullptr;
  ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
  ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
  ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
  ASSERT_EQ(VXFileCreate(&file, root, 0xB001, 16, 1), 0);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(VXFileWrite(file, 0, data.data(), 16), 0);
  VXFileClose(file);
  VXDirClose(root);
  VXTokenLogout(tok);
  VXTokenUnbind(tok);
  CReaderRegistry::Instance().ClearForTest();
  // A fresh connection to the card: nobody is logged in.
  ASSERT_EQ(Control("remove"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  ASSERT_EQ(Control("insert"), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadFile("Vexil T 00 00:\\3f00\\e007\\b001", &back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(g_prompts, 1);
}

TEST_F(TokenMediumE2e, APullMidWriteIsReportedAsAFailure) {
  Present("K2-13");
  const char* path = "Vexil T 00 00:\\3f00\\e007\\a002";
  std::vector<uint8_t> data(400, 0x5C);
  ASSERT_TRUE(WriteFile(path, data));
  // The card goes in the middle of the write-back.
  ASSERT_EQ(Control("fault drop 8"), "ok\n");
  std::vector<uint8_t> other(400, 0xA3);
  EXPECT_FALSE(WriteFile(path, other));
  ASSERT_EQ(Control("fault none"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  ASSERT_EQ(Control("insert"), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
}

// With the option to log out after each operation the token forgets the PIN
// between two reads: the second one asks for it again.
TEST_F(TokenMediumE2e, LogoutAfterEachOperationAsksThePinAgain) {
  Present("K2-13");
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_NO_FATAL_FAILURE(MakeKeyFile(reader_, 0xB002, data, 1));
  PowerCycle();
  g_prompts = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    BIO* bio = qcrypto::media_bio_open("Vexil T 00 00:\\3f00\\e007\\b002", "rb", qcrypto::MEDIUM_OPT_LOGIN_1, nullptr);
    ASSERT_NE(bio, nullptr);
    std::vector<uint8_t> back(64);
    const int n = BIO_read(bio, back.data(), static_cast<int>(back.size()));
    BIO_free(bio);
    back.resize(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(back, data);
    EXPECT_EQ(g_prompts, i + 1);
  }
}

// The card pulled at each command of a container write in turn: the next
// open finds the old content or the new one, whole, and no journal.
TEST_F(TokenMediumE2e, PullAtEveryCommandOfAContainerWriteKeepsItWhole) {
  Present("K2-13");
  const char* path = "Vexil T 00 00:\\3f00\\e007\\a003";
  std::vector<uint8_t> older(60), newer(100);
  std::iota(older.begin(), older.end(), uint8_t{1});
  std::iota(newer.begin(), newer.end(), uint8_t{101});
  const auto commands = [&] { return std::stoul(Control("commands")); };
  ASSERT_TRUE(WriteFile(path, older));
  int sawOld = 0, sawNew = 0;
  for (unsigned long k = 1;; ++k) {
    SCOPED_TRACE("pulled at command " + std::to_string(k));
    const unsigned long start = commands();
    ASSERT_EQ(Control("fault drop " + std::to_string(k)), "ok\n");
    const bool wrote = WriteFile(path, newer);
    ASSERT_EQ(Control("fault none"), "ok\n");
    if (commands() - start < k) {
      // The write was over before command k: every command had its turn.
      EXPECT_TRUE(wrote);
      EXPECT_GT(k, 20u) << "a write of a few commands only";
      break;
    }
    ASSERT_TRUE(WaitPresence(false, 10000));
    ASSERT_EQ(Control("insert"), "ok\n");
    ASSERT_TRUE(WaitPresence(true, 10000));
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadFile(path, &back));
    EXPECT_TRUE(back == older || back == newer) << "torn: " << Hex(back);
    if (wrote) {
      EXPECT_EQ(back, newer) << "a write reported done must be there";
    }
    EXPECT_EQ(Control("dump").find("/EFFE"), std::string::npos) << "a journal was left behind";
    if (back == newer) {
      ++sawNew;
      ASSERT_TRUE(WriteFile(path, older));
    } else {
      ++sawOld;
    }
  }
  // Both sides of the commit were hit.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// The command-line tool over pcscd: the PIN comes through a descriptor.
TEST_F(TokenE2e, ToolListsPutsAndGets) {
  Present("K2-13");
  const std::string tool = VXSDK_TOOL;
  auto r = test_support::run_program({tool, "readers"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(reader_ + "\tcard"), std::string::npos) << r.output;
  r = test_support::run_program({tool, "info", reader_});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("serial " + state_["serial"]), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("label Vexil e2e token"), std::string::npos) << r.output;
  const std::string dir = ::testing::TempDir() + "vxsdk-tool-" + std::to_string(::getpid());
  std::remove((dir + ".in").c_str());
  std::remove((dir + ".out").c_str());
  {
    std::ofstream in(dir + ".in", std::ios::binary);
    for (int i = 0; i < 500; ++i) {
      in.put(static_cast<char>(i * 7));
    }
  }
  test_support::ProgramOptions pin;
  pin.input = "1234\n";
  r = test_support::run_program({tool, "--pin-fd", "0", "put", reader_, "c001", dir + ".in"}, pin);
  EXPECT_EQ(r.status, 0) << r.output;
  r = test_support::run_program({tool, "--pin-fd", "0", "get", reader_, "c001", dir + ".out"}, pin);
  EXPECT_EQ(r.status, 0) << r.output;
  std::ifstream a(dir + ".in", std::ios::binary), b(dir + ".out", std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(a)), {}), out((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(out.size(), 500u);
  EXPECT_EQ(in, out);
  r = test_support::run_program({tool, "--pin-fd", "0", "ls", reader_}, pin);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("file c001 size=500 protected=0"), std::string::npos) << r.output;
  // A card just put in, and no PIN: the card refuses the write.
  ASSERT_EQ(Control("remove"), "ok\n");
  ASSERT_TRUE(WaitPresence(false, 10000));
  ASSERT_EQ(Control("insert"), "ok\n");
  ASSERT_TRUE(WaitPresence(true, 10000));
  r = test_support::run_program({tool, "put", reader_, "c002", dir + ".in"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("0x86E06982"), std::string::npos) << r.output;
  std::remove((dir + ".in").c_str());
  std::remove((dir + ".out").c_str());
}

// `put` keeps the protection of the file it replaces, whatever the new
// size, unless --protect says otherwise; what `ls` shows is what a read
// without the PIN meets after a power cycle.
TEST_F(TokenE2e, ToolPutKeepsTheProtectFlag) {
  Present("K2-13");
  const std::string tool = VXSDK_TOOL;
  const std::string local = ::testing::TempDir() + "vxsdk-protect-" + std::to_string(::getpid());
  struct Row {
    const char* name;
    int oldFlag;  // -1: no old file
    size_t oldSize;
    size_t newSize;
    const char* option;
    int want;
  };
  const Row rows[] = {
      {"another size keeps 1", 1, 64, 100, nullptr, 1},
      {"the same size keeps 1", 1, 64, 64, nullptr, 1},
      {"keeps 0", 0, 64, 30, nullptr, 0},
      {"--protect 0 lowers it", 1, 64, 100, "0", 0},
      {"--protect 1 raises it", 0, 64, 64, "1", 1},
      {"a new file with --protect 1", -1, 0, 50, "1", 1},
      {"a new file is 0", -1, 0, 50, nullptr, 0},
  };
  test_support::ProgramOptions pin;
  pin.input = "1234\n";
  uint16_t id = 0x0D01;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(id++));
    if (r.oldFlag >= 0) {
      ASSERT_NO_FATAL_FAILURE(
          MakeKeyFile(reader_, static_cast<uint16_t>(id - 1), std::vector<uint8_t>(r.oldSize, 0xEE), r.oldFlag));
    }
    std::string content;
    for (size_t i = 0; i < r.newSize; ++i) {
      content.push_back(static_cast<char>('A' + i % 26));
    }
    std::ofstream(local, std::ios::binary | std::ios::trunc) << content;
    std::vector<std::string> argv = {tool, "--pin-fd", "0"};
    if (r.option != nullptr) {
      argv.insert(argv.end(), {"--protect", r.option});
    }
    argv.insert(argv.end(), {"put", reader_, hex, local});
    auto res = test_support::run_program(argv, pin);
    ASSERT_EQ(res.status, 0) << res.output;
    res = test_support::run_program({tool, "--pin-fd", "0", "ls", reader_}, pin);
    const std::string line =
        "file " + std::string(hex) + " size=" + std::to_string(r.newSize) + " protected=" + std::to_string(r.want);
    EXPECT_NE(res.output.find(line), std::string::npos) << res.output;
    PowerCycle();
    res = test_support::run_program({tool, "get", reader_, hex, "-"});
    if (r.want != 0) {
      EXPECT_NE(res.status, 0) << res.output;
      EXPECT_NE(res.output.find("0x86E06982"), std::string::npos) << res.output;
    } else {
      EXPECT_EQ(res.status, 0) << res.output;
      EXPECT_EQ(res.output, content);
    }
    EXPECT_EQ(Control("dump").find("/EFFE"), std::string::npos) << "a journal was left behind";
  }
  std::remove(local.c_str());
}

// Logout ends the PIN's session on both generations (the newer one by
// selecting the master file): the protected read is refused until the next
// login.
TEST_F(TokenE2e, LogoutRefusesTheProtectedReadOnBothGenerations) {
  for (const char* persona : {"K1", "K2-13"}) {
    SCOPED_TRACE(persona);
    Present(persona);
    CReaderRegistry::Instance().ClearForTest();
    VXHandle tok = nullptr, root = nullptr, file = nullptr;
    ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
    ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
    ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
    const std::vector<uint8_t> data = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(VXFileCreate(&file, root, 0xD101, 16, 1), 0);
    ASSERT_EQ(VXFileWrite(file, 0, data.data(), 16), 0);
    std::vector<uint8_t> back(16);
    ASSERT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 16), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(VXTokenLogout(tok), 0);
    back.assign(16, 0);
    EXPECT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 16), static_cast<int32_t>(0x86E06982u));
    EXPECT_EQ(back, std::vector<uint8_t>(16, 0)) << "nothing may come back";
    ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
    EXPECT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 16), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(VXFileDelete(file), 0);
    EXPECT_EQ(VXFileClose(file), 0);
    EXPECT_EQ(VXDirClose(root), 0);
    EXPECT_EQ(VXTokenLogout(tok), 0);
    EXPECT_EQ(VXTokenUnbind(tok), 0);
  }
}

// A login belongs to the process that made it: a process that logs in,
// reads the protected key file and ends without a logout leaves a card that
// the next PC/SC client of the machine cannot read without the PIN, whether
// it unbound first or called exit(0) with its handles still open. The reset
// that ends the login reaches the connections of the processes still
// running, which connect again and go on.
TEST_F(TokenE2e, LogoutWhenTheProcessEndsRefusesTheNextProcess) {
  for (const char* persona : {"K1", "K2-13"}) {
    for (const char* mode : {"unbind", "exit"}) {
      SCOPED_TRACE(std::string(persona) + ", " + mode);
      Present(persona);
      ASSERT_NO_FATAL_FAILURE(MakeKeyFile(reader_, 0x0001, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 1));
      ASSERT_NO_FATAL_FAILURE(MakeKeyFile(reader_, 0x0002, {0xAB, 0xCD}, 0));
      PowerCycle();
      // This process stays connected, with an unprotected file open.
      VXHandle tok = nullptr, root = nullptr, open = nullptr;
      ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
      ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
      ASSERT_EQ(VXFileOpen(&open, root, 0x0002), 0);
      test_support::ProgramOptions pin;
      pin.input = "1234\n";
      auto r = test_support::run_program({VXSDK_LOGIN_EXIT, reader_, "0001", mode}, pin);
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_NE(r.output.find("read 00 11 22 33"), std::string::npos) << r.output;
      r = test_support::run_program({VXSDK_TOOL, "get", reader_, "0001", "-"});
      EXPECT_NE(r.status, 0) << "read with no PIN: " << r.output;
      EXPECT_NE(r.output.find("0x86E06982"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find(std::string("\x00\x11\x22\x33", 4)), std::string::npos);
      std::vector<uint8_t> back(2);
      EXPECT_EQ(VXFileRead(open, 0, 0xFFFF, back.data(), 2), 0);
      EXPECT_EQ(back, (std::vector<uint8_t>{0xAB, 0xCD}));
      EXPECT_EQ(VXFileClose(open), 0);
      EXPECT_EQ(VXDirClose(root), 0);
      EXPECT_EQ(VXTokenUnbind(tok), 0);
    }
  }
}

// A program that unloads libvxsdk.so with a login still open (handles not
// closed) and goes on running: the unload ends the login, so another
// process cannot read the protected file without the PIN. This process's
// own PC/SC connection stays, so nothing but the library's end can have
// reset the card.
TEST_F(TokenE2e, UnloadingTheLibraryEndsItsLogin) {
  for (const char* persona : {"K1", "K2-13"}) {
    SCOPED_TRACE(persona);
    Present(persona);
    ASSERT_NO_FATAL_FAILURE(MakeKeyFile(reader_, 0x0001, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 1));
    PowerCycle();
    void* lib = ::dlopen(VXSDK_LIBRARY_DIR "/libvxsdk.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using BindFn = int32_t (*)(VXHandle*, const char*);
    using LoginFn = int32_t (*)(VXHandle, const char*);
    using RootFn = int32_t (*)(VXHandle*, VXHandle, uint16_t);
    using OpenFn = int32_t (*)(VXHandle*, VXHandle, uint16_t);
    using ReadFn = int32_t (*)(VXHandle, uint16_t, uint16_t, uint8_t*, uint32_t);
    auto bind = reinterpret_cast<BindFn>(::dlsym(lib, "VXTokenBind"));
    auto login = reinterpret_cast<LoginFn>(::dlsym(lib, "VXTokenLogin"));
    auto rootOpen = reinterpret_cast<RootFn>(::dlsym(lib, "VXRootDirOpen"));
    auto fileOpen = reinterpret_cast<OpenFn>(::dlsym(lib, "VXFileOpen"));
    auto fileRead = reinterpret_cast<ReadFn>(::dlsym(lib, "VXFileRead"));
    ASSERT_TRUE(bind && login && rootOpen && fileOpen && fileRead);
    VXHandle tok = nullptr, root = nullptr, file = nullptr;
    ASSERT_EQ(bind(&tok, reader_.c_str()), 0);
    ASSERT_EQ(login(tok, "1234"), 0);
    ASSERT_EQ(rootOpen(&root, tok, 0xF007), 0);
    ASSERT_EQ(fileOpen(&file, root, 0x0001), 0);
    std::vector<uint8_t> back(8);
    ASSERT_EQ(fileRead(file, 0, 0xFFFF, back.data(), 8), 0);
    EXPECT_EQ(back[1], 0x11);
    // Logged in and still held: another process reads without a PIN.
    auto r = test_support::run_program({VXSDK_TOOL, "get", reader_, "0001", "-"});
    EXPECT_EQ(r.status, 0) << "the login was not there to end: " << r.output;
    ASSERT_EQ(::dlclose(lib), 0);
    r = test_support::run_program({VXSDK_TOOL, "get", reader_, "0001", "-"});
    EXPECT_NE(r.status, 0) << "read with no PIN after the unload: " << r.output;
    EXPECT_NE(r.output.find("0x86E06982"), std::string::npos) << r.output;
  }
}

// A child of a process with a login open inherits its PC/SC connection (one
// socket to pcscd for both processes). The child's end, and a call of its own
// through an inherited handle, must not reach that connection: the parent
// reads the protected file on after each child has exited.
TEST_F(TokenE2e, AForkedChildsExitLeavesTheParentsLoginAlone) {
  struct Row {
    const char* child;
    bool useInherited;  // the child calls the SDK through the parent's handle and its own first
  };
  const Row rows[] = {{"exits at once", false},
                      {"reads through an inherited handle, binds the token itself, then exits", true}};
  const std::vector<uint8_t> data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (const char* persona : {"K1", "K2-13"}) {
    SCOPED_TRACE(persona);
    Present(persona);
    ASSERT_NO_FATAL_FAILURE(MakeKeyFile(reader_, 0x0001, data, 1));
    PowerCycle();
    VXHandle tok = nullptr, root = nullptr, file = nullptr;
    ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
    ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
    ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
    ASSERT_EQ(VXFileOpen(&file, root, 0x0001), 0);
    std::vector<uint8_t> back(8);
    ASSERT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 8), 0);
    ASSERT_EQ(back, data);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.child);
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int code = 0;
        if (r.useInherited) {
          std::vector<uint8_t> got(8);
          // Not the child's handle: refused before anything reaches pcscd.
          if (VXFileRead(file, 0, 0xFFFF, got.data(), 8) != VX_E_INVALIDARG) {
            code = 3;
          }
          // Its own bind is a connection of its own, still open at the exit.
          VXHandle mine = nullptr;
          uint32_t size = 0;
          if (VXTokenBind(&mine, reader_.c_str()) != 0 || VXTokenLabelGet(mine, nullptr, &size) != 0 || size == 0) {
            code = 4;
          }
        }
        std::exit(code);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status 0x" << std::hex << status;
      back.assign(8, 0);
      EXPECT_EQ(VXFileRead(file, 0, 0xFFFF, back.data(), 8), 0);
      EXPECT_EQ(back, data);
    }
    EXPECT_EQ(VXFileClose(file), 0);
    EXPECT_EQ(VXDirClose(root), 0);
    EXPECT_EQ(VXTokenLogout(tok), 0);
    EXPECT_EQ(VXTokenUnbind(tok), 0);
  }
}

// The card's answer does not choose the object a handle names: an FCI whose
// id is not the one asked for is refused, for files and folders alike.
TEST_F(TokenE2e, ProtectAgainstAnFciThatNamesAnotherObject) {
  Present("K2-13");
  CReaderRegistry::Instance().ClearForTest();
  VXHandle tok = nullptr, root = nullptr;
  ASSERT_EQ(VXTokenBind(&tok, reader_.c_str()), 0);
  ASSERT_EQ(VXTokenLogin(tok, "1234"), 0);
  ASSERT_EQ(VXRootDirOpen(&root, tok, 0xF007), 0);
  // The fault turns id xx01 into xx02 in the answer.
  for (uint16_t id : {uint16_t{0x0001}, uint16_t{0x0002}}) {
    VXHandle f = nullptr;
    ASSERT_EQ(VXFileCreate(&f, root, id, 4, 0), 0);
    const std::vector<uint8_t> data(4, static_cast<uint8_t>(id));
    ASSERT_EQ(VXFileWrite(f, 0, data.data(), 4), 0);
    VXFileClose(f);
    VXHandle d = nullptr;
    ASSERT_EQ(VXDirCreate(&d, static_cast<uint16_t>(0x0100 | id), root, 0), 0);
    VXDirClose(d);
  }
  struct Row {
    const char* what;
    std::function<int32_t(VXHandle*)> open;
  };
  const Row rows[] = {
      {"file 0001", [&](VXHandle* h) { return VXFileOpen(h, root, 0x0001); }},
      {"folder 0101", [&](VXHandle* h) { return VXDirOpen(h, 0x0101, root); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Control("fault fciid"), "ok\n");
    VXHandle h = nullptr;
    EXPECT_EQ(r.open(&h), vxsdk::kScardFCommError);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(Control("fault none"), "ok\n");
  }
  VXHandle f = nullptr;
  ASSERT_EQ(VXFileOpen(&f, root, 0x0001), 0);
  std::vector<uint8_t> back(4);
  ASSERT_EQ(VXFileRead(f, 0, 0xFFFF, back.data(), 4), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(4, 0x01));
  VXFileClose(f);
  VXDirClose(root);
  VXTokenLogout(tok);
  VXTokenUnbind(tok);
}

// Runs the tool with `input` on descriptor 3 (a pipe the test keeps the
// read end of); returns its status and what the tool left unread.
std::pair<int, std::string> RunWithPinPipe(const std::vector<std::string>& args, const std::string& input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {-1, ""};
  }
  (void)!::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string rest;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    rest.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
}

// --pin-fd takes one line and nothing after it, and strips its newline only.
TEST_F(TokenE2e, ToolPinFdReadsExactlyOneLine) {
  Present("K2-13");
  struct Row {
    const char* input;
    int status;
    const char* rest;
  };
  const Row rows[] = {
      {"1234\n5678\n", 0, "5678\n"},  // a two-line file: the first line
      {"1234\nrest", 0, "rest"},      // what follows the line stays for its owner
      {"1234", 0, ""},                // the end of the input ends the line too
      {"\n1234\n", 1, "1234\n"},      // an empty line is no PIN
      {"1234 \n", 1, ""},             // a blank is part of the PIN (a wrong one)
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    const auto [status, rest] = RunWithPinPipe({VXSDK_TOOL, "--pin-fd", "3", "ls", reader_}, r.input);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(rest, r.rest);
  }
}

// The main job's round trip with its key container on the emulated token.
TEST_F(TokenE2e, RoundTripWithTheContainerOnTheToken) {
  Present("K2-13");
  test_support::ProgramOptions o;
  o.input = "1234\n";
  o.environment = {std::string("DOSSAR_LIB_PATH=") + VXSDK_LIBRARY_DIR};
  const auto r = test_support::run_program({DOSSAR_ROUNDTRIP, "--size", "1", "--medium=token", "--pin-fd", "0"}, o);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("key container: Vexil T 00 00:\\b000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("chain: verified"), std::string::npos) << r.output;
  EXPECT_NE(Control("dump").find("/E007/B000"), std::string::npos);
  // Without a PIN descriptor the token is not used.
  const auto refused = test_support::run_program({DOSSAR_ROUNDTRIP, "--size", "1", "--medium=token"}, o);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("needs --pin-fd"), std::string::npos) << refused.output;
}

}  // namespace
