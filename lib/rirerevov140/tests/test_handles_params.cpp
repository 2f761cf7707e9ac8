// Environments, parameters, error texts, and null, freed or foreign handles.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;

// Walks through the parameter calls on one environment, then on the copy that a model holds. Later
// checks depend on earlier values: Threads is set to 4 here and is expected to be 4 until the
// reset.
TEST(parameters_by_name_type_and_range) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  struct Case {
    const char *name;
    int type;
  } types[] = {{"updatemode", VLN_INT_TYPE},
               {"TIMELIMIT", VLN_DBL_TYPE},
               {"LogFile", VLN_STR_TYPE},
               {"MipGap", VLN_DBL_TYPE},
               {"nope", -1}};
  // The spellings differ in case from one another on purpose, as names are matched without regard
  // to it. An unknown name gives -1 instead of an error code.
  for (const Case &c : types) CHECK_EQ(VLNgetparamtype(env, c.name), c.type);
  CHECK_EQ(VLNsetintparam(env, "threads", 4), 0);
  int v = 0, lo = 0, hi = 0, def = 0;
  CHECK_EQ(VLNgetintparaminfo(env, "Threads", &v, &lo, &hi, &def), 0);
  // The default stays 0 although the current value is 4, so the two are reported separately.
  CHECK(v == 4 && lo == 0 && def == 0 && hi > 4);
  CHECK_EQ(VLNsetintparam(env, "UpdateMode", 2), VLN_ERROR_VALUE_OUT_OF_RANGE);
  // The message must name the parameter, since the code alone does not tell which setting was
  // refused.
  CHECK(std::strstr(VLNgeterrormsg(env), "UpdateMode") != nullptr);
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", -1.0), VLN_ERROR_VALUE_OUT_OF_RANGE);
  // NaN gets its own code: it is an invalid argument and not a value outside the range.
  CHECK_EQ(VLNsetdblparam(env, "MIPGap", std::nan("")), VLN_ERROR_INVALID_ARGUMENT);
  CHECK_EQ(VLNsetintparam(env, "Nope", 1), VLN_ERROR_UNKNOWN_PARAMETER);
  // VLNsetparam takes the value as text and converts it to the parameter's type, so "0.5" works
  // for a double and "half" below does not.
  CHECK_EQ(VLNsetparam(env, "mipgap", "0.5"), 0);
  double g = 0;
  CHECK_EQ(VLNgetdblparam(env, "MIPGap", &g), 0);
  CHECK_EQ(g, 0.5);
  CHECK_EQ(VLNsetparam(env, "MIPGap", "half"), VLN_ERROR_INVALID_ARGUMENT);
  char buf[VLN_MAX_STRLEN];
  CHECK_EQ(VLNsetstrparam(env, "ResultFile", "out.sol"), 0);
  CHECK_EQ(VLNgetstrparam(env, "resultfile", buf), 0);
  CHECK(std::string(buf) == "out.sol");
  // MIPGap exists but is a double. Asking for it as an integer is an invalid argument, unlike the
  // unknown name above.
  CHECK_EQ(VLNgetintparam(env, "MIPGap", &v), VLN_ERROR_INVALID_ARGUMENT);
  // A model gets a copy of the parameters; changing one leaves the other.
  VLNmodel *m = nullptr;
  CHECK_EQ(VLNnewmodel(env, &m, "m", 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  VLNenv *menv = VLNgetenv(m);
  CHECK(menv != nullptr && menv != env);
  CHECK_EQ(VLNsetintparam(menv, "Threads", 1), 0);
  CHECK_EQ(VLNgetintparam(env, "Threads", &v), 0);
  CHECK_EQ(v, 4);
  // Resetting brings Threads back from 4 to its default 0.
  CHECK_EQ(VLNresetparams(env), 0);
  CHECK_EQ(VLNgetintparam(env, "Threads", &v), 0);
  CHECK_EQ(v, 0);
  int n = VLNgetnumparams(env);
  for (int i = 0; i < n; ++i) {
    char *name = nullptr;
    CHECK_EQ(VLNgetparamname(env, i, &name), 0);
    // Type codes of real parameters are positive, so a listed name that the lookup did not know
    // would show as -1.
    CHECK(name != nullptr && VLNgetparamtype(env, name) > 0);
  }
  VLNfreeenv(menv);  // owned by the model: ignored
  // The handle must still work after the ignored free. The same call after VLNfreemodel is
  // refused.
  CHECK_EQ(VLNsetintparam(menv, "Threads", 2), 0);
  CHECK_EQ(VLNfreemodel(m), 0);
  CHECK_EQ(VLNsetintparam(menv, "Threads", 2), VLN_ERROR_INVALID_HANDLE);  // freed with the model
  VLNfreeenv(env);
}

// Passes handles that are null, of the wrong kind, never created or already freed. The order
// matters near the end, where the model and then the environment are freed and used again.
TEST(null_freed_and_foreign_handles_give_codes_not_crashes) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  VLNmodel *m = nullptr;
  CHECK_EQ(VLNnewmodel(env, &m, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Readable memory filled with zeros that no call ever returned as a handle, so the library has
  // to recognize it as foreign.
  int foreign_storage[16] = {};
  auto *foreign = reinterpret_cast<VLNmodel *>(foreign_storage);
  auto *env_as_model = reinterpret_cast<VLNmodel *>(env);
  auto *model_as_env = reinterpret_cast<VLNenv *>(m);
  int v = 7;
  CHECK_EQ(VLNgetintattr(nullptr, "NumVars", &v), VLN_ERROR_NULL_ARGUMENT);
  // The output was 7 before, so 0 shows that a failing query clears it.
  CHECK_EQ(v, 0);
  CHECK_EQ(VLNgetintattr(foreign, "NumVars", &v), VLN_ERROR_INVALID_HANDLE);
  CHECK_EQ(VLNgetintattr(env_as_model, "NumVars", &v), VLN_ERROR_INVALID_HANDLE);
  CHECK_EQ(VLNsetintparam(model_as_env, "Threads", 1), VLN_ERROR_INVALID_HANDLE);
  CHECK_EQ(VLNaddvar(foreign, 0, nullptr, nullptr, 0, 0, 1, 'C', nullptr),
           VLN_ERROR_INVALID_HANDLE);
  CHECK(VLNgetenv(foreign) == nullptr);
  CHECK_EQ(VLNgetparamtype(nullptr, "Threads"), -1);
  CHECK_EQ(VLNgetnumattributes(nullptr), -1);
  // The message functions return text even for a bad handle, so a caller can print the result
  // without checking it.
  CHECK(VLNgeterrormsg(nullptr) != nullptr);
  CHECK(VLNgetmerrormsg(nullptr) != nullptr);
  CHECK(VLNgetmerrormsg(foreign) != nullptr);
  CHECK(VLNgeterrormsg(model_as_env) != nullptr);
  CHECK_EQ(VLNfreemodel(m), 0);
  CHECK_EQ(VLNfreemodel(m), VLN_ERROR_INVALID_HANDLE);
  CHECK_EQ(VLNupdatemodel(m), VLN_ERROR_INVALID_HANDLE);
  CHECK(VLNgetmerrormsg(m) != nullptr);
  // This call returns nothing to compare. The test is that it comes back for a freed and for a
  // null model.
  VLNterminate(m);
  VLNterminate(nullptr);
  VLNfreeenv(env);
  VLNfreeenv(env);
  // A non-null start value, so that the check after the failed creation proves the output was set
  // to null.
  VLNmodel *m2 = reinterpret_cast<VLNmodel *>(1);
  CHECK_EQ(VLNnewmodel(env, &m2, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
           VLN_ERROR_INVALID_HANDLE);
  CHECK(m2 == nullptr);
  VLNfree(nullptr);
}

// Checks how long an error text lives and on which handle it is left.
TEST(error_texts_name_the_failure_and_stay_until_the_next_failure) {
  Fixture f;
  CHECK_FAILS(VLNaddvar(f.model, 0, nullptr, nullptr, 0, 0, 1, 'Q', nullptr),
              VLN_ERROR_INVALID_ARGUMENT, f, "variable type");
  const char *first = VLNgetmerrormsg(f.model);
  // The characters are copied because the pointer belongs to the library. Comparing the copy with
  // the pointer's text later shows whether a successful call touched it.
  std::string copy = first;
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 0, 0, 1, 'C', nullptr), 0);
  CHECK(copy == first);  // a successful call keeps the text and the pointer
  char c = 0;
  CHECK_FAILS(VLNgetcharattrelement(f.model, "NoSuch", 0, &c), VLN_ERROR_UNKNOWN_ATTRIBUTE, f,
              "NoSuch");
  VLNmodel *none = nullptr;
  // No model comes into being here, so the text has to be read from the environment.
  CHECK_EQ(VLNnewmodel(f.env, &none, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr),
           VLN_ERROR_INVALID_ARGUMENT);
  CHECK(none == nullptr);
  CHECK(std::strstr(VLNgeterrormsg(f.env), "Negative count") != nullptr);
}

// Feeds bad rows, a bad column and a bad bulk add to one model, then counts its columns and rows
// to see that none of them left anything behind.
TEST(malformed_building_input_is_refused_without_change) {
  Fixture f;
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 0, 0, 1, 'C', "x"), 0);
  // Only column 0 has been added, so 9 lies outside the model and must be named in the message.
  int j = 0, far = 9;
  double one = 1.0, nan = std::nan("");
  struct Case {
    int code;
    const char *part;
    int rc;
    std::string text;  // read right after the call: braced lists run in order
  } cases[] = {
      {VLN_ERROR_INVALID_ARGUMENT, "sense", VLNaddconstr(f.model, 1, &j, &one, 'X', 1.0, nullptr),
       f.msg()},
      {VLN_ERROR_INVALID_ARGUMENT, "NaN", VLNaddconstr(f.model, 1, &j, &nan, '<', 1.0, nullptr),
       f.msg()},
      {VLN_ERROR_INVALID_ARGUMENT, "NaN", VLNaddconstr(f.model, 1, &j, &one, '<', nan, nullptr),
       f.msg()},
      {VLN_ERROR_NULL_ARGUMENT, "Null", VLNaddconstr(f.model, 1, nullptr, &one, '<', 1.0, nullptr),
       f.msg()},
      {VLN_ERROR_INVALID_ARGUMENT, "Negative",
       VLNaddconstr(f.model, -1, &j, &one, '<', 1.0, nullptr), f.msg()},
      {VLN_ERROR_INDEX_OUT_OF_RANGE, "9", VLNaddconstr(f.model, 1, &far, &one, '<', 1.0, nullptr),
       f.msg()},
      {VLN_ERROR_INVALID_ARGUMENT, "NaN",
       VLNaddvar(f.model, 0, nullptr, nullptr, 0, nan, 1, 'C', nullptr), f.msg()},
  };
  // The calls have already run while the table was built. This loop only compares the stored codes
  // and texts.
  for (const Case &c : cases) {
    CHECK_EQ(c.rc, c.code);
    CHECK(c.text.find(c.part) != std::string::npos);
  }
  // A count of 0 never reads the arrays.
  CHECK_EQ(VLNaddconstr(f.model, 0, nullptr, nullptr, '<', 1.0, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 1);
  // The single row is the empty one added with count 0, so the six refused rows left no trace.
  CHECK_EQ(f.num("NumConstrs"), 1);
  // A bad name in a bulk add adds nothing.
  std::string longname(VLN_MAX_NAMELEN + 1, 'n');
  const char *names[] = {"ok", longname.c_str()};
  CHECK_FAILS(VLNaddvars(f.model, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, names),
              VLN_ERROR_INVALID_ARGUMENT, f, "Name too long");
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 1);
}

// Many handles at once, freed in no particular order and replaced by new ones that reuse the
// registry's freed entries: every live handle answers, every freed one is refused.
TEST(handles_stay_told_apart_through_many_creations_and_frees) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  std::vector<VLNmodel *> live;
  std::vector<VLNmodel *> freed;
  auto make = [&](int n) {
    for (int k = 0; k < n; ++k) {
      VLNmodel *m = nullptr;
      // Models get 0 to 4 columns in turn, which gives the check a known range for the answer of a
      // live handle.
      CHECK_EQ(VLNnewmodel(env, &m, nullptr, k % 5, nullptr, nullptr, nullptr, nullptr, nullptr),
               0);
      live.push_back(m);
    }
  };
  auto check = [&] {
    for (VLNmodel *m : live) {
      int n = -1;
      CHECK_EQ(VLNgetintattr(m, "NumVars", &n), 0);
      CHECK(n >= 0 && n < 5);
    }
    for (VLNmodel *m : freed) {
      // A new model may get the address of a freed one. Such a handle is valid again, so it is
      // left out of the refusal check.
      bool reused = std::find(live.begin(), live.end(), m) != live.end();
      double ub = 0.0;
      if (!reused) CHECK_EQ(VLNgetdblattrelement(m, "UB", 0, &ub), VLN_ERROR_INVALID_HANDLE);
    }
  };
  make(300);
  // Frees every second one of the 300 models, which leaves 150 live ones with gaps between them.
  for (size_t k = 0; k < live.size(); k += 2) {
    CHECK_EQ(VLNfreemodel(live[k]), 0);
    freed.push_back(live[k]);
    // Entries are only set to null inside the loop, because erasing them there would shift the
    // positions that k counts. The nulls are removed afterwards in one pass.
    live[k] = nullptr;
  }
  std::erase(live, nullptr);
  check();
  // Adds 200 models, more than the 150 freed, so there are enough to fill the gaps and go beyond
  // them. The check then covers 350 live handles.
  make(200);
  check();
  for (VLNmodel *m : live) CHECK_EQ(VLNfreemodel(m), 0);
  VLNfreeenv(env);
}
