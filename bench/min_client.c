/* The least a client with a 4096-byte read size can do: connect, send the 256-byte request,
 * then blocking recv of up to 4096 bytes and fwrite of each chunk to stdout until the end of
 * the stream. The throughput benchmark's upper limit. Usage: min_client ADDRESS PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
    return 2;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    fprintf(stderr, "min_client: bad address %s\n", argv[1]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("min_client: connect");
    return 1;
  }
  char request[256];
  memset(request, 0, sizeof request);
  snprintf(request, sizeof request, "KorvanaCloudPluginLog%d", 1);
  if (send(fd, request, sizeof request, 0) != (ssize_t)sizeof request) {
    perror("min_client: send");
    return 1;
  }
  static char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    fwrite(buffer, 1, (size_t)n, stdout);
  }
  close(fd);
  return fflush(stdout) == 0 ? 0 : 1;
}
