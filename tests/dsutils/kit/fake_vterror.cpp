// An error-text library that answers badly, for the tests of its loader:
// code 1 gets a null answer, code 2 a text of 5,000 bytes with no
// terminator, any other code "текст <code>".
#include <cstring>
#include <string>

namespace {
struct Unterminated {
  char text[5000];
  Unterminated() { std::memset(text, 'x', sizeof text); }
};
Unterminated g_long;
std::string g_answer;
}  // namespace

extern "C" __attribute__((visibility("default"))) const char* GetErrorText(int code) {
  if (code == 1) return nullptr;
  if (code == 2) return g_long.text;
  g_answer = "текст " + std::to_string(code);
  return g_answer.c_str();
}
