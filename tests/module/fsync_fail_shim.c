/* Preloaded into a child test process to make chosen file calls fail. KORIDU_SHIM_FAIL lists
 * them, comma-separated: "fsync" (EIO), "write" (ENOSPC, only descriptors above 2 so the test's
 * own output still works), "rename" (EIO). Everything else passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

static int shim_fails(const char* name) {
    const char* list = getenv("KORIDU_SHIM_FAIL");
    size_t n = strlen(name);
    while (list && *list) {
        const char* end = strchr(list, ',');
        size_t len = end ? (size_t)(end - list) : strlen(list);
        if (len == n && strncmp(list, name, n) == 0) return 1;
        list = end ? end + 1 : NULL;
    }
    return 0;
}

SHIM_EXPORT int fsync(int fd) {
    static int (*next)(int);
    if (shim_fails("fsync")) {
        errno = EIO;
        return -1;
    }
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return next(fd);
}

SHIM_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*next)(int, const void*, size_t);
    if (fd > 2 && shim_fails("write")) {
        errno = ENOSPC;
        return -1;
    }
    if (!next) next = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    return next(fd, buf, count);
}

SHIM_EXPORT int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (shim_fails("rename")) {
        errno = EIO;
        return -1;
    }
    if (!next) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return next(from, to);
}
