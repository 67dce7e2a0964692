/* Fault injection for whole-update tests, loaded into the test installer with
 * LD_PRELOAD. Each fault is off unless its variable is set:
 *   VORN_FAULT_RENAME="FROM TO"  rename fails with EACCES when both paths match the
 *                                 fnmatch patterns FROM and TO
 *   VORN_FAULT_STAGE_TAKEN=N     the first N creations of a stage directory find the
 *                                 name taken (EEXIST)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int renamefails(const char* from, const char* to) {
  const char* patterns = getenv("VORN_FAULT_RENAME");
  char a[4096], b[4096];
  if (patterns == NULL || sscanf(patterns, "%4095s %4095s", a, b) != 2) return 0;
  return fnmatch(a, from, 0) == 0 && fnmatch(b, to, 0) == 0;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (renamefails(from, to)) {
    errno = EACCES;
    return -1;
  }
  return real(from, to);
}

int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  static long taken = 0;
  if (real == NULL) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  const char* n = getenv("VORN_FAULT_STAGE_TAKEN");
  if (n != NULL && strstr(path, "/.vorn-stage-") != NULL && taken < atol(n)) {
    taken++;
    errno = EEXIST;
    return -1;
  }
  return real(path, mode);
}
