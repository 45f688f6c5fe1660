// A stub process for the object tests: starts a stub (no interfaces) on the
// port given by the environment variable OVRA_HELPER_PORT (absent or 0:
// chosen by the system), writes "PORT <n>",
// then one line per connection callback ("CONNECT <ip> <port>",
// "DISCONNECT <ip> <port>"), and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_utility.h>

using namespace Ovra35;

namespace {

std::mutex g_out;

void say(const char* what, ovra_addr_t a) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("%s %s %u\n", what, Ovra35::inet_ntoa(a.ip), static_cast<unsigned>(a.port));
    std::fflush(stdout);
}

class Helper_stub : public ovra_object {
public:
    ~Helper_stub() override { stop(); }

protected:
    void on_connect(ovra_addr_t proxy) override { say("CONNECT", proxy); }
    void on_disconnect(ovra_addr_t proxy) override { say("DISCONNECT", proxy); }
};

}  // namespace

int main() {
    const char* wanted = std::getenv("OVRA_HELPER_PORT");
    port_t port = wanted ? static_cast<port_t>(std::atoi(wanted)) : 0;
    initialize();
    int rc = 0;
    {
        Helper_stub stub;
        const ovra_err_t r = stub.start(nullptr, &port);
        {
            std::lock_guard<std::mutex> l(g_out);
            if (r == 0)
                std::printf("PORT %u\n", static_cast<unsigned>(port));
            else
                std::printf("ERROR %s\n", get_err_str(r));
            std::fflush(stdout);
        }
        if (r != 0) rc = 1;
        char buf[256];
        while (rc == 0 && read(0, buf, sizeof buf) > 0) {
        }
    }
    finalize();
    return rc;
}
