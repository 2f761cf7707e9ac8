// The HiGHS callback: log routing, the user's solve callback, interrupts, and VLNcbget.
#include <cstring>
#include <vector>

#include "solve.hpp"

namespace vln {
namespace {

// The cbdata handed to the user's callback; valid only during that call, on that thread.
struct CallbackData {
  SolveContext *ctx;
  int where;
  const double *sol = nullptr;  // MIPSOL: the new incumbent
  int nsol = 0;
  double solobj = 0.0;
  const char *msg = nullptr;  // MESSAGE: the log line
};

// The callback data of the user call running on this thread; VLNcbget accepts only it, so a
// stale or foreign pointer is refused instead of read.
thread_local CallbackData *tl_current = nullptr;

void call_user(SolveContext &c, CallbackData &d) {
  if (!c.wants(d.where) || c.stop.load()) return;
  std::lock_guard guard(c.cb_mutex);
  if (c.model->released.load()) return;
  CallbackData *outer = tl_current;
  tl_current = &d;
  int result;
  try {
    result = c.cb(handle_of(c.model), &d, d.where, c.usrdata);
  } catch (...) {
    result = VLN_ERROR_CALLBACK;
  }
  tl_current = outer;
  if (result != 0 && !c.stop.exchange(true)) c.cb_result = result;
}

void emit_line(SolveContext &c, const std::string &line) {
  c.env->log(line);
  if (c.wants(VLN_CB_MESSAGE)) {
    std::string text = line + "\n";
    CallbackData d{&c, VLN_CB_MESSAGE};
    d.msg = text.c_str();
    call_user(c, d);
  }
}

void route_text(SolveContext &c, const char *text) {
  // Held while the lines go out, so lines of concurrent HiGHS threads keep their order.
  std::lock_guard guard(c.log_mutex);
  c.partial_line += text;
  size_t begin = 0, end;
  while ((end = c.partial_line.find('\n', begin)) != std::string::npos) {
    emit_line(c, c.partial_line.substr(begin, end - begin));
    begin = end + 1;
  }
  c.partial_line.erase(0, begin);
}

void note_progress(SolveContext &c, const HighsCallbackDataOut *out) {
  if (out == nullptr) return;
  std::lock_guard guard(c.cb_mutex);
  double sign = c.model->sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  auto finite = [](double v) { return v > -VLN_INFINITY && v < VLN_INFINITY; };
  c.best_obj = finite(out->mip_primal_bound) ? out->mip_primal_bound : sign * VLN_INFINITY;
  c.best_bound = finite(out->mip_dual_bound) ? out->mip_dual_bound : -sign * VLN_INFINITY;
  c.nodes = static_cast<double>(out->mip_node_count);
  c.lp_iters = static_cast<double>(out->mip_total_lp_iterations);
}

CallbackData *current(void *cbdata) {
  return cbdata != nullptr && cbdata == tl_current ? tl_current : nullptr;
}

// Records a failure of a callback-time call on the model, for the caller's error message.
int refuse(CallbackData *d, int code, const std::string &text) {
  if (d != nullptr) {
    std::lock_guard lock(d->ctx->model->mutex);
    d->ctx->model->error.set(text);
  }
  return code;
}

// Data type (1 int, 2 double, 3 string) and shape (0 scalar, 1 array of NumVars) of an item.
bool what_info(int what, int &type, int &size) {
  size = 0;
  switch (what) {
    case VLN_CB_MIPSOL_SOL:
    case VLN_CB_MIPNODE_REL:
    case VLN_CB_MULTIOBJ_SOL:
      type = 2;
      size = 1;
      return true;
    case VLN_CB_MSG_STRING:
      type = 3;
      return true;
    case VLN_CB_SPX_ISPERT:
    case VLN_CB_MIP_SOLCNT:
    case VLN_CB_MIP_CUTCNT:
    case VLN_CB_MIP_OPENSCENARIOS:
    case VLN_CB_MIP_PHASE:
    case VLN_CB_MIPSOL_SOLCNT:
    case VLN_CB_MIPNODE_STATUS:
    case VLN_CB_MIPNODE_SOLCNT:
    case VLN_CB_BARRIER_ITRCNT:
    case VLN_CB_MULTIOBJ_OBJCNT:
    case VLN_CB_MULTIOBJ_SOLCNT:
      type = 1;
      return true;
    default:
      break;
  }
  int group = what / 1000;
  if (group == 1 || group == 9) {  // presolve and IIS counts
    type = 1;
    return what % 1000 >= 1 && what % 1000 <= (group == 1 ? 5 : 6);
  }
  type = 2;
  switch (group) {
    case 2:
      return what % 1000 >= 1 && what % 1000 <= 5;
    case 3:
      return what % 1000 >= 1 && what % 1000 <= 9;
    case 4:
    case 5:
      return what % 1000 >= 1 && what % 1000 <= 6;
    case 6:
      return what % 1000 >= 1 && what % 1000 <= 3;
    case 7:
      return what % 1000 >= 1 && what % 1000 <= 6;
    case 8:
      return what % 1000 >= 1 && what % 1000 <= 3;
    default:
      return false;
  }
}

}  // namespace

void flush_log(SolveContext &c) {
  std::lock_guard guard(c.log_mutex);
  if (c.partial_line.empty()) return;
  std::string rest;
  rest.swap(c.partial_line);
  emit_line(c, rest);
}

void route_log_text(SolveContext &c, const char *text) {
  route_text(c, text);
}

void call_user_callback(SolveContext &c, int where, const double *sol, int nsol, double obj) {
  CallbackData d{&c, where};
  d.sol = sol;
  d.nsol = nsol;
  d.solobj = obj;
  call_user(c, d);
}

void highs_callback(int type, const char *message, const HighsCallbackDataOut *out,
                    HighsCallbackDataIn *in, void *data) {
  SolveContext &c = *static_cast<SolveContext *>(data);
  try {
    bool interrupt_point = false;
    switch (type) {
      case kHighsCallbackLogging:
        if (message != nullptr) route_text(c, message);
        break;
      case kHighsCallbackSimplexInterrupt:
      case kHighsCallbackIpmInterrupt: {
        CallbackData d{&c, VLN_CB_POLLING};
        call_user(c, d);
        interrupt_point = true;
        break;
      }
      case kHighsCallbackMipInterrupt: {
        note_progress(c, out);
        CallbackData d{&c, VLN_CB_MIP};
        call_user(c, d);
        interrupt_point = true;
        break;
      }
      case kHighsCallbackMipLogging:
        note_progress(c, out);
        break;
      case kHighsCallbackMipImprovingSolution: {
        note_progress(c, out);
        {
          std::lock_guard guard(c.cb_mutex);
          ++c.solcount;
        }
        if (out == nullptr || out->mip_solution == nullptr) break;
        CallbackData d{&c, VLN_CB_MIPSOL};
        d.sol = out->mip_solution;
        d.nsol = out->mip_solution_size;
        d.solobj = out->objective_function_value;
        call_user(c, d);
        break;
      }
      default:
        break;
    }
    if (interrupt_point && in != nullptr && (c.model->terminate_requested.load() || c.stop.load()))
      in->user_interrupt = 1;
  } catch (...) {
    // Nothing may unwind into HiGHS; a failure here loses one log line or one progress update.
  }
}

}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNgetcbwhatinfo(void *cbdata, int what, int *typeP, int *sizeP) {
  if (typeP != nullptr) *typeP = 0;
  if (sizeP != nullptr) *sizeP = 0;
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    int type, size;
    if (!what_info(what, type, size))
      return refuse(d, VLN_ERROR_INVALID_ARGUMENT, format("Unknown callback item %d", what));
    if (typeP == nullptr || sizeP == nullptr)
      return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null output pointer");
    *typeP = type;
    *sizeP = size;
    return 0;
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbget(void *cbdata, int where, int what, void *resultP) {
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    if (resultP == nullptr) return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null result pointer");
    if (where != d->where)
      return refuse(d, VLN_ERROR_CALLBACK,
                    format("Callback item %d requested with where %d inside a where %d callback",
                           what, where, d->where));
    SolveContext &c = *d->ctx;
    std::lock_guard guard(c.cb_mutex);
    auto dbl = [&](double v) {
      *static_cast<double *>(resultP) = v;
      return 0;
    };
    auto integer = [&](int v) {
      *static_cast<int *>(resultP) = v;
      return 0;
    };
    if (what == VLN_CB_RUNTIME) return dbl(c.elapsed());
    switch (where * 10000 + what) {
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_OBJBST:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJBST:
        return dbl(c.best_obj);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_OBJBND:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJBND:
        return dbl(c.best_bound);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_NODCNT:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_NODCNT:
        return dbl(c.nodes);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_SOLCNT:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_SOLCNT:
        return integer(c.solcount);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_ITRCNT:
        return dbl(c.lp_iters);
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJ:
        return dbl(d->solobj);
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_SOL: {
        // The caller's buffer holds NumVars values; HiGHS's vector has as many.
        double *out = static_cast<double *>(resultP);
        for (int j = 0; j < c.ncols; ++j) out[j] = j < d->nsol ? d->sol[j] : 0.0;
        return 0;
      }
      case VLN_CB_MESSAGE * 10000 + VLN_CB_MSG_STRING:
        *static_cast<const char **>(resultP) = d->msg;
        return 0;
      default:
        return refuse(
            d, VLN_ERROR_INVALID_ARGUMENT,
            format("Callback item %d is not available in a where %d callback", what, where));
    }
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

}  // extern "C"
