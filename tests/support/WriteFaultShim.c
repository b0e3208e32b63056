/* POSIX only, for tests. Preloaded (LD_PRELOAD) into a program, it makes the
 * writes to chosen files fail the way a full or failing disk does, so that a
 * test sees what the program does with the failure. Inert unless
 * EMAILCLIENT_FAULT_SUFFIX is set:
 *
 *   EMAILCLIENT_FAULT_SUFFIX  files whose path ends with this text are affected
 *   EMAILCLIENT_FAULT_LIMIT   no byte at this offset or beyond can be written:
 *                             a write that crosses it is cut short there, a
 *                             write beyond it fails with ENOSPC
 *   EMAILCLIENT_FAULT_CHUNK   every write call writes at most this many bytes
 *   EMAILCLIENT_FAULT_CLOSE   when "EIO", closing the file reports EIO (the
 *                             descriptor is closed all the same), as a delayed
 *                             write error on a network drive does
 *   EMAILCLIENT_FAULT_DELAY_MS  every write call first waits this long (a
 *                             slow disk), so that a test can act while the
 *                             program is in the middle of writing the file
 *
 * Independently, it can plant a file at the last moment, as another program
 * racing this one would:
 *
 *   EMAILCLIENT_PLANT_WHEN_CLOSING  when a file whose path contains this text
 *                                   is closed ...
 *   EMAILCLIENT_PLANT_PATH          ... this file is created (if missing),
 *                                   holding "planted"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int Affected(int fd) {
    const char* suffix = getenv("EMAILCLIENT_FAULT_SUFFIX");
    if (!suffix || !*suffix)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    const size_t length = strlen(suffix);
    return (size_t)n >= length && strcmp(path + n - length, suffix) == 0;
}

static long long Setting(const char* name) {
    const char* text = getenv(name);
    return text && *text ? atoll(text) : -1;
}

/* How many of count bytes at offset may be written; -1 with errno set when
 * none may. */
static ssize_t Allowed(int fd, off_t offset, size_t count) {
    if (count == 0 || !Affected(fd))
        return (ssize_t)count;
    const long long delay = Setting("EMAILCLIENT_FAULT_DELAY_MS");
    if (delay > 0)
        usleep((useconds_t)(delay * 1000));
    const long long limit = Setting("EMAILCLIENT_FAULT_LIMIT");
    const long long chunk = Setting("EMAILCLIENT_FAULT_CHUNK");
    if (limit >= 0) {
        if (offset >= limit) {
            errno = ENOSPC;
            return -1;
        }
        if ((long long)(offset + (off_t)count) > limit)
            count = (size_t)(limit - offset);
    }
    if (chunk > 0 && (long long)count > chunk)
        count = (size_t)chunk;
    return (ssize_t)count;
}

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef int (*CloseFn)(int);

ssize_t write(int fd, const void* data, size_t count) {
    static WriteFn real;
    if (!real)
        real = (WriteFn)dlsym(RTLD_NEXT, "write");
    const ssize_t allowed = Allowed(fd, lseek(fd, 0, SEEK_CUR), count);
    return allowed < 0 ? -1 : real(fd, data, (size_t)allowed);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static PwriteFn real;
    if (!real)
        real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
    const ssize_t allowed = Allowed(fd, offset, count);
    return allowed < 0 ? -1 : real(fd, data, (size_t)allowed, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    return pwrite(fd, data, count, offset);
}

static void PlantIfClosing(int fd, CloseFn real) {
    const char* when = getenv("EMAILCLIENT_PLANT_WHEN_CLOSING");
    const char* plant = getenv("EMAILCLIENT_PLANT_PATH");
    if (!when || !*when || !plant || !*plant)
        return;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (!strstr(path, when))
        return;
    const int planted = open(plant, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (planted < 0)
        return;
    static const char text[] = "planted";
    if (write(planted, text, sizeof text - 1) < 0) {
        /* the test sees the file's content */
    }
    real(planted);
}

int close(int fd) {
    static CloseFn real;
    if (!real)
        real = (CloseFn)dlsym(RTLD_NEXT, "close");
    PlantIfClosing(fd, real);
    const char* mode = getenv("EMAILCLIENT_FAULT_CLOSE");
    const int failing = mode && strcmp(mode, "EIO") == 0 && Affected(fd);
    const int result = real(fd);
    if (failing && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
