// The module notes of the engine, the DSUtil object and its windows name
// what the code has: every EngineHelper member they name is declared, the
// object's table of operations is named whole, and nothing built is still
// listed as to come.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "dsutils/com/dsutil_object.h"
#include "dsutils/com/engine_operations.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kRoot = DOSSAR_SOURCE_DIR;
const char* const kNotes[] = {"dsutils/engine/README.md", "dsutils/com/README.md", "dsutils/widgets/README.md"};

// The text of the section that starts at `heading`, up to the next "## ".
std::string Section(const std::string& text, const std::string& heading) {
  const std::size_t start = text.find(heading);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n## ", start + heading.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ModuleNotes, EveryEngineHelperMemberNamedIsDeclared) {
  const std::string header = Slurp(kRoot / "dsutils/engine/core/engine_helper.h");
  const std::regex named("EngineHelper::([A-Za-z_][A-Za-z0-9_]*)");
  int seen = 0;
  for (const char* note : kNotes) {
    const std::string text = Slurp(kRoot / note);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
      const std::string member = (*it)[1];
      ++seen;
      EXPECT_TRUE(std::regex_search(header, std::regex("\\b" + member + "\\(")))
          << note << " names EngineHelper::" << member << ", which engine_helper.h does not declare";
    }
  }
  EXPECT_GT(seen, 5);
  // The one process runner is the kit's.
  EXPECT_NE(Slurp(kRoot / "dsutils/kit/run_process.h").find("ProcessResult RunProcess("), std::string::npos);
}

TEST(ModuleNotes, TheObjectsTableIsNamedWhole) {
  const dsutils::OperationTable table = dsutils::engine_operations();
  const std::pair<bool, const char*> operations[] = {
      {static_cast<bool>(table.signGroup), "SignGroup"},
      {static_cast<bool>(table.encryptGroup), "EncryptGroup"},
      {static_cast<bool>(table.signEncryptGroup), "SignEncryptGroup"},
      {static_cast<bool>(table.unpackGroup), "UnpackGroup"},
      {static_cast<bool>(table.unpackFile), "UnpackFile"},
      {static_cast<bool>(table.mailSignEncrypt), "MailSignEncrypt"},
      {static_cast<bool>(table.mailUnpack), "MailUnpack"},
  };
  for (const char* note : {"dsutils/com/README.md", "dsutils/widgets/README.md"}) {
    const std::string state = Section(Slurp(kRoot / note), "## State");
    ASSERT_FALSE(state.empty()) << note;
    for (const auto& [present, name] : operations) {
      ASSERT_TRUE(present) << name;
      EXPECT_TRUE(std::regex_search(state, std::regex(std::string("`") + name + "`")))
          << note << " leaves out " << name;
    }
  }
}

TEST(ModuleNotes, NothingBuiltIsStillToCome) {
  const std::string text = Slurp(kRoot / "dsutils/engine/README.md");
  // What the tree holds, and the words a "Not yet" line would use for it.
  const std::pair<fs::path, const char*> built[] = {
      {"dsutils/engine/operations/unpack_file.h", "operations"},
      {"dsutils/widgets/README.md", "GUI"},
      {"vxsdk/api/exports.cpp", "exports"},
      {"vxsdk/token_fs.h", "file system"},
  };
  std::size_t at = 0;
  while ((at = text.find("Not yet:", at)) != std::string::npos) {
    const std::size_t end = text.find("\n\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const auto& [file, words] : built) {
      if (fs::exists(kRoot / file)) {
        EXPECT_EQ(line.find(words), std::string::npos) << line;
      }
    }
    at += 8;
  }
}

}  // namespace
