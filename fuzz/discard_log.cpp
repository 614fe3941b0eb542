// Linked into every target: the agent's process log is dropped for the whole run. A target runs
// thousands of inputs a second and checks what the code returns; a log line per input would only
// fill the disk and slow the run. libFuzzer's own output is untouched.
#include "internal/logger/logger.hpp"

namespace {

const bool kLogDiscarded = (rc::logger::DiscardProcessLog(), true);

}  // namespace
