// Runs the function case files, tests/functions/<family>.cases. A file is a
// list of sections; each section ("## title") runs in a fresh interpreter,
// line by line:
//
//   script           a statement of the case
//   => text          the text form its result must have ("=>" alone: empty)
//   !! fragment      the statement must fail with a message holding fragment
//
// A script line with no "=>" or "!!" line after it sets up later cases and
// must not fail. Blank lines and lines starting with "#" are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScriptInterpreter.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_cases_test {

namespace {

namespace fs = std::filesystem;

struct Line {
    int number;
    std::string text;
};

struct Section {
    std::string title;
    std::vector<Line> lines;
};

std::vector<Section> readSections(const fs::path& file) {
    std::ifstream in(file);
    std::vector<Section> sections;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.rfind("## ", 0) == 0) {
            sections.push_back({text.substr(3), {}});
            continue;
        }
        if (text.empty() || text[0] == '#') continue;
        if (sections.empty()) sections.push_back({file.stem().string(), {}});
        sections.back().lines.push_back({number, text});
    }
    return sections;
}

std::vector<std::string> caseFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(ZIRA_FUNCTION_CASES_DIR))
        if (entry.path().extension() == ".cases") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class FunctionCases : public ::testing::TestWithParam<std::string> {};

TEST_P(FunctionCases, EveryCaseGivesItsTextOrError) {
    const fs::path file = GetParam();
    std::vector<Section> sections = readSections(file);
    ASSERT_FALSE(sections.empty()) << file << " holds no cases";
    for (const Section& section : sections) {
        SCOPED_TRACE(section.title);
        qrn::script::Interpreter interpreter;
        const std::vector<Line>& lines = section.lines;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            ASSERT_NE(line.text.rfind("=>", 0), 0u) << file.filename() << ":" << line.number << ": no script before";
            ASSERT_NE(line.text.rfind("!!", 0), 0u) << file.filename() << ":" << line.number << ": no script before";
            std::string where = file.filename().string() + ":" + std::to_string(line.number) + ": " + line.text;
            const Line* expect = i + 1 < lines.size() ? &lines[i + 1] : nullptr;
            bool wantsText = expect && expect->text.rfind("=>", 0) == 0;
            bool wantsError = expect && expect->text.rfind("!! ", 0) == 0;
            if (wantsText || wantsError) ++i;
            std::string got;
            bool failed = false;
            try {
                got = interpreter.run(line.text)->getString();
            } catch (const std::exception& e) {
                failed = true;
                got = e.what();
            }
            if (wantsError) {
                std::string fragment = expect->text.substr(3);
                EXPECT_TRUE(failed) << where << "\n  gave " << got << "\n  expected an error with: " << fragment;
                if (failed) EXPECT_NE(got.find(fragment), std::string::npos) << where << "\n  failed with: " << got;
            } else if (wantsText) {
                std::string want = expect->text.size() > 3 ? expect->text.substr(3) : "";
                EXPECT_EQ(failed ? "error: " + got : got, want) << where;
            } else {
                EXPECT_FALSE(failed) << where << "\n  failed with: " << got;
            }
        }
    }
}

std::string familyName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Families, FunctionCases, ::testing::ValuesIn(caseFiles()), familyName);

}  // namespace

}  // namespace function_cases_test
