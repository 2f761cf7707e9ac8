// Translation of a committed model into a SCIP problem (one instance, owned, freed at scope end).
#pragma once

#include <vector>

#include "model.hpp"
#include "scip_api.hpp"

namespace vln {

class ScipModel {
 public:
  // Creates the SCIP instance with its default plugins and an empty problem.
  ScipModel(const scip::Api &api, const Model &m);
  ~ScipModel();
  ScipModel(const ScipModel &) = delete;
  ScipModel &operator=(const ScipModel &) = delete;

  // Throws Error naming what failed when rc is not SCIP's success code.
  void check(scip::Retcode rc, const char *what) const;
  // Adds the columns, every constraint kind and the objective.
  void build();
  // Hands start values (VLN_UNDEFINED: none) to SCIP as a partial solution.
  void add_start(const std::vector<double> &start);
  // True when SCIP's objective equals the model's (no auxiliary objective variables).
  bool objective_is_linear() const { return linear_objective_; }

  const scip::Api &api;
  scip::SCIP *scip = nullptr;
  std::vector<scip::Var *> vars;  // by model column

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
  void add_objective();
  void add_general(const GenConstr &g);
  void add_extremum(Var *res, const std::vector<Var *> &ops, bool has_constant, double constant,
                    bool is_max);
  void add_pwl(Var *x, Var *y, const std::vector<double> &xs, const std::vector<double> &ys);

  const Model &m_;
  double inf_ = 1e20;
  bool linear_objective_ = true;
  std::vector<Var *> owned_;  // every variable we created, released at the end
  std::vector<Expr *> exprs_;
};

}  // namespace vln
