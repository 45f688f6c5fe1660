/*
 * Holds only the out-of-line, defaulted destructor of Proxy_interface.
 */
#include "Ovra35_Proxy_interface.h"

Proxy_interface::~Proxy_interface() = default;
