# The relay tests that both relays pass, one executable per file, built by
# the Linux tree (tests/relay) and the Windows tree (tests/relay_windows),
# each with its platform's raw peer: the including directory's
# relay_peer.h (POSIX sockets there, Winsock here), found through the
# include directories that directory sets.
set(OVRA_RELAY_CONTRACT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(OVRA_RELAY_CONTRACT_LIBS ovra35_base ovra35_relay)

# Both roles of the stream protocol byte for byte, interleaved streams, loss,
# reconnection, removal, idle disconnection, finalize with connections in
# every state.
ovra_add_test(test_relay_contract_tcp SOURCES ${OVRA_RELAY_CONTRACT_DIR}/test_relay_contract_tcp.cpp
              LIBS ${OVRA_RELAY_CONTRACT_LIBS} TIMEOUT 180 LONG)
# The maximum message size both ways, what a header reserves before its
# payload comes, growing payload blocks, the send queue's bound. The largest
# payload read whole takes most of its time (1 GiB: over a minute on a busy
# machine).
ovra_add_test(test_relay_contract_bounds SOURCES ${OVRA_RELAY_CONTRACT_DIR}/test_relay_contract_bounds.cpp
              LIBS ${OVRA_RELAY_CONTRACT_LIBS} TIMEOUT 300 LONG)
# A connection whose messages the core holds past the bound is read again
# only once the core lets go.
ovra_add_test(test_relay_contract_hold SOURCES ${OVRA_RELAY_CONTRACT_DIR}/test_relay_contract_hold.cpp
              LIBS ${OVRA_RELAY_CONTRACT_LIBS} TIMEOUT 120)
# A second initialisation or start, calls before initialisation, a stop
# during traffic, finalize in every state.
ovra_add_test(test_relay_contract_lifecycle SOURCES ${OVRA_RELAY_CONTRACT_DIR}/test_relay_contract_lifecycle.cpp
              LIBS ${OVRA_RELAY_CONTRACT_LIBS} TIMEOUT 120)
# The users of a UDP port, what a datagram delivers, what the send step
# writes.
ovra_add_test(test_relay_contract_udp SOURCES ${OVRA_RELAY_CONTRACT_DIR}/test_relay_contract_udp.cpp
              LIBS ${OVRA_RELAY_CONTRACT_LIBS} TIMEOUT 120)
