// Files and JSON solutions: model files read back by HiGHS and stated element by element, round
// trips of the library's own formats, gzip (cut short too), the JSON solution, refusals, and the
// batch worker solving stored requests.
#include <stdlib.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <interfaces/highs_c_api.h>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::add_var;
using vlntest::delem;
using vlntest::Fixture;
using vlntest::ielem;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory under /tmp for one test. The tests declare it before their Fixture, and
// locals are destroyed in reverse order, so the model and its environment go first and the files
// they may still name, such as a log, are removed last.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/vln-files-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure through ec instead of throwing, which
    // a destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Gives a std::string because the callers need c_str() for the C interface and plain
  // concatenation for expected messages.
  std::string operator/(const char *name) const { return (path / name).string(); }
};

// Reads in binary mode, so the bytes can be compared exactly, gzip data included. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns whatever could be decompressed: gzread gives 0 at the end and a negative number on an
// error, and both stop the loop with the earlier bytes kept. That lets a cut stream be inspected
// as well. A file that does not open gives an empty string.
std::string gunzip(const std::string &name) {
  gzFile g = gzopen(name.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while (g != nullptr && (n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, n);
  if (g != nullptr) gzclose(g);
  return out;
}

// max 3x + 2y + 5  s.t.  cap: x + y <= 4,  mix: x + 3y <= 7,  0 <= x <= 3,  y >= 0  -> 16;
// with `integral`, y is an integer column.
void production(VLNmodel *m, bool integral = false) {
  // The optimum is x = 3, y = 1: cap holds with 3 + 1 = 4, mix with 3 + 3 = 6, and the objective
  // is 9 + 2 + 5 = 16. Since y is already whole there, the integer variant has the same optimum,
  // and tests can expect 16 from both.
  add_var(m, 3, 0, 3, VLN_CONTINUOUS, "x");
  add_var(m, 2, 0, VLN_INFINITY, integral ? VLN_INTEGER : VLN_CONTINUOUS, "y");
  add_row(m, {0, 1}, {1, 1}, '<', 4, "cap");
  add_row(m, {0, 1}, {1, 3}, '<', 7, "mix");
  CHECK_EQ(VLNsetintattr(m, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNsetdblattr(m, "ObjCon", 5), 0);
  // The additions and attribute writes are pending until this commit, so callers get a model that
  // is ready to write or solve.
  CHECK_EQ(VLNupdatemodel(m), 0);
}

// Solves a model file with HiGHS directly: the file must say the same model.
double highs_objective(const std::string &name) {
  void *h = Highs_create();
  Highs_setBoolOptionValue(h, "output_flag", 0);
  // A value that none of the tested models has as its optimum. It is returned unchanged when
  // reading or solving fails, so a broken file shows up as a wrong objective in the caller's
  // comparison.
  double obj = -12345;
  if (Highs_readModel(h, name.c_str()) != kHighsStatusError && Highs_run(h) != kHighsStatusError)
    Highs_getDoubleInfoValue(h, "objective_function_value", &obj);
  Highs_destroy(h);
  return obj;
}

}  // namespace

// Writes one model in several formats and lets an independent solver judge them. The integer
// variant is used so that the files must also carry a column type.
TEST(model_files_say_the_same_model) {
  TempDir dir;
  Fixture f;
  production(f.model, true);
  // M.LP shows that the suffix is matched without regard to case. The two anon files use the
  // formats that replace the model's own names by generic ones.
  for (const char *name : {"m.lp", "m.mps", "M.LP", "anon.rlp", "anon.rew"}) {
    std::string path = dir / name;
    CHECK_EQ(VLNwrite(f.model, path.c_str()), 0);
    // HiGHS picks the format by its own (lower-case, plain) suffix.
    std::string plain = dir / "copy";
    // The test looks for "lp" in either case, so m.lp, M.LP and anon.rlp are copied to copy.lp,
    // while m.mps and anon.rew go to copy.mps.
    plain += std::string(name).find("lp") != std::string::npos ||
                     std::string(name).find("LP") != std::string::npos
                 ? ".lp"
                 : ".mps";
    // Several names map to the same copy, so without overwrite_existing the second LP file would
    // make copy_file throw.
    fs::copy_file(path, plain, fs::copy_options::overwrite_existing);
    CHECK_NEAR(highs_objective(plain), 16.0);
    bool generic = std::strstr(name, "anon") != nullptr;
    // The row name "cap" must be missing from the generic files and present in the others, hence
    // the comparison of two booleans instead of a plain check.
    CHECK_EQ(slurp(path).find("cap") == std::string::npos, generic);
  }
  std::string gz = dir / "m.mps.gz";
  CHECK_EQ(VLNwrite(f.model, gz.c_str()), 0);
  // 1f 8b are the two bytes that open a gzip stream, so this shows that the suffix really led to
  // compression.
  CHECK(slurp(gz).substr(0, 2) == "\x1f\x8b");
  // Compares with the m.mps written in the loop above, so the loop has to run first. It also
  // requires that writing the same model twice gives the same bytes.
  CHECK(gunzip(gz) == slurp(dir / "m.mps"));
}

// Writes the result of one solve to files and reads it into an unsolved copy, so that the values
// found in the copy can only have come from the files.
TEST(solution_start_and_basis_files_round_trip) {
  TempDir dir;
  Fixture f;
  production(f.model);
  std::string sol = dir / "a.sol", mst = dir / "a.mst", bas = dir / "a.bas.gz";
  // Before the solve there is neither a solution nor a basis to write, and each refusal has to say
  // which one is lacking. These calls must therefore stay ahead of VLNoptimize.
  CHECK_FAILS(VLNwrite(f.model, sol.c_str()), VLN_ERROR_DATA_NOT_AVAILABLE, f, "no solution");
  CHECK_FAILS(VLNwrite(f.model, bas.c_str()), VLN_ERROR_DATA_NOT_AVAILABLE, f, "no basis");
  CHECK_EQ(VLNoptimize(f.model), 0);
  for (const std::string &name : {sol, mst, bas}) CHECK_EQ(VLNwrite(f.model, name.c_str()), 0);
  CHECK(slurp(sol).find("# Objective value = 16") != std::string::npos);

  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
  // The .sol file supplies the Start values here, and the basis is read through gzip because its
  // name ends in .gz.
  for (const std::string &name : {sol, bas}) CHECK_EQ(VLNread(copy, name.c_str()), 0);
  // Reads are attribute writes: they show after the next commit.
  CHECK_EQ(delem(copy, "Start", 0), VLN_UNDEFINED);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  for (int j = 0; j < 2; ++j) {
    CHECK_NEAR(delem(copy, "Start", j), delem(f.model, "X", j));
    CHECK_EQ(ielem(copy, "VBasis", j), ielem(f.model, "VBasis", j));
  }
  for (int i = 0; i < 2; ++i) CHECK_EQ(ielem(copy, "CBasis", i), ielem(f.model, "CBasis", i));

  // Unknown names in a start file are skipped; bad numbers refuse the whole file.
  std::string odd = dir / "odd.mst";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // VLNread opens the file. Only y is named in it by a known name, which leaves the start value of
  // x as it was.
  std::ofstream(odd) << "# start\nnobody 4\ny 1.5\n";
  CHECK_EQ(VLNread(copy, odd.c_str()), 0);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  CHECK_EQ(delem(copy, "Start", 1), 1.5);
  // Opening the stream again truncates the file. Its first line is valid and its second is not,
  // which is what can tell a whole refusal from a partial one.
  std::ofstream(odd) << "x 2\ny many\n";
  CHECK_EQ(VLNread(copy, odd.c_str()), VLN_ERROR_FILE_READ);
  CHECK(std::strstr(VLNgetmerrormsg(copy), "Line 2") != nullptr);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  // x still has the start 3 that came from the solution file. Had the first line been kept, the
  // commit just before would have made it 2.
  CHECK_EQ(delem(copy, "Start", 0), delem(f.model, "X", 0));  // x 2 was not applied
  VLNfreemodel(copy);
}

// Sets parameters and attributes on one model, writes both kinds of file, and reads them into a
// second model that shares only the matrix coefficients.
TEST(parameter_and_attribute_files_round_trip) {
  TempDir dir;
  Fixture f;
  production(f.model);
  // The parameters are set on the model's own environment, since writing the .prm file through the
  // model has to pick them up from there.
  VLNenv *env = VLNgetenv(f.model);
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", 12.5), 0);
  CHECK_EQ(VLNsetintparam(env, "Threads", 2), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Start", 1, 2.0), 0);
  CHECK_EQ(VLNsetintattrelement(f.model, "BranchPriority", 0, 3), 0);
  CHECK_EQ(VLNsetintattrelement(f.model, "Lazy", 1, 1), 0);
  // The blank in the name checks that the attribute file can carry a name that a format split at
  // blanks would break.
  CHECK_EQ(VLNsetstrattrelement(f.model, "VarName", 1, "y plus"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  std::string prm = dir / "p.prm", attr = dir / "a.attr";
  CHECK_EQ(VLNwrite(f.model, prm.c_str()), 0);
  CHECK_EQ(VLNwrite(f.model, attr.c_str()), 0);

  // The same matrix with every other setting different: the files carry all of them.
  Fixture g;
  // Types, bounds, names, objective, senses and right-hand sides all differ from the first model,
  // so a value that was not carried over cannot match by accident in the checks below.
  add_var(g.model, 0, 0, 1, VLN_BINARY, "p");
  add_var(g.model, 0, 0, 1, VLN_BINARY, "q");
  add_row(g.model, {0, 1}, {1, 1}, '>', 0, nullptr);
  add_row(g.model, {0, 1}, {1, 3}, '>', 0, nullptr);
  CHECK_EQ(VLNupdatemodel(g.model), 0);
  CHECK_EQ(VLNread(g.model, prm.c_str()), 0);
  CHECK_EQ(VLNread(g.model, attr.c_str()), 0);
  CHECK_EQ(VLNupdatemodel(g.model), 0);
  double limit = 0;
  int threads = 0;
  CHECK_EQ(VLNgetdblparam(VLNgetenv(g.model), "TimeLimit", &limit), 0);
  CHECK_EQ(VLNgetintparam(VLNgetenv(g.model), "Threads", &threads), 0);
  CHECK(limit == 12.5 && threads == 2);
  char *name = nullptr;
  CHECK_EQ(VLNgetstrattrelement(g.model, "VarName", 1, &name), 0);
  CHECK(name != nullptr && std::string(name) == "y plus");
  CHECK_EQ(delem(g.model, "UB", 0), 3.0);
  CHECK_EQ(delem(g.model, "Start", 1), 2.0);
  CHECK_EQ(ielem(g.model, "BranchPriority", 0), 3);
  CHECK_EQ(ielem(g.model, "Lazy", 1), 1);
  char sense = 0;
  CHECK_EQ(VLNgetcharattrelement(g.model, "Sense", 0, &sense), 0);
  CHECK_EQ(sense, '<');
  // Solving tests the attributes that are not read back one by one: 16 needs the objective
  // coefficients, the constant 5, the maximize sense and the right-hand sides 4 and 7 to have
  // arrived together.
  CHECK_EQ(VLNoptimize(g.model), 0);
  double obj = 0;
  CHECK_EQ(VLNgetdblattr(g.model, "ObjVal", &obj), 0);
  CHECK_NEAR(obj, 16.0);

  // A bad line refuses the whole file: nothing before it is applied.
  std::ofstream(prm) << "Threads 3\nTimeLimit -4\n";
  CHECK_FAILS(VLNread(g.model, prm.c_str()), VLN_ERROR_VALUE_OUT_OF_RANGE, g, "Line 2");
  CHECK_EQ(VLNgetintparam(VLNgetenv(g.model), "Threads", &threads), 0);
  CHECK_EQ(threads, 2);
  // There are two columns, so one UB value does not fit. The LB list before it is correct and
  // would raise both lower bounds to 1 if it were applied early.
  std::ofstream(attr) << R"({"Vars": {"LB": [1, 1], "UB": [5]}})";
  CHECK_FAILS(VLNread(g.model, attr.c_str()), VLN_ERROR_FILE_READ, g, "one value for each");
  // X is a result of solving, so it is refused although its list has the right length.
  std::ofstream(attr) << R"({"Vars": {"LB": [1, 1], "X": [5, 5]}})";
  CHECK_FAILS(VLNread(g.model, attr.c_str()), VLN_ERROR_FILE_READ, g, "not a settable");
  // The outer brace is not closed, so this text fails as JSON before its attributes can count.
  std::ofstream(attr) << R"({"Vars": {"LB": [1, 1]})";
  CHECK_FAILS(VLNread(g.model, attr.c_str()), VLN_ERROR_FILE_READ, g, "Invalid JSON");
  // The commit is needed before the check: a lower bound left pending by one of the refused files
  // would otherwise stay hidden.
  CHECK_EQ(VLNupdatemodel(g.model), 0);
  CHECK_EQ(delem(g.model, "LB", 0), 0.0);
}

TEST(json_solution_text_and_file) {
  TempDir dir;
  Fixture f;
  production(f.model);
  // Starts as a non-null value that points nowhere useful, so that the null check below proves the
  // failed call cleared it.
  char *text = reinterpret_cast<char *>(1);
  CHECK_FAILS(VLNgetjsonsolution(f.model, &text), VLN_ERROR_DATA_NOT_AVAILABLE, f, "no solution");
  CHECK(text == nullptr);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(VLNgetjsonsolution(f.model, &text), 0);
  // The text is copied and then given back with VLNfree, since the caller owns the string the
  // library returned.
  std::string json = text != nullptr ? text : "";
  VLNfree(text);
  // The numbers are matched as compact text: 16 and 3 must appear without rounding noise, and X
  // must directly follow the name it belongs to.
  for (const char *part : {"\"Status\":2", "\"ObjVal\":16", "\"VarName\":\"x\",\"X\":3",
                           "\"ConstrName\":\"cap\"", "\"Pi\":"})
    if (json.find(part) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, std::string("JSON lacks ") + part + ": " + json);
  std::string file = dir / "s.json";
  CHECK_EQ(VLNwrite(f.model, file.c_str()), 0);
  // The file must hold the same bytes as the string, so the two ways to get the JSON cannot drift
  // apart.
  CHECK(slurp(file) == json);
  CHECK_EQ(VLNgetjsonsolution(f.model, nullptr), VLN_ERROR_NULL_ARGUMENT);
}

// Runs a table of bad names through reading and writing, then tries a model that the formats
// cannot state. Code and message are both checked, as several rows share a code.
TEST(file_calls_refuse_bad_names_and_unwritable_models) {
  TempDir dir;
  Fixture f;
  production(f.model);
  struct Case {
    std::string name;
    bool read;
    int code;
    const char *part;
  } cases[] = {
      {dir / "a.txt", false, VLN_ERROR_INVALID_ARGUMENT, "Unknown file type"},
      {dir / "a.lp.bz2", false, VLN_ERROR_NOT_SUPPORTED, "compression"},
      {dir / "no/such/dir/a.lp", false, VLN_ERROR_FILE_WRITE, "Unable to open"},
      {dir / "a.dua", false, VLN_ERROR_NOT_SUPPORTED, ".dua files"},
      {"", false, VLN_ERROR_INVALID_ARGUMENT, "Empty file name"},
      {dir / "missing.mst", true, VLN_ERROR_FILE_READ, "Unable to open"},
      {dir / "a.lp", true, VLN_ERROR_NOT_SUPPORTED, "cannot be read"},
  };
  // The last row reads a.lp, which does not exist, and still expects "cannot be read" and not
  // "Unable to open": the type is judged before the file is opened.
  for (const Case &c : cases) {
    if (c.read)
      CHECK_FAILS(VLNread(f.model, c.name.c_str()), c.code, f, c.part);
    else
      CHECK_FAILS(VLNwrite(f.model, c.name.c_str()), c.code, f, c.part);
  }
  CHECK_EQ(VLNwrite(f.model, nullptr), VLN_ERROR_NULL_ARGUMENT);
  add_var(f.model, 0, 0, VLN_INFINITY, VLN_CONTINUOUS, "t");
  // Ties the new column 2 to column 0 by an absolute value, which is enough to make the model
  // unwritable in both formats.
  CHECK_EQ(VLNaddgenconstrAbs(f.model, "g", 2, 0), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  for (const char *name : {"gen.lp", "gen.mps"}) {
    std::string path = dir / name;
    CHECK_FAILS(VLNwrite(f.model, path.c_str()), VLN_ERROR_NOT_SUPPORTED, f,
                "general constraints, which the format cannot express");
    // The refusal has to come before the file is created, so that no empty or half-written model
    // is left behind.
    CHECK(!fs::exists(path));
  }
}

// Submits each model as a batch, drops the model, and fetches the outcome by its id. The last part
// damages a stored request to see how the worker reports it.
TEST(batch_worker_solves_submitted_requests) {
  TempDir dir;
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing. production itself
    // cannot be used here: its default argument is not part of its type.
    void (*build)(VLNmodel *);
    int status;
    const char *part;  // in the solution (completed) or the error message (failed)
  } cases[] = {
      {"lp", [](VLNmodel *m) { production(m); }, VLN_BATCH_COMPLETED, "\"ObjVal\":16"},
      {"mip", [](VLNmodel *m) { production(m, true); }, VLN_BATCH_COMPLETED, "\"Status\":2"},
      {"infeasible",
       [](VLNmodel *m) {
         production(m);
         // x has the upper bound 3, so x >= 10 makes the model infeasible. The batch still counts
         // as completed, because infeasibility is an answer and not a failure.
         add_row(m, {0}, {1}, '>', 10, nullptr);
       },
       VLN_BATCH_COMPLETED, "\"Status\":3"},
      {"multiobj",
       [](VLNmodel *m) {
         production(m);
         int i = 0;
         double v = 1;
         CHECK_EQ(VLNsetobjectiven(m, 1, 0, 1, 0, 0, "second", 0, 1, &i, &v), 0);
         CHECK_EQ(VLNaddqpterms(m, 1, &i, &i, &v), 0);
       },
       VLN_BATCH_FAILED, "multiple objectives"},
      // Every kind of stored object travels through the request: the worker rebuilds them all
      // and only then finds what the solver cannot take.
      {"every kind",
       [](VLNmodel *m) {
         production(m);
         // This becomes column 2, the binary that the indicator constraint below depends on.
         add_var(m, 0, 0, 1, VLN_BINARY, "b");
         int ind[] = {0, 1}, types[] = {VLN_SOS_TYPE2}, beg[] = {0};
         // The points (0,0), (1,2), (3,3) give slopes 2 and 0.5. The same arrays serve the
         // piecewise constraint and the piecewise objective.
         double val[] = {1, 2}, px[] = {0, 1, 3}, py[] = {0, 2, 3};
         CHECK_EQ(VLNaddrangeconstr(m, 2, ind, val, 1.0, 2.0, "range"), 0);
         CHECK_EQ(VLNaddqconstr(m, 1, ind, val, 2, ind, ind, val, '<', 9.0, "q"), 0);
         CHECK_EQ(VLNaddsos(m, 1, 2, types, beg, ind, val), 0);
         CHECK_EQ(VLNaddgenconstrAbs(m, "abs", 0, 1), 0);
         CHECK_EQ(VLNaddgenconstrIndicator(m, "ind", 2, 0, 1, ind, val, '>', 1.0), 0);
         CHECK_EQ(VLNaddgenconstrPWL(m, "pwl", 0, 1, 3, px, py), 0);
         // An expression tree in arrays: node 0 is the sine with parent -1 as the root, node 1 is
         // its child, and the data value 1 names column 1. The constraint is sin(y) = 0.5.
         int op[] = {VLN_OPCODE_SIN, VLN_OPCODE_VARIABLE}, par[] = {-1, 0};
         double data[] = {-1, 1};
         CHECK_EQ(VLNaddnlconstr(m, 2, op, data, par, '=', 0.5, "nl"), 0);
         CHECK_EQ(VLNsetobjectiven(m, 1, 2, 1.0, 0.0, 0.0, "second", 1.0, 1, ind, val), 0);
         CHECK_EQ(VLNsetpwlobj(m, 0, 3, px, py), 0);
         CHECK_EQ(VLNaddqpterms(m, 1, ind, ind, val), 0);
         CHECK_EQ(VLNupdatemodel(m), 0);
       },
       VLN_BATCH_FAILED, "multiple objectives"},
  };
  for (const Case &c : cases) {
    Fixture f;
    // Has to be set before VLNnewmodel, because a model takes a copy of the environment's
    // parameters when it is created.
    CHECK_EQ(VLNsetstrparam(f.env, "BatchDir", dir.path.c_str()), 0);
    VLNmodel *m = nullptr;
    CHECK_EQ(VLNnewmodel(f.env, &m, c.name, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    c.build(m);
    char id[512];
    CHECK_EQ(VLNoptimizebatch(m, id), 0);
    // The model is freed before the result is asked for, so the batch has to live from its stored
    // request alone.
    VLNfreemodel(m);
    VLNbatch *b = nullptr;
    CHECK_EQ(VLNgetbatch(f.env, id, &b), 0);
    CHECK_EQ(VLNupdatebatch(b), 0);
    // The error code starts at -1, so the 0 expected for a completed batch must have been written
    // by the call.
    int status = 0, code = -1;
    CHECK_EQ(VLNgetbatchintattr(b, "BatchStatus", &status), 0);
    CHECK_EQ(VLNgetbatchintattr(b, "BatchErrorCode", &code), 0);
    CHECK_EQ(status, c.status);
    std::string found;
    if (status == VLN_BATCH_COMPLETED) {
      CHECK_EQ(code, 0);
      char *json = nullptr;
      CHECK_EQ(VLNgetbatchjsonsolution(b, &json), 0);
      found = json != nullptr ? json : "";
      VLNfree(json);
    } else {
      CHECK_EQ(code, VLN_ERROR_NOT_SUPPORTED);
      char *msg = nullptr;
      CHECK_EQ(VLNgetbatchstrattr(b, "BatchErrorMessage", &msg), 0);
      found = msg != nullptr ? msg : "";
    }
    // Solution text and error message end up in the same string, so one search serves both
    // outcomes, and the report shows what was found instead.
    if (found.find(c.part) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, std::string(c.name) + ": " + found);
    VLNfreebatch(b);
  }

  // A request damaged in the store fails with the reason instead of crashing the worker.
  Fixture f;
  CHECK_EQ(VLNsetstrparam(f.env, "BatchDir", dir.path.c_str()), 0);
  VLNmodel *m = nullptr;
  CHECK_EQ(VLNnewmodel(f.env, &m, "bad", 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  production(m);
  char id[512];
  CHECK_EQ(VLNoptimizebatch(m, id), 0);
  VLNfreemodel(m);
  // The id is also the name of the request's directory inside BatchDir.
  std::string request = slurp((dir.path / id / "request.json").string());
  size_t at = request.find("\"terms\":[[0,");
  CHECK(at != std::string::npos);
  // The 12 characters replaced are exactly the searched text. The result is still valid JSON, but
  // its first term names column 77 in a model with two, so the index check has to catch it and not
  // the parser.
  request.replace(at, 12, "\"terms\":[[77,");
  // Written back before VLNgetbatch and VLNupdatebatch, which works only because the request is
  // not solved at submission.
  std::ofstream((dir.path / id / "request.json").string()) << request;
  VLNbatch *b = nullptr;
  CHECK_EQ(VLNgetbatch(f.env, id, &b), 0);
  CHECK_EQ(VLNupdatebatch(b), 0);
  int status = 0, code = 0;
  CHECK_EQ(VLNgetbatchintattr(b, "BatchStatus", &status), 0);
  CHECK_EQ(VLNgetbatchintattr(b, "BatchErrorCode", &code), 0);
  CHECK_EQ(status, VLN_BATCH_FAILED);
  CHECK_EQ(code, VLN_ERROR_INDEX_OUT_OF_RANGE);
  VLNfreebatch(b);
}

// Compares the writers' text with literal expectations, so a change in spacing, order or number
// format fails even where a reader would accept it.
TEST(model_writers_state_every_element) {
  TempDir dir;
  Fixture f(0);  // update mode 0: a range is kept as one two-sided row
  VLNmodel *m = f.model;
  // The names cover the awkward cases: brackets, a blank, an LP keyword and no name at all. The LP
  // text shows them as x[0], y%20z, %65nd and C4, where % is followed by the character's
  // hexadecimal code.
  add_var(m, 1, 0, 4, VLN_CONTINUOUS, "x[0]");
  add_var(m, -1, -2, 3, VLN_INTEGER, "y z");
  add_var(m, 2, 0, 1, VLN_BINARY, "end");
  add_var(m, 0, 1, 5, VLN_SEMICONT, "s");
  add_var(m, 0, -VLN_INFINITY, VLN_INFINITY, VLN_CONTINUOUS, nullptr);
  CHECK_EQ(VLNupdatemodel(m), 0);
  int ind[] = {0, 1, 4};
  double val[] = {1, -1, 2};
  CHECK_EQ(VLNaddrangeconstr(m, 3, ind, val, -1, 6, "band"), 0);
  add_row(m, {2, 3}, {1, 1}, '>', 1, "pick");
  int qi[] = {0, 0}, qj[] = {0, 1};
  double qv[] = {1.5, -2};
  CHECK_EQ(VLNaddqconstr(m, 1, ind, val, 2, qi, qj, qv, '<', 9, "disc"), 0);
  CHECK_EQ(VLNaddqpterms(m, 2, qi, qj, qv), 0);
  int types[] = {VLN_SOS_TYPE1}, beg[] = {0}, members[] = {0, 3};
  double weights[] = {1, 2};
  CHECK_EQ(VLNaddsos(m, 1, 2, types, beg, members, weights), 0);
  CHECK_EQ(VLNsetdblattr(m, "ObjCon", 2.5), 0);
  CHECK_EQ(VLNupdatemodel(m), 0);

  std::string lp = dir / "all.lp", mps = dir / "all.mps";
  CHECK_EQ(VLNwrite(m, lp.c_str()), 0);
  CHECK_EQ(VLNwrite(m, mps.c_str()), 0);
  // The quadratic objective is written inside [ ] / 2, so 1.5 and -2 appear doubled as 3 and -4.
  // The constraint disc has no such division and keeps 1.5 and -2.
  CHECK(slurp(lp) ==
        "\\ Model fixture\n"
        "Minimize\n"
        " obj: 1 x[0] - 1 y%20z + 2 %65nd + [ 3 x[0] ^ 2 - 4 x[0] * y%20z ] / 2 + 2.5\n"
        "Subject To\n"
        " band: -1 <= 1 x[0] - 1 y%20z + 2 C4 <= 6\n"
        " pick: 1 %65nd + 1 s >= 1\n"
        " disc: 1 x[0] + [ 1.5 x[0] ^ 2 - 2 x[0] * y%20z ] <= 9\n"
        "Bounds\n"
        " x[0] <= 4\n"
        " -2 <= y%20z <= 3\n"
        " 1 <= s <= 5\n"
        " C4 free\n"
        "Binaries\n"
        " %65nd\n"
        "Generals\n"
        " y%20z\n"
        "Semi-Continuous\n"
        " s\n"
        "SOS\n"
        " SOS0: S1:: x[0]:1 s:2\n"
        "End\n");
  std::string text = slurp(mps);
  // The range 7 is 6 - (-1), and the objective constant 2.5 is stated negated on the RHS. QUADOBJ
  // has one triangle of a halved matrix, hence 3 and -2, while QCMATRIX lists both halves,
  // splitting -2 into -1 and -1. The name end stays unescaped, as it is no keyword here.
  for (const char *part :
       {"ROWS\n N  OBJ\n L  band\n G  pick\n L  disc\n", "    MARKER0  'MARKER'  'INTORG'\n",
        "    y%20z  OBJ  -1\n", "    RHS  OBJ  -2.5\n", "RANGES\n    RNG  band  7\n",
        " BV BND  end\n", " LO BND  s  1\n SC BND  s  5\n", " FR BND  C4\n",
        "QUADOBJ\n    x[0]  x[0]  3\n    x[0]  y%20z  -2\n",
        "QCMATRIX  disc\n    x[0]  x[0]  1.5\n    x[0]  y%20z  -1\n    y%20z  x[0]  -1\n",
        "SOS\n S1 SOS  SOS0\n    x[0]  1\n    s  2\n"})
    CHECK(text.find(part) != std::string::npos);
}

// Solves the model, then lets HiGHS solve the written files. Names that were merged would change
// columns or rows and so the optimum.
TEST(model_files_keep_objects_of_one_name_apart) {
  TempDir dir;
  Fixture f;
  VLNenv *env = VLNgetenv(f.model);
  std::string log = dir / "write.log";
  // Logging is turned on for the file only, because the notice about renamed objects is looked up
  // there later.
  CHECK_EQ(VLNsetintparam(env, "OutputFlag", 1), 0);
  CHECK_EQ(VLNsetintparam(env, "LogToConsole", 0), 0);
  CHECK_EQ(VLNsetstrparam(env, "LogFile", log.c_str()), 0);
  // Two columns of one name, an unnamed column whose C2 another column's name takes, and a name
  // that looks like the written form; the rows likewise. A reader that merged any of them would
  // solve another model.
  VLNmodel *m = f.model;
  add_var(m, 1, 0, 1, VLN_CONTINUOUS, "dup");
  add_var(m, 2, 0, 3, VLN_CONTINUOUS, "dup");
  add_var(m, 3, 0, 5, VLN_CONTINUOUS, nullptr);
  add_var(m, 4, 0, 7, VLN_CONTINUOUS, "C2");
  add_var(m, 5, 0, 1, VLN_INTEGER, "dup%_C1");
  add_row(m, {0, 1}, {1, 1}, '<', 3, "r");
  add_row(m, {2, 3}, {1, 1}, '<', 4, "r");
  add_row(m, {0, 2}, {1, 1}, '<', 2, nullptr);
  add_row(m, {1, 3, 4}, {1, 1, 1}, '<', 5, "R2");
  CHECK_EQ(VLNsetintattr(m, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNoptimize(m), 0);
  // The optimum is 23, reached for instance at 1, 1, 1, 3, 1 with the last three rows tight.
  const double best = vlntest::dattr(m, "ObjVal");
  for (const char *name : {"d.lp", "d.mps"}) {
    std::string path = dir / name;
    CHECK_EQ(VLNwrite(m, path.c_str()), 0);
    CHECK_NEAR(highs_objective(path), best);
    std::string text = slurp(path);
    // The mark %_ followed by the position sets an object apart: column 1 becomes dup%_C1 and the
    // unnamed column 2 becomes %_C2. A percent sign in a real name is written as %25, so the fifth
    // column cannot collide with the second.
    for (const char *part : {"dup%_C1", "%_C2", "dup%25_C1", "r%_R1", "%_R2"})
      if (text.find(part) == std::string::npos)
        vlntest::report(__FILE__, __LINE__, std::string(name) + " lacks " + part);
  }
  CHECK(slurp(log).find("Names taken twice are written apart in file '" + (dir / "d.mps") +
                        "': 2 variables and 2 constraints") != std::string::npos);
  // Quadratic constraints share the rows' names; generic files need no renaming, nor say so.
  int j = 0;
  double one = 1.0;
  // No linear part is given, so the count is 0 with null arrays. The single quadratic term makes
  // it x0 * x0 <= 1.
  CHECK_EQ(VLNaddqconstr(m, 0, nullptr, nullptr, 1, &j, &j, &one, '<', 1, "r"), 0);
  CHECK_EQ(VLNupdatemodel(m), 0);
  std::string mps = dir / "q.mps", rew = dir / "q.rew";
  CHECK_EQ(VLNwrite(m, mps.c_str()), 0);
  // Quadratic constraints are numbered by themselves, so the first one gets QC0 and not the next
  // row number.
  CHECK(slurp(mps).find(" L  r%_QC0\n") != std::string::npos);
  CHECK_EQ(VLNwrite(m, rew.c_str()), 0);
  CHECK(slurp(rew).find("%_") == std::string::npos);
  CHECK(slurp(log).find("in file '" + rew) == std::string::npos);
}

// Checks that a start file which breaks off or has an overlong line changes nothing, even though
// valid lines come before the damage.
TEST(truncated_and_oversized_files_are_refused_whole) {
  TempDir dir;
  Fixture f;
  std::string first, second;
  // The values are multiples of 1.25, which both the six printed decimals and a double hold
  // exactly. The last is 499 * 1.25 = 623.75, below the bound 1000, so it can be compared for
  // equality.
  for (int j = 0; j < 500; ++j) {
    std::string name = "v" + std::to_string(j);
    add_var(f.model, 0, 0, 1000, VLN_CONTINUOUS, name.c_str());
    (j < 250 ? first : second) += name + " " + std::to_string(j * 1.25) + "\n";
  }
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  std::string whole = dir / "whole.mst.gz", cut = dir / "cut.mst.gz", wide = dir / "wide.mst";
  // Flushed after the first half, so that the copy taken there holds whole lines and lacks only
  // the end of the compressed stream.
  gzFile g = gzopen(whole.c_str(), "wb");
  gzwrite(g, first.data(), static_cast<unsigned>(first.size()));
  gzflush(g, Z_FULL_FLUSH);
  fs::copy_file(whole, cut);
  gzwrite(g, second.data(), static_cast<unsigned>(second.size()));
  gzclose(g);
  // Confirms the setup: the cut copy decodes to complete lines, so nothing but the missing stream
  // end can give it away.
  CHECK(gunzip(cut) == first);
  // The second line holds 2 << 20 = 2097152 letters, twice the limit of 1048576, and follows a
  // valid first line.
  std::ofstream(wide, std::ios::binary) << "v0 1\n" << std::string(2 << 20, 'a') << " 1\n";

  CHECK_FAILS(VLNread(f.model, cut.c_str()), VLN_ERROR_FILE_READ, f, "is truncated");
  CHECK(f.msg().find(cut) != std::string::npos);
  CHECK_FAILS(VLNread(f.model, wide.c_str()), VLN_ERROR_FILE_READ, f,
              "Line 2 of file '" + wide + "' is longer than 1048576 bytes");
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  // After the commit v0 would be 0 from the cut file or 1 from the wide one if either had been
  // applied in part.
  CHECK_EQ(delem(f.model, "Start", 0), VLN_UNDEFINED);
  CHECK_EQ(delem(f.model, "Start", 499), VLN_UNDEFINED);
  // The complete file is read last, which shows that the same content is accepted once the stream
  // is whole.
  CHECK_EQ(VLNread(f.model, whole.c_str()), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(delem(f.model, "Start", 499), 499 * 1.25);
}
