// Every proxy component of both interfaces over one shared
// ovra_proxy_object, which comes in through the components.
#pragma once

#include "Ovra35_Proxy_example_broadcast.h"
#include "Ovra35_Proxy_example_call.h"
#include "Ovra35_Proxy_example_command.h"
#include "Ovra35_Proxy_example_event.h"
#include "Ovra35_Proxy_example_information.h"
#include "Ovra35_Proxy_example_signal.h"
#include "Ovra35_Proxy_sample_broadcast.h"
#include "Ovra35_Proxy_sample_call.h"
#include "Ovra35_Proxy_sample_command.h"
#include "Ovra35_Proxy_sample_event.h"
#include "Ovra35_Proxy_sample_information.h"
#include "Ovra35_Proxy_sample_signal.h"

// Joins all twelve proxy components, so a derived class must still override each component's pure
// virtual typed callback, such as on_sample_broadcast, before it can be created. Example and
// sample components inherit the same library bases, so unqualified names like cancel or signal
// would be ambiguous here, and the prefixed wrappers pick the component. As virtual bases, the
// components are constructed by the most derived class, by their default constructors unless it
// names others.
class Proxy_interface : public virtual Proxy_example_broadcast,
                        public virtual Proxy_example_call,
                        public virtual Proxy_example_command,
                        public virtual Proxy_example_event,
                        public virtual Proxy_example_information,
                        public virtual Proxy_example_signal,
                        public virtual Proxy_sample_broadcast,
                        public virtual Proxy_sample_call,
                        public virtual Proxy_sample_command,
                        public virtual Proxy_sample_event,
                        public virtual Proxy_sample_information,
                        public virtual Proxy_sample_signal {
public:
    ~Proxy_interface() override;
};
