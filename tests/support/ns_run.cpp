// Runs a program in a private mount namespace with overlays laid over system directories, so
// end-to-end tests can give the supervisor its fixed input files without touching the host:
//   ns_run [--overlay TARGET=UPPER]... -- PROGRAM [ARG...]
// UPPER holds the files to add or replace (and overlay whiteouts for files to hide); a
// sibling directory UPPER.work must exist on the same file system. Exits 125 with a line
// starting "ns_run:" when the namespace cannot be set up.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "ns_run: %s: %s\n", what.c_str(), std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("make / private");
  }
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--overlay") != 0 || i + 1 >= argc) {
      errno = EINVAL;
      return Fail("usage");
    }
    std::string spec = argv[++i];
    size_t eq = spec.find('=');
    std::string target = spec.substr(0, eq), upper = spec.substr(eq + 1);
    std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + upper + ".work";
    if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
      return Fail("overlay " + target);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    return Fail("no program");
  }
  ::execv(argv[i + 1], argv + i + 1);
  return Fail(std::string("exec ") + argv[i + 1]);
}
