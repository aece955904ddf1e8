// Registration of the "zyvo.feature" and "zyvo.ml" operator family. Called only from the loader's
// list of operator families (register_builtin_operators), once per process.
#pragma once

namespace zyvo::rt::impl {

class OperatorRegistry;

// Enters every "zyvo.feature" and "zyvo.ml" operator into `registry`.
void register_features(OperatorRegistry& registry);

}  // namespace zyvo::rt::impl
