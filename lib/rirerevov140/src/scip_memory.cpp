// The memory a SCIP run may take: the machine's available memory, its cgroup's room and the room
// left under the process's own address-space and data limits, whichever is least.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "scip_solve.hpp"

namespace vln {
namespace {

// The value after "name:" in a /proc file of "name: value kB" lines, in bytes, or kInf.
double proc_field_bytes(const char *path, const char *name) {
  std::ifstream in(path);
  std::string line;
  const size_t len = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
      return std::stod(line.substr(len + 1)) * 1024.0;
  return kInf;
}

// A number in a file of one line ("max" and missing files are kInf).
double file_number(const std::string &path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return kInf;
  try {
    return std::stod(word);
  } catch (...) {
    return kInf;
  }
}

// The room under the memory limit of one cgroup directory: limit less usage, kInf without a
// limit (v2 writes "max", v1 a number near 2^63) or without the files.
double cgroup_dir_room(const std::string &dir, const char *limit_file, const char *usage_file) {
  double limit = file_number(dir + "/" + limit_file);
  if (limit >= 1e18) return kInf;
  return limit - file_number(dir + "/" + usage_file);
}

// The room under the memory limits of the process's cgroup and of those above it (v2, mounted
// at /sys/fs/cgroup or, beside v1, at /sys/fs/cgroup/unified), or of its memory group (v1). A
// container mounts its own group at the root of the hierarchy while /proc/self/cgroup names the
// host's path, which is then missing: the root is read instead.
double cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  double room = kInf;
  while (std::getline(in, line)) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (path == "/") path.clear();
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      for (const char *base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
          room = std::min(room, cgroup_dir_room(base + p, "memory.max", "memory.current"));
          if (p.empty()) break;
        }
    } else if (controllers.find("memory") != std::string::npos) {
      std::string dir = "/sys/fs/cgroup/memory" + path;
      if (!std::ifstream(dir + "/memory.limit_in_bytes")) dir = "/sys/fs/cgroup/memory";
      room = std::min(room, cgroup_dir_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return room;
}

// The room under a resource limit of the process, given what it counts now (kInf: no limit).
double rlimit_room(int resource, double used) {
  struct rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kInf;
  return static_cast<double>(r.rlim_cur) - used;
}

}  // namespace

double memory_room() {
  double room = proc_field_bytes("/proc/meminfo", "MemAvailable");
  room = std::min(room, cgroup_room());
  room = std::min(room, rlimit_room(RLIMIT_AS, proc_field_bytes("/proc/self/status", "VmSize")));
  room = std::min(room, rlimit_room(RLIMIT_DATA, proc_field_bytes("/proc/self/status", "VmData")));
  return std::max(room, 0.0);
}

}  // namespace vln
