// Fuzzes the reader of the relay's configuration file: each input is the
// whole file. A read gives a value (the default when the file does not
// parse), or raises the path error (a missing section or key) or the data
// error (an integer that does not convert); anything else is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <quistel/_ini.h>

#include "Ovra/INet_Relay/EPoll/inet_relay_epoll.h"

namespace {

int g_file = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = memfd_create("ovra.ini", MFD_CLOEXEC);
    if (g_file < 0) std::exit(2);
    g_path = "/proc/self/fd/" + std::to_string(g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (ftruncate(g_file, 0) != 0) std::abort();
    if (size != 0 && pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const char* path = g_path.c_str();
    // The reader's two kinds of read: a switch (lower-cased text) and an
    // integer. Each parses the whole file and looks its key up, as every one
    // of the nine reads at initialisation does.
    try {
        const std::string text = Quistel::get_lwr_string_from_ini_file("AUTO_DISCONNECT", "yes", "OVRA", path);
        for (char c : text)
            if (c >= 'A' && c <= 'Z') std::abort();  // not lower-cased
    } catch (const boost::property_tree::ptree_bad_path&) {
    }
    try {
        Quistel::get_integer_from_ini_file("SERVER_LISTEN_BACKLOG", 5, "OVRA", path);
    } catch (const boost::property_tree::ptree_bad_path&) {
    } catch (const boost::property_tree::ptree_bad_data&) {
    }
    // The whole sequence of nine, for one input in sixteen (chosen by its
    // content, so that a finding reproduces).
    if (size != 0 && data[0] % 16 == 0) {
        try {
            Ovra35::read_inet_settings(path);
        } catch (const boost::property_tree::ptree_bad_path&) {
        } catch (const boost::property_tree::ptree_bad_data&) {
        }
    }
    return 0;
}
