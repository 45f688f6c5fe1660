// The main loop of a stub helper process: the stub is started on a port the
// system chooses, "PORT <n>" goes to standard output, and the helper serves
// until its standard input closes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <Ovra35/ovra_object.h>

namespace helper {

// 0, or 1 when the stub could not start. Before the stub is stopped,
// `let_go` lets callbacks that still wait end, so that no worker is inside a
// callback while the interfaces are destroyed.
inline int serve_until_input_closes(Ovra35::ovra_object& stub, const std::function<void()>& let_go) {
    Ovra35::port_t port = 0;
    if (stub.start(nullptr, &port) != 0) return 1;
    std::printf("PORT %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    let_go();
    stub.stop();
    return 0;
}

}  // namespace helper
