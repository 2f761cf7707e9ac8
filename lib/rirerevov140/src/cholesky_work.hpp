// The sparse Cholesky factorisation that tells the work of its numeric step before it runs.
#pragma once

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

namespace vln {

// Eigen's sparse Cholesky factorisation with the approximate minimum degree ordering. After its
// symbolic analysis (analyzePattern), work() is about the operations of the numeric one: the sum
// of the squared column counts of the factor.
class AmdCholesky : public Eigen::SimplicialLLT<Eigen::SparseMatrix<double, Eigen::ColMajor, int>,
                                                Eigen::Lower, Eigen::AMDOrdering<int>> {
 public:
  double work() const {
    double w = 0.0;
    for (Eigen::Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      double c = 1.0 + m_nonZerosPerCol[j];
      w += c * c;
    }
    return w;
  }
};

}  // namespace vln
