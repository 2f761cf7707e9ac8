// Translation of a committed model into a SCIP problem (one instance, owned, freed at scope end).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "model.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"

namespace vln {

// SCIP's set-up of the model, which nothing can interrupt, would outlast the time left: the run
// ends at TIME_LIMIT before SCIP starts, as a run SCIP itself ends there (the text says why).
class SetupPastTimeLimit : public Error {
 public:
  explicit SetupPastTimeLimit(std::string text) : Error(VLN_ERROR_NOT_SUPPORTED, std::move(text)) {}
};

// A stop or TimeLimit came while SCIP's model was being set up: the run ends with status (as the
// stop test gave it) before SCIP starts.
class SetupStopped : public Error {
 public:
  explicit SetupStopped(int stop_status)
      : Error(VLN_ERROR_NOT_SUPPORTED, "The run was stopped while SCIP's model was set up"),
        status(stop_status) {}
  int status;
};

// One of SCIP's calls returned a failure code of SCIP's own (any but its lack of memory): not the
// caller's error but SCIP's, so the run ends with a status (NUMERIC) and the text, which names the
// call and the code, goes to the log.
class ScipCallFailed : public Error {
 public:
  ScipCallFailed(std::string text, scip::Retcode rc)
      : Error(VLN_ERROR_NUMERIC, std::move(text)), retcode(rc) {}
  scip::Retcode retcode;
};

class ScipModel {
 public:
  // Creates the SCIP instance with its default plugins and an empty problem.
  ScipModel(const scip::Api &api, const Model &m);
  ~ScipModel();
  ScipModel(const ScipModel &) = delete;
  ScipModel &operator=(const ScipModel &) = delete;

  // Throws, naming what failed, when rc is not SCIP's success code: Error with OUT_OF_MEMORY for
  // SCIP's lack of memory, ScipCallFailed for its other failure codes.
  void check(scip::Retcode rc, const char *what) const;
  // SCIP's time limit: what is left of seconds (kInf: none) since this instance was made (build()
  // sets it again for the time the build took).
  void set_time_limit(double seconds);
  // The stop test the set-up asks between its steps (and the convexity test within its own):
  // asked(data) gives the status that ends the run, 0 for none; build() then throws SetupStopped.
  void set_stop_test(int (*asked)(void *), void *data) {
    stop_asked_ = asked;
    stop_data_ = data;
  }
  // When SCIP's own time limit ends its run (max(): never).
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // SCIP's memory limit in bytes (kInf: none), which decides the objective's form.
  void set_memory_limit(double bytes) { memory_limit_ = bytes; }
  // Adds the columns, every constraint kind and the objective.
  void build();
  // Hands start values (VLN_UNDEFINED: none) to SCIP. A start that gives every column of a model
  // whose objective or quadratic rows SCIP carries in columns of its own goes as a whole solution,
  // those columns set from it: as a partial one, SCIP would complete it in a sub-solve that lets
  // continuous columns move around their values, which on a continuous model solves the whole
  // problem again and rarely ends at the start. Any other start goes as a partial solution.
  void add_start(const std::vector<double> &start);
  // True when SCIP's objective equals the model's (no auxiliary objective variables).
  bool objective_is_linear() const { return linear_objective_; }

  const scip::Api &api;
  scip::SCIP *scip = nullptr;
  ObjectiveShape objective_shape =
      ObjectiveShape::kUnknown;   // as the route found it, before build()
  std::vector<scip::Var *> vars;  // by model column

  // A term v x_i x_j of x'Qx.
  struct QuadTerm {
    int i, j;
    double v;
  };

 private:
  using Var = scip::Var;
  using Expr = scip::Expr;

  Var *new_var(double lb, double ub, double obj, int type);
  void add(scip::Cons *cons, const char *what);
  void linear(std::vector<Var *> v, std::vector<double> c, double lhs, double rhs);
  void indicator(Var *bin, std::vector<Var *> v, std::vector<double> c, double rhs);
  void nonlinear(Expr *e, double lhs, double rhs);
  Var *negated(Var *v);

  Expr *keep(Expr *e);
  // An expression made by one of SCIP's SCIPcreateExpr... calls (which all end with the pair
  // of owner arguments we leave empty), kept for release at the end.
  template <class F, class... A>
  Expr *made(F make, A... args) {
    Expr *e = nullptr;
    check(make(scip, &e, args..., nullptr, nullptr), "an expression");
    return keep(e);
  }
  Expr *var_expr(Var *v);
  Expr *value(double c);
  Expr *sum(std::vector<Expr *> terms, std::vector<double> coefs, double constant = 0.0);
  Expr *product(std::vector<Expr *> factors, double coef = 1.0);
  Expr *power(Expr *base, double exponent);
  Expr *exp(Expr *e);
  Expr *log(Expr *e);
  Expr *sin(Expr *e);
  Expr *cos(Expr *e);
  Expr *abs(Expr *e);
  Expr *tree(NLTreeView t);
  Expr *function(int type, Expr *x, double a);

  void add_columns();
  void add_rows();
  void count_lp_presolve_copies(const TermTable &rows);
  void add_objective();
  void add_quadratic_objective(double lhs, double rhs);
  void add_quadratic_row(const QConstr &q, double lhs, double rhs);
  // The products of a quadratic constraint: v1[k] * v2[k] * c[k].
  struct QuadRow {
    std::vector<Var *> v1, v2;
    std::vector<double> c;
    void add(Var *a, Var *b, double v) {
      v1.push_back(a);
      v2.push_back(b);
      c.push_back(v);
    }
  };
  struct ObjectiveColumn;
  void add_quadratic_part(const QuadTerm *first, const QuadTerm *last, int skip_square,
                          bool with_linear, double lhs, double rhs);
  void piece_row(ObjectiveColumn column, const QuadRow &q, double lhs, double rhs);
  void quadratic_constraint(const char *name, std::vector<Var *> lin, std::vector<double> lc,
                            const QuadRow &q, double scale, double lhs, double rhs,
                            const char *what);
  struct RowPiece;
  void add_row_pieces(const std::vector<RowPiece> &pieces);
  void linear_objective(std::vector<Var *> &v, std::vector<double> &c) const;
  bool products_fit(double seconds, size_t nterms, double elapsed) const;
  void end_past_time_limit(size_t nterms, double elapsed, const char *what) const;
  Var *row_column(const QuadTerm *first, const QuadTerm *last);
  void add_apart(std::vector<QuadTerm> &terms, double sign, bool with_linear, double lhs,
                 double rhs);
  void add_by_rows(std::vector<QuadTerm> &terms, bool with_linear, double lhs, double rhs);
  void spare_startup(const std::vector<QuadTerm> &pattern, size_t dim, double rate, bool many_terms,
                     double elapsed);
  void apply_time_limit();
  void add_general(const GenConstr &g);
  void add_extremum(Var *res, const std::vector<Var *> &ops, bool has_constant, double constant,
                    bool is_max);
  void add_pwl(Var *x, Var *y, const std::vector<double> &xs, const std::vector<double> &ys);
  void add_partial_start(const std::vector<double> &start);
  bool add_whole_start(const std::vector<double> &start);

  void ask_stop();

  const Model &m_;
  int (*stop_asked_)(void *) = nullptr;
  void *stop_data_ = nullptr;
  unsigned steps_ = 0;  // SCIP calls of the set-up, between which the stop test is asked
  std::chrono::steady_clock::time_point last_ask_{};  // the first step asks
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  double time_limit_ = kInf;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  double memory_limit_ = kInf;       // bytes
  size_t largest_products_ = 0;      // the most products of one constraint
  double lp_presolve_copies_ = 0.0;  // the entries SoPlex's presolve would copy for singletons
  size_t products_ = 0;              // the products of every quadratic expression so far
  double product_seconds_ = 0.0;     // SCIP's estimated start-up on them and on rows' columns y
  double curvature_seconds_ = 0.0;   // SCIP's dense curvature tests of the rows kept whole
  double soc_seconds_ = 0.0;         // its dense second-order cone tests of every constraint
  double inf_ = 1e20;
  bool linear_objective_ = true;
  // The columns that carry the objective: each bounds the terms of x'Qx it lists and, with
  // linear set, the objective's linear part, or, with rest set, all of the objective but its
  // constant.
  struct ObjectiveColumn {
    Var *t;
    std::vector<QuadTerm> terms;
    bool rest = false;
    bool linear = false;
  };
  std::vector<ObjectiveColumn> objective_columns_;
  // The columns t_k of a quadratic row given in pieces q_k (bounding them as an objective column
  // with neither rest nor linear bounds its terms), each in that row in place of its piece.
  std::vector<ObjectiveColumn> piece_columns_;
  // A piece q of a quadratic row given in pieces, lhs <= -t + q <= rhs with t its column, made
  // once the row's pieces are counted (see add_row_pieces).
  struct RowPiece {
    Var *t;
    QuadRow q;
    double lhs, rhs;
  };
  // While a quadratic row is given in pieces: its pieces so far (null while the objective is).
  std::vector<RowPiece> *row_pieces_ = nullptr;
  // The columns y = sum v x_j of the objective given by rows (add_by_rows), each with
  // its terms (i, j, v).
  struct RowColumn {
    Var *y;
    std::vector<QuadTerm> terms;
  };
  std::vector<RowColumn> row_columns_;
  bool other_columns_ = false;  // columns of SCIP's own beyond the model's and the objective's
  std::vector<char> in_rows_;   // by column: in a linear row
  std::vector<Var *> owned_;    // every variable we created, released at the end
  std::vector<Expr *> exprs_;
};

}  // namespace vln
