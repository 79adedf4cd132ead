// The snapshots behind the committed test images (tests/images/*.img).
#pragma once

#include <string>
#include <vector>

#include "platform/image/image.h"

#include "tests/support.h"

// A small machine with a bit of everything, its address words written with `base`.
TestSnapshot sampleSnapshot(std::uint32_t base = kAddressBase);

// A machine with nothing in any section but the counts.
TestSnapshot emptySnapshot();

// Processes and threads whose ids pass 0xFFFF, with the full ids after each
// process record; `marked` says so in the GlobalRecord (without it, a reader
// sees only the 16-bit fields, where such ids are 0).
TestSnapshot wideSnapshot(bool marked = true);

// Two moments of a machine with a change of every kind vumo-diff shows.
TestSnapshot diffSnapshot(bool after);

// Two moments of a machine whose entities stay the same while every counter,
// handle and index changes and a kernel thread renames itself.
TestSnapshot sameThingsSnapshot(bool after);

// A small fleet as vumo-collect keeps it, in version-2 images with their
// facts: web1 at 03:00 and 10:00 (diffSnapshot before and after, the later
// one mapping a deleted library) and db1 at 03:05 (sampleSnapshot).
struct FleetImage {
    const char* file;  // under tests/images/fleet/
    TestSnapshot snapshot;
    ImageFacts facts;
};
std::vector<FleetImage> fleetImages();

// Two images of one machine, app1, as vumo-capture takes them (version 4,
// with what it keeps beside the snapshot), an hour apart in one boot: owners
// of three users, a PID reused by a new process of the same program, a
// library loaded at run time and deleted since, a 5 GiB file held open, and
// SysV and POSIX objects with their owners and modes.
struct ReadingsImage {
    const char* file;  // under tests/images/app1/
    TestSnapshot snapshot;
    ImageFacts facts;
    Readings readings;
};
std::vector<ReadingsImage> readingsImages();

// An image like `image` (version 6, its readings kept) but for one kept text
// of the kind named, in which `byte` takes one byte's place: "user" (the
// first user's name), "cgroup" (the first process's control groups that were
// read), "unix" (the first unix socket bound to a path), "abstract" (the first
// with an abstract name), "file" (the first file path whose exact bytes hold
// a byte that cleans to '?', which takes its place), or "escape" (the second
// process's command line holds terminal controls; byte unused). Every other byte is the
// image's own, so what the checks make of it is what they make of that byte.
// Empty where the image holds no such text.
std::vector<unsigned char> craftedImage(const LoadedImage& image, const std::string& kind, char byte);
