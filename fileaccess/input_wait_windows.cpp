#include "fileaccess/input_wait.h"

namespace fileaccess {

// The system itself enforces the holds: nothing to see to while waiting.
void wait_for_input(int /*fd*/) {}

}  // namespace fileaccess
