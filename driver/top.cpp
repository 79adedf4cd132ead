// vumo-top: a full-screen view of a machine through its snapshots, live, of
// images (files or a folder of them), or of a database of vumo-query's. With
// standard output not a terminal, each snapshot's screen once as plain text.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/host/whole.h"
#include "platform/image/image.h"
#include "platform/safetext.h"
#include "query/query.h"
#include "query/sqlite/database.h"
#include "top/images.h"
#include "top/screen.h"
#include "top/view.h"

namespace {
const char* const kUsage =
    "usage: vumo-top [-d SECONDS] [-n COUNT] [IMAGE... | FOLDER]\n"
    "       vumo-top --db FILE [--host NAME] [-b TIME] [-e TIME]\n"
    "\tshows a machine's processes and what they consumed, live or through its snapshots\n";

// Prints why as it stands, so text from the command line has to go through safeString first.
// Returning the status lets a caller write return usage(...) in one step.
int usage(const std::string& why) {
    std::fprintf(stderr, "vumo-top: %s\n%s", why.c_str(), kUsage);
    return kUsageStatus;
}

// An image and its frame's inputs, in the order shown.
struct Entry {
    std::string path;       // empty: a live snapshot, held in image
    std::string taken, host, boot;
    std::shared_ptr<LoadedImage> image;  // held while shown (and for the next frame's interval)
};

// Does nothing when the image is already held, so callers may ask each time they need it. On
// failure the reason has been printed and image stays null, so a later call reads the file again.
bool load(Entry* e) {
    if (e->image) return true;
    auto image = std::make_shared<LoadedImage>();
    int error = 0;
    const APIRET rc = readImage(e->path.c_str(), image.get(), &error, true);
    if (rc != NO_ERROR) {
        imageMessage("vumo-top", e->path.c_str(), static_cast<int>(rc), imageReadErrorText(error));
        return false;
    }
    e->image = std::move(image);
    return true;
}

// This machine now, as an image in memory.
bool captureNow(Entry* e) {
    std::vector<unsigned char> buffer;
    Readings readings;
    if (wholeSysState(&buffer, &readings) != NO_ERROR) return false;
    const ImageFacts facts = machineFacts();
    const std::vector<unsigned char> beside = encodeReadings(readings);
    const std::vector<unsigned char> bytes =
        imageBytes(buffer.data(), snapshotLength(buffer.data(), static_cast<std::uint32_t>(buffer.size())), kAddressBase,
                   &facts, &beside);
    auto image = std::make_shared<LoadedImage>();
    if (loadImage(bytes.data(), bytes.size(), image.get(), true) != NO_ERROR) return false;
    e->taken = facts.taken;
    e->host = facts.host;
    e->boot = facts.bootId;
    e->image = std::move(image);
    return true;
}

// The frames of a list of images (or live snapshots): image i over the
// interval from image i-1 where both are of one host and boot. Only the
// image shown and the one before it are held.
struct ImageFrames {
    std::vector<Entry> entries;
    TopFrame current;
    // No index equals this value, so the first call of frame builds its frame. Setting it again
    // makes the next call rebuild.
    std::size_t shown = static_cast<std::size_t>(-1);
    // The reference is to current, which the next call for another index overwrites.
    const TopFrame& frame(std::size_t i) {
        if (i == shown) return current;
        // With i = 3, entries 2 and 3 stay and the others are released. The test is k + 1 != i
        // because i - 1 would wrap around at i = 0. Live entries have no path to be read from
        // again, so they are passed over.
        for (std::size_t k = 0; k < entries.size(); ++k)
            if (k + 1 != i && k != i && !entries[k].path.empty()) entries[k].image.reset();  // read again if shown again
        Entry& now = entries[i];
        // Null for the first entry and wherever host or boot changes: counters that start again at
        // boot give no meaningful difference across one.
        Entry* before = i > 0 && entries[i - 1].host == now.host && entries[i - 1].boot == now.boot ? &entries[i - 1] : nullptr;
        // An unreadable image gets a frame that says so, and the view goes on. As shown is set for
        // it too, the read is not repeated while the same index is asked for.
        if (!load(&now)) {
            current = TopFrame{};
            current.taken = now.taken;
            current.host = "(" + safeString(now.path) + " cannot be read)";
        } else {
            // An earlier image that fails to load counts as none: this frame is still built,
            // without an interval.
            current = imageFrame(*now.image, before != nullptr && load(before) ? before->image.get() : nullptr);
        }
        shown = i;
        return current;
    }
};

// The images named: files, or every *.img in a folder; in the order taken.
bool listImages(const std::vector<std::string>& names, std::vector<Entry>* out) {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        // Whatever does not open as a folder is taken for a file; a name that does not exist is
        // then reported by load.
        DIR* dir = opendir(name.c_str());
        if (dir == nullptr) {
            paths.push_back(name);
            continue;
        }
        std::vector<std::string> inside;
        while (const dirent* e = readdir(dir)) {
            const std::string file = e->d_name;
            // The length test keeps size() - 4 from wrapping and asks for something before the
            // ending: "a.img" passes, ".img" does not.
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".img") == 0 && file[0] != '.')
                inside.push_back(name + "/" + file);
        }
        closedir(dir);
        // readdir gives names in no set order; sorted, images with equal times come out the same
        // way on each run.
        std::sort(inside.begin(), inside.end());
        paths.insert(paths.end(), inside.begin(), inside.end());
    }
    for (const std::string& path : paths) {
        Entry e;
        e.path = path;
        if (!load(&e)) return false;
        e.taken = e.image->facts.taken;
        e.host = e.image->facts.host;
        e.boot = e.image->facts.bootId;
        e.image.reset();  // read again when shown: only those shown are held
        out->push_back(std::move(e));
    }
    // Host comes first so that one host's images stand next to each other, since frame looks for
    // the earlier image only at i - 1. Times are compared as text.
    std::stable_sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) {
        return a.host != b.host ? a.host < b.host : a.taken < b.taken;
    });
    return true;
}

// Each frame's screen once, as plain text.
int printFrames(FrameSource& source, std::size_t limit) {
    const char* columns = std::getenv("COLUMNS");
    // atoi gives 0 for text that is no number, so that falls back to 200 just as a width below 40
    // does.
    const int width = columns != nullptr && std::atoi(columns) >= 40 ? std::atoi(columns) : 200;
    ViewState state;
    state.frames = source.count();
    for (std::size_t i = 0; i < state.frames && i < limit; ++i) {
        state.frame = i;
        for (const std::string& line : renderScreen(source.frame(i), state, width, 0)) {
            std::string trimmed = line;
            while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
            std::printf("%s\n", trimmed.c_str());
        }
        std::printf("\n");
    }
    return 0;
}

// Reads the options, fills source from a database, images or live snapshots, then hands it to the
// screen or the plain printer. The callbacks capture this function's locals by reference, so
// source must not outlive the call.
int topMain(int argc, char* argv[]) {
    std::string db, host, begin, end;
    int delay = 2, count = 2;
    bool countGiven = false;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next word, even one that begins with "-", and moves i past it. A missing or
        // empty word gives false and leaves i and out alone.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--db") {
            if (!value(&db)) return usage("--db and no FILE after it");
        } else if (a == "--host") {
            if (!value(&host)) return usage("--host and no NAME after it");
        } else if (a == "-b" || a == "-e") {
            if (!value(a == "-b" ? &begin : &end)) return usage(a + " and no TIME after it");
        } else if (a == "-d" || a == "-n") {
            if (!value(&v)) return usage(a + " and no number after it");
            char* rest = nullptr;
            const long n = std::strtol(v.c_str(), &rest, 10);
            // "5x" stops at the x and is refused; a number too large for long comes back as the
            // largest long and fails the upper bound.
            if (*rest != '\0' || n < 1 || n > 86400) return usage(a + " " + safeString(v) + ": a whole number from 1 to 86400");
            (a == "-d" ? delay : count) = static_cast<int>(n);
            countGiven = countGiven || a == "-n";
        } else if (a == "--") {
            for (++i; i < argc; ++i) images.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(safeString(a) + ": no such option (a file of that name is ./" + safeString(a) + ")");
        } else {
            if (a.empty()) return usage("an empty image name");
            images.push_back(a);
        }
    }
    if (!db.empty() && !images.empty()) return usage("--db and images: one or the other");
    // The full screen needs both: keys come from standard input, the picture goes to standard
    // output.
    const bool terminal = isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
    FrameSource source;
    ImageFrames frames;
    sqlite3* database = nullptr;
    std::vector<DatabaseSnapshot> snapshots;
    TopFrame dbCurrent;
    std::size_t dbShown = static_cast<std::size_t>(-1);
    if (!db.empty()) {
        std::string error;
        database = openQueryDatabase(db, QueryAccess::kRead, &error);
        if (database == nullptr) {
            std::fprintf(stderr, "vumo-top: %s: %s\n", safeString(db).c_str(), safeString(error).c_str());
            return 1;
        }
        snapshots = databaseSnapshots(database, host, begin, end, &error);
        // An empty list means a failure or no match, and error tells which.
        if (snapshots.empty()) {
            std::fprintf(stderr, "vumo-top: %s: %s\n", safeString(db).c_str(),
                         error.empty() ? "no snapshot of that host and time" : safeString(error).c_str());
            closeQueryDatabase(database);
            return 1;
        }
        source.count = [&] { return snapshots.size(); };
        source.frame = [&](std::size_t i) -> const TopFrame& {
            // dbShown is set after the frame is built, so asking for the same index again costs no
            // query.
            if (i != dbShown) dbCurrent = databaseFrame(database, snapshots[i].id), dbShown = i;
            return dbCurrent;
        };
        source.taken = [&](std::size_t i) { return snapshots[i].taken; };
    } else {
        if (!images.empty() && !listImages(images, &frames.entries)) return 110;
        if (images.empty()) {  // live: this machine, a snapshot every `delay` seconds
            Entry first;
            // One snapshot must exist before the source is used, so failure here ends the program.
            if (!captureNow(&first)) return 1;
            frames.entries.push_back(std::move(first));
            source.refreshSeconds = delay;
            source.refresh = [&] {
                Entry next;
                // Captured before anything is dropped, so a failed refresh leaves the entries as
                // they were.
                if (!captureNow(&next)) return false;
                frames.entries.push_back(std::move(next));
                if (frames.entries.size() > 2) frames.entries.erase(frames.entries.begin());  // live: the last two alone
                // After the erase the same index stands for a newer snapshot, so the frame built
                // for it no longer holds.
                frames.shown = static_cast<std::size_t>(-1);
                return true;
            };
        }
        // Only named folders without a matching file lead here, as a live run already has its
        // first entry.
        if (frames.entries.empty()) return usage("no image in " + safeString(images.front()));
        source.count = [&] { return frames.entries.size(); };
        source.frame = [&](std::size_t i) -> const TopFrame& { return frames.frame(i); };
        source.taken = [&](std::size_t i) { return frames.entries[i].taken; };
    }
    int status = 0;
    if (terminal) {
        status = runScreen(source);
    } else {
        // The first snapshot is already taken, so k starts at 1: the default count of 2 waits
        // once. Only a live source has refresh set.
        if (images.empty() && db.empty())  // live: count snapshots, delay apart
            for (int k = 1; k < count; ++k) {
                sleep(static_cast<unsigned>(delay));
                if (!source.refresh()) break;
            }
        // (-n: of kept snapshots, the first count alone)
        status = printFrames(source, images.empty() && db.empty() ? source.count() : countGiven ? static_cast<std::size_t>(count) : source.count());
    }
    // Closed only now because source.frame queries it while frames are shown.
    if (database != nullptr) closeQueryDatabase(database);
    return status;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-top");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // Only character handling follows the user's locale; number formatting keeps the C locale's
    // decimal point.
    std::setlocale(LC_CTYPE, "");
    return programEntry("vumo-top", topMain, argc, argv);
}
