// Lifecycle and configuration of the completion-port relay. The lifecycle
// functions themselves (initialize_inet, start_inet, stop_inet,
// finalize_inet) are declared in inet_relay.h.
#pragma once

#include "iocp.h"

namespace Ovra35 {

// The relay's configuration file, handed to the profile functions as it
// stands (relative to the process's current directory), and its section.
constexpr const char* c_inet_config_path = "../../etc/Ovra/ovra.ini";
constexpr const char* c_inet_config_section = "OVRA";

// Bounds of the numeric settings. A linger time is a 16-bit count of seconds
// in the system's linger record; a backlog below 1 means nothing sound.
constexpr std::int32_t c_min_listen_backlog = 1;
constexpr std::int32_t c_max_listen_backlog = 65535;
constexpr std::uint32_t c_max_linger_time = 65535;

// Reads the nine settings from the file at path, in key order. A missing
// file or key gives the key's default; numbers out of range are clamped.
void read_inet_settings(const char* path);

}  // namespace Ovra35
