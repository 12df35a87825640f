/* Preloaded into a load generator (wrk), this makes its IPv4 TCP connections to loopback come
 * from several loopback addresses in turn: CONNECT_FROM_COUNT addresses (default 1, at most
 * 64) starting at CONNECT_FROM_FIRST (default 127.0.0.2), so a server sees N clients where
 * there is one. Other connections are left as they are. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static atomic_uint next_address;

int connect(int fd, const struct sockaddr* to, socklen_t length) {
    static connect_fn real_connect;
    if (!real_connect) real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
    if (to && to->sa_family == AF_INET && length >= sizeof(struct sockaddr_in) &&
        (ntohl(((const struct sockaddr_in*)to)->sin_addr.s_addr) >> 24) == 127) {
        const char* countText = getenv("CONNECT_FROM_COUNT");
        const char* firstText = getenv("CONNECT_FROM_FIRST");
        unsigned count = countText ? (unsigned)atoi(countText) : 1;
        if (count < 1) count = 1;
        if (count > 64) count = 64;
        struct in_addr first;
        if (!firstText || inet_pton(AF_INET, firstText, &first) != 1) inet_pton(AF_INET, "127.0.0.2", &first);
        struct sockaddr_in from = {0};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(ntohl(first.s_addr) + atomic_fetch_add(&next_address, 1) % count);
        /* A failed bind leaves the kernel's choice. */
        (void)bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
    return real_connect(fd, to, length);
}
