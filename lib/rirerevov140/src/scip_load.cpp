// Finding and loading libscip at run time, and the long-lived threads every SCIP solve runs on.
#include <dlfcn.h>
#include <elf.h>
#include <glob.h>
#include <link.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scip_api.hpp"

namespace vln::scip {
namespace {

// Newest match of a glob pattern, or "" (the wheel carries one libscip; several would differ
// only in their hash).
std::string first_match(const std::string &pattern) {
  glob_t g{};
  std::string found;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[g.gl_pathc - 1];
  globfree(&g);
  return found;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Where pyscipopt keeps libscip: pyscipopt.libs/ in the site-packages that also holds this
// library (<site>/voviride/.libs/librirerevov140.so), else in the site-packages of the
// interpreter the library was built with.
std::vector<std::string> candidate_dirs() {
  std::vector<std::string> dirs;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&first_match), &info) != 0 && info.dli_fname != nullptr)
    dirs.push_back(dir_of(dir_of(dir_of(info.dli_fname))));
#ifdef VLN_SCIP_SITE_DIR
  dirs.emplace_back(VLN_SCIP_SITE_DIR);
#endif
  return dirs;
}

// A libscip of pyscipopt that the process has loaded already (the program imported pyscipopt,
// wherever it lives): one copy of SCIP in the process.
std::string already_loaded() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("/pyscipopt.libs/libscip-") == std::string::npos ||
            name.find(".so.10") == std::string::npos)
          return 0;
        *static_cast<std::string *>(data) = name;
        return 1;
      },
      &found);
  return found;
}

std::string locate(std::string &why) {
  if (const char *env = std::getenv("VLN_SCIP_LIBRARY"); env != nullptr && *env != '\0') return env;
  if (std::string loaded = already_loaded(); !loaded.empty()) return loaded;
  for (const std::string &dir : candidate_dirs()) {
    std::string path = first_match(dir + "/pyscipopt.libs/libscip-*.so.10*");
    if (!path.empty()) return path;
  }
  why =
      "no pyscipopt.libs/libscip-*.so.10* beside the package (install pyscipopt 6.3, or set "
      "VLN_SCIP_LIBRARY to the library's path)";
  return "";
}

// Why the file at path cannot be handed to the loader, or "" when it can: the loader maps the
// extents an ELF file's headers name and touches them, so a truncated copy of a library ends the
// process with SIGBUS inside dlopen instead of failing. The headers and every extent they name
// must lie within the file (what the loader itself refuses, a text file or a foreign machine's
// library, is left to it and its own text).
std::string incomplete_elf(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";  // the loader says why it cannot open it
  struct stat st{};
  Elf64_Ehdr eh{};
  bool read_header = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
                     std::fread(&eh, 1, sizeof eh, f) == sizeof eh;
  auto fits = [&](uint64_t offset, uint64_t size) {
    uint64_t end = offset + size;
    return end >= offset && end <= static_cast<uint64_t>(st.st_size);
  };
  std::string why;
  if (read_header && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64) {
    const std::string cut = path + ": file too short (the library is truncated)";
    if (eh.e_phentsize != sizeof(Elf64_Phdr) ||
        !fits(eh.e_phoff, static_cast<uint64_t>(eh.e_phnum) * sizeof(Elf64_Phdr)) ||
        (eh.e_shoff != 0 && !fits(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) *
                                                  static_cast<uint64_t>(eh.e_shentsize)))) {
      why = cut;
    } else {
      for (int i = 0; i < eh.e_phnum && why.empty(); ++i) {
        Elf64_Phdr ph{};
        if (std::fseek(f, static_cast<long>(eh.e_phoff + i * sizeof ph), SEEK_SET) != 0 ||
            std::fread(&ph, 1, sizeof ph, f) != sizeof ph || !fits(ph.p_offset, ph.p_filesz))
          why = cut;
      }
    }
  }
  std::fclose(f);
  return why;
}

struct Loaded {
  Api api;
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded out;
  std::string path = locate(out.why);
  if (path.empty()) return out;
  out.why = incomplete_elf(path);
  if (!out.why.empty()) return out;
  dlerror();
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *e = dlerror();
    out.why = e != nullptr ? e : ("cannot open " + path);
    return out;
  }
  std::string missing;
#define VLN_SCIP_RESOLVE(ret, name, args)                             \
  out.api.name = reinterpret_cast<ret(*) args>(dlsym(handle, #name)); \
  if (out.api.name == nullptr) missing += std::string(missing.empty() ? "" : ", ") + #name;
  VLN_SCIP_FUNCTIONS(VLN_SCIP_RESOLVE)
#undef VLN_SCIP_RESOLVE
  if (!missing.empty()) {
    out.why = path + " lacks " + missing;
    dlclose(handle);
    return out;
  }
  if (int major = out.api.SCIPmajorVersion(); major != 10) {
    out.why = path + " is SCIP " + std::to_string(major) + ", version 10 is needed";
    dlclose(handle);
    return out;
  }
  out.ok = true;  // the handle stays open for the life of the process
  return out;
}

// A small fixed pool: at most kThreads threads, started on demand and never ended (they are
// detached and the pool is never destroyed, so process exit does not wait for them). A task is
// queued and runs on the first thread free; its caller does not wait for it here.
class Pool {
 public:
  void post(void (*task)(void *), void *data) {
    // A solve started from a callback of a solve already runs on a pool thread: waiting there
    // for another pool thread could wait forever once all of them wait.
    if (tl_pool_thread) {
      task(data);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({task, data});
      if (idle_ < static_cast<int>(queue_.size()) && threads_ < kThreads) {
        try {
          std::thread([this] { serve(); }).detach();
          ++threads_;
        } catch (...) {
          // No thread at all to run it: the caller learns so. Otherwise a running one takes it.
          if (threads_ == 0) {
            queue_.pop_back();
            throw;
          }
        }
      }
    }
    wake_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;
  struct Item {
    void (*task)(void *);
    void *data;
  };

  void serve() {
    tl_pool_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Item item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      item.task(item.data);  // tasks catch their own exceptions
      lock.lock();
    }
  }

  static thread_local bool tl_pool_thread;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  int threads_ = 0, idle_ = 0;
};

thread_local bool Pool::tl_pool_thread = false;

}  // namespace

const Api *library(std::string *why) {
  static const Loaded *loaded = new Loaded(load());
  if (!loaded->ok) {
    if (why != nullptr) *why = loaded->why;
    return nullptr;
  }
  return &loaded->api;
}

void post_to_solver_thread(void (*task)(void *), void *data) {
  static Pool *pool = new Pool;
  pool->post(task, data);
}

}  // namespace vln::scip
