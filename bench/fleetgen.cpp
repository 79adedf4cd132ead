// fleetgen IMAGE DIR N: N images of a fleet made from one, as vumo-collect
// would keep them: the same snapshot under another host name and time each,
// so that no two have the same content.   (bench/query.sh)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image/image.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fleetgen IMAGE DIR N\n");
        return 2;
    }
    std::vector<unsigned char> image, buf;
    SnapshotView view;
    ImageFacts facts;
    if (readImageBytes(argv[1], &image) == 0) buf.assign(imageBufferSize(image.data(), image.size()), 0);
    if (buf.empty() || checkImage(image.data(), image.size(), buf.data(), static_cast<std::uint32_t>(buf.size()), &view,
                                  &facts) != 0) {
        std::fprintf(stderr, "fleetgen: %s is not a sound image\n", argv[1]);
        return 1;
    }
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
        char host[32], taken[32], name[64];
        std::snprintf(host, sizeof host, "host%04d", i);
        std::snprintf(taken, sizeof taken, "2026-12-16T%02d:%02d:00Z", i / 60 % 24, i % 60);
        facts.present = true;
        facts.host = host;
        facts.taken = taken;
        std::snprintf(name, sizeof name, "%s-20261216T%02d%02d00Z.img", host, i / 60 % 24, i % 60);
        const std::string path = std::string(argv[2]) + "/" + name;
        const auto size = static_cast<std::uint32_t>(buf.size());
        if (writeImage(path.c_str(), buf.data(), snapshotLength(buf.data(), size), view.base, &facts) != 0) {
            std::fprintf(stderr, "fleetgen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
