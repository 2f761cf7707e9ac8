// The batch service: requests kept as folders of a local store, and the handles that read them.
//
// Store layout. The store is a folder named by the environment parameter BatchDir (when it is
// empty, by the process environment variable VLN_BATCH_DIR). Each request is a sub-folder named
// by its identifier, holding:
//   request.json   the submitted model and the parameters in force (written once);
//   status         "status <int>", "errorcode <int>", "errormessage <text>" and, once the data
//                  was discarded, "discarded 1" lines; replaced atomically on every change;
//   solution.json  the JSON solution of a completed request.
// Identifiers are made of letters, digits, '-', '_' and '.', never "." or "..", so an identifier
// always names a folder directly inside the store. Inside the store no symbolic link is followed:
// a request whose folder or files are links is refused (the store folder itself may be one). A
// status file that does not read as the lines above is refused as damaged.
//
// Worker. The store has no process of its own: a submitted request is worked on when a handle
// refreshes it (VLNupdatebatch). The worker rebuilds the model from request.json, solves it with
// the library's own solve and, when the solve ran, completes the request with solution.json;
// a request it cannot rebuild or solve fails with the reason as its error code and message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "batch_worker.hpp"
#include "boundary.hpp"
#include "json.hpp"
#include "model_fields.hpp"
#include "params_table.hpp"
#include "registry.hpp"
#include "strings.hpp"

namespace vln {
namespace {

namespace fs = std::filesystem;

constexpr const char *kDirParam = "BatchDir";
constexpr const char *kDirVariable = "VLN_BATCH_DIR";
constexpr size_t kMaxIdLength = 200;  // leaves room in the callers' 512-byte buffers
constexpr int kReadOnly = 0x10;

// The batch attributes: name and data type. Every one is read-only.
struct BatchAttr {
  const char *name;
  DataType dtype;
};
const BatchAttr kBatchAttrs[] = {
    {"BatchErrorCode", kIntType},
    {"BatchErrorMessage", kStrType},
    {"BatchID", kStrType},
    {"BatchStatus", kIntType},
};
constexpr int kNumBatchAttrs = static_cast<int>(sizeof kBatchAttrs / sizeof kBatchAttrs[0]);

// Serialises the store's file operations within the process; taken after any
// model, environment or batch lock.
std::mutex &store_mutex() {
  static std::mutex m;
  return m;
}

struct RequestState {
  int status = VLN_BATCH_CREATED;
  int errorcode = 0;
  std::string errormessage;
  bool discarded = false;
};

// A handle on one request: its own environment (for error texts and
// VLNgetbatchenv), where the request lives, and the attributes as last read
// from the store.
struct BatchHandle {
  std::shared_ptr<Env> env;
  fs::path dir;  // the request's folder
  std::string id;
  RequestState cached;
};

// ---- Identifiers and paths
// ---------------------------------------------------------------------

void check_id(const char *id) {
  if (id == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null batch identifier");
  std::string_view s(id);
  bool ok = !s.empty() && s.size() <= kMaxIdLength && s != "." && s.find("..") == s.npos;
  for (char c : s) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
    ok = ok && allowed;
  }
  if (!ok) fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid batch identifier '%.200s'", id);
}

// The store folder named by an environment (its mutex held by the caller).
fs::path store_dir(const Env &env) {
  std::string dir;
  int p = find_param(kDirParam);
  if (p >= 0 && param_def(p).type == 3) dir = env.params[static_cast<size_t>(p)].s;
  if (dir.empty()) {
    const char *var = std::getenv(kDirVariable);
    if (var != nullptr) dir = var;
  }
  if (dir.empty())
    fail(VLN_ERROR_BATCH, "No batch store: set the parameter %s or the environment variable %s",
         kDirParam, kDirVariable);
  return fs::absolute(fs::path(dir));
}

std::string new_id() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// ---- Files
// -------------------------------------------------------------------------------------

// A request's folder, opened without following a symbolic link, and its files reached through
// that open folder, never through a path again: a request folder or file that is a link (which
// could point outside the store) is refused, and what is removed is always the store's own entry.
class RequestDir {
 public:
  RequestDir(const fs::path &dir, const std::string &id) : id_(id) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) return;
    if (errno == ENOENT)
      fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unknown batch request '%s'", id.c_str());
    if (errno == ELOOP || errno == ENOTDIR)
      fail(VLN_ERROR_BATCH,
           "Batch request '%s' refused: its entry in the store is a symbolic link or not a folder",
           id.c_str());
    fail(VLN_ERROR_BATCH, "Unable to open batch request '%s': %s", id.c_str(),
         std::strerror(errno));
  }
  ~RequestDir() { ::close(fd_); }
  RequestDir(const RequestDir &) = delete;
  RequestDir &operator=(const RequestDir &) = delete;

  // True when `name` exists; a link or anything but a plain file there is refused.
  bool has_file(const char *name) const {
    struct stat st;
    if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      fail(VLN_ERROR_BATCH, "Unable to read '%s' of batch request '%s': %s", name, id_.c_str(),
           std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) refuse_entry(name);
    return true;
  }

  // The whole file; more than `limit` bytes is refused.
  std::string read(const char *name, size_t limit) const {
    int fd = ::openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) refuse_entry(name);
      fail(VLN_ERROR_FILE_READ, "Unable to read '%s' of batch request '%s': %s", name, id_.c_str(),
           std::strerror(errno));
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (out.size() + static_cast<size_t>(n) > limit) {
        ::close(fd);
        fail(VLN_ERROR_BATCH, "'%s' of batch request '%s' is larger than %zu bytes", name,
             id_.c_str(), limit);
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok)
      fail(VLN_ERROR_FILE_READ, "Unable to read '%s' of batch request '%s'", name, id_.c_str());
    return out;
  }

  // Writes through a new temporary file and a rename, so that readers never see half a file.
  void write_atomic(const char *name, const std::string &text) const {
    std::string tmp = std::string(name) + ".tmp";
    ::unlinkat(fd_, tmp.c_str(), 0);
    int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::renameat(fd_, tmp.c_str(), fd_, name) != 0) ok = false;
    if (!ok) {
      std::string reason = std::strerror(errno);
      ::unlinkat(fd_, tmp.c_str(), 0);
      fail(VLN_ERROR_FILE_WRITE, "Unable to write '%s' of batch request '%s': %s", name,
           id_.c_str(), reason.c_str());
    }
  }

  // Removes the entry itself (a link is removed, never what it points to).
  void remove(const char *name) const { ::unlinkat(fd_, name, 0); }

 private:
  [[noreturn]] void refuse_entry(const char *name) const {
    fail(VLN_ERROR_BATCH,
         "Batch request '%s' refused: its '%s' is a symbolic link or not a plain file", id_.c_str(),
         name);
  }

  int fd_ = -1;
  std::string id_;
};

// Status files are small; anything larger is not one of ours.
constexpr size_t kMaxStatusBytes = size_t{1} << 20;

std::string escape_line(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_line(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool known_status(long v) {
  return v == VLN_BATCH_CREATED || v == VLN_BATCH_SUBMITTED || v == VLN_BATCH_ABORTED ||
         v == VLN_BATCH_FAILED || v == VLN_BATCH_COMPLETED;
}

// The int of a status line: all of `text` a decimal number within the range of an int.
bool parse_int(const std::string &text, int &out) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// The status file's text as a state; a line that is not one of ours is refused.
RequestState parse_state(const std::string &text, const std::string &id) {
  RequestState st;
  bool has_status = false;
  auto damaged = [&](const std::string &line) {
    fail(VLN_ERROR_BATCH, "The status file of batch request '%s' is damaged: bad line '%.80s'",
         id.c_str(), line.c_str());
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == line.npos ? std::string() : line.substr(sp + 1);
    if (key == "status") {
      if (!parse_int(value, st.status) || !known_status(st.status)) damaged(line);
      has_status = true;
    } else if (key == "errorcode") {
      if (!parse_int(value, st.errorcode)) damaged(line);
    } else if (key == "errormessage") {
      st.errormessage = unescape_line(value);
    } else if (key == "discarded") {
      if (value != "0" && value != "1") damaged(line);
      st.discarded = value == "1";
    } else {
      damaged(line);
    }
  }
  if (!has_status)
    fail(VLN_ERROR_BATCH, "The status file of batch request '%s' is damaged: it has no status",
         id.c_str());
  return st;
}

// The stored state of a request; a request that is missing or discarded has no
// data.
RequestState load_state(const RequestDir &dir, const std::string &id,
                        bool allow_discarded = false) {
  if (!dir.has_file("status"))
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unknown batch request '%s'", id.c_str());
  RequestState st = parse_state(dir.read("status", kMaxStatusBytes), id);
  if (st.discarded && !allow_discarded)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "The data of batch request '%s' has been discarded",
         id.c_str());
  return st;
}

void save_state(const RequestDir &dir, const RequestState &st) {
  std::string text = format("status %d\nerrorcode %d\nerrormessage ", st.status, st.errorcode) +
                     escape_line(st.errormessage) + "\n";
  if (st.discarded) text += "discarded 1\n";
  dir.write_atomic("status", text);
}

// ---- The submitted request
// ---------------------------------------------------------------------

// Writes each field that fields() names as a JSON member.
struct FieldWriter {
  JsonWriter &w;
  void operator()(const char *k, const std::string &v) { w.key(k), w.str(v); }
  void operator()(const char *k, const Name &v) { (*this)(k, v.str()); }
  void operator()(const char *k, double v) { w.key(k), w.num(v); }
  void operator()(const char *k, int v) { w.key(k), w.num(v); }
  void operator()(const char *k, char v) { w.key(k), w.chr(v); }
  void operator()(const char *k, const Terms &v) { w.key(k), w.terms(v); }
  void operator()(const char *k, const NLTree &v) { w.key(k), w.tree(v); }
  template <class T>
  void operator()(const char *k, const std::vector<T> &v) {
    w.key(k), w.list(v);
  }
  template <class T>
  void optional(const char *k, const std::vector<T> &v) {
    if (!v.empty()) (*this)(k, v);
  }
  void optional(const char *kx, const char *ky, const Boxed<Pwl> &p) {
    if (p) (*this)(kx, p->x), (*this)(ky, p->y);
  }
};

// A list of objects under `key`; more(i, w) adds the members of object i kept outside it.
template <class Items, class More>
void write_items(JsonWriter &w, const char *key, const Items &items, More &&more) {
  w.key(key);
  w.out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    w.open('{');
    fields(FieldWriter{w}, items[i]);
    more(i, w);
    w.out += '}';
  }
  w.out += ']';
}
template <class Items>
void write_items(JsonWriter &w, const char *key, const Items &items) {
  write_items(w, key, items, [](size_t, JsonWriter &) {});
}

// The committed model and the parameters in force, as the request's input.
std::string request_json(const Model &m) {
  JsonWriter w;
  w.out += '{';
  w.key("model");
  w.out += '{';
  FieldWriter field{w};
  field("name", m.name);
  field("sense", m.sense);
  field("objcon", m.objcon);
  write_items(w, "columns", m.cols.items);
  write_items(w, "rows", m.rows.items, [&](size_t i, JsonWriter &out) {
    out.key("terms");
    out.terms(m.rows_view()[i]);
  });
  field("q_row", m.q_row);
  field("q_col", m.q_col);
  field("q_val", m.q_val);
  write_items(w, "qconstrs", m.qconstrs.items);
  write_items(w, "sos", m.sos.items);
  write_items(w, "genconstrs", m.genconstrs.items);
  // A constraint's tree lives in the model's pool: written after its fields, as its last member.
  write_items(w, "nlconstrs", m.nlconstrs.items, [&](size_t i, JsonWriter &out) {
    out.key("tree");
    out.tree(m.nl_tree(static_cast<int>(i)));
  });
  field("nl_obj", m.nl_obj);
  write_items(w, "objn", m.objn);
  w.out += '}';
  w.key("parameters");
  w.out += '{';
  for (int p = 0; p < num_params(); ++p) {
    const ParamDef &d = param_def(p);
    const ParamValue &v = m.env->params[static_cast<size_t>(p)];
    w.key(d.name);
    if (d.type == kIntType) {
      w.num(v.i);
    } else if (d.type == kDblType) {
      w.num(v.d);
    } else {
      w.str(v.s);
    }
  }
  w.out += "}}\n";
  return w.out;
}

// ---- Handles
// -----------------------------------------------------------------------------------

std::shared_ptr<BatchHandle> find_batch(VLNbatch *handle) {
  return find_as<BatchHandle>(handle, Kind::kBatch);
}

// Runs body(BatchHandle&) under the lock of the batch's environment; failures
// become codes and that environment's error text.
template <class F>
int batch_call(VLNbatch *handle, F &&body) noexcept {
  std::shared_ptr<BatchHandle> b;
  if (int code = find_live(handle, find_batch, b)) return code;
  std::lock_guard lock(b->env->mutex);
  try {
    body(*b);
    return 0;
  } catch (...) {
    return b->env->error.record_current();
  }
}

const BatchAttr &lookup_attr(const char *name) {
  if (name == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null batch attribute name");
  std::string key = lower(name);
  for (const BatchAttr &a : kBatchAttrs) {
    if (lower(a.name) == key) return a;
  }
  fail(VLN_ERROR_UNKNOWN_ATTRIBUTE, "Unknown batch attribute '%.200s'", name);
}

// Changes the stored state of the handle's request and refreshes the handle's
// copy.
template <class F>
void change_state(BatchHandle &b, F &&change) {
  std::lock_guard lock(store_mutex());
  RequestDir dir(b.dir, b.id);
  RequestState st = load_state(dir, b.id);
  change(st);
  save_state(dir, st);
  b.cached = st;
}

const char *status_name(int status) {
  switch (status) {
    case VLN_BATCH_CREATED:
      return "created";
    case VLN_BATCH_SUBMITTED:
      return "submitted";
    case VLN_BATCH_ABORTED:
      return "aborted";
    case VLN_BATCH_FAILED:
      return "failed";
    case VLN_BATCH_COMPLETED:
      return "completed";
    default:
      return "unknown";
  }
}

// The JSON solution of a completed request, read from the store.
std::string stored_solution(const BatchHandle &b) {
  std::lock_guard lock(store_mutex());
  RequestDir dir(b.dir, b.id);
  RequestState st = load_state(dir, b.id);
  if (st.status != VLN_BATCH_COMPLETED)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Batch request '%s' has no solution: its status is %s",
         b.id.c_str(), status_name(st.status));
  return dir.read("solution.json", SIZE_MAX);
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNoptimizebatch(VLNmodel *model, char *batchid) {
  if (batchid != nullptr) *batchid = '\0';
  return model_call(model, [&](Model &m) {
    if (batchid == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null batch identifier buffer");
    m.commit();
    fs::path store;
    {
      std::lock_guard elock(m.env->mutex);
      store = store_dir(*m.env);
    }
    std::string request = request_json(m);
    std::lock_guard lock(store_mutex());
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec)
      fail(VLN_ERROR_BATCH, "Unable to create the batch store '%s': %s", store.c_str(),
           ec.message().c_str());
    std::string id;
    fs::path dir;
    for (int attempt = 0;; ++attempt) {
      id = new_id();
      dir = store / id;
      if (fs::create_directory(dir, ec)) break;
      if (ec || attempt >= 16)
        fail(VLN_ERROR_BATCH, "Unable to create a batch request in '%s'%s%s", store.c_str(),
             ec ? ": " : "", ec ? ec.message().c_str() : "");
    }
    try {
      RequestDir request_dir(dir, id);
      request_dir.write_atomic("request.json", request);
      // Written last: until the status exists the request is not visible.
      RequestState st;
      st.status = VLN_BATCH_SUBMITTED;
      save_state(request_dir, st);
    } catch (...) {
      fs::remove_all(dir, ec);
      throw;
    }
    std::memcpy(batchid, id.c_str(), id.size() + 1);
  });
}

VLN_API int VLNgetbatch(VLNenv *env, const char *batchid, VLNbatch **batchP) {
  if (batchP != nullptr) *batchP = nullptr;
  return env_call(env, [&](Env &e) {
    if (batchP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null batch pointer");
    check_id(batchid);
    auto b = std::make_shared<BatchHandle>();
    b->id = batchid;
    b->dir = store_dir(e) / b->id;
    {
      std::lock_guard lock(store_mutex());
      b->cached = load_state(RequestDir(b->dir, b->id), b->id);
    }
    clone_env(e, b->env, true);
    try {
      registry_add(b.get(), Kind::kBatch, b);
    } catch (...) {
      registry_remove(b->env.get(), Kind::kEnv);
      throw;
    }
    *batchP = reinterpret_cast<VLNbatch *>(b.get());
  });
}

VLN_API VLNenv *VLNgetbatchenv(VLNbatch *batch) {
  try {
    auto b = find_batch(batch);
    return b ? handle_of(b->env.get()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

VLN_API int VLNfreebatch(VLNbatch *batch) {
  try {
    if (batch == nullptr) return VLN_ERROR_NULL_ARGUMENT;
    auto b = std::static_pointer_cast<BatchHandle>(registry_remove(batch, Kind::kBatch));
    if (!b) return VLN_ERROR_INVALID_HANDLE;
    registry_remove(b->env.get(), Kind::kEnv);
    return 0;
  } catch (...) {
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

VLN_API int VLNabortbatch(VLNbatch *batch) {
  return batch_call(batch, [&](BatchHandle &b) {
    change_state(b, [&](RequestState &st) {
      if (st.status != VLN_BATCH_CREATED && st.status != VLN_BATCH_SUBMITTED)
        fail(VLN_ERROR_BATCH, "Batch request '%s' cannot be aborted: its status is %s",
             b.id.c_str(), status_name(st.status));
      st.status = VLN_BATCH_ABORTED;
    });
  });
}

VLN_API int VLNretrybatch(VLNbatch *batch) {
  return batch_call(batch, [&](BatchHandle &b) {
    change_state(b, [&](RequestState &st) {
      if (st.status != VLN_BATCH_FAILED && st.status != VLN_BATCH_ABORTED)
        fail(VLN_ERROR_BATCH,
             "Batch request '%s' cannot be retried: its status is %s (only "
             "failed or aborted "
             "requests can be)",
             b.id.c_str(), status_name(st.status));
      st.status = VLN_BATCH_SUBMITTED;
      st.errorcode = 0;
      st.errormessage.clear();
    });
  });
}

VLN_API int VLNdiscardbatch(VLNbatch *batch) {
  return batch_call(batch, [&](BatchHandle &b) {
    std::lock_guard lock(store_mutex());
    RequestDir dir(b.dir, b.id);
    RequestState st = load_state(dir, b.id);
    // Checked first, so that a request with a linked file is refused whole.
    dir.has_file("request.json");
    dir.has_file("solution.json");
    st.discarded = true;
    save_state(dir, st);
    dir.remove("request.json");
    dir.remove("solution.json");
  });
}

VLN_API int VLNupdatebatch(VLNbatch *batch) {
  return batch_call(batch, [&](BatchHandle &b) {
    std::string request;
    {
      std::lock_guard lock(store_mutex());
      RequestDir dir(b.dir, b.id);
      b.cached = load_state(dir, b.id);
      if (b.cached.status != VLN_BATCH_SUBMITTED) return;
      request = dir.read("request.json", SIZE_MAX);
    }
    // The solve runs without the store's lock, so other requests stay usable meanwhile.
    WorkerOutcome outcome = solve_request(request);
    std::lock_guard lock(store_mutex());
    RequestDir dir(b.dir, b.id);
    RequestState st = load_state(dir, b.id);
    // Aborted (or worked on by another handle) meanwhile: that state stands.
    if (st.status == VLN_BATCH_SUBMITTED) {
      if (outcome.status == VLN_BATCH_COMPLETED)
        dir.write_atomic("solution.json", outcome.solution);
      st.status = outcome.status;
      st.errorcode = outcome.errorcode;
      st.errormessage = outcome.errormessage;
      save_state(dir, st);
    }
    b.cached = st;
  });
}

VLN_API int VLNgetbatchattrflags(VLNbatch *batch, const char *attrname, int *flagsP) {
  if (flagsP != nullptr) *flagsP = 0;
  return batch_call(batch, [&](BatchHandle &) {
    const BatchAttr &a = lookup_attr(attrname);
    if (flagsP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null flags pointer");
    *flagsP = a.dtype | kReadOnly;
  });
}

VLN_API int VLNgetbatchintattr(VLNbatch *batch, const char *attrname, int *valueP) {
  if (valueP != nullptr) *valueP = 0;
  return batch_call(batch, [&](BatchHandle &b) {
    const BatchAttr &a = lookup_attr(attrname);
    if (a.dtype != kIntType)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Batch attribute '%s' is not an integer attribute", a.name);
    if (valueP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer");
    *valueP = std::strcmp(a.name, "BatchStatus") == 0 ? b.cached.status : b.cached.errorcode;
  });
}

VLN_API int VLNgetbatchstrattr(VLNbatch *batch, const char *attrname, char **valueP) {
  if (valueP != nullptr) *valueP = nullptr;
  return batch_call(batch, [&](BatchHandle &b) {
    const BatchAttr &a = lookup_attr(attrname);
    if (a.dtype != kStrType)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Batch attribute '%s' is not a string attribute", a.name);
    if (valueP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer");
    // Owned by the handle; valid until it is refreshed or freed.
    const std::string &s = std::strcmp(a.name, "BatchID") == 0 ? b.id : b.cached.errormessage;
    *valueP = const_cast<char *>(s.c_str());
  });
}

VLN_API int VLNgetnumbatchattributes(VLNenv *env) {
  try {
    return find_env(env) ? kNumBatchAttrs : -1;
  } catch (...) {
    return -1;
  }
}

VLN_API int VLNgetbatchattrname(VLNenv *env, int i, char **nameP) {
  if (nameP != nullptr) *nameP = nullptr;
  return env_call(env, [&](Env &) {
    if (nameP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null name pointer");
    if (i < 0 || i >= kNumBatchAttrs)
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Batch attribute index %d out of range [0, %d)", i,
           kNumBatchAttrs);
    *nameP = const_cast<char *>(kBatchAttrs[i].name);
  });
}

VLN_API int VLNgetbatchjsonsolution(VLNbatch *batch, char **buffP) {
  if (buffP != nullptr) *buffP = nullptr;
  return batch_call(batch, [&](BatchHandle &b) {
    if (buffP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null buffer pointer");
    std::string text = stored_solution(b);
    // Released by the caller with VLNfree.
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.c_str(), text.size() + 1);
    *buffP = out;
  });
}

VLN_API int VLNwritebatchjsonsolution(VLNbatch *batch, const char *filename) {
  return batch_call(batch, [&](BatchHandle &b) {
    if (filename == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null file name");
    std::string text = stored_solution(b);
    std::ofstream out(filename, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) fail(VLN_ERROR_FILE_WRITE, "Unable to write file '%s'", filename);
  });
}

}  // extern "C"
