// Library entry and small utilities.
#pragma once

#include <cstddef>

#include "ovra_error.h"
#include "ovra_serial_parallel.h"
#include "ovra_typedef.h"

namespace Ovra35 {

// Starts the library: message memory, network relay, the discovery port
// 9845, the processor with `thread_count` workers and its one-second timer.
// `call_buffer_count` is the input pipe's default limit, which the
// library's own admissions do not use: whatever the count, a message is
// admitted while the pipe holds at most 16 others (a broadcast or an
// unreliable update: at most 1), and one that came over a TCP connection
// and finds it fuller waits in that connection's inbox. `udp_buffer_count`
// has no effect. Called once, before any stub or proxy is started; a call
// while the library is running does nothing.
//
// The network relay's settings come from a configuration file, looked for
// relative to the process's current directory, not to the program:
// ../Config/ovra.ini on Linux, ../../etc/Ovra/ovra.ini on Windows. Without
// the file (on Linux also when it does not parse) every setting takes its
// default. On Linux a file that parses but lacks the section [OVRA] or one
// of its nine keys throws boost::property_tree::ptree_bad_path, and one
// whose integer key is not a decimal int throws
// boost::property_tree::ptree_bad_data (both derived from
// std::runtime_error; what() names the file, the key and what was
// expected): the library does not start, and initialize may be called again
// once the file is mended. On Windows a missing key takes its default and
// nothing is thrown.
OVRA35_API void initialize(std::size_t thread_count, std::size_t call_buffer_count, std::size_t udp_buffer_count);
// initialize(8, 16, 1).
OVRA35_API void initialize();
// Stops the library. Stubs and proxies should be destroyed before; one still
// started is stopped here, and may be destroyed afterwards (a global object
// at exit): what it, or the application, still holds (its history, a block
// reserved with get, a snapshot, a promise not collected yet) is released
// when it goes.
OVRA35_API void finalize();

// The address of the stub announced under `name`, as learnt from the
// announcements this process has received (every process announces its named
// stubs by UDP broadcast to port 9845 once a second; a name lapses about 8 s after
// its last announcement): 1 and *addr written, or 0 (not heard yet, not found,
// null arguments, library not running). Announcements carry a name's first 21
// characters only: a stub started as "a_name_of_thirty_characters_xy" is found
// as "a_name_of_thirty_char", and the whole name finds nothing. Its own stubs
// a process finds too, once it has heard its first announcement of them
// (about a second after their start), under the address of the interface it left from.
OVRA35_API std::size_t get_address(const char* name, ovra_addr_t* addr);

#if !defined(_WIN32)
// The error carried by the message that triggered the current on_unlink
// callback of a stub, on the calling thread; 0 elsewhere.
OVRA35_API ovra_err_t get_last_error();
#endif

// Dotted IPv4 text to an address in network byte order; 0xFFFFFFFF for text
// that is not an address.
OVRA35_API ip_t inet_addr(const char* text);
// An address as dotted text, in a buffer of the calling thread that its next
// call overwrites.
OVRA35_API char* inet_ntoa(ip_t ip);

// The monotonic clock in nanoseconds, and its ticks per second (1e9).
OVRA35_API ovra_clock_t get_cpu_clock();
OVRA35_API ovra_clock_t get_cpu_hz();

}  // namespace Ovra35
