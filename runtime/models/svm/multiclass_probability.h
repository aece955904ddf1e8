// Pairwise coupling of one-vs-one pair probabilities into class probabilities (the method of
// libsvm, with a floor on each updated probability). Called by the SVM probability path once per
// input row. Pure; allocates its own scratch; safe from any thread.
#pragma once

namespace zyvo::rt::impl {

// r: the k x k pair-probability matrix, row-major, r[i * k + j] the probability of class i
// against class j (the diagonal is not read); p receives the k class probabilities. Starts from
// 1/k each and runs at most max(100, k) sweeps, stopping once every |Qp[t] - pQp| is below
// 0.005 / k; each updated p[t] is raised to 1e-7 when below it, and p is not renormalised
// afterwards. NaN pair probabilities leave their terms out of the stopping test. k >= 1.
void multiclass_probability(int k, const double* r, double* p);

}  // namespace zyvo::rt::impl
