// Where and when a snapshot is taken: the facts a version-2 image keeps.
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/image/image.h"
#include "platform/procfs.h"

ImageFacts machineFacts() {
    ImageFacts f;
    f.present = true;
    char text[64];
    const time_t now = time(nullptr);
    tm utc{};
    if (gmtime_r(&now, &utc) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0)
        f.taken = text;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) f.host = host;
    utsname u{};
    if (uname(&u) == 0) f.kernel = u.release;
    // The boot id is the kernel's: 36 characters of hex digits and dashes.
    UniqueFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char id[64] = {};
    const ssize_t n = fd.fd >= 0 ? read(fd.fd, id, sizeof id - 1) : -1;
    if (n >= 36) {
        bool ok = true;
        for (int i = 0; i < 36; ++i)
            ok = ok && ((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f') || id[i] == '-');
        if (ok) f.bootId.assign(id, 36);
    }
    f.version = VUMO_VERSION;
    return f;
}
