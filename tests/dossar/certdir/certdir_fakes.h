// Fakes of the directory's services for the dialog tables: a toolkit
// session that answers from a table and counts its opens, look-ups from
// sets, and a medium probe over the fake session.
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dossar/certdir/pages/certdir_services.h"
#include "dsutils/kit/prompt_service.h"

namespace certdir_test {

using dossar::certdir::CertInfo;

// Builds a record that satisfies every read in the tests: the issuer string goes both into
// issuerCN and into issuer[6], and the validity period is fixed, so only serial, names and issuer
// differ between records.
inline CertInfo info_of(const QString& serial, const QString& cn, const QString& email, const std::string& issuer) {
  CertInfo i;
  i.serial = serial;
  i.subjectCN = cn;
  i.subjectEmail = email;
  i.issuerCN = QString::fromStdString(issuer);
  i.notBefore = QStringLiteral("01.01.2026 00:00:00");
  i.notAfter = QStringLiteral("01.01.2027 00:00:00");
  i.issuer[6] = issuer;
  return i;
}

// Stands in for the toolkit session: certificate reads come from the two maps, presence from the
// media set and the token counter, and every key check returns keyMatches while appending a line
// to checks for tests to compare.
class FakeSession : public dossar::certdir::DirectorySession {
 public:
  // Looked up by exact path; a path not in the map fails the read with 166.
  std::map<QString, CertInfo> files;  // certificate file -> its record
  // Same as files, but keyed by the certificate's DER bytes; a miss returns 186.
  std::map<QByteArray, CertInfo> ders;
  std::set<QString> media;    // present paths
  // Counts down once per TokenPresent call. For example, 1 makes the first call false and leaves
  // 0, so the next call is true; any negative value keeps every call false.
  int tokenAnswersAfter = 0;  // token tests that fail first (-1: never answers)
  bool keyMatches = true;
  bool container = true;  // the medium holds a key container
  // Open and Close only count; depth is how many opens are still unclosed, and maxDepth keeps the
  // deepest nesting reached, so tests can see nested sessions as well as unbalanced ones.
  int opens = 0, closes = 0, maxDepth = 0;
  int created = 0;
  // Holds the keep flag of the latest CreateMediumPse call; it is meaningful only when created is
  // nonzero.
  bool createdKeep = false;
  // Each entry starts with a tag naming the check ("find-file", "pse-file", "keyfile-file",
  // "find", "pse", "keyfile"), so one vector records both the kind of check and its order.
  std::vector<std::string> checks;  // which key check ran, with its arguments
  // The key bytes handed to the latest CheckKeyForCert, kept so a test can confirm that the model
  // read the key file and passed its contents on.
  QByteArray keyGiven;

  int depth() const { return opens - closes; }
  void Open() override {
    ++opens;
    maxDepth = std::max(maxDepth, depth());
  }
  void Close() override { ++closes; }
  bool HasContainer(const QString&) override { return container; }
  int CertificateFileInfo(const QString& path, CertInfo& out) override {
    const auto it = files.find(path);
    if (it == files.end()) return 166;
    out = it->second;
    return 0;
  }
  int CertificateInfo(const QByteArray& der, CertInfo& out) override {
    const auto it = ders.find(der);
    if (it == ders.end()) return 186;
    out = it->second;
    return 0;
  }
  // Every copy fails with 194, whatever the arguments.
  int CopyFile(const QString&, const QString&, bool) override { return 194; }
  int EraseFile(const QString&) override { return 0; }
  bool FindKeyForCertFile(const QString&, const QString& medium) override {
    checks.push_back("find-file " + medium.toStdString());
    return keyMatches;
  }
  bool CheckPseKeyForCertFile(const QString&, const QString& medium, const QString& keyFile) override {
    checks.push_back("pse-file " + medium.toStdString() + " " + keyFile.toStdString());
    return keyMatches;
  }
  bool CheckKeyFileForCertFile(const QString&, const QString& keyFile, const QString& password,
                               const QString&) override {
    // The password is printed between brackets, so an empty password shows up as "[]" in the
    // recorded check.
    checks.push_back("keyfile-file " + keyFile.toStdString() + " [" + password.toStdString() + "]");
    return keyMatches;
  }
  bool FindKeyForCert(const QByteArray&, const QString& medium) override {
    checks.push_back("find " + medium.toStdString());
    return keyMatches;
  }
  bool CheckKeyForCert(const QByteArray&, const QString& medium, const QByteArray& key) override {
    checks.push_back("pse " + medium.toStdString());
    keyGiven = key;
    return keyMatches;
  }
  bool CheckKeyFileForCert(const QByteArray&, const QString& keyFile, const QString&) override {
    checks.push_back("keyfile " + keyFile.toStdString());
    return keyMatches;
  }
  int CreateMediumPse(const QString&, bool keep) override {
    ++created;
    createdKeep = keep;
    return 0;
  }
  bool MediumPresent(const QString& path) override { return media.count(path) > 0; }
  // Reads and updates tokenAnswersAfter: negative never answers, zero answers, and a positive
  // count fails once and steps down by one.
  bool TokenPresent(const QString&) override {
    if (tokenAnswersAfter < 0) return false;
    if (tokenAnswersAfter == 0) return true;
    --tokenAnswersAfter;
    return false;
  }
};

// Adapts the session to the probe interface. Each call forwards to the shared FakeSession, so
// toolkit opens made through the probe count in the same opens/closes totals as those the models
// make directly.
class FakeProbe : public dsutils::widgets::MediumProbe {
 public:
  explicit FakeProbe(FakeSession& s) : s_(s) {}
  bool mediumPresent(const QString& path) override { return s_.MediumPresent(path); }
  void openToolkit() override { s_.Open(); }
  bool tokenPresent(const QString& path) override { return s_.TokenPresent(path); }
  void closeToolkit() override { s_.Close(); }
  // Returns the public removable flag and does not consult the session, so a diskette medium is
  // reported absent unless a test sets it.
  bool removablePresent() override { return removable; }
  bool removable = false;

 private:
  FakeSession& s_;
};

class FakeLookups : public dossar::certdir::DirectoryLookups {
 public:
  // Each set holds either serials (users, owners, cas) or plain strings (aliases, emails); the
  // issuer fields passed to the Is*Stored calls are ignored, so a serial matches whatever its
  // issuer.
  std::set<QString> aliases, emails, users, owners, cas;  // serials
  std::map<QString, QByteArray> stored;
  // An empty alias is never reported in use, even if the set holds an empty string; the same holds
  // for e-mail below.
  bool IsProfileInUse(const QString& a) override { return !a.isEmpty() && aliases.count(a) > 0; }
  bool IsEmailInUse(const QString& e) override { return !e.isEmpty() && emails.count(e) > 0; }
  bool IsUserStored(const QString& s, const dossar::settings::IssuerFields&) override { return users.count(s) > 0; }
  bool IsOwnerStored(const QString& s, const dossar::settings::IssuerFields&) override { return owners.count(s) > 0; }
  bool IsCaStored(const QString& s, const dossar::settings::IssuerFields&) override { return cas.count(s) > 0; }
  // Fills der only when the name is stored; on a miss der is left unchanged and false is returned.
  bool LoadDirectoryCertificate(const QString& name, QByteArray& der) override {
    const auto it = stored.find(name);
    if (it == stored.end()) return false;
    der = it->second;
    return true;
  }
};

// One set of fakes wired into a CertDirDeps.
struct Fakes {
  // Declared before probe because probe binds a reference to it in its initializer.
  FakeSession session;
  FakeProbe probe{session};
  FakeLookups lookups;
  dsutils::widgets::ScriptedPromptService prompts;
  std::vector<QString> viewed;
  std::vector<int> errors;
  std::vector<int> help;
  dossar::certdir::CertDirDeps deps;
  // The callbacks capture this, so what they record always lands in this object; a copy of deps
  // would keep writing into the original Fakes.
  Fakes() {
    deps.session = &session;
    deps.lookups = &lookups;
    deps.probe = &probe;
    deps.prompts = &prompts;
    deps.viewFile = [this](const QString& p) { viewed.push_back(p); };
    // DER views carry no name, so each one is recorded as the marker "<der>".
    deps.viewDer = [this](const QByteArray&) { viewed.push_back(QStringLiteral("<der>")); };
    deps.showError = [this](int code) { errors.push_back(code); };
    deps.help = [this](int topic) { help.push_back(topic); };
  }
  // The texts of every prompt shown so far, in order, without their flags or answers.
  std::vector<QString> texts() const {
    std::vector<QString> out;
    for (const auto& s : prompts.seen()) out.push_back(s.text);
    return out;
  }
};

}  // namespace certdir_test
