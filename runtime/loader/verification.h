// The verification and warm-up cases a model file carries, run at load time on the freshly
// built executor (its pool already attached). Called by build_graph_executor on the loading
// thread; each case's predictions may spread over the model's pool.
#pragma once

#include "proto/zyvo.pb.h"
#include "runtime/graph/model_base.h"
#include "runtime/loader/case_entries.h"

namespace zyvo::rt::impl {

// Runs every case in file order and throws std::runtime_error "verification case <i>: ..." at
// the first expected output that is missing, has another element count or differs beyond
// |actual - expected| <= |expected| * rtol + atol (atol 1e-6 and rtol 1e-5 unless the file sets
// them). Expected outputs of STRING type are skipped; an expected NaN matches anything, an actual
// NaN against a number never matches. Failures of the predictions themselves pass through.
void run_verification(const zyvo::ModelVerification& verification, const ModelBase& model,
                      const CaseEntryMap& entries);

// Runs each case max(repeat, 1) times (at most 1000) and discards the results; failures pass
// through.
void run_warmup(const zyvo::RuntimeWarmup& warmup, const ModelBase& model,
                const CaseEntryMap& entries);

}  // namespace zyvo::rt::impl
