// Registration of the "zyvo.core" operator family. Called only from the loader's list of operator
// families (register_builtin_operators), once per process, before any graph is built.
#pragma once

namespace zyvo::rt::impl {

class OperatorRegistry;

// Enters every "zyvo.core" operator into `registry`.
void register_core(OperatorRegistry& registry);

}  // namespace zyvo::rt::impl
