// The framework's message queue is a socket pair made without close-on-exec: every program the
// host starts would inherit both ends. The plug-in's calls to socketpair (only its own: the link
// wraps them) ask for close-on-exec.
#include <sys/socket.h>

extern "C" int __real_socketpair(int domain, int type, int protocol, int fds[2]);

extern "C" __attribute__((visibility("hidden"))) int __wrap_socketpair(int domain, int type, int protocol, int fds[2])
{
    return __real_socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}
