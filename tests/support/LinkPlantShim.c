/* POSIX only, for tests. Preloaded (LD_PRELOAD) into a program, it plants a
 * symbolic link in a file's place just before the program opens that file
 * for creation: the moment after the program removed whatever was there and
 * before its open, which a hostile user racing the program would aim for.
 * Inert unless EMAILCLIENT_PLANT_SUFFIX is set:
 *
 *   EMAILCLIENT_PLANT_SUFFIX  opens with O_CREAT of a path ending with this
 *                             text get the link planted first
 *   EMAILCLIENT_PLANT_TARGET  what the link points to
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*OpenFn)(const char*, int, ...);

static void Plant(const char* path, int flags) {
    const char* suffix = getenv("EMAILCLIENT_PLANT_SUFFIX");
    const char* target = getenv("EMAILCLIENT_PLANT_TARGET");
    if (!suffix || !*suffix || !target || !(flags & O_CREAT))
        return;
    const size_t length = strlen(path);
    const size_t suffixLength = strlen(suffix);
    if (length < suffixLength || strcmp(path + length - suffixLength, suffix) != 0)
        return;
    /* Renamed over whatever is there, as a racer would. */
    char planted[4096];
    if (length + 8 >= sizeof planted)
        return;
    memcpy(planted, path, length);
    memcpy(planted + length, ".planted", 9);
    if (symlink(target, planted) == 0 && rename(planted, path) != 0)
        unlink(planted);
}

static int Open(const char* name, const char* path, int flags, va_list args) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
    OpenFn real = (OpenFn)dlsym(RTLD_NEXT, name);
    Plant(path, flags);
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = Open("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = Open("open64", path, flags, args);
    va_end(args);
    return fd;
}
