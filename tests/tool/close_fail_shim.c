/* Preloaded into a program under test: every close() of a socket fails with EIO (the
 * descriptor is closed all the same). Other descriptors close normally. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

int close(int fd) {
  int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  struct stat st;
  const int is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  const int rc = real_close(fd);
  if (is_socket) {
    errno = EIO;
    return -1;
  }
  return rc;
}
