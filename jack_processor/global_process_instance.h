// The program's one processing instance. It is built during static
// initialisation, before main runs, so that its destructor is registered to
// run at process exit and takes down whatever still exists, also after exit().
#pragma once

#include "core/process_instance.h"

namespace vornix {

// main creates and stops the instance in it; the JACK process callback reads
// its `instance` handle, which main writes only while no JACK client is active.
extern ProcessInstance globalProcessInstance;

}  // namespace vornix
