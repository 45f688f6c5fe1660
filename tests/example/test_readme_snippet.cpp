// The README's program as a user copies it: its C++ snippet, saved under the
// name the README's commands use, built and run with those commands, prints
// what the README says it prints. Once as printed, and once after an
// #include <arpa/inet.h>, which most network programs have and which
// declares a global inet_addr beside the library's. And every C++ block of
// the README, the program and the fragments after it, compiles as printed
// with the warnings a careful user turns on, and links against the library
// with no symbol left undefined.
//
// The commands run as printed, in a directory of their own that holds what
// they name relative to the top of the tree: export/ and tools/ of the
// sources, and build/linux, which is this build tree. They run inside the
// namespace of the test run; the README's tools/isolated then runs the
// program directly in it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A build and a run of a small program, on a loaded machine and the slowest
// CI runner; both take seconds.
constexpr auto c_run_limit = std::chrono::seconds(180);

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the test takes from the README.
struct Readme_program {
    std::vector<std::string> blocks;  // every ```cpp block, in order
    std::string source;               // the first ```cpp block, the program
    std::string commands;             // the indented block that links against the library
    std::string file;                 // the source file those commands build
    std::string output;               // "It prints `...`"
};

Readme_program parse_readme(const std::string& text) {
    Readme_program p;
    const std::string fence_open = "```cpp\n", fence_close = "\n```";
    for (std::size_t begin = text.find(fence_open); begin != std::string::npos; begin = text.find(fence_open, begin)) {
        const std::size_t from = begin + fence_open.size();
        const std::size_t end = text.find(fence_close, from);
        if (end == std::string::npos) break;
        p.blocks.push_back(text.substr(from, end - from) + "\n");
        begin = end + fence_close.size();
    }
    if (!p.blocks.empty()) p.source = p.blocks.front();
    std::smatch m;
    if (std::regex_search(text, m, std::regex("It prints `([^`]+)`"))) p.output = m[1].str();
    // Indented blocks: runs of lines that begin with four blanks.
    std::istringstream in(text);
    std::string block;
    auto take_if_linking = [&] {
        if (p.commands.empty() && block.find("-l64ovra35") != std::string::npos) p.commands = block;
        block.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else {
            take_if_linking();
        }
    }
    take_if_linking();
    if (std::regex_search(p.commands, m, std::regex("[A-Za-z0-9_.-]+\\.cpp"))) p.file = m[0].str();
    return p;
}

struct Shell_run {
    int exit_code = -1;  // 137 when the limit ended it
    std::string out;     // its standard output
    std::string err;     // its standard error
};

// Runs `script` with sh -e in `dir`, under timeout(1), which ends it and
// everything it started when the limit passes.
Shell_run run_shell(const fs::path& dir, const std::string& script) {
    std::ofstream(dir / "commands.sh") << script;
    const std::string command = "cd '" + dir.string() + "' && timeout -s KILL " + std::to_string(c_run_limit.count()) +
                                " sh -e commands.sh >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    Shell_run run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(dir / "stdout.txt");
    run.err = read_file(dir / "stderr.txt");
    return run;
}

// A directory that looks like the top of the tree to the README's commands,
// removed with everything built in it.
class Tree_view {
public:
    Tree_view() {
        std::string name = (fs::temp_directory_path() / "ovra-readme-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) return;
        dir_ = name;
        fs::create_directory_symlink(fs::path(OVRA_SOURCE_DIR) / "export", dir_ / "export");
        fs::create_directory_symlink(fs::path(OVRA_SOURCE_DIR) / "tools", dir_ / "tools");
        fs::create_directory(dir_ / "build");
        fs::create_directory_symlink(fs::path(OVRA_BUILD_DIR), dir_ / "build" / "linux");
    }
    ~Tree_view() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    Tree_view(const Tree_view&) = delete;
    Tree_view& operator=(const Tree_view&) = delete;

    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

struct Snippet_case {
    const char* name;
    const char* prefix;  // put before the snippet as printed
};

void PrintTo(const Snippet_case& c, std::ostream* os) { *os << c.name; }

class Readme_snippet : public ::testing::TestWithParam<Snippet_case> {};

TEST_P(Readme_snippet, BuildsWithTheReadmeCommandsAndPrintsWhatTheReadmeSays) {
    const Readme_program readme = parse_readme(read_file(fs::path(OVRA_SOURCE_DIR) / "README.md"));
    ASSERT_FALSE(readme.source.empty()) << "no ```cpp block in README.md";
    ASSERT_FALSE(readme.commands.empty()) << "no indented block linking -l64ovra35 in README.md";
    ASSERT_FALSE(readme.file.empty()) << "no .cpp file in the README's commands:\n" << readme.commands;
    ASSERT_FALSE(readme.output.empty()) << "no \"It prints `...`\" in README.md";

    Tree_view tree;
    ASSERT_FALSE(tree.dir().empty());
    std::ofstream(tree.dir() / readme.file) << GetParam().prefix << readme.source;

    const Shell_run run = run_shell(tree.dir(), readme.commands);
    EXPECT_EQ(run.exit_code, 0) << readme.commands << "\nstandard error:\n" << run.err;
    EXPECT_EQ(run.out, readme.output + "\n") << "standard error:\n" << run.err;
}

const Snippet_case c_cases[] = {
    {"AsPrinted", ""},
    {"AfterArpaInet", "#include <arpa/inet.h>\n"},
};

INSTANTIATE_TEST_SUITE_P(Readme, Readme_snippet, ::testing::ValuesIn(c_cases),
                         [](const ::testing::TestParamInfo<Snippet_case>& i) { return std::string(i.param.name); });

// Each block alone, as a shared object of its own (a fragment has no main),
// linked with no symbol left undefined: what it uses is exported.
TEST(Readme_blocks, EveryCppBlockCompilesWithWarningsAsErrorsAndLinks) {
    const Readme_program readme = parse_readme(read_file(fs::path(OVRA_SOURCE_DIR) / "README.md"));
    ASSERT_GE(readme.blocks.size(), 2u) << "the program and at least one fragment";
    Tree_view tree;
    ASSERT_FALSE(tree.dir().empty());
    for (std::size_t i = 0; i < readme.blocks.size(); ++i) {
        const std::string name = "block" + std::to_string(i + 1);
        SCOPED_TRACE(name + ":\n" + readme.blocks[i]);
        std::ofstream(tree.dir() / (name + ".cpp")) << readme.blocks[i];
        const Shell_run run = run_shell(tree.dir(), "g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fPIC -shared "
                                                    "-Wl,--no-undefined -I export/include " + name +
                                                    ".cpp -L build/linux -l64ovra35 -o " + name + ".so\n");
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
}

}  // namespace
