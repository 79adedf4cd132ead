// Images from many hosts: vumo-capture run on each over ssh, a bounded number
// at a time, each within its own time limit, each image checked and kept only
// when whole. A host name is only ever an argument of ssh, never shell text.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image.h"

// Whether what a host sent (the file fd) is a whole, sound image.
bool soundImage(int fd);

class ProgressLine;

struct CollectOptions {
    unsigned jobs = 16;            // hosts at a time
    unsigned connectSeconds = 10;  // ssh's ConnectTimeout
    unsigned limitSeconds = 120;   // everything for one host, connection included
    std::string outputDir = ".";   // as the report names it
    int outputFd = -1;             // the folder itself, from openOutputFolder
    std::string sshConfig;         // ssh -F, or empty
    std::string remoteCommand = "vumo-capture -";
    std::string stamp;             // in the images' names: HOST-STAMP.img
    // The check of an image (its file), which runs beside the reading of
    // other hosts and counts in no host's time (a test makes it slow).
    bool (*check)(int fd) = soundImage;
    // How many images are checked at once: each check holds its image in
    // memory, so the collector's memory is these images' whatever the
    // number of hosts (see vumo-collect(1)).
    unsigned checksAtOnce = 1;
    // Whether a kept image's file stays open in its result (for --db): what
    // goes into the database is the very file that was checked and named,
    // read through its descriptor, never by its name.
    bool keepImages = false;
    // The most that a host may send: the largest image (a whole machine's
    // at the ceiling); a host that sends more is stopped.
    std::size_t maxImage = kMaxImageSize;
    // Where how many hosts are done is shown (a terminal's line), if anywhere.
    ProgressLine* progress = nullptr;
};

// Opens the folder the images go to (an O_PATH descriptor, into *fd), before
// any host is contacted, walked as every file we write is
// (platform/safepath.h). Refuses, with why: what is not a folder we may write
// to, a folder that another user owns or may write to (sticky or not), since
// such a user could plant names there, and a folder below one that another
// user could replace.
const char* openOutputFolder(const std::string& path, int* fd);

// At most this many ssh connections are in their handshake at once, whatever
// -j says: the handshakes' work would otherwise queue past ssh's connect
// timeout, and sshd by default starts refusing a host's eleventh.
inline constexpr unsigned kMaxHandshakes = 10;

// A line of a host list: its host name, or why it is not one ("" for a blank
// or comment line). Comments run from '#' to the end of the line.
struct HostLine {
    std::string host;
    const char* invalid = nullptr;
};
HostLine parseHostLine(const std::string& line);

// Whether a name may be handed to ssh as a destination: letters, digits and
// ._-:@%+ only (an alias, a name, user@host, an IPv6 literal), not beginning
// with '-' (ssh would read an option) or '.'.
bool validHostName(const std::string& name);

// What became of one host.
enum class Outcome { kOk, kUnreachable, kTimedOut, kRefused, kNotAnImage, kFailed };
const char* outcomeName(Outcome outcome);

struct HostResult {
    std::string host;
    Outcome outcome = Outcome::kFailed;
    std::string detail;  // the image's path, or what failed
    std::shared_ptr<UniqueFd> file;    // the kept image's file, open, with keepImages
};

// Collects from every host (each once), writing one line per host to report
// as each ends. Returns the results in the order of hosts.
std::vector<HostResult> collectImages(const CollectOptions& options, const std::vector<std::string>& hosts,
                                      std::FILE* report);
