#include "platform/image/replay.h"

#include "platform/image/image.h"

namespace {
// Like the machine behind the live service, the image is the service's own
// state, not the caller's: the driver's call stays exactly the same.
const char* imagePath = nullptr;
int readError = 0;  // why the image could not be read, for the message
}  // namespace

void replaySetImage(const char* path) { imagePath = path; }
const char* replayImage() { return imagePath; }
int replayReadError() { return readError; }

APIRET DosQuerySysState(std::uint32_t entityList, std::uint32_t entityLevel, std::uint32_t pid, std::uint32_t tid,
                        void* buf, std::uint32_t bufSize) {
    if (entityList != 0x3F || entityLevel != 0 || pid != 0 || tid != 0 || buf == nullptr || bufSize < kSnapshotSize)
        return ERROR_SNAPSHOT_PARAMETER;
    if (imagePath == nullptr) return ERROR_IMAGE_OPEN;
    std::vector<unsigned char> image;
    const APIRET rc = readImageBytes(imagePath, &image, &readError);
    if (rc != NO_ERROR) return rc;
    // An image of a machine larger than the caller's buffer does not fit it.
    if (imageBufferSize(image.data(), image.size()) > bufSize) return ERROR_SNAPSHOT_OVERFLOW;
    return loadImage(image.data(), image.size(), buf, bufSize);
}

APIRET replaySnapshot(std::vector<unsigned char>* buffer) {
    if (imagePath == nullptr) return ERROR_IMAGE_OPEN;
    return readImage(imagePath, buffer, &readError);
}
