// A helper process for the tests of the information kind between processes:
// a proxy with an information interface (code 0x0102). Its first input line
// is "proxy <stub ip> <stub port>"; it writes "READY" once connected, then
// obeys, one line each:
//   "link tcp" / "link udp"  links; writes "LINKED <result> <own port>"
//   "both"                   asks for a TCP and a UDP link before collecting
//                            either; writes "BOTH <result> <result>"
//   "unlink"                 unlinks; writes "UNLINKED"
//   "stop"                   stops the proxy; writes "STOPPED"
//   "read"                   writes "READ <result> <size>"
//   "history"                writes "HISTORY null" or "HISTORY <entries>"
// Callback lines: "SYNC <size> <ok|bad>" (byte i of an update is its first
// byte + i, modulo 256) and "UNLINK <err>". It runs until its input closes.
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_utility.h>

using namespace Ovra35;

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::cout << line << std::endl;
}

class Proxy : public ovra_proxy_object_information {
public:
    Proxy() : ovra_proxy_object_information(0x0102) {}
    ~Proxy() override { stop(); }

private:
    void on_unlink(ovra_err_t err) override { say("UNLINK " + std::to_string(err)); }
    void on_sync(Sync_model, double, double, const void* data, pksize_t size) override {
        const auto* b = static_cast<const unsigned char*>(data);
        bool ok = true;
        for (pksize_t i = 1; i < size; ++i) ok = ok && b[i] == static_cast<unsigned char>(b[0] + i);
        say("SYNC " + std::to_string(size) + (ok ? " ok" : " bad"));
    }
};

int run_proxy(const std::string& ip, port_t port) {
    Proxy proxy;
    const ovra_addr_t stub{Ovra35::inet_addr(ip.c_str()), port};
    if (proxy.start(stub) != 0) return 2;
    for (int tries = 0; !proxy.is_connected(); ++tries) {
        if (tries > 2000) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "link tcp" || line == "link udp") {
            const ovra_err_t r = proxy.async_link_return(proxy.async_link(line == "link tcp", 10), nullptr);
            ovra_addr_t self{};
            proxy.get_address(&self, nullptr);
            say("LINKED " + std::to_string(r) + " " + std::to_string(self.port));
        } else if (line == "both") {
            return_promise_t tcp = proxy.async_link(true, 10);
            return_promise_t udp = proxy.async_link(false, 10);
            const ovra_err_t a = proxy.async_link_return(tcp, nullptr);
            const ovra_err_t b = proxy.async_link_return(udp, nullptr);
            say("BOTH " + std::to_string(a) + " " + std::to_string(b));
        } else if (line == "unlink") {
            proxy.unlink();
            say("UNLINKED");
        } else if (line == "stop") {
            proxy.stop();
            say("STOPPED");
        } else if (line == "read") {
            std::vector<char> buf(70000);
            pksize_t size = static_cast<pksize_t>(buf.size());
            const ovra_err_t r = proxy.read(buf.data(), &size);
            say("READ " + std::to_string(r) + " " + std::to_string(size));
        } else if (line == "history") {
            letter_case_t snapshot = proxy.see_history(10);
            if (!snapshot) {
                say("HISTORY null");
            } else {
                ovra_history h(snapshot);
                say("HISTORY " + std::to_string(h.size()));
            }
        }
    }
    return 0;
}

}  // namespace

int main() {
    std::string part, ip;
    unsigned port = 0;
    if (!(std::cin >> part >> ip >> port) || part != "proxy") return 1;
    std::string rest;
    std::getline(std::cin, rest);
    initialize();
    const int rc = run_proxy(ip, static_cast<port_t>(port));
    finalize();
    return rc;
}
