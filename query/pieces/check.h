// The first reading of a load's images, shared by every engine's load: each
// image read, checked as vumo-replay checks one and hashed, on a few
// threads, before anything is written; a few are kept (counted by what they
// hold in memory), the others are read again (and must hash the same) when their rows are taken.
// So memory stays within a bound that does not grow with the number of
// images.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "query/pieces/pieces.h"
#include "query/query.h"

// The origin of the rows of an image of a load: its name, the host it was
// collected as, its hash.
ImageOrigin imageOrigin(const ImageSource& source, std::string sha);

// What the first reading found of an image.
struct CheckedImage {
    int status = -1;    // the image's, when it cannot be used; -1: not read yet
    int readError = 0;  // why it could not be read
    std::string sha;
    std::unique_ptr<LoadedImage> kept;  // held until its rows are taken, while what the kept ones hold fits
    std::unique_ptr<PieceRecording> cut;  // its rows cut into pieces ahead (ImagesAhead), where they could be
};

// Every image read, checked and hashed. Once one cannot be used no further
// one is started: the load will add nothing.
std::vector<CheckedImage> checkImages(const std::vector<ImageSource>& sources);

// 0 when every image can be used; else the first one's status, with
// result->failed naming it: then the load adds nothing.
int firstUnusable(const std::vector<ImageSource>& sources, const std::vector<CheckedImage>& checked,
                  LoadResult* result);

// The image of sources[i] as checked: the one kept, or read again, which
// must be the very image that was checked. Null if not, with
// result->failed saying why and *status the image's status.
std::unique_ptr<LoadedImage> takeChecked(const std::vector<ImageSource>& sources, std::size_t i,
                                         std::vector<CheckedImage>* checked, LoadResult* result, int* status);

// The images of a load into a database of this run alone (one in memory,
// which no other run writes and which goes if the load fails): read, checked,
// hashed and cut into pieces on a few threads a little ahead of the one
// that writes their rows, each read once. Images wait to be taken while what they hold fits
// about the bound of the images a load keeps (the next one is read whatever
// the others hold), so memory stays within that bound however many there are.
class ImagesAhead {
public:
    explicit ImagesAhead(const std::vector<ImageSource>& sources);
    ~ImagesAhead();
    ImagesAhead(const ImagesAhead&) = delete;
    ImagesAhead& operator=(const ImagesAhead&) = delete;
    // The image of sources[i], once checked, taken in order from 0; null
    // where it cannot be used, with result->failed naming it and *status its
    // status (then no later image is read). *sha its hash, *cut its rows
    // cut into pieces (null where they could not be: the image is then cut
    // by the load itself).
    std::unique_ptr<LoadedImage> take(std::size_t i, std::string* sha, LoadResult* result, int* status,
                                      std::unique_ptr<PieceRecording>* cut);
    // A cut taken, done with: its room serves a later image's.
    void giveBack(std::unique_ptr<PieceRecording> cut);

private:
    struct State;
    std::unique_ptr<State> state_;
};
