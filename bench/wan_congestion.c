// Preloaded into bench/wan.sh's nginx: every TCP socket it listens on gets the congestion
// control named by WAN_CONGESTION ("bbr", "cubic"), which the connections it accepts keep.
// A namespace's default can only be one of the kernel's allowed list, a socket's any loaded
// one. When the kernel refuses, listen fails and nginx does not start.
// Built by the script: cc -shared -fPIC -O2 -o wan_congestion.so wan_congestion.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int listen(int fd, int backlog) {
    static int (*next_listen)(int, int);
    if (!next_listen) next_listen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    if (!next_listen) {
        errno = ENOSYS;
        return -1;
    }
    const char* name = getenv("WAN_CONGESTION");
    int domain = 0;
    socklen_t length = sizeof domain;
    if (name && *name && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
        (domain == AF_INET || domain == AF_INET6) &&
        setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, (socklen_t)strlen(name)) != 0) {
        int error = errno;
        fprintf(stderr, "wan_congestion: %s refused on socket %d: %s\n", name, fd, strerror(error));
        errno = error;
        return -1;
    }
    return next_listen(fd, backlog);
}
