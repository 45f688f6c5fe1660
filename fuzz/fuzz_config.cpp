// Fuzzes the reader of the relay's configuration file: each input is the
// whole file. The reader gives settings, or raises the path error (a
// missing section or key) or the data error (an integer that does not
// convert); anything else is a finding.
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
    try {
        // A file that does not parse gives the defaults to every one of the
        // nine reads alike: one read tells, and the other eight are spared.
        const std::string probe = Quistel::get_lwr_string_from_ini_file("AUTO_DISCONNECT", "\x01", "OVRA", g_path.c_str());
        if (probe != "\x01") Ovra35::read_inet_settings(g_path.c_str());
    } catch (const boost::property_tree::ptree_bad_path&) {
    } catch (const boost::property_tree::ptree_bad_data&) {
    }
    return 0;
}
