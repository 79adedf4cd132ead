// Our DosGetMessage: the text for every code that our snapshot layer returns.
#include <cstdio>
#include <cstring>

#include "snapshot/sysstate.h"

namespace {
// Returns a static string, or null for a code without a case. DosGetMessage takes both its
// fallback wording and its return code from that null, so a new error code needs a case here.
const char* messageText(std::uint32_t code) {
    switch (code) {
        case ERROR_PROC_UNREADABLE: return "The process table in /proc could not be read.";
        case ERROR_TOO_MANY_OPEN_FILES: return "Too many open files: the snapshot needs more descriptors than this process may open.";
        case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory to take the snapshot.";
        case ERROR_SNAPSHOT_PARAMETER: return "The system state was asked for with a parameter that is not supported.";
        case ERROR_SNAPSHOT_OVERFLOW: return "The system state does not fit the 524288-byte snapshot buffer.";
        case ERROR_IMAGE_OPEN: return "The snapshot image could not be opened or read.";
        case ERROR_IMAGE_FORMAT: return "The file is not a vumo snapshot image of a version this program reads.";
        case ERROR_IMAGE_TRUNCATED: return "The snapshot image ends before the length its header gives.";
        case ERROR_IMAGE_CORRUPT: return "The snapshot image is corrupt: a record lies outside the snapshot or breaks its layout.";
        case ERROR_IMAGE_WRITE: return "The snapshot image could not be written.";
        default: return nullptr;
    }
}
}  // namespace

// The text goes out without a terminating NUL: *msgLen gives the bytes written, and the caller
// must go by it. A text longer than bufLen is cut, and the return value does not tell. buf may be
// filled up to bufLen bytes.
APIRET DosGetMessage(const char* const* /*insertTable*/, std::uint32_t /*insertCount*/, char* buf,
                     std::uint32_t bufLen, std::uint32_t msgNumber, const char* /*fileName*/,
                     std::uint32_t* msgLen) {
    char text[512];
    const char* known = messageText(msgNumber);
    int n = known != nullptr ? std::snprintf(text, sizeof text, "VUMO%04u: %s", msgNumber, known)
                             : std::snprintf(text, sizeof text, "VUMO%04u: No text is known for error code %u.",
                                             msgNumber, msgNumber);
    // snprintf gives the length the text needed, not what it stored, so each text with its prefix
    // must stay below 512 bytes for len to match what the array holds.
    std::uint32_t len = n < 0 ? 0 : static_cast<std::uint32_t>(n);
    if (len > bufLen) len = bufLen;
    std::memcpy(buf, text, len);
    *msgLen = len;
    // Even with 317, buf and *msgLen hold a printable message.
    return known != nullptr ? NO_ERROR : 317;  // no text for this code
}
