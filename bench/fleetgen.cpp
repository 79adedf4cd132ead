// fleetgen IMAGE DIR N [HOSTS]: N images of a fleet made from one, as
// vumo-collect would keep them: the same snapshot, with the readings kept
// beside it, under HOSTS host names (N unless given) taken an hour apart
// from 2026-11-01 on, so that no two have the same content.   (bench/query.sh,
// bench/fleet-scale.sh)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/image/image.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: fleetgen IMAGE DIR N [HOSTS]\n");
        return 2;
    }
    LoadedImage image;
    if (readImage(argv[1], &image) != NO_ERROR || (image.hasReadings && image.version != kReadingsImageVersion)) {
        std::fprintf(stderr, "fleetgen: %s is not a sound image of version 1 to 3 or %u\n", argv[1],
                     kReadingsImageVersion);
        return 1;
    }
    const long n = std::atol(argv[3]);
    const long hosts = argc == 5 ? std::atol(argv[4]) : n;
    if (n <= 0 || hosts <= 0) {
        std::fprintf(stderr, "fleetgen: N and HOSTS are counts\n");
        return 2;
    }
    const std::vector<unsigned char> readings(image.bytes.data() + image.readingsAt,
                                              image.bytes.data() + image.readingsAt + image.readingsSize);
    const auto* snapshot = reinterpret_cast<const unsigned char*>(image.top);
    const std::uint32_t length = snapshotLength(snapshot, image.view.size);
    ImageFacts facts = image.facts;
    for (long i = 0; i < n; ++i) {
        char host[32], taken[32], stamp[32], name[96];
        std::snprintf(host, sizeof host, "host%05ld", i % hosts);
        const time_t t = 1793491200 + static_cast<time_t>(i / hosts) * 3600;  // 2026-11-01T00:00:00Z on
        tm utc{};
        gmtime_r(&t, &utc);
        std::strftime(taken, sizeof taken, "%Y-%m-%dT%H:%M:%SZ", &utc);
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        facts.present = true;
        facts.host = host;
        facts.taken = taken;
        std::snprintf(name, sizeof name, "%s-%s.img", host, stamp);
        const std::string path = std::string(argv[2]) + "/" + name;
        if (writeImage(path.c_str(), snapshot, length, image.view.base, &facts,
                       image.hasReadings ? &readings : nullptr) != 0) {
            std::fprintf(stderr, "fleetgen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
