// The relay's configuration file: which files give which settings, and
// which raise. Every case writes its file in a directory of its own.
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>

#include "Ovra/INet_Relay/EPoll/inet_relay_epoll.h"
#include "relay_test_support.h"

namespace {

using namespace relay_test;
using boost::property_tree::ptree;
using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;

struct Settings {
    bool auto_disconnect;
    bool server_socket_reuse;
    std::int32_t listen_backlog;
    bool server_linger_use;
    std::uint32_t server_linger_time;
    bool server_nagle_off_use;
    bool client_linger_use;
    std::uint32_t client_linger_time;
    bool client_nagle_off_use;

    // Builds the snapshot by brace initialisation, which is positional, so the globals must be
    // listed in the same order as the fields; a swap of two fields of the same type would still
    // compile.
    static Settings current() {
        return {g_auto_disconnect,  g_server_socket_reuse, g_listen_backlog,    g_server_linger_use,   g_server_linger_time,
                g_server_nagle_off_use, g_client_linger_use, g_client_linger_time, g_client_nagle_off_use};
    }
    // Writes all nine globals back. It sets the marker before each read and restores the settings
    // a test found, so the tests after it start from the same state.
    void apply() const {
        g_auto_disconnect = auto_disconnect;
        g_server_socket_reuse = server_socket_reuse;
        g_listen_backlog = listen_backlog;
        g_server_linger_use = server_linger_use;
        g_server_linger_time = server_linger_time;
        g_server_nagle_off_use = server_nagle_off_use;
        g_client_linger_use = client_linger_use;
        g_client_linger_time = client_linger_time;
        g_client_nagle_off_use = client_nagle_off_use;
    }
    // Compares every field, so that EXPECT_EQ can take two snapshots; operator<< below prints them
    // when the check fails.
    bool operator==(const Settings& o) const {
        return auto_disconnect == o.auto_disconnect && server_socket_reuse == o.server_socket_reuse &&
               listen_backlog == o.listen_backlog && server_linger_use == o.server_linger_use &&
               server_linger_time == o.server_linger_time && server_nagle_off_use == o.server_nagle_off_use &&
               client_linger_use == o.client_linger_use && client_linger_time == o.client_linger_time &&
               client_nagle_off_use == o.client_nagle_off_use;
    }
};

// Prints a snapshot in gtest failure messages; the bools come out as 0 or 1.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "{auto_disconnect " << s.auto_disconnect << ", reuse " << s.server_socket_reuse << ", backlog "
              << s.listen_backlog << ", server linger " << s.server_linger_use << "/" << s.server_linger_time
              << ", server nagle off " << s.server_nagle_off_use << ", client linger " << s.client_linger_use << "/"
              << s.client_linger_time << ", client nagle off " << s.client_nagle_off_use << "}";
}

// What the relay holds before it reads any file.
constexpr Settings c_loaded{false, true, 5, false, 0, false, false, 0, false};
// What a file that cannot be opened or parsed gives.
constexpr Settings c_defaults{true, true, 5, true, 1024, true, true, 1024, true};
// A marker state set before each read, to see what the read changed.
constexpr Settings c_marker{false, false, -77, false, 77, false, false, 77, false};

// A fresh directory per case, removed with its files at the end.
class Case_dir {
public:
    // mkdtemp replaces the six X's with a unique name. work and Config are siblings under that
    // root, so ../Config/ovra.ini seen from work() is exactly file().
    Case_dir() {
        char tmpl[] = "/tmp/ovra_relay_config_XXXXXX";
        root_ = mkdtemp(tmpl);
        work_ = root_ + "/work";
        config_dir_ = root_ + "/Config";
        mkdir(work_.c_str(), 0700);
        mkdir(config_dir_.c_str(), 0700);
    }
    Case_dir(const Case_dir&) = delete;
    Case_dir& operator=(const Case_dir&) = delete;
    // Removes the whole tree through the shell. The root is quoted because it is passed as one
    // argument to rm.
    ~Case_dir() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    // The file the relay reads from work(): ../Config/ovra.ini.
    std::string file() const { return config_dir_ + "/ovra.ini"; }
    std::string work() const { return work_; }
    // Replaces the file's contents with text; binary mode writes the newlines exactly as given.
    void write(const std::string& text) const {
        std::ofstream out(file(), std::ios::binary);
        out << text;
    }

private:
    std::string root_, work_, config_dir_;
};

// Writes all nine keys of section [OVRA] in the order the fields are declared. With the default
// arguments every switch is yes, the backlog is 5 and both linger times are 1024, which matches
// c_defaults field for field.
std::string full_file(const std::string& backlog = "5", const std::string& auto_disconnect = "yes") {
    return "[OVRA]\n"
           "AUTO_DISCONNECT=" + auto_disconnect + "\n"
           "SERVER_SOCKET_REUSE=yes\n"
           "SERVER_LISTEN_BACKLOG=" + backlog + "\n"
           "SERVER_LINGER_USE=yes\n"
           "SERVER_LINGER_TIME=1024\n"
           "SERVER_NAGLE_OFF_USE=yes\n"
           "CLIENT_LINGER_USE=yes\n"
           "CLIENT_LINGER_TIME=1024\n"
           "CLIENT_NAGLE_OFF_USE=yes\n";
}

// full_file with the value of `key` replaced, or its line left out (null).
std::string full_file_with(const std::string& key, const char* value) {
    // For example, with key "SERVER_SOCKET_REUSE" and a null value, the text from that key's start
    // up to and including its newline is dropped. With value "5x" that one line becomes
    // SERVER_SOCKET_REUSE=5x and the other lines stay as they are. The key must be one of the nine
    // that full_file writes.
    const std::string full = full_file();
    const std::size_t line = full.find(key + "=");
    const std::size_t next = full.find('\n', line) + 1;
    return full.substr(0, line) + (value ? key + "=" + value + "\n" : "") + full.substr(next);
}

// Returns a changed copy of s. The lambdas passed here capture nothing, so they convert to the
// plain function pointer.
Settings with(Settings s, void (*change)(Settings&)) {
    change(s);
    return s;
}

// What a read must do: leave settings without raising, raise the path error, or raise the data
// error.
enum class Outcome { settings, bad_path, bad_data };

struct Config_case {
    const char* name;
    const char* text;  // null: no file at all
    Outcome outcome;
    Settings expected;  // the settings after the read (also after a raise)
};

// The texts are static so that the c_str pointers stored in the cases still point at live strings
// after this function returns.
std::vector<Config_case> config_cases() {
    static const std::string full = full_file();
    static const std::string no_auto = full_file("5", "No");
    static const std::string no_upper = full_file("5", "NO");
    static const std::string false_value = full_file("5", "false");
    static const std::string zero_value = full_file("5", "0");
    static const std::string empty_value = full_file("5", "");
    static const std::string backlog_blanks = full_file("   7   ");
    static const std::string backlog_negative = full_file("-3");
    static const std::string backlog_plus = full_file("+8");
    static const std::string backlog_5x = full_file("5x");
    static const std::string backlog_hex = full_file("0x10");
    static const std::string backlog_empty = full_file("");
    static const std::string backlog_huge = full_file("99999999999");
    static const std::string backlog_fraction = full_file("5.5");
    // Lines starting with a semicolon are comments and blank lines are skipped, so only the
    // backlog, 12, differs from the defaults.
    static const std::string commented = "; relay settings\n\n" + full_file("12") + "; end\n";
    static const std::string other_sections = "[OTHER]\nX=1\n" + full_file("9") + "[MORE]\nY=2\n";
    static const std::string all_off =
        "[OVRA]\nAUTO_DISCONNECT=no\nSERVER_SOCKET_REUSE=no\nSERVER_LISTEN_BACKLOG=1\nSERVER_LINGER_USE=no\n"
        "SERVER_LINGER_TIME=3\nSERVER_NAGLE_OFF_USE=no\nCLIENT_LINGER_USE=no\nCLIENT_LINGER_TIME=4\n"
        "CLIENT_NAGLE_OFF_USE=no\n";
    static const std::string lower_section = "[ovra]\nAUTO_DISCONNECT=no\n";
    static const std::string other_section_only = "[RELAY]\nAUTO_DISCONNECT=no\n";
    static const std::string lower_key =
        "[OVRA]\nauto_disconnect=no\nSERVER_SOCKET_REUSE=no\nSERVER_LISTEN_BACKLOG=1\n";
    static const std::string first_three =
        "[OVRA]\nAUTO_DISCONNECT=no\nSERVER_SOCKET_REUSE=no\nSERVER_LISTEN_BACKLOG=2\n";
    // The text is cut just before CLIENT_NAGLE_OFF_USE, so the file lacks only its last key.
    static const std::string last_missing = full_file("6").substr(0, full_file("6").rfind("CLIENT_NAGLE"));
    static const std::string no_equals = full_file() + "JUSTTEXT\n";
    static const std::string leading_equals = full_file() + "=x\n";
    static const std::string duplicate_key = full_file() + "AUTO_DISCONNECT=no\n";
    static const std::string duplicate_section = full_file() + "[OVRA]\n";
    // substr(7) drops the seven characters of "[OVRA]\n", and the text starts with "[OVRA" and no
    // closing bracket instead.
    static const std::string unclosed = "[OVRA\n" + full_file().substr(7);

    // These are all_off's values taken in field order: every switch no, a backlog of 1, linger
    // times 3 and 4.
    const Settings all_off_settings{false, false, 1, false, 3, false, false, 4, false};
    // The two switches before SERVER_LISTEN_BACKLOG were read, nothing after.
    const Settings two_switches_read = with(c_marker, [](Settings& s) {
        // The backlog is the third key read. When its value fails, only the two switches before it
        // have been set to yes; everything after the backlog keeps the marker's value.
        s.auto_disconnect = true;
        s.server_socket_reuse = true;
    });
    // For the cases that raise, the expected settings show how far the read got: keys are applied
    // one at a time in file order over the marker, and the first key that fails stops the read.
    return {
        {"no file", nullptr, Outcome::settings, c_defaults},
        {"all keys on", full.c_str(), Outcome::settings, c_defaults},
        {"all keys off", all_off.c_str(), Outcome::settings, all_off_settings},
        {"No", no_auto.c_str(), Outcome::settings, with(c_defaults, [](Settings& s) { s.auto_disconnect = false; })},
        {"NO", no_upper.c_str(), Outcome::settings, with(c_defaults, [](Settings& s) { s.auto_disconnect = false; })},
        {"false is on", false_value.c_str(), Outcome::settings, c_defaults},
        {"0 is on", zero_value.c_str(), Outcome::settings, c_defaults},
        {"empty is on", empty_value.c_str(), Outcome::settings, c_defaults},
        {"integer with blanks", backlog_blanks.c_str(), Outcome::settings,
         with(c_defaults, [](Settings& s) { s.listen_backlog = 7; })},
        {"negative integer", backlog_negative.c_str(), Outcome::settings,
         with(c_defaults, [](Settings& s) { s.listen_backlog = -3; })},
        {"signed integer", backlog_plus.c_str(), Outcome::settings,
         with(c_defaults, [](Settings& s) { s.listen_backlog = 8; })},
        {"comments and blank lines", commented.c_str(), Outcome::settings,
         with(c_defaults, [](Settings& s) { s.listen_backlog = 12; })},
        {"other sections around", other_sections.c_str(), Outcome::settings,
         with(c_defaults, [](Settings& s) { s.listen_backlog = 9; })},
        // Unparseable: the defaults, nothing raised.
        {"line without equals sign", no_equals.c_str(), Outcome::settings, c_defaults},
        {"line beginning with equals sign", leading_equals.c_str(), Outcome::settings, c_defaults},
        {"duplicate key", duplicate_key.c_str(), Outcome::settings, c_defaults},
        {"duplicate section", duplicate_section.c_str(), Outcome::settings, c_defaults},
        {"unclosed bracket", unclosed.c_str(), Outcome::settings, c_defaults},
        // Parseable without the section or a key: the path error; what was
        // read before the failing key keeps its new value.
        {"empty file", "", Outcome::bad_path, c_marker},
        {"section name in lower case", lower_section.c_str(), Outcome::bad_path, c_marker},
        {"other section only", other_section_only.c_str(), Outcome::bad_path, c_marker},
        {"key name in lower case", lower_key.c_str(), Outcome::bad_path, c_marker},
        {"only the first three keys", first_three.c_str(), Outcome::bad_path,
         with(c_marker,
              [](Settings& s) {
                  s.auto_disconnect = false;
                  s.server_socket_reuse = false;
                  s.listen_backlog = 2;
              })},
        {"last key missing", last_missing.c_str(), Outcome::bad_path,
         with(c_defaults,
              [](Settings& s) {
                  // Every key but the last was read, so the result is the defaults with a backlog
                  // of 6. The missing last key leaves its field at the marker's false.
                  s.listen_backlog = 6;
                  s.client_nagle_off_use = c_marker.client_nagle_off_use;
              })},
        // Integers that are not decimal ints: the data error.
        {"5x", backlog_5x.c_str(), Outcome::bad_data, two_switches_read},
        {"hexadecimal", backlog_hex.c_str(), Outcome::bad_data, two_switches_read},
        {"empty integer", backlog_empty.c_str(), Outcome::bad_data, two_switches_read},
        {"beyond int", backlog_huge.c_str(), Outcome::bad_data, two_switches_read},
        {"fraction", backlog_fraction.c_str(), Outcome::bad_data, two_switches_read},
    };
}

// This holds only while this test runs before any other in the executable; gtest runs a file's
// tests in the order they are defined unless shuffling is asked for.
TEST(RelayConfig, SettingsBeforeAnyRead) {
    // The first test of this executable: nothing has read a file yet.
    EXPECT_EQ(Settings::current(), c_loaded);
}

// Each case gets a fresh directory and starts from the marker, so any field that differs from the
// marker was written by the read. The settings found at the start are restored once all cases have
// run.
TEST(RelayConfig, FileGivesSettingsOrRaises) {
    const Settings saved = Settings::current();
    for (const Config_case& c : config_cases()) {
        SCOPED_TRACE(c.name);
        Case_dir dir;
        // A null text leaves the Config directory empty, so the read meets a file that cannot be
        // opened.
        if (c.text) dir.write(c.text);
        c_marker.apply();
        switch (c.outcome) {
            case Outcome::settings: EXPECT_NO_THROW(read_inet_settings(dir.file().c_str())); break;
            case Outcome::bad_path: EXPECT_THROW(read_inet_settings(dir.file().c_str()), ptree_bad_path); break;
            case Outcome::bad_data: EXPECT_THROW(read_inet_settings(dir.file().c_str()), ptree_bad_data); break;
        }
        // This is checked after a raise as well, which shows which keys the read had already
        // applied.
        EXPECT_EQ(Settings::current(), c.expected);
    }
    saved.apply();
}

// What a raise tells the user: the file (as given and as found from the
// current directory), the key and what was expected; and, for a caller that
// catches it, the same exception types with the same path and data as
// Boost.PropertyTree's own. The file is named by a relative path, as
// initialize names ../Config/ovra.ini.
struct Raise_case {
    const char* name;
    std::string text;
    Outcome outcome;          // bad_path or bad_data
    const char* key;          // named in the message; the path is OVRA.key
    const char* data;         // bad_data: the value's text
    const char* expectation;  // what the message says was expected
};

// The file is named by a path relative to the current directory. The message must show it both as
// given and as canonical, and the exceptions must carry the same path or data that
// Boost.PropertyTree's own would carry.
TEST(RelayConfig, RaiseNamesTheFileTheKeyAndWhatWasExpected) {
    const Raise_case cases[] = {
        {"missing key", full_file_with("SERVER_SOCKET_REUSE", nullptr), Outcome::bad_path, "SERVER_SOCKET_REUSE",
         nullptr, "no key SERVER_SOCKET_REUSE in section [OVRA]; expected a line SERVER_SOCKET_REUSE=VALUE"},
        {"missing last key", full_file_with("CLIENT_NAGLE_OFF_USE", nullptr), Outcome::bad_path,
         "CLIENT_NAGLE_OFF_USE", nullptr, "no key CLIENT_NAGLE_OFF_USE in section [OVRA]"},
        {"missing section", "[RELAY]\nAUTO_DISCONNECT=no\n", Outcome::bad_path, "AUTO_DISCONNECT", nullptr,
         "no section [OVRA]; expected it, with a line AUTO_DISCONNECT=VALUE"},
        {"not a number", full_file_with("SERVER_LISTEN_BACKLOG", "5x"), Outcome::bad_data, "SERVER_LISTEN_BACKLOG",
         "5x", "holds \"5x\"; expected a decimal integer"},
        {"beyond int", full_file_with("SERVER_LINGER_TIME", "99999999999"), Outcome::bad_data, "SERVER_LINGER_TIME",
         "99999999999", "from -2147483648 to 2147483647"},
    };
    const Settings saved = Settings::current();
    for (const Raise_case& c : cases) {
        SCOPED_TRACE(c.name);
        Case_dir dir;
        dir.write(c.text);
        // canonical gives an absolute path with symbolic links resolved. lexically_relative then
        // turns it into a path of the form ../…/Config/ovra.ini relative to the test's current
        // directory.
        const std::filesystem::path found = std::filesystem::canonical(dir.file());
        const std::string given = found.lexically_relative(std::filesystem::current_path()).string();
        ASSERT_TRUE(std::filesystem::path(given).is_relative()) << given;
        std::string what;
        // If nothing is raised, what stays empty, so the three message checks below fail as well
        // as this one.
        try {
            read_inet_settings(given.c_str());
            ADD_FAILURE() << "nothing raised";
        } catch (const ptree_bad_path& e) {
            what = e.what();
            EXPECT_EQ(c.outcome, Outcome::bad_path) << what;
            // dump joins the path's parts with dots, for example OVRA.SERVER_SOCKET_REUSE.
            EXPECT_EQ(e.path<ptree::path_type>().dump(), std::string("OVRA.") + c.key);
        } catch (const ptree_bad_data& e) {
            what = e.what();
            EXPECT_EQ(c.outcome, Outcome::bad_data) << what;
            // For a data error, the exception must carry the value's text exactly as the file
            // holds it.
            EXPECT_EQ(e.data<std::string>(), c.data ? c.data : "");
        }
        // The message must show the file twice: first as given, then in parentheses as found.
        EXPECT_NE(what.find("configuration file " + given + " (" + found.string() + ")"), std::string::npos) << what;
        EXPECT_NE(what.find(c.key), std::string::npos) << what;
        EXPECT_NE(what.find(c.expectation), std::string::npos) << what;
    }
    saved.apply();
}

// initialize_inet reads ../Config/ovra.ini from the current directory. Each
// case runs in a child process that changes into its own directory.
enum Child_result { c_ok = 0, c_wrong_settings, c_raised_path, c_raised_data, c_raised_other, c_leftovers };

// This runs in the child process and returns a Child_result code that becomes the exit status. A
// failed chdir is reported as c_raised_other, so it cannot pass as c_ok.
int initialize_in(const std::string& work_dir, const Settings& expected) {
    if (chdir(work_dir.c_str()) != 0) return c_raised_other;
    initialize_memory();
    // The descriptor set is taken after initialize_memory, so only what initialize_inet opens is
    // counted.
    const std::set<int> before = open_fds();
    int result = c_ok;
    try {
        initialize_inet(&Sink::callback);
        // The five epoll sets, a wake descriptor for each, and the descriptor
        // held in reserve for accepting when the process runs out.
        if (open_fds().size() != before.size() + 11) result = c_leftovers;
        finalize_inet();
    } catch (const ptree_bad_path&) {
        result = c_raised_path;
    } catch (const ptree_bad_data&) {
        result = c_raised_data;
    } catch (...) {
        result = c_raised_other;
    }
    // After a raise: no epoll set created, no block held.
    if (result != c_ok && (open_fds() != before || gp_memory->get_alloc_total() != 0)) result = c_leftovers;
    // The settings are compared only on success; for the cases that raise, the expected settings
    // are not checked.
    if (result == c_ok && !(Settings::current() == expected)) result = c_wrong_settings;
    finalize_memory();
    return result;
}

// Each case forks because chdir and initialize_inet change the whole process; the parent's
// directory and relay state stay as they were.
TEST(RelayConfig, InitializeReadsTheFileBesideItsDirectory) {
    struct Case {
        const char* name;
        const char* text;
        int result;
        Settings expected;
    };
    const std::string backlog_11 = full_file("11");
    const std::string backlog_5x = full_file("5x");
    const Settings backlog_11_settings = with(c_defaults, [](Settings& s) { s.listen_backlog = 11; });
    for (const Case& c : {Case{"no file", nullptr, c_ok, c_defaults},
                          Case{"a good file", backlog_11.c_str(), c_ok, backlog_11_settings},
                          Case{"no section", "[OTHER]\nA=1\n", c_raised_path, c_defaults},
                          Case{"malformed integer", backlog_5x.c_str(), c_raised_data, c_defaults}}) {
        SCOPED_TRACE(c.name);
        Case_dir dir;
        if (c.text) dir.write(c.text);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // _Exit ends the child at once, without running exit handlers or the test framework's
        // teardown in the copy of the process.
        if (child == 0) std::_Exit(initialize_in(dir.work(), c.expected));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that crashes or is killed does not exit normally, so it fails here instead of
        // producing a misleading status.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.result);
    }
}

}  // namespace
