// termination.hpp — SIGTERM and SIGINT, the system's quit, from the first moment of the process. Until
// the application runs its own handler, a handler of ours only notes the signal, and start-up looks at
// the note at its steps: a later start leaves the gate, the primary runs its exit order at once.
#pragma once

namespace velloro::shell::app::termination {

// Installs the noting handler for both signals. Interrupted system calls resume (SA_RESTART).
void install() noexcept;

// One of the two signals arrived since `install`.
bool requested() noexcept;

}  // namespace velloro::shell::app::termination
