// The completion-port relay's frame where it is its own: the configuration
// file, ticks posted before the start. The lifecycle both relays keep is
// tested in tests/relay_contract.
#include <filesystem>
#include <fstream>
#include <future>

#include "Ovra/INet_Relay/IOCP/inet_relay_iocp.h"
#include "relay_lifecycle_fixture.h"

namespace {

using namespace relay_test;
namespace fs = std::filesystem;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// ---- Configuration ----------------------------------------------------------------

struct Settings {
    bool auto_disconnect;
    std::int32_t listen_backlog;
    bool server_linger_use;
    std::uint32_t server_linger_time;
    bool client_linger_use;
    std::uint32_t client_linger_time;
    bool client_nagle_off_use;
    bool server_nagle_off_use;
    bool server_conditional_accept;

    // Reads the relay's globals as initialize_inet left them; the braced list must follow the
    // field order above, or values land in the wrong fields.
    static Settings current() {
        return {g_auto_disconnect,    g_listen_backlog,     g_server_linger_use,
                g_server_linger_time, g_client_linger_use,  g_client_linger_time,
                g_client_nagle_off_use, g_server_nagle_off_use, g_server_conditional_accept};
    }
    // Compares all nine fields so EXPECT_EQ in FileValuesAndDefaults reports any setting that
    // differs from the case's expectation.
    bool operator==(const Settings& o) const {
        return auto_disconnect == o.auto_disconnect && listen_backlog == o.listen_backlog &&
               server_linger_use == o.server_linger_use && server_linger_time == o.server_linger_time &&
               client_linger_use == o.client_linger_use && client_linger_time == o.client_linger_time &&
               client_nagle_off_use == o.client_nagle_off_use && server_nagle_off_use == o.server_nagle_off_use &&
               server_conditional_accept == o.server_conditional_accept;
    }
};

// Lets gtest print both Settings when an EXPECT_EQ fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "{auto_disconnect " << s.auto_disconnect << ", backlog " << s.listen_backlog << ", server linger "
              << s.server_linger_use << "/" << s.server_linger_time << ", client linger " << s.client_linger_use << "/"
              << s.client_linger_time << ", nagle off client " << s.client_nagle_off_use << " server "
              << s.server_nagle_off_use << ", conditional accept " << s.server_conditional_accept << "}";
}

// What a missing file or key gives.
constexpr Settings c_defaults{false, 5, false, 1024, false, 1024, true, true, false};

// The case is taken by value, so c_defaults stays untouched; the captureless lambdas in
// config_cases convert to this function pointer.
Settings with(Settings s, void (*change)(Settings&)) {
    change(s);
    return s;
}

// A fresh directory tree per case (the profile functions may cache a file
// by its path): the process works in ROOT/work/here and the file is
// ROOT/etc/Ovra/ovra.ini, which is ../../etc/Ovra/ovra.ini from there.
class Case_dir {
public:
    // serial makes each case's root unique within the process, and the process id keeps parallel
    // runs apart; the two directories give the relative path ../../etc/Ovra/ovra.ini from the
    // working directory.
    Case_dir() {
        static int serial = 0;
        root_ = fs::temp_directory_path() /
                ("ovra_win_config_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial));
        fs::create_directories(root_ / "work" / "here");
        fs::create_directories(root_ / "etc" / "Ovra");
    }
    Case_dir(const Case_dir&) = delete;
    Case_dir& operator=(const Case_dir&) = delete;
    // The error_code overload keeps remove_all from throwing out of a destructor when something in
    // the tree is still open.
    ~Case_dir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path work() const { return root_ / "work" / "here"; }
    void write(const std::string& text) const {
        // Binary mode writes the text's bare newlines as given, without converting them to CRLF.
        std::ofstream out(root_ / "etc" / "Ovra" / "ovra.ini", std::ios::binary);
        out << text;
    }

private:
    fs::path root_;
};

// Runs the relay's own initialisation from the case's working directory.
class Working_directory {
public:
    // The old directory is saved first so the destructor can go back to it even when an assertion
    // returns early.
    explicit Working_directory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    ~Working_directory() { fs::current_path(before_); }

private:
    fs::path before_;
};

struct Config_case {
    const char* name;
    const char* text;  // null: no file at all
    Settings expected;
};

// The expectations show the reading rules: AUTO_DISCONNECT stays off only for no in either case,
// while 0 or an empty value turn it on; backlogs below 1 or too large are clamped to
// c_min_listen_backlog and c_max_listen_backlog, and linger times to 0 and c_max_linger_time.
std::vector<Config_case> config_cases() {
    return {
        {"no file", nullptr, c_defaults},
        {"no section", "[OTHER]\nAUTO_DISCONNECT=yes\nSERVER_LISTEN_BACKLOG=9\n", c_defaults},
        {"empty section", "[OVRA]\n", c_defaults},
        {"auto disconnect yes", "[OVRA]\nAUTO_DISCONNECT=yes\n",
         with(c_defaults, [](Settings& s) { s.auto_disconnect = true; })},
        {"auto disconnect NO", "[OVRA]\nAUTO_DISCONNECT=NO\n", c_defaults},
        {"auto disconnect no", "[OVRA]\nAUTO_DISCONNECT=no\n", c_defaults},
        {"auto disconnect 0", "[OVRA]\nAUTO_DISCONNECT=0\n",
         with(c_defaults, [](Settings& s) { s.auto_disconnect = true; })},
        {"auto disconnect empty", "[OVRA]\nAUTO_DISCONNECT=\n",
         with(c_defaults, [](Settings& s) { s.auto_disconnect = true; })},
        {"every key",
         "[OVRA]\nAUTO_DISCONNECT=yes\nSERVER_LISTEN_BACKLOG=12\nSERVER_LINGER_USE=yes\nSERVER_LINGER_TIME=3\n"
         "CLIENT_LINGER_USE=Yes\nCLIENT_LINGER_TIME=4\nCLIENT_NAGLE_OFF_USE=no\nSERVER_NAGLE_OFF_USE=No\n"
         "SERVER_CONDITIONAL_ACCEPT=yes\n",
         Settings{true, 12, true, 3, true, 4, false, false, true}},
        {"negative backlog", "[OVRA]\nSERVER_LISTEN_BACKLOG=-3\n",
         with(c_defaults, [](Settings& s) { s.listen_backlog = c_min_listen_backlog; })},
        {"zero backlog", "[OVRA]\nSERVER_LISTEN_BACKLOG=0\n",
         with(c_defaults, [](Settings& s) { s.listen_backlog = c_min_listen_backlog; })},
        {"huge backlog", "[OVRA]\nSERVER_LISTEN_BACKLOG=2000000000\n",
         with(c_defaults, [](Settings& s) { s.listen_backlog = c_max_listen_backlog; })},
        {"linger beyond 16 bits", "[OVRA]\nSERVER_LINGER_TIME=70000\nCLIENT_LINGER_TIME=1000000\n",
         with(c_defaults, [](Settings& s) { s.server_linger_time = s.client_linger_time = c_max_linger_time; })},
        {"negative linger", "[OVRA]\nSERVER_LINGER_TIME=-5\nCLIENT_LINGER_TIME=-1\n",
         with(c_defaults, [](Settings& s) { s.server_linger_time = s.client_linger_time = 0; })},
    };
}

TEST(Config, FileValuesAndDefaults) {
    for (const Config_case& c : config_cases()) {
        SCOPED_TRACE(c.name);
        // A new Case_dir per case gives each initialisation its own file path, so nothing read by
        // an earlier case can carry over.
        Case_dir dir;
        if (c.text != nullptr) dir.write(c.text);
        // Memory comes up before the relay and goes down after it, so every case starts from an
        // empty allocation count.
        initialize_memory();
        {
            // The scope ends before the checks, so the process leaves the case directory before
            // Case_dir removes it; Windows will not remove a directory that is the current one.
            Working_directory in(dir.work());
            ASSERT_EQ(initialize_inet(&Sink::callback), 0);
        }
        EXPECT_EQ(Settings::current(), c.expected);
        finalize_inet();
        // After finalize_inet the relay must have given back all it took from gp_memory, for each
        // configuration.
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        finalize_memory();
    }
}

// ---- Lifecycle --------------------------------------------------------------------

TEST_F(Lifecycle, TicksPostedBeforeTheStartAllRun) {
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    const std::uint64_t before = g_ticks_run.load();
    // Posted after initialize_inet but before start_inet, the ticks wait in the completion port.
    for (int i = 0; i < 5; ++i) inet_interval_event();
    EXPECT_EQ(g_ticks_run.load(), before) << "no thread runs them yet";
    ASSERT_EQ(start_inet(), 0);
    // The count must reach exactly before + 5: all five queued ticks run once the thread starts,
    // none lost and none doubled.
    EXPECT_TRUE(wait_until([&] { return g_ticks_run.load() == before + 5; }));
    // A tick posted after the start runs as well, adding exactly one.
    inet_interval_event();
    EXPECT_TRUE(wait_until([&] { return g_ticks_run.load() == before + 6; }));
    // stop_inet runs inside within_deadline, so a stop that hangs shows up as a failure of this
    // test.
    within_deadline("stop_inet", [] { stop_inet(); });
}

}  // namespace
