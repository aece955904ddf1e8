// The one list of operator families: fills the process-wide OperatorRegistry with every built-in
// operator. Called by graph construction before a graph is built; safe to call from any number of
// threads at once: the first call registers, every other call waits for it and then does nothing.
#pragma once

namespace zyvo::rt::impl {

// Fills the registry once per process. After the first call returns, the registry never changes.
void register_builtin_operators();

}  // namespace zyvo::rt::impl
