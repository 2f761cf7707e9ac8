// A tiny test harness: TEST cases registered at start-up, CHECK macros that report and go on.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "voviride/vln.h"

namespace vlntest {

struct Case {
  const char *name;
  std::function<void()> body;
};
std::vector<Case> &cases();
int &failures();

struct Register {
  Register(const char *name, std::function<void()> body) { cases().push_back({name, body}); }
};

void report(const char *file, int line, const std::string &what);

// Model with its own environment, freed at scope end.
struct Fixture {
  VLNenv *env = nullptr;
  VLNmodel *model = nullptr;
  explicit Fixture(int update_mode = 1);
  ~Fixture();
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;
  int num(const char *attr);
  std::string msg() const { return VLNgetmerrormsg(model); }
};

}  // namespace vlntest

#define VLN_CAT2(a, b) a##b
#define VLN_CAT(a, b) VLN_CAT2(a, b)
#define TEST(name)                                           \
  static void name();                                        \
  static vlntest::Register VLN_CAT(reg_, name)(#name, name); \
  static void name()

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) vlntest::report(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

#define CHECK_EQ(a, b)                                                                  \
  do {                                                                                  \
    auto va_ = (a);                                                                     \
    auto vb_ = (b);                                                                     \
    if (!(va_ == vb_))                                                                  \
      vlntest::report(__FILE__, __LINE__,                                               \
                      std::string("CHECK_EQ(" #a ", " #b "): ") + std::to_string(va_) + \
                          " != " + std::to_string(vb_));                                \
  } while (0)

// The call must fail with that code and leave a text containing `part` on the model.
#define CHECK_FAILS(call, code, f, part)                                                      \
  do {                                                                                        \
    int rc_ = (call);                                                                         \
    if (rc_ != (code))                                                                        \
      vlntest::report(__FILE__, __LINE__,                                                     \
                      std::string(#call " returned ") + std::to_string(rc_) + ", expected " + \
                          std::to_string(code));                                              \
    else if ((f).msg().find(part) == std::string::npos)                                       \
      vlntest::report(__FILE__, __LINE__,                                                     \
                      "error text '" + (f).msg() + "' lacks '" + (part) + "'");               \
  } while (0)
