// The stub and proxy registries: a stub's port (and name) and a proxy's stub
// address, entered once the relay has opened the listener or the
// connection, and left when the relay has let it go. The caller holds
// mutex_01 for writing.
#include "../INet_Relay/inet_relay.h"
#include "Ovra_processor.h"

namespace Ovra35 {

ovra_err_t Ovra_processor::create_stub(const char* name, port_t* port, Stub_adapter* stub) {
    if (name && named_local_stubes.count(name)) return OVRA_ERR_ALREADY_USED_NAME_;
    if (*port != 0 && local_stubes.count(*port)) return OVRA_ERR_ALREADY_USED_ADDR_;
    const ovra_err_t opened = add_server(port);
    if (opened != OVRA_ERR_NONE_) return opened;
    local_stubes[*port] = stub;
    if (name) named_local_stubes[name] = *port;
    return OVRA_ERR_NONE_;
}

void Ovra_processor::destroy_stub(port_t port) {
    del_server(port);
    local_stubes.erase(port);
    for (auto it = named_local_stubes.begin(); it != named_local_stubes.end();) {
        if (it->second == port)
            it = named_local_stubes.erase(it);
        else
            ++it;
    }
}

ovra_err_t Ovra_processor::create_proxy(ovra_addr_t stub_addr, Proxy_adapter* proxy) {
    if (remote_stubes.count(stub_addr)) return OVRA_ERR_ALREADY_USED_ADDR_;
    const ovra_err_t opened = add_client(stub_addr);
    if (opened != OVRA_ERR_NONE_) return opened;
    remote_stubes[stub_addr] = proxy;
    return OVRA_ERR_NONE_;
}

// The removed proxy's connection closes on its own: it sends what was
// queued, but hands nothing it reads to this process, and reports its end
// only while no newer proxy has the address (the relays). A newer proxy's
// requests to the stub are keyed like this one's, so a report that came
// later would fail them, and a reply read later could answer one of them:
// the callers still waiting for this proxy's replies fail now, as on a loss
// of the connection.
void Ovra_processor::destroy_proxy(ovra_addr_t stub_addr) {
    del_client(stub_addr);
    remote_stubes.erase(stub_addr);
    fail_returns_of_removed_proxy(stub_addr);
}

}  // namespace Ovra35
