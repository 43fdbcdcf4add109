// A DSUtil object that records the members called on it, for the tests of
// the main program's frame and command line.
#pragma once

#include <QLatin1Char>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "dsutils/com/idsutil.h"

namespace dossar::test_fakes {

using dsutils::HResult;

// Records the members that run. CommanLineEx answers as the real one does
// when its parameters name no input (10000), else with `result`.
class FakeUtil : public dsutils::IDSUtil {
 public:
  // One entry per recorded member, as "Name(args)". For example, CommanLineEx("x", "--in=a") adds
  // "CommanLineEx(x|--in=a)".
  QStringList calls;
  // What CommanLineEx reports when its parameters contain "--in=".
  std::int32_t result = 0;
  // What get_FileResult gives after a single-file member, and that member's answer.
  std::int32_t fileResult = 0;
  HResult fileAnswer = HResult::Ok;
  // Called with each member's name as it runs (a test looks at the world then).
  std::function<void(const char* member)> onCall;

  // UnEncriptFile and CheckSignature return `fileAnswer` instead of note's Ok, so a test can make
  // a single-file member fail.
  HResult UnEncriptFile(const QString& f) override {
    note("UnEncriptFile", f);
    return fileAnswer;
  }
  HResult CheckSignature(const QString& f) override {
    note("CheckSignature", f);
    return fileAnswer;
  }
  // Not recorded in `calls` and not passed to `onCall`. It only hands back `fileResult` and
  // answers Ok.
  HResult get_FileResult(std::int32_t* pVal) override {
    *pVal = fileResult;
    return HResult::Ok;
  }
  // With `result` 3 and param "--in=/tmp/a", *ret becomes 3 and the answer is False. With no
  // "--in=", *ret is 10000 and the answer is False. Only `result` 0 with "--in=" gives Ok.
  HResult CommanLineEx(const QString& oper, const QString& param, std::int32_t* ret) override {
    note("CommanLineEx", oper + QLatin1Char('|') + param);
    *ret = param.contains(QLatin1String("--in=")) ? result : 10000;
    return *ret == 0 ? HResult::Ok : HResult::False;
  }
  // Leaves its out-parameter unwritten and answers Ok.
  HResult CommandLine(const QString& oper, const QString& line, std::int32_t*) override {
    return note("CommandLine", oper + QLatin1Char('|') + line);
  }
  HResult SignatureFile(const QString& f) override { return note("SignatureFile", f); }
  HResult EncriptFile(const QString& f) override { return note("EncriptFile", f); }
  HResult SignatureAndEncript(const QString& f) override { return note("SignatureAndEncript", f); }
  // Records with empty arguments, as "put_Operation()".
  HResult put_Operation(const dsutils::OperationParams&) override { return note("put_Operation"); }
  // Nothing else may be called.
  HResult get_FileName_In(QString*) override { return note("other"); }
  HResult put_FileName_In(const QString&) override { return note("other"); }
  HResult put_FileName_Out(const QString&) override { return note("other"); }
  HResult put_Certificate_In(std::int32_t) override { return note("other"); }
  HResult put_Date_In(std::int32_t) override { return note("other"); }
  HResult put_Signature_In(std::int32_t) override { return note("other"); }
  HResult put_OriginalFile_Del(std::int32_t) override { return note("other"); }
  HResult put_Owerwrite(std::int32_t) override { return note("other"); }
  HResult put_FileName_Log(const QString&) override { return note("other"); }
  HResult get_Email_Encript(std::int32_t*) override { return note("other"); }
  HResult put_Email_Encript(std::int32_t) override { return note("other"); }
  HResult EncriptEmail(const QString&, const QString&) override { return note("other"); }
  HResult AddContextEmail(QString*) override { return note("other"); }
  HResult get_Email_Signature(std::int32_t*) override { return note("other"); }
  HResult put_Email_Signature(std::int32_t) override { return note("other"); }
  HResult SignatureEmail() override { return note("other"); }
  HResult AddContextSgnEmail(QString*) override { return note("other"); }
  HResult UnEncriptEmail() override { return note("other"); }
  HResult get_Email_Result(std::int32_t*) override { return note("other"); }
  HResult Email_SignatureAndEncript() override { return note("other"); }
  HResult get_SearchInPAB(std::int32_t*) override { return note("other"); }
  HResult get_SearchInGAL(std::int32_t*) override { return note("other"); }
  HResult AddResipients(const QString&, const QString&) override { return note("other"); }
  HResult ResetResipients() override { return note("other"); }
  HResult get_AttachFile(QString*) override { return note("other"); }
  HResult put_AttachFile(const QString&) override { return note("other"); }
  HResult ResetAttach() override { return note("other"); }
  HResult AttachFiles(QString*) override { return note("other"); }
  HResult get_EnableClient(std::int32_t*) override { return note("other"); }
  HResult get_EnableQuestion(std::int32_t*) override { return note("other"); }
  HResult put_EnableQuestion(std::int32_t) override { return note("other"); }
  HResult get_Email_DataResult(std::int32_t*) override { return note("other"); }
  HResult get_GetDataFromDll(const QString&, const QString&, QString*) override { return note("other"); }
  HResult get_Email_Soting(std::int32_t*) override { return note("other"); }
  HResult put_Email_Soting(std::int32_t) override { return note("other"); }
  HResult get_Email_Auto(std::int32_t*) override { return note("other"); }
  HResult put_Email_Auto(std::int32_t) override { return note("other"); }
  HResult get_Email_Izvlechenie(std::int32_t*) override { return note("other"); }
  HResult put_Email_Izvlechenie(std::int32_t) override { return note("other"); }

 private:
  // `onCall` runs before the entry is appended, so the callback sees `calls` without the current
  // member. It always returns Ok, which the recording members pass on.
  HResult note(const char* member, const QString& args = QString()) {
    if (onCall) onCall(member);
    calls.append(QLatin1String(member) + QLatin1Char('(') + args + QLatin1Char(')'));
    return HResult::Ok;
  }
};

}  // namespace dossar::test_fakes
