// The verification and warm-up cases a model file carries, run at load time on the freshly
// built executor (its pool already attached). Called by build_graph_executor on the loading
// thread; each case's predictions may spread over the model's pool.
#pragma once

#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/core/model_types.h"
#include "runtime/graph/model_base.h"
#include "runtime/loader/case_entries.h"
#include "runtime/loader/load_work.h"

namespace zyvo::rt::impl {

// Both charge their runs to the load's work allowance through `work` (which refuses a file whose
// cases would pass it), and throw std::runtime_error at the first answered output that contradicts
// its entry in `declared`: "verification case 0: output 'label' answers INT64; the model declares
// INT32" (or "warm-up case 0: ..."), and likewise "answers 2 columns; the model declares 3" where
// the declared shape fixes a width (two or more dimensions, those after the first multiplying to a
// positive number). A declared type outside BOOL..BYTES is not compared; BYTES is text, which a
// STRING answer gives.

// Runs every case in file order and throws std::runtime_error "verification case <i>: ..." at
// the first output that contradicts its declaration, or expected output that is missing, has
// another element count or differs beyond |actual - expected| <= |expected| * rtol + atol (atol
// 1e-6 and rtol 1e-5 unless the file sets them). Expected outputs of STRING type are skipped; an
// expected NaN matches anything, an actual NaN against a number never matches. Failures of the
// predictions themselves pass through.
void run_verification(const zyvo::ModelVerification& verification, const ModelBase& model,
                      const CaseEntryMap& entries,
                      const std::vector<::zyvo::rt::OutputSpec>& declared, const CaseWork& work);

// Runs each case max(repeat, 1) times (at most 1000) and discards the results once the first
// run's outputs have met their declarations; failures pass through.
void run_warmup(const zyvo::RuntimeWarmup& warmup, const ModelBase& model,
                const CaseEntryMap& entries, const std::vector<::zyvo::rt::OutputSpec>& declared,
                const CaseWork& work);

}  // namespace zyvo::rt::impl
