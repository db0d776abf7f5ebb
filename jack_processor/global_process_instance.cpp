#include "jack_processor/global_process_instance.h"

namespace vornix {

// Constructed with the linked library: no instance, no update thread, no
// pending metadata, web server -1, and a parameters handle from the library.
// A null parameters handle throws std::bad_alloc, which ends the process
// before main.
ProcessInstance globalProcessInstance;

}  // namespace vornix
