#include "platform/image/replay.h"

#include <cstring>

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
    LoadedImage image;
    const APIRET rc = readImage(imagePath, &image, &readError);
    if (rc != NO_ERROR) return rc;
    // An image of a machine larger than the caller's buffer does not fit it.
    if (image.view.size > bufSize) return ERROR_SNAPSHOT_OVERFLOW;
    std::memcpy(buf, image.top, image.view.size);
    setSnapshotBuffer(buf, image.view.base, bufSize);
    return NO_ERROR;
}

APIRET replaySnapshot(const QTOPLEVEL** top) {
    static LoadedImage image;  // the run's one snapshot, for as long as the run lasts
    if (imagePath == nullptr) return ERROR_IMAGE_OPEN;
    const APIRET rc = readImage(imagePath, &image, &readError);
    if (rc == NO_ERROR) *top = useImage(image);
    return rc;
}
