// The main program's crypto session over a recording toolkit: the order in
// which it registers the callbacks, the open count, and each wrapper's one
// toolkit call with its arguments and the code handed back unchanged.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <cstring>
#include <string>
#include <vector>

#include "dossar/certdir/crypto_session.h"
#include "dossar/certdir/prompts.h"
#include "quillon2/ql_codes.h"

namespace dossar::certdir {
namespace {

// What the recording toolkit was asked, one line per call.
std::vector<std::string> g_calls;
// What each recorded function answers.
int g_answer = 0;
// The session under test and its open count when the toolkit was started.
const CryptoSession* g_session = nullptr;
int g_count_at_init = -1;
// The name the key look-ups hand back.
const char kFoundName[] = "00000002.key";

std::string text(const char* s) { return s == nullptr ? "null" : "'" + std::string(s) + "'"; }
std::string bytes(const unsigned char* b, long n) {
  return b == nullptr ? "null" : "'" + std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n)) + "'";
}
template <typename F>
std::string fn(F f) {
  // The callbacks by name, so the order reads as the program states it.
  const void* p = reinterpret_cast<const void*>(f);
  if (p == reinterpret_cast<const void*>(&OnRandomSensor)) return "OnRandomSensor";
  if (p == reinterpret_cast<const void*>(&OnKeyPassword)) return "OnKeyPassword";
  if (p == reinterpret_cast<const void*>(&OnKeyFileRetry)) return "OnKeyFileRetry";
  if (p == reinterpret_cast<const void*>(&OnTouchMemoryMessage)) return "OnTouchMemoryMessage";
  if (p == reinterpret_cast<const void*>(&OnTokenPassword)) return "OnTokenPassword";
  return p == nullptr ? "null" : "other";
}
void note(const std::string& line) { g_calls.push_back(line); }

// Fills the caller's buffer like the toolkit: with none, the room the name
// needs with its terminator; with one, the name when it fits.
int find_answer(char* name, long size) {
  if (g_answer != 1) return g_answer;
  const int room = static_cast<int>(sizeof kFoundName);
  if (name == nullptr) return room;
  if (size < room) return 0;
  std::memcpy(name, kFoundName, sizeof kFoundName);
  return 1;
}

const Toolkit kRecording{
    [](const char* path, int flag) {
      note("init(" + text(path) + "," + std::to_string(flag) + ")");
      g_count_at_init = g_session != nullptr ? g_session->OpenCount() : -1;
      return g_answer;
    },
    [] {
      note("cleanup()");
      return g_answer;
    },
    [](quillon2::QL_RANDOM_SENSOR_CALLBACK c) { note("set_random_sensor_callback(" + fn(c) + ")"); },
    [](quillon2::QL_PASSWORD_CALLBACK c) { note("set_password_callback(" + fn(c) + ")"); },
    [](quillon2::QL_KEY_RETRY_CALLBACK c) { note("set_key_retry_callback(" + fn(c) + ")"); },
    [](quillon2::QL_MEDIUM_MESSAGE_CALLBACK c) { note("set_medium_message_callback(" + fn(c) + ")"); },
    [](quillon2::QL_TOKEN_PASSWORD_CALLBACK c) { note("set_token_password_callback(" + fn(c) + ")"); },
    [](const char* p) {
      note("medium_present(" + text(p) + ")");
      return g_answer;
    },
    [](const char* p) {
      note("erase_file(" + text(p) + ")");
      return g_answer;
    },
    [](const char* p) {
      note("token_present(" + text(p) + ")");
      return g_answer;
    },
    []() -> const char* {
      note("get_key_file_name()");
      return "A:\\keys\\00000001.key";
    },
    [](const char* s, const char* t, int f) {
      note("copy_file(" + text(s) + "," + text(t) + "," + std::to_string(f) + ")");
      return g_answer;
    },
    [](const unsigned char* b, long n, QL_CERT_INFO* info) {
      note("get_cert_info(" + bytes(b, n) + "," + std::to_string(n) + "," + (info != nullptr ? "record" : "null") +
           ")");
      return g_answer;
    },
    [](const char* p, QL_CERT_INFO* info) {
      note("get_cert_info_file(" + text(p) + "," + (info != nullptr ? "record" : "null") + ")");
      return g_answer;
    },
    [](QL_CERT_INFO* info) { note(std::string("free_cert_info(") + (info != nullptr ? "record" : "null") + ")"); },
    [](void* b) { note(std::string("free_buffer(") + (b != nullptr ? "block" : "null") + ")"); },
    [](const char* m, int create) {
      note("check_medium_pse(" + text(m) + "," + std::to_string(create) + ")");
      return g_answer;
    },
    [](const char* f, const char* m, char* name, long size) {
      note("find_key_for_cert_file(" + text(f) + "," + text(m) + "," + (name != nullptr ? "buffer" : "null") + "," +
           std::to_string(size) + ")");
      return find_answer(name, size);
    },
    [](const unsigned char* c, long n, const char* m, char* name, long size) {
      note("find_key_for_cert(" + bytes(c, n) + "," + std::to_string(n) + "," + text(m) + "," +
           (name != nullptr ? "buffer" : "null") + "," + std::to_string(size) + ")");
      return find_answer(name, size);
    },
    [](const unsigned char* c, long n, const char* m, int unused, const unsigned char* k, long kn, const char* pw) {
      note("check_key_for_cert(" + bytes(c, n) + "," + std::to_string(n) + "," + text(m) + "," +
           std::to_string(unused) + "," + bytes(k, kn) + "," + std::to_string(kn) + "," + text(pw) + ")");
      return g_answer;
    },
    [](const char* f, const char* m, const char* k, const char* pw) {
      note("check_pse_key_for_cert_file(" + text(f) + "," + text(m) + "," + text(k) + "," + text(pw) + ")");
      return g_answer;
    },
    [](const char* f, const char* k, const char* pw, const char* m) {
      note("check_key_file_for_cert_file(" + text(f) + "," + text(k) + "," + text(pw) + "," + text(m) + ")");
      return g_answer;
    },
    [](const unsigned char* c, long n, const char* k, const char* pw, const char* m) {
      note("check_key_file_for_cert(" + bytes(c, n) + "," + std::to_string(n) + "," + text(k) + "," + text(pw) + "," +
           text(m) + ")");
      return g_answer;
    },
};

const std::vector<std::string> kRegistration{
    "set_random_sensor_callback(OnRandomSensor)",   "set_password_callback(OnKeyPassword)",
    "set_key_retry_callback(OnKeyFileRetry)",       "set_medium_message_callback(OnTouchMemoryMessage)",
    "set_token_password_callback(OnTokenPassword)",
};

std::vector<std::string> with_registration(std::string first) {
  std::vector<std::string> v{std::move(first)};
  v.insert(v.end(), kRegistration.begin(), kRegistration.end());
  return v;
}

class CryptoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_answer = 0;
  }
};

// Construction registers the five callbacks in their order; every start
// registers them again after QL_init, whatever it answered, and counts the
// open before it, so a failed start is counted too.
TEST_F(CryptoSessionTest, RegistersInOrderAndCountsEveryOpen) {
  CryptoSession session(kRecording);
  g_session = &session;
  EXPECT_EQ(g_calls, kRegistration);
  EXPECT_EQ(session.OpenCount(), 0);

  struct Case {
    int init;
    bool withPath;
    const char* expectedInit;
  };
  const Case cases[] = {
      {quillon2::QL_OK, false, "init(null,0)"},
      {107, true, "init('A:\\DB',0)"},
      {161, false, "init(null,0)"},
  };
  int opens = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedInit);
    g_calls.clear();
    g_answer = c.init;
    const int code = c.withPath ? session.OpenWithPath(QStringLiteral("A:\\DB")) : session.Open();
    EXPECT_EQ(code, c.init);
    EXPECT_EQ(g_calls, with_registration(c.expectedInit));
    ++opens;
    EXPECT_EQ(g_count_at_init, opens);  // counted before the start
    EXPECT_EQ(session.OpenCount(), opens);
  }
  // An empty path starts without a container.
  g_calls.clear();
  g_answer = quillon2::QL_OK;
  EXPECT_EQ(session.OpenWithPath(QString()), quillon2::QL_OK);
  EXPECT_EQ(g_calls, with_registration("init(null,0)"));
  EXPECT_EQ(session.OpenCount(), 4);
  g_session = nullptr;
}

// Close counts one open less and stops the toolkit only for a start that
// succeeded: the toolkit's starts are the process's, and a stop for a start
// that never happened would end another holder's session.
TEST_F(CryptoSessionTest, CloseStopsOnlyWhatItStarted) {
  CryptoSession session(kRecording);
  g_answer = 107;  // the start fails
  session.Open();
  g_answer = quillon2::QL_OK;
  session.Open();  // this one starts
  ASSERT_EQ(session.OpenCount(), 2);
  g_calls.clear();
  g_answer = quillon2::QL_OK;
  EXPECT_EQ(session.Close(), quillon2::QL_OK);
  EXPECT_EQ(g_calls, std::vector<std::string>{"cleanup()"});
  EXPECT_EQ(session.OpenCount(), 1);
  g_calls.clear();
  EXPECT_EQ(session.Close(), quillon2::QL_ERR_NOT_INITIALISED);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(session.OpenCount(), 0);
  EXPECT_EQ(session.Close(), quillon2::QL_ERR_NOT_INITIALISED);
  EXPECT_EQ(session.OpenCount(), 0);
  EXPECT_TRUE(g_calls.empty());
}

// Each wrapper makes its one toolkit call with the arguments in the
// toolkit's order and hands its answer back unchanged.
TEST_F(CryptoSessionTest, WrappersPassArgumentsAndCodesThrough) {
  CryptoSession session(kRecording);
  const QByteArray cert("CERT");
  const QByteArray key("KEY");
  struct Case {
    const char* expected;
    std::function<int()> call;
  };
  const std::vector<Case> cases{
      {"medium_present('A:\\')", [&] { return session.IsKeyMediumPresent(QStringLiteral("A:\\")); }},
      {"erase_file('A:\\x')", [&] { return session.EraseFile(QStringLiteral("A:\\x")); }},
      {"token_present('Vexil')", [&] { return session.IsTokenPresent(QStringLiteral("Vexil")); }},
      {"copy_file('/a','/b',1)", [&] { return session.CopyFile(QStringLiteral("/a"), QStringLiteral("/b"), 1); }},
      {"copy_file('/a','/b',0)", [&] { return session.CopyFile(QStringLiteral("/a"), QStringLiteral("/b"), 0); }},
      {"get_cert_info('CERT',4,record)",
       [&] {
         QL_CERT_INFO info{};
         return session.GetCertificateInfo(cert, &info);
       }},
      {"get_cert_info_file('/c.cer',record)",
       [&] {
         QL_CERT_INFO info{};
         return session.GetCertificateFileInfo(QStringLiteral("/c.cer"), &info);
       }},
      {"check_medium_pse('A:\\',1)", [&] { return session.CheckMediumPse(QStringLiteral("A:\\"), 1); }},
      {"check_key_for_cert('CERT',4,'A:\\',0,'KEY',3,'pw')",
       [&] { return session.CheckKeyForCert(QStringLiteral("A:\\"), key, cert, QStringLiteral("pw")); }},
      {"check_key_for_cert('CERT',4,'A:\\',0,null,0,null)",
       [&] { return session.CheckKeyForCert(QStringLiteral("A:\\"), QByteArray(), cert, QString()); }},
      {"check_pse_key_for_cert_file('/c.cer','A:\\','00000001.key','pw')",
       [&] {
         return session.CheckPseKeyForCertFile(QStringLiteral("A:\\"), QStringLiteral("00000001.key"),
                                               QStringLiteral("/c.cer"), QStringLiteral("pw"));
       }},
      {"check_pse_key_for_cert_file('/c.cer','A:\\','',null)",
       [&] {
         return session.CheckPseKeyForCertFile(QStringLiteral("A:\\"), QString(), QStringLiteral("/c.cer"), QString());
       }},
      {"check_key_file_for_cert_file('/c.cer','/k.key','pw','A:\\')",
       [&] {
         return session.CheckKeyFileForCertFile(QStringLiteral("A:\\"), QStringLiteral("/k.key"),
                                                QStringLiteral("/c.cer"), QStringLiteral("pw"));
       }},
      {"check_key_file_for_cert('CERT',4,'/k.key','pw',null)",
       [&] { return session.CheckKeyFileForCert(QStringLiteral("/k.key"), QStringLiteral("pw"), cert); }},
  };
  for (const int answer : {0, 1, 107, 169, 195}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.expected) + " answering " + std::to_string(answer));
      g_calls.clear();
      g_answer = answer;
      EXPECT_EQ(c.call(), answer);
      EXPECT_EQ(g_calls, std::vector<std::string>{c.expected});
    }
  }
  // The frees and the name of the key being opened.
  g_calls.clear();
  QL_CERT_INFO info{};
  session.FreeCertificateInfo(&info);
  int block = 0;
  session.FreeBuffer(&block);
  EXPECT_EQ(session.GetKeyFileName(), QStringLiteral("A:\\keys\\00000001.key"));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"free_cert_info(record)", "free_buffer(block)", "get_key_file_name()"}));
}

// The look-up by certificate bytes asks the toolkit twice: the size first,
// then the name into a buffer of that size. The look-up by certificate file
// hands over a buffer of 260. No match: one call and no name.
TEST_F(CryptoSessionTest, KeyLookUpsAskForTheSizeThenTheName) {
  CryptoSession session(kRecording);
  g_calls.clear();
  g_answer = 1;
  EXPECT_EQ(session.FindKeyForCert(QStringLiteral("A:\\"), QByteArray("CERT")), QString::fromLatin1(kFoundName));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"find_key_for_cert('CERT',4,'A:\\',null,0)",
                                               "find_key_for_cert('CERT',4,'A:\\',buffer,13)"}));
  g_calls.clear();
  EXPECT_EQ(session.FindKeyForCertFile(QStringLiteral("A:\\"), QStringLiteral("/c.cer")),
            QString::fromLatin1(kFoundName));
  EXPECT_EQ(g_calls, std::vector<std::string>{"find_key_for_cert_file('/c.cer','A:\\',buffer,260)"});
  {
    // No match: 0 (the reason is the toolkit's last code).
    g_calls.clear();
    g_answer = 0;
    EXPECT_TRUE(session.FindKeyForCert(QStringLiteral("A:\\"), QByteArray("CERT")).isEmpty());
    EXPECT_EQ(g_calls, std::vector<std::string>{"find_key_for_cert('CERT',4,'A:\\',null,0)"});
    EXPECT_TRUE(session.FindKeyForCertFile(QStringLiteral("A:\\"), QStringLiteral("/c.cer")).isEmpty());
  }
}

}  // namespace
}  // namespace dossar::certdir
