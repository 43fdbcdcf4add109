// The flags word and answers of a message box, with the values of the API
// the system's texts were written for, so a flags word reads the same in the
// engine, in the widget kit and in the main program. Plain values, no UI.
#pragma once

namespace dsutils {

enum MessageFlags : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_TYPEMASK = 0xF,
  MB_ICONSTOP = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_ICONMASK = 0xF0,
  MB_TASKMODAL = 0x2000,
  MB_SETFOREGROUND = 0x10000,
  MB_TOPMOST = 0x40000,
};
enum MessageAnswer : int { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

// The answer that refuses, as closing the box gives it: OK for a box that
// only tells, No for Yes/No, else Cancel.
constexpr int RefusingAnswer(unsigned flags) {
  const unsigned type = flags & MB_TYPEMASK;
  return type == MB_OK ? IDOK : type == MB_YESNO ? IDNO : IDCANCEL;
}

// Standard error's line (after the program's "Dossar: ") for a question of
// a program whose windows nobody sees (the offscreen or minimal platform):
// it is cancelled; %1 names the question.
inline constexpr char kNoScreenLine[] = "нет экрана, чтобы спросить (%1): отменено";

}  // namespace dsutils
