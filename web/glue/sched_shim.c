/* The browser's C library (musl as emscripten builds it) declares sched_getaffinity but has no
 * such call: a web page cannot see which cores it may use. It fails here, so callers fall back
 * to the count of the browser's cores (std::thread::hardware_concurrency). */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stddef.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    (void)pid;
    (void)size;
    (void)set;
    errno = ENOSYS;
    return -1;
}

int __sched_cpucount(size_t size, const cpu_set_t* set) {
    (void)size;
    (void)set;
    return 0;
}
