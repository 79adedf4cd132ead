// Writes the test images: make_images DIR
#include <cstdio>
#include <string>

#include "platform/image/image.h"
#include "tests/sample_images.h"

// The image gets the length that snapshotLength works out from the bytes, with kSnapshotSize given
// as its limit. An error is printed with its path and becomes false, which ends the && chain in
// main.
static bool write(const std::string& path, TestSnapshot s) {
    const int error = writeImage(path.c_str(), s.bytes.data(), snapshotLength(s.bytes.data(), kSnapshotSize), s.base);
    if (error != 0) std::fprintf(stderr, "make_images: %s: error %d\n", path.c_str(), error);
    return error == 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The chain stops at the first image that fails, so those after it in this statement are not
    // written; the two loops below run all the same.
    const bool ok = write(dir + "/sample.img", sampleSnapshot()) && write(dir + "/rebased.img", sampleSnapshot(0x00400000)) &&
                    write(dir + "/empty.img", emptySnapshot()) && write(dir + "/wide.img", wideSnapshot()) &&
                    write(dir + "/wide-unmarked.img", wideSnapshot(false)) &&
                    write(dir + "/diff-before.img", diffSnapshot(false)) && write(dir + "/diff-after.img", diffSnapshot(true)) &&
                    write(dir + "/same-before.img", sameThingsSnapshot(false)) &&
                    write(dir + "/same-after.img", sameThingsSnapshot(true));
    // Shared by both loops, where a failure does not stop the later images: one run names each of
    // them that fails.
    bool fleetOk = true;
    for (FleetImage& f : fleetImages()) {
        const std::string path = dir + "/fleet/" + f.file;
        const int error = writeImage(path.c_str(), f.snapshot.bytes.data(),
                                     snapshotLength(f.snapshot.bytes.data(), kSnapshotSize), f.snapshot.base, &f.facts);
        if (error != 0) std::fprintf(stderr, "make_images: %s: error %d\n", path.c_str(), error);
        fleetOk = fleetOk && error == 0;
    }
    for (ReadingsImage& r : readingsImages()) {
        const std::string path = dir + "/app1/" + r.file;
        // Kept in a variable because writeImage takes its address, so it has to live until that
        // call returns.
        const std::vector<unsigned char> beside = encodeReadings(r.readings);
        const int error = writeImage(path.c_str(), r.snapshot.bytes.data(),
                                     snapshotLength(r.snapshot.bytes.data(), kSnapshotSize), r.snapshot.base, &r.facts,
                                     &beside);
        if (error != 0) std::fprintf(stderr, "make_images: %s: error %d\n", path.c_str(), error);
        fleetOk = fleetOk && error == 0;
    }
    // 1 means that some image failed and was named on stderr; 2 is kept for wrong usage.
    return ok && fleetOk ? 0 : 1;
}
