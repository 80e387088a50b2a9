// The system random source on POSIX hosts: getrandom(2), else /dev/urandom.
#include "common/guid.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

namespace Common {

namespace {

std::atomic<bool> g_SystemUnavailable{false};

// done carries over from the first loop to the second, so /dev/urandom supplies just the bytes
// getrandom did not deliver. Both calls may return fewer bytes than asked or be interrupted by a
// signal, hence the loops.
bool SystemRandom(void* buffer, size_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(p + done, count - done, 0);
        if (n > 0) { done += size_t(n); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done == count) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (done < count) {
        const ssize_t n = read(fd, p + done, count - done);
        if (n > 0) { done += size_t(n); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fd);
    return done == count;
}

}  // namespace

// The fallback generator is seeded on the first call even if the system source works, so it is
// ready whenever a later call needs it. With strict set, a system failure returns false and the
// buffer may be partly written.
bool GenerateRandomBytes(void* buffer, size_t count, bool strict) {
    static std::once_flag setUp;
    std::call_once(setUp, SeedFallbackRandom);
    if (!g_SystemUnavailable.load() && SystemRandom(buffer, count)) return true;
    if (strict) return false;
    FillFallbackRandom(buffer, count);
    return true;
}

void SetSystemRandomUnavailableForTesting(bool unavailable) { g_SystemUnavailable = unavailable; }

}  // namespace Common
