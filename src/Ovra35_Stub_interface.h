// Every stub component of both interfaces over one shared ovra_object: one
// stub that answers on both interface codes in every kind.
#pragma once

#include <Ovra35/ovra_object.h>

#include "Ovra35_Stub_example_broadcast.h"
#include "Ovra35_Stub_example_call.h"
#include "Ovra35_Stub_example_command.h"
#include "Ovra35_Stub_example_event.h"
#include "Ovra35_Stub_example_information.h"
#include "Ovra35_Stub_example_signal.h"
#include "Ovra35_Stub_sample_broadcast.h"
#include "Ovra35_Stub_sample_call.h"
#include "Ovra35_Stub_sample_command.h"
#include "Ovra35_Stub_sample_event.h"
#include "Ovra35_Stub_sample_information.h"
#include "Ovra35_Stub_sample_signal.h"

// Every base is inherited virtually, so each of these bases appears once in the final object even
// when another base also reaches it. The twelve components answer on both interface codes in every
// kind, and a concrete subclass must implement every pure virtual handler of all twelve before it
// can be instantiated.
class Stub_interface : public virtual Ovra35::ovra_object,
                       public virtual Stub_example_call,
                       public virtual Stub_example_signal,
                       public virtual Stub_example_event,
                       public virtual Stub_example_command,
                       public virtual Stub_example_information,
                       public virtual Stub_example_broadcast,
                       public virtual Stub_sample_call,
                       public virtual Stub_sample_signal,
                       public virtual Stub_sample_event,
                       public virtual Stub_sample_command,
                       public virtual Stub_sample_information,
                       public virtual Stub_sample_broadcast {
public:
    // Declared override, so some base has a virtual destructor, and deleting through a base
    // pointer runs this one.
    ~Stub_interface() override;
};
