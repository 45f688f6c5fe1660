/*
 * Out-of-line destructor definition; it adds no behaviour of its own.
 */
#include "Ovra35_Stub_interface.h"

Stub_interface::~Stub_interface() = default;
