// Images from many hosts: vumo-capture run on each over ssh, a bounded number
// at a time, each within its own time limit, each image checked and kept only
// when whole. A host name is only ever an argument of ssh, never shell text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct CollectOptions {
    unsigned jobs = 16;            // hosts at a time
    unsigned connectSeconds = 10;  // ssh's ConnectTimeout
    unsigned limitSeconds = 120;   // everything for one host, connection included
    std::string outputDir = ".";
    std::string sshConfig;         // ssh -F, or empty
    std::string remoteCommand = "vumo-capture -";
    std::string stamp;             // in the images' names: HOST-STAMP.img
};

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
};

// Collects from every host (each once), writing one line per host to report
// as each ends. Returns the results in the order of hosts.
std::vector<HostResult> collectImages(const CollectOptions& options, const std::vector<std::string>& hosts,
                                      std::FILE* report);
