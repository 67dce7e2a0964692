// measure runs one command and prints "<seconds> <peak RSS bytes> <status>".
//   measure OUT ERR COMMAND [ARG...]
// The command gets standard input from the null device and standard output and
// error in the files OUT and ERR. status is the exit status, or minus the
// signal that ended it; 127 when it could not be run at all.
//
// Why not time it from the Python driver: at exec the kernel folds the resident
// size of the image being replaced into the new program's ru_maxrss, and a child
// forked from the driver starts as a copy of the driver, so every command would
// report at least the driver's 18 MiB. Forked from this small program, the
// floor is this program's own size, about a megabyte.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// child replaces itself with the command; it only returns by _exit.
[[noreturn]] void child(const char* out, const char* err, char** argv) {
  // Close-on-exec: only the duplicates on 0, 1 and 2 reach the command.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = ::open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) {
    ::_exit(127);
  }
  ::execvp(argv[0], argv);
  int saved = errno;
  std::fprintf(stderr, "measure: %s: %s\n", argv[0], std::strerror(saved));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: measure OUT ERR COMMAND [ARG...]\n");
    return 2;
  }
  double start = now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("measure: fork");
    return 1;
  }
  if (pid == 0) child(argv[1], argv[2], argv + 3);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 1;
    }
  }
  double seconds = now() - start;
#if defined(__APPLE__)
  long long rss = usage.ru_maxrss;  // bytes
#else
  long long rss = static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB
#endif
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::printf("%.6f %lld %d\n", seconds, rss, code);
  return 0;
}
