// Writes an image like IN with one kept text changed (tests/sample_images.h,
// craftedImage): craft_image IN OUT KIND, a NUL taking one byte's place.
#include <cstdio>
#include <string>

#include "platform/image/image.h"
#include "tests/sample_images.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: craft_image IN OUT user|cgroup|unix|abstract|file|escape\n");
        return 2;
    }
    LoadedImage image;
    if (readImage(argv[1], &image, nullptr, true) != NO_ERROR) {
        std::fprintf(stderr, "craft_image: %s: not a sound image\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> out = craftedImage(image, argv[3], '\0');
    if (out.empty()) {
        std::fprintf(stderr, "craft_image: %s holds no %s text\n", argv[1], argv[3]);
        return 1;
    }
    std::FILE* f = std::fopen(argv[2], "wbx");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
