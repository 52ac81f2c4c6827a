/* Preloaded into a program under test: a host text that lists numeric IPv4 addresses separated
 * by commas ("127.0.0.2,127.0.0.3") resolves to those addresses, in that order. Every other
 * host resolves as usual. The list is the single addresses' lists joined, which freeaddrinfo
 * frees entry by entry. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

typedef int (*getaddrinfo_function)(const char*, const char*, const struct addrinfo*,
                                    struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  const getaddrinfo_function real = (getaddrinfo_function)dlsym(RTLD_NEXT, "getaddrinfo");
  char list[256];
  if (!node || !strchr(node, ',') || strlen(node) >= sizeof list) {
    return real(node, service, hints, res);
  }
  strcpy(list, node);
  struct addrinfo numeric;
  memset(&numeric, 0, sizeof numeric);
  if (hints) numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST;
  numeric.ai_family = AF_INET;
  struct addrinfo* head = NULL;
  struct addrinfo** tail = &head;
  char* rest = NULL;
  for (char* address = strtok_r(list, ",", &rest); address; address = strtok_r(NULL, ",", &rest)) {
    const int rc = real(address, service, &numeric, tail);
    if (rc != 0) {
      if (head) freeaddrinfo(head);
      return rc;
    }
    while (*tail) tail = &(*tail)->ai_next;
  }
  *res = head;
  return 0;
}
