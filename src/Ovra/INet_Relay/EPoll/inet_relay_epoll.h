// Lifecycle and configuration of the epoll relay. The lifecycle functions
// themselves (initialize_inet, start_inet, stop_inet, finalize_inet) are
// declared in inet_relay.h.
#pragma once

#include "epoll.h"

namespace Ovra35 {

// The relay's configuration file, relative to the process's current
// directory, and its section.
constexpr const char* c_inet_config_path = "../Config/ovra.ini";
constexpr const char* c_inet_config_section = "OVRA";

// Reads the nine settings from the file at path, in key order. A file that
// cannot be opened or parsed gives the defaults (every switch on). A missing
// section or key raises boost::property_tree::ptree_bad_path, an integer
// that is not a decimal int boost::property_tree::ptree_bad_data; the
// settings read before the failing key keep their new values.
void read_inet_settings(const char* path);

}  // namespace Ovra35
