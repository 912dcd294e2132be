// A disk that stops answering, for a whole process: preloaded (LD_PRELOAD), it holds opens and
// reads (pread) of chosen files, as a hung network share does, until they are released, and the
// stat, lstat, fstatat, statx and access of matching paths too (a hard mount hangs those: a
// pattern that matches a folder's path holds the folder's own stat). Only calls that reach the C
// library through those entry points are held (not the opens inside fopen, nor read, nor what
// the C library calls inside itself); glibc's older __xstat family is held too, for programs
// built against it.
//
//   PELMOR_STALL_PATHS    fnmatch patterns of the files to hold, ':' between them ('*' matches
//                         '/' too), e.g. "*/Samples/Ride/*:*/Samples/Crash/*". Unset: holds nothing.
//   PELMOR_STALL_ARM      when holding starts: unset, from the start; "file:F", once F exists;
//                         "open:P", once a file matching P is opened (e.g. a host's output file,
//                         made after resume); "call", once pelmor_stall_arm() is called.
//   PELMOR_STALL_RELEASE  when held calls return (and from then on every call goes through):
//                         unset, never (see below); "file:F", once F exists; "written:P=N", once N
//                         bytes were written to files matching P: the write that gets there waits
//                         until the held calls have returned, so the writer goes on after them.
//   PELMOR_STALL_AT_EXIT  seconds: when the process exits, it first waits that long, releases,
//                         and lives one more second ("alive 1 s after the release" on stderr); a
//                         thread that returns into unloaded code crashes it meanwhile.
//   PELMOR_STALL_LOG      set: one line on stderr per file first held, and at release.
//
// Held calls wait on a condition variable and cost no CPU however many are held; with
// PELMOR_STALL_RELEASE=file:F only the first held call looks for F (every 10 ms), and wakes the
// others once it is there.
//
// A disk that answers slowly, for the same calls (with or without holding):
//
//   PELMOR_SLOW_MS        milliseconds that every matched open and pread (not stat) sleeps before it goes on
//                         (after a hold, if it was held). Unset or 0: nothing is slowed. "A-B":
//                         each call sleeps a time between A and B ms (the same series every run).
//   PELMOR_SLOW_PATHS     fnmatch patterns of the files slowed, as PELMOR_STALL_PATHS; unset, empty
//                         or "*": every file the process opens or reads that way.
//
// The test programs reach the same controls through pelmor_stall_arm(), pelmor_stall_release()
// and pelmor_stall_held() (dlsym(RTLD_DEFAULT, ...)).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum { kMaxPatterns = 32, kMaxLogged = 4096 };

static char gPatternText[4096];
static const char* gPatterns[kMaxPatterns];
static int gPatternCount;

static char gSlowText[4096];
static const char* gSlowPatterns[kMaxPatterns];
static int gSlowCount;  // 0: every file
static long long gSlowNanoseconds;
static long long gSlowSpreadNanoseconds;  // added to gSlowNanoseconds: 0 to this, per call
static atomic_ullong gSlowSeed = 88172645463325252ull;

static atomic_int gArmed;
static atomic_int gReleased;
static atomic_int gHeld;
static atomic_long gHeldTotal;
static int gLog;

static char gArmFile[1024], gArmOpen[1024], gReleaseFile[1024], gWrittenPattern[1024];
static long long gWrittenLimit = -1;
static atomic_llong gWritten;
static double gAtExitSeconds = -1;

static pthread_mutex_t gLogMutex = PTHREAD_MUTEX_INITIALIZER;
static unsigned long gLogged[kMaxLogged];
static int gLoggedCount;

// Held calls wait on gHoldChanged, which is signalled at release and when the last held call
// returns. gReleased and gHeld change under gHoldMutex (and are read without it too).
static pthread_mutex_t gHoldMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gHoldChanged = PTHREAD_COND_INITIALIZER;
static int gReleasePolled;  // under gHoldMutex: a held call looks for the release file

static ssize_t (*realPread)(int, void*, size_t, off_t);
static ssize_t (*realPread64)(int, void*, size_t, off64_t);
static ssize_t (*realWrite)(int, const void*, size_t);
static int (*realOpen)(const char*, int, ...);
static int (*realOpen64)(const char*, int, ...);
static int (*realOpenat)(int, const char*, int, ...);
static int (*realOpenat64)(int, const char*, int, ...);
static int (*realOpen2)(const char*, int);
static int (*realOpen64_2)(const char*, int);
static int (*realOpenat2)(int, const char*, int);
static int (*realOpenat64_2)(int, const char*, int);
static int (*realStat)(const char*, struct stat*);
static int (*realStat64)(const char*, struct stat64*);
static int (*realLstat)(const char*, struct stat*);
static int (*realLstat64)(const char*, struct stat64*);
static int (*realFstatat)(int, const char*, struct stat*, int);
static int (*realFstatat64)(int, const char*, struct stat64*, int);
static int (*realStatx)(int, const char*, int, unsigned int, struct statx*);
static int (*realAccess)(const char*, int);
static int (*realFaccessat)(int, const char*, int, int);
static int (*realXstat)(int, const char*, struct stat*);
static int (*realXstat64)(int, const char*, struct stat64*);
static int (*realLxstat)(int, const char*, struct stat*);
static int (*realLxstat64)(int, const char*, struct stat64*);
static int (*realFxstatat)(int, int, const char*, struct stat*, int);
static int (*realFxstatat64)(int, int, const char*, struct stat64*, int);

static void say(const char* format, ...)
{
    char text[1400];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n >= (int)sizeof text)
        n = (int)sizeof text - 1;
    ssize_t (*w)(int, const void*, size_t) = realWrite ? realWrite : write;
    (void)!w(2, text, (size_t)n);
}

static void copyValue(char* to, size_t room, const char* from)
{
    snprintf(to, room, "%s", from);
}

static void atExit(void);

static void resolve(void)
{
    realPread = dlsym(RTLD_NEXT, "pread");
    realPread64 = dlsym(RTLD_NEXT, "pread64");
    realWrite = dlsym(RTLD_NEXT, "write");
    realOpen = dlsym(RTLD_NEXT, "open");
    realOpen64 = dlsym(RTLD_NEXT, "open64");
    realOpenat = dlsym(RTLD_NEXT, "openat");
    realOpenat64 = dlsym(RTLD_NEXT, "openat64");
    realOpen2 = dlsym(RTLD_NEXT, "__open_2");
    realOpen64_2 = dlsym(RTLD_NEXT, "__open64_2");
    realOpenat2 = dlsym(RTLD_NEXT, "__openat_2");
    realOpenat64_2 = dlsym(RTLD_NEXT, "__openat64_2");
    realStat = dlsym(RTLD_NEXT, "stat");
    realStat64 = dlsym(RTLD_NEXT, "stat64");
    realLstat = dlsym(RTLD_NEXT, "lstat");
    realLstat64 = dlsym(RTLD_NEXT, "lstat64");
    realFstatat = dlsym(RTLD_NEXT, "fstatat");
    realFstatat64 = dlsym(RTLD_NEXT, "fstatat64");
    realStatx = dlsym(RTLD_NEXT, "statx");
    realAccess = dlsym(RTLD_NEXT, "access");
    realFaccessat = dlsym(RTLD_NEXT, "faccessat");
    realXstat = dlsym(RTLD_NEXT, "__xstat");
    realXstat64 = dlsym(RTLD_NEXT, "__xstat64");
    realLxstat = dlsym(RTLD_NEXT, "__lxstat");
    realLxstat64 = dlsym(RTLD_NEXT, "__lxstat64");
    realFxstatat = dlsym(RTLD_NEXT, "__fxstatat");
    realFxstatat64 = dlsym(RTLD_NEXT, "__fxstatat64");
}

// Splits ':'-separated patterns into text (kept), returns how many.
static int splitPatterns(const char* value, char* text, size_t room, const char** patterns)
{
    int count = 0;
    if (!value || !*value)
        return 0;
    copyValue(text, room, value);
    char* save = NULL;
    for (char* p = strtok_r(text, ":", &save); p && count < kMaxPatterns; p = strtok_r(NULL, ":", &save))
        patterns[count++] = p;
    return count;
}

static void setUpSlow(void)
{
    const char* ms = getenv("PELMOR_SLOW_MS");
    if (!ms || !*ms)
        return;
    char* end = NULL;
    const double value = strtod(ms, &end);
    double most = value;
    if (end != ms && *end == '-') {
        const char* upper = end + 1;
        most = strtod(upper, &end);
        if (end == upper)
            most = -1.0;
    }
    if (end == ms || *end || !(value >= 0.0) || !(most >= value) || most > 3600e3) {
        say("pelmor-stall: PELMOR_SLOW_MS wants milliseconds, 0 to 3600000, or a range A-B (%s); nothing is "
            "slowed\n", ms);
        return;
    }
    gSlowNanoseconds = (long long)(value * 1e6);
    gSlowSpreadNanoseconds = (long long)((most - value) * 1e6);
    const char* paths = getenv("PELMOR_SLOW_PATHS");
    if (paths && strcmp(paths, "*") != 0)
        gSlowCount = splitPatterns(paths, gSlowText, sizeof gSlowText, gSlowPatterns);
    if ((gSlowNanoseconds > 0 || gSlowSpreadNanoseconds > 0) && getenv("PELMOR_STALL_LOG"))
        say("pelmor-stall: opens and reads of %s take %g ms more\n", gSlowCount ? paths : "every file", value);
}

__attribute__((constructor)) static void setUp(void)
{
    resolve();
    gPatternCount = splitPatterns(getenv("PELMOR_STALL_PATHS"), gPatternText, sizeof gPatternText, gPatterns);
    setUpSlow();
    const char* arm = getenv("PELMOR_STALL_ARM");
    if (arm && strncmp(arm, "file:", 5) == 0)
        copyValue(gArmFile, sizeof gArmFile, arm + 5);
    else if (arm && strncmp(arm, "open:", 5) == 0)
        copyValue(gArmOpen, sizeof gArmOpen, arm + 5);
    else if (arm && *arm && strcmp(arm, "call") != 0)
        say("pelmor-stall: PELMOR_STALL_ARM wants file:F, open:P or call (%s); armed from the start\n", arm);
    atomic_store(&gArmed, !gArmFile[0] && !gArmOpen[0] && !(arm && strcmp(arm, "call") == 0));
    const char* release = getenv("PELMOR_STALL_RELEASE");
    if (release && strncmp(release, "file:", 5) == 0) {
        copyValue(gReleaseFile, sizeof gReleaseFile, release + 5);
    } else if (release && strncmp(release, "written:", 8) == 0) {
        copyValue(gWrittenPattern, sizeof gWrittenPattern, release + 8);
        char* eq = strrchr(gWrittenPattern, '=');
        if (eq) {
            *eq = 0;
            gWrittenLimit = atoll(eq + 1);
        } else {
            gWrittenPattern[0] = 0;
            say("pelmor-stall: PELMOR_STALL_RELEASE=written:P=N wants a byte count\n");
        }
    } else if (release && *release) {
        say("pelmor-stall: PELMOR_STALL_RELEASE wants file:F or written:P=N (%s)\n", release);
    }
    const char* atExitText = getenv("PELMOR_STALL_AT_EXIT");
    if (atExitText && *atExitText) {
        gAtExitSeconds = atof(atExitText);
        atexit(atExit);
    }
    gLog = getenv("PELMOR_STALL_LOG") != NULL;
}

static int matches(const char* path, const char* pattern)
{
    return path && pattern[0] && fnmatch(pattern, path, 0) == 0;
}

static int held(const char* path)
{
    if (!path || gPatternCount == 0)
        return 0;
    for (int i = 0; i < gPatternCount; ++i)
        if (fnmatch(gPatterns[i], path, 0) == 0)
            return 1;
    return 0;
}

// The real stat: the release and arm files are looked for without holding.
static int exists(const char* path)
{
    struct stat st;
    if (!realStat)
        resolve();
    return path[0] && realStat && realStat(path, &st) == 0;
}

// The monotonic clock's time nanoseconds from now.
static struct timespec fromNow(long long nanoseconds)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    nanoseconds += t.tv_nsec;
    t.tv_sec += (time_t)(nanoseconds / 1000000000);
    t.tv_nsec = (long)(nanoseconds % 1000000000);
    return t;
}

// Sleeps (no CPU) that long, signals or not.
static void sleepFor(long long nanoseconds)
{
    const struct timespec until = fromNow(nanoseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

static void slowDown(const char* path)
{
    if ((gSlowNanoseconds <= 0 && gSlowSpreadNanoseconds <= 0) || !path)
        return;
    int slowed = gSlowCount == 0;
    for (int i = 0; i < gSlowCount && !slowed; ++i)
        slowed = fnmatch(gSlowPatterns[i], path, 0) == 0;
    if (!slowed)
        return;
    long long spread = 0;
    if (gSlowSpreadNanoseconds > 0) {
        // xorshift over a shared seed: a fixed series of delays, whichever thread draws them.
        unsigned long long x = atomic_load(&gSlowSeed), next;
        do {
            next = x ^ (x << 13);
            next ^= next >> 7;
            next ^= next << 17;
        } while (!atomic_compare_exchange_weak(&gSlowSeed, &x, next));
        spread = (long long)(next % (unsigned long long)(gSlowSpreadNanoseconds + 1));
    }
    sleepFor(gSlowNanoseconds + spread);
}

static void logOnce(const char* path)
{
    if (!gLog)
        return;
    unsigned long hash = 5381;
    for (const char* p = path; *p; ++p)
        hash = hash * 33 + (unsigned char)*p;
    pthread_mutex_lock(&gLogMutex);
    int seen = 0;
    for (int i = 0; i < gLoggedCount && !seen; ++i)
        seen = gLogged[i] == hash;
    if (!seen && gLoggedCount < kMaxLogged)
        gLogged[gLoggedCount++] = hash;
    pthread_mutex_unlock(&gLogMutex);
    if (!seen)
        say("pelmor-stall: holding %s\n", path);
}

EXPORT void pelmor_stall_arm(void)
{
    atomic_store(&gArmed, 1);
}

// Under gHoldMutex.
static void releaseLocked(void)
{
    if (atomic_exchange(&gReleased, 1))
        return;
    pthread_cond_broadcast(&gHoldChanged);
    if (gLog)
        say("pelmor-stall: released (%d calls held now, %ld in all)\n", atomic_load(&gHeld),
            atomic_load(&gHeldTotal));
}

EXPORT void pelmor_stall_release(void)
{
    if (atomic_load(&gReleased))
        return;
    pthread_mutex_lock(&gHoldMutex);
    releaseLocked();
    pthread_mutex_unlock(&gHoldMutex);
}

EXPORT int pelmor_stall_held(void)
{
    return atomic_load(&gHeld);
}

EXPORT long pelmor_stall_held_total(void)
{
    return atomic_load(&gHeldTotal);
}

static int released(void)
{
    if (atomic_load(&gReleased))
        return 1;
    if (gReleaseFile[0] && exists(gReleaseFile)) {
        pelmor_stall_release();
        return 1;
    }
    return 0;
}

static int armed(void)
{
    if (atomic_load(&gArmed))
        return 1;
    if (gArmFile[0] && exists(gArmFile)) {
        pelmor_stall_arm();
        return 1;
    }
    return 0;
}

// Blocks while the path is one to hold, holding is armed and not released. Held calls sleep on
// the condition; when a release file is to be looked for, the first of them does that for all.
static void hold(const char* path)
{
    if (!held(path) || !armed() || released())
        return;
    logOnce(path);
    pthread_mutex_lock(&gHoldMutex);
    atomic_fetch_add(&gHeld, 1);
    atomic_fetch_add(&gHeldTotal, 1);
    int polls = 0;
    if (gReleaseFile[0] && !gReleasePolled)
        gReleasePolled = polls = 1;
    while (!atomic_load(&gReleased)) {
        if (!polls) {
            pthread_cond_wait(&gHoldChanged, &gHoldMutex);
            continue;
        }
        // Outside the mutex, so that the others' releases and returns never wait for it.
        pthread_mutex_unlock(&gHoldMutex);
        sleepFor(10000000);
        const int found = exists(gReleaseFile);
        pthread_mutex_lock(&gHoldMutex);
        if (found)
            releaseLocked();
    }
    if (polls)
        gReleasePolled = 0;
    if (atomic_fetch_sub(&gHeld, 1) == 1)
        pthread_cond_broadcast(&gHoldChanged);
    pthread_mutex_unlock(&gHoldMutex);
}

static int pathOfFd(int fd, char* path, size_t room)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, room - 1);
    if (n <= 0)
        return 0;
    path[n] = 0;
    return 1;
}

static void reading(int fd)
{
    const int holding = gPatternCount > 0 && !atomic_load(&gReleased);
    if (!holding && gSlowNanoseconds <= 0 && gSlowSpreadNanoseconds <= 0)
        return;
    char path[4096];
    if (!pathOfFd(fd, path, sizeof path))
        return;
    if (holding)
        hold(path);
    slowDown(path);
}

// The full path of name (relative to dirfd), or name as given when that cannot be made.
static const char* fullPath(int dirfd, const char* name, char* full, size_t room)
{
    if (name[0] == '/')
        return name;
    char dir[4096];
    const int ok = dirfd == AT_FDCWD ? getcwd(dir, sizeof dir) != NULL : pathOfFd(dirfd, dir, sizeof dir);
    if (!ok)
        return name;
    // The descriptor itself (AT_EMPTY_PATH).
    if (!name[0] && dirfd != AT_FDCWD) {
        snprintf(full, room, "%s", dir);
        return full;
    }
    // A path too long for the buffer is matched as given rather than cut short.
    return snprintf(full, room, "%s/%s", dir, name) < (int)room ? full : name;
}

// A stat or access: held as an open of the path is (not slowed).
static void statting(int dirfd, const char* name)
{
    if (!name || gPatternCount == 0 || atomic_load(&gReleased))
        return;
    char full[4096];
    hold(fullPath(dirfd, name, full, sizeof full));
}

static void opening(int dirfd, const char* name)
{
    if (!name)
        return;
    char full[4096];
    const char* path = name[0] ? fullPath(dirfd, name, full, sizeof full) : name;
    if (gArmOpen[0] && !atomic_load(&gArmed) && matches(path, gArmOpen)) {
        if (gLog)
            say("pelmor-stall: armed by opening %s\n", path);
        pelmor_stall_arm();
    }
    hold(path);
    slowDown(path);
}

static int wantsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

#define MODE_ARGUMENT(flags)                 \
    mode_t mode = 0;                         \
    if (wantsMode(flags)) {                  \
        va_list args;                        \
        va_start(args, flags);               \
        mode = (mode_t)va_arg(args, int);    \
        va_end(args);                        \
    }

EXPORT int open(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags)
    opening(AT_FDCWD, path);
    if (!realOpen)
        resolve();
    return realOpen(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags)
    opening(AT_FDCWD, path);
    if (!realOpen64)
        resolve();
    return realOpen64(path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags)
    opening(dirfd, path);
    if (!realOpenat)
        resolve();
    return realOpenat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags)
    opening(dirfd, path);
    if (!realOpenat64)
        resolve();
    return realOpenat64(dirfd, path, flags, mode);
}

EXPORT int __open_2(const char* path, int flags)
{
    opening(AT_FDCWD, path);
    if (!realOpen2)
        resolve();
    return realOpen2(path, flags);
}

EXPORT int __open64_2(const char* path, int flags)
{
    opening(AT_FDCWD, path);
    if (!realOpen64_2)
        resolve();
    return realOpen64_2(path, flags);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags)
{
    opening(dirfd, path);
    if (!realOpenat2)
        resolve();
    return realOpenat2(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags)
{
    opening(dirfd, path);
    if (!realOpenat64_2)
        resolve();
    return realOpenat64_2(dirfd, path, flags);
}

EXPORT ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    reading(fd);
    if (!realPread)
        resolve();
    return realPread(fd, buffer, count, offset);
}

EXPORT ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    reading(fd);
    if (!realPread64)
        resolve();
    return realPread64(fd, buffer, count, offset);
}

EXPORT ssize_t write(int fd, const void* buffer, size_t count)
{
    if (!realWrite)
        resolve();
    if (gWrittenLimit >= 0 && gWrittenPattern[0] && !atomic_load(&gReleased)) {
        char path[4096];
        if (pathOfFd(fd, path, sizeof path) && matches(path, gWrittenPattern) &&
            atomic_fetch_add(&gWritten, (long long)count) + (long long)count >= gWrittenLimit) {
            // The writer goes on once the held calls have returned (at most a minute) and a
            // little more, for what they return to.
            const struct timespec deadline = fromNow(60000000000LL);
            pthread_mutex_lock(&gHoldMutex);
            releaseLocked();
            while (atomic_load(&gHeld) > 0)
                if (pthread_cond_clockwait(&gHoldChanged, &gHoldMutex, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT)
                    break;
            pthread_mutex_unlock(&gHoldMutex);
            sleepFor(100000000);
        }
    }
    return realWrite(fd, buffer, count);
}

static void atExit(void)
{
    say("pelmor-stall: exiting; releasing in %.1f s\n", gAtExitSeconds);
    if (gAtExitSeconds > 0)
        sleepFor((long long)((gAtExitSeconds < 86400.0 ? gAtExitSeconds : 86400.0) * 1e9));
    const int wasHeld = atomic_load(&gHeld);
    pelmor_stall_release();
    sleepFor(1000000000);
    say("pelmor-stall: alive 1 s after the release (%d calls were held)\n", wasHeld);
}

// ---- stat and access ----

#define STAT_CALL(real, dirfd, path, ...) \
    statting(dirfd, path);                \
    if (!real)                            \
        resolve();                        \
    return real(__VA_ARGS__)

EXPORT int stat(const char* path, struct stat* st)
{
    STAT_CALL(realStat, AT_FDCWD, path, path, st);
}

EXPORT int stat64(const char* path, struct stat64* st)
{
    STAT_CALL(realStat64, AT_FDCWD, path, path, st);
}

EXPORT int lstat(const char* path, struct stat* st)
{
    STAT_CALL(realLstat, AT_FDCWD, path, path, st);
}

EXPORT int lstat64(const char* path, struct stat64* st)
{
    STAT_CALL(realLstat64, AT_FDCWD, path, path, st);
}

EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    STAT_CALL(realFstatat, dirfd, path, dirfd, path, st, flags);
}

EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags)
{
    STAT_CALL(realFstatat64, dirfd, path, dirfd, path, st, flags);
}

EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st)
{
    STAT_CALL(realStatx, dirfd, path, dirfd, path, flags, mask, st);
}

EXPORT int access(const char* path, int mode)
{
    STAT_CALL(realAccess, AT_FDCWD, path, path, mode);
}

EXPORT int faccessat(int dirfd, const char* path, int mode, int flags)
{
    STAT_CALL(realFaccessat, dirfd, path, dirfd, path, mode, flags);
}

// glibc before 2.33 exported stat through these (still there for programs built then).
int __xstat(int version, const char* path, struct stat* st);
int __xstat64(int version, const char* path, struct stat64* st);
int __lxstat(int version, const char* path, struct stat* st);
int __lxstat64(int version, const char* path, struct stat64* st);
int __fxstatat(int version, int dirfd, const char* path, struct stat* st, int flags);
int __fxstatat64(int version, int dirfd, const char* path, struct stat64* st, int flags);

EXPORT int __xstat(int version, const char* path, struct stat* st)
{
    STAT_CALL(realXstat, AT_FDCWD, path, version, path, st);
}

EXPORT int __xstat64(int version, const char* path, struct stat64* st)
{
    STAT_CALL(realXstat64, AT_FDCWD, path, version, path, st);
}

EXPORT int __lxstat(int version, const char* path, struct stat* st)
{
    STAT_CALL(realLxstat, AT_FDCWD, path, version, path, st);
}

EXPORT int __lxstat64(int version, const char* path, struct stat64* st)
{
    STAT_CALL(realLxstat64, AT_FDCWD, path, version, path, st);
}

EXPORT int __fxstatat(int version, int dirfd, const char* path, struct stat* st, int flags)
{
    STAT_CALL(realFxstatat, dirfd, path, version, dirfd, path, st, flags);
}

EXPORT int __fxstatat64(int version, int dirfd, const char* path, struct stat64* st, int flags)
{
    STAT_CALL(realFxstatat64, dirfd, path, version, dirfd, path, st, flags);
}
