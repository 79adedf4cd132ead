// The first reading of a load's images (query/pieces/check.h).
#include "query/pieces/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace {
// The images of a load kept in memory from their first reading to their
// insert, at most: the rest are read again when their rows are taken.
constexpr std::size_t kKeptBytes = 32u << 20;
// The images checked at once hold at most this many bytes between them (one
// larger than that is checked alone).
constexpr std::uint64_t kCheckBytes = 64u << 20;

// Reads and checks an image (a file, or bytes held in memory).
APIRET readSource(const ImageSource& source, LoadedImage* image, int* readError) {
    if (source.bytes != nullptr) return loadImage(source.bytes->data(), source.bytes->size(), image, true);
    if (source.fd >= 0) {
        ImageBytes bytes;
        const APIRET rc = readImageAt(source.fd, &bytes);
        return rc != NO_ERROR ? rc : loadImage(std::move(bytes), image, true);
    }
    return readImage(source.name.c_str(), image, readError, true);
}

// One image read, checked and hashed: its status, and where it can be used
// the image itself and its hash.
CheckedImage readChecked(const ImageSource& source) {
    CheckedImage c;
    auto image = std::make_unique<LoadedImage>();
    c.status = static_cast<int>(readSource(source, image.get(), &c.readError));
    if (c.status == 0) {
        c.sha = sha256Hex(image->bytes.data(), image->bytes.size());
        c.kept = std::move(image);
    }
    return c;
}

// The first reading: every image read, checked and hashed, on as many
// threads as there are cores (up to 4), none waiting for the database. Once
// an image cannot be used no further one is started: the load will add
// nothing. Standard input and the images held in memory are kept (they
// cannot be read again, or need not be), and others while they are small.
// The bytes an image will take to check, as far as can be told before it is
// read: its file's size, or the largest image for a stream.
std::uint64_t expectedBytes(const ImageSource& source) {
    if (source.bytes != nullptr) return source.bytes->size();
    struct stat st;
    if (source.fd >= 0 ? fstat(source.fd, &st) == 0
                       : source.name != "-" && stat(source.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    return kMaxImageSize;
}

// What a checked image holds in memory: its bytes, the room its snapshot is
// read in (vumo's whole buffer for a snapshot shorter than that, however
// small the file), an older image's readings laid out anew, and the
// readings' index. A tiny image costs its room, not its file's size.
std::size_t heldBytes(const LoadedImage& image) {
    const ReadingsView& r = image.readings;
    const std::size_t entries = r.users.size() + r.processes.size() + r.modules.size() + r.files.size() +
                                r.semaphores.size() + r.sharedMemory.size() + r.sockets.size();
    return sizeof image + image.bytes.size() + image.room.size() + image.older.size() + 4 * entries;
}
// With its rows cut ahead, where they are.
std::size_t heldBytes(const CheckedImage& c) {
    return heldBytes(*c.kept) + (c.cut != nullptr ? c.cut->bytes() : 0);
}
}  // namespace

ImageOrigin imageOrigin(const ImageSource& source, std::string sha) {
    ImageOrigin origin;
    origin.file = source.name.empty() ? nullptr : source.name.c_str();
    origin.collectedAs = source.collectedAs.empty() ? nullptr : source.collectedAs.c_str();
    origin.sha256 = std::move(sha);
    return origin;
}

std::vector<CheckedImage> checkImages(const std::vector<ImageSource>& sources) {
    std::vector<CheckedImage> checked(sources.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable freed;
    std::size_t keptBytes = 0;
    std::uint64_t checking = 0;  // the bytes of the images being checked
    auto work = [&] {
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < sources.size();) {
            CheckedImage& c = checked[i];
            // Within the budget of bytes checked at once; one larger than it
            // waits until it is checked alone.
            const std::uint64_t bytes = std::min(expectedBytes(sources[i]), kCheckBytes);
            {
                std::unique_lock<std::mutex> hold(lock);
                freed.wait(hold, [&] { return checking + bytes <= kCheckBytes; });
                checking += bytes;
            }
            CheckedImage got = readChecked(sources[i]);
            c.status = got.status;
            c.readError = got.readError;
            c.sha = std::move(got.sha);
            std::unique_ptr<LoadedImage> image = std::move(got.kept);
            auto release = [&] {
                std::lock_guard<std::mutex> hold(lock);
                checking -= bytes;
                freed.notify_all();
            };
            if (c.status != 0) {
                failed = true;
                release();
                continue;
            }
            const bool mustKeep = sources[i].bytes != nullptr || sources[i].name == "-";
            {
                std::lock_guard<std::mutex> hold(lock);
                const std::size_t held = heldBytes(*image);
                if (mustKeep || keptBytes + held <= kKeptBytes) {
                    keptBytes += held;
                    c.kept = std::move(image);
                }
            }
            image.reset();
            release();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    try {
        for (unsigned h = 1; h < cores && h < sources.size(); ++h) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the same work, on fewer threads.
    }
    work();
    for (std::thread& t : helpers) t.join();
    return checked;
}

int firstUnusable(const std::vector<ImageSource>& sources, const std::vector<CheckedImage>& checked,
                  LoadResult* result) {
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (checked[i].status != 0) {
            result->failed.name = sources[i].name;
            result->failed.readError = checked[i].readError;
            return checked[i].status;
        }
    return 0;
}

std::unique_ptr<LoadedImage> takeChecked(const std::vector<ImageSource>& sources, std::size_t i,
                                         std::vector<CheckedImage>* checked, LoadResult* result, int* status) {
    std::unique_ptr<LoadedImage> image = std::move((*checked)[i].kept);
    if (image != nullptr) return image;
    CheckedImage again = readChecked(sources[i]);
    *status = again.status;
    if (*status == 0 && again.sha == (*checked)[i].sha) return std::move(again.kept);
    result->failed.name = sources[i].name;
    result->failed.readError = again.readError;
    result->failed.changed = *status == 0;
    if (*status == 0) *status = static_cast<int>(ERROR_IMAGE_CORRUPT);
    return nullptr;
}

// Images of at most this many bytes are taken by a worker a run of
// kSmallRun at a time: for an image that is read in microseconds, handing
// each over between threads costs more than reading it.
constexpr std::size_t kSmallImage = 64u << 10;
constexpr std::size_t kSmallRun = 16;
// An image cut ahead holds at most this much as its recording (the rows of
// an image of a few MiB; a larger one is cut by the load itself). Of those
// done with, a few of at most kSpareBytes are kept for the next images.
constexpr std::size_t kCutBytes = 8u << 20;
constexpr std::size_t kSpareBytes = 2u << 20;
constexpr std::size_t kSpares = 8;

struct ImagesAhead::State {
    const std::vector<ImageSource>& sources;
    std::vector<CheckedImage> checked;
    std::mutex lock;
    std::condition_variable room;   // workers wait here: for the budget, or for the image wanted next
    std::condition_variable ready;  // take() waits here: for its image
    std::size_t next = 0;        // the next image to start
    std::size_t wanted = 0;      // the image whose rows are taken next
    std::size_t waitingBytes = 0;  // what the checked images not yet taken hold
    std::size_t idle = 0;        // workers waiting for room
    std::size_t failedAt = SIZE_MAX;  // the first image that cannot be used: none after it is read
    bool ended = false;          // the load has ended
    std::vector<std::unique_ptr<PieceRecording>> spare;  // recordings done with, for their room
    std::vector<std::thread> workers;

    explicit State(const std::vector<ImageSource>& s) : sources(s), checked(s.size()) {}

    bool done() const { return ended || next >= sources.size() || next > failedAt; }

    void work() {
        std::unique_lock<std::mutex> hold(lock);
        bool small = false;  // whether the last image this worker read was small
        for (;;) {
            // The image wanted next is read whatever the others hold, so a
            // budget full of later images waits for it instead of for ever.
            ++idle;
            room.wait(hold, [&] { return done() || waitingBytes < kKeptBytes || next == wanted; });
            --idle;
            if (done()) return;
            const std::size_t first = next;
            const std::size_t end = std::min(sources.size(), first + (small ? kSmallRun : 1));
            next = end;
            // Each image of the run is read, but for those after one that
            // cannot be used (the load stops there).
            for (std::size_t i = first; i < end && !ended && i < failedAt; ++i) {
                std::unique_ptr<PieceRecording> reused;
                if (!spare.empty()) {
                    reused = std::move(spare.back());
                    spare.pop_back();
                }
                hold.unlock();
                CheckedImage c = readChecked(sources[i]);
                if (c.kept != nullptr)
                    c.cut = recordPieces(*c.kept, imageOrigin(sources[i], c.sha), kCutBytes, std::move(reused));
                hold.lock();
                small = c.kept != nullptr && c.kept->bytes.size() <= kSmallImage;
                if (c.kept != nullptr) waitingBytes += heldBytes(c);
                const bool failed = c.status != 0;
                checked[i] = std::move(c);
                if (failed) {
                    failedAt = std::min(failedAt, i);
                    room.notify_all();
                }
                if (i == wanted || failed) ready.notify_one();
            }
        }
    }
};

ImagesAhead::ImagesAhead(const std::vector<ImageSource>& sources) : state_(std::make_unique<State>(sources)) {
    // Two readers keep ahead of the one thread that writes, for small images
    // and large: each more only costs the others (a thread started, memory
    // of its own touched; 200 small images took 137 ms with four, 107 with
    // two).
    const unsigned cores = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    try {
        for (unsigned h = 0; h < cores && h < sources.size(); ++h) state_->workers.emplace_back(&State::work, state_.get());
    } catch (const std::system_error&) {
        // Fewer workers: the same work, on fewer threads.
    }
}

void ImagesAhead::giveBack(std::unique_ptr<PieceRecording> cut) {
    if (cut == nullptr || cut->bytes() > kSpareBytes) return;
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->spare.size() < kSpares) state_->spare.push_back(std::move(cut));
}

ImagesAhead::~ImagesAhead() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->ended = true;
        state_->room.notify_all();
    }
    for (std::thread& t : state_->workers) t.join();
}

std::unique_ptr<LoadedImage> ImagesAhead::take(std::size_t i, std::string* sha, LoadResult* result, int* status,
                                               std::unique_ptr<PieceRecording>* cut) {
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    s.wanted = i;
    if (s.idle > 0) s.room.notify_all();
    if (s.workers.empty()) {
        // No thread could be started: this one reads the image itself.
        hold.unlock();
        s.checked[i] = readChecked(s.sources[i]);
        hold.lock();
    }
    s.ready.wait(hold, [&] { return s.checked[i].status != -1 || i > s.failedAt; });
    if (s.checked[i].status == -1) {
        // An earlier image cannot be used: this one is not read (the load
        // stops at that one, and never asks for this).
        *status = static_cast<int>(ERROR_IMAGE_CORRUPT);
        return nullptr;
    }
    CheckedImage& c = s.checked[i];
    if (c.status != 0) {
        result->failed.name = s.sources[i].name;
        result->failed.readError = c.readError;
        *status = c.status;
        return nullptr;
    }
    s.waitingBytes -= heldBytes(c);
    *sha = std::move(c.sha);
    *cut = std::move(c.cut);
    if (s.idle > 0) s.room.notify_all();
    return std::move(c.kept);
}
