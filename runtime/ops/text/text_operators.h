// Registration of the "zyvo.text" operator family. Called only from the loader's list of operator
// families (register_builtin_operators), once per process.
#pragma once

namespace zyvo::rt::impl {

class OperatorRegistry;

// Enters every "zyvo.text" operator into `registry`.
void register_text(OperatorRegistry& registry);

}  // namespace zyvo::rt::impl
