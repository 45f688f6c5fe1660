// A program as the README writes one: its stubs and proxies are global
// objects whose destructors stop them, and main ends with finalize. The
// pairs of the kinds named by the argument are brought to hold their data
// (kinds_holding_data.h) and are still started when main finalizes; they are
// stopped and destroyed at exit, after finalize, with everything else.
//
//   objects_at_exit_helper KIND...   (event, command, information, call,
//                                     signal, broadcast)
//
// Exit code 0 when every pair held its data and the process ended cleanly,
// 2 when a pair could not be brought there; anything else is the fault
// (a crash, or a sanitizer's report).
#include <cstdio>
#include <string>

#include "kinds_holding_data.h"

namespace {

using namespace kinds_holding;

Event_pair g_event;
Command_pair g_command;
Information_pair g_information;
Call_pair g_call;
Signal_pair g_signal;
Broadcast_pair g_broadcast;

Pair* pair_named(const std::string& kind) {
    if (kind == "event") return &g_event;
    if (kind == "command") return &g_command;
    if (kind == "information") return &g_information;
    if (kind == "call") return &g_call;
    if (kind == "signal") return &g_signal;
    if (kind == "broadcast") return &g_broadcast;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s KIND...\n", argv[0]);
        return 2;
    }
    Ovra35::initialize(4, 16, 1);
    int result = 0;
    for (int i = 1; i < argc && result == 0; ++i) {
        Pair* pair = pair_named(argv[i]);
        std::string why = "no such kind";
        if (!pair || !pair->hold_data(why)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], why.c_str());
            result = 2;
        }
    }
    Ovra35::finalize();
    return result;
}
