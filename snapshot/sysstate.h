// The two platform services that vumo uses. On this host they are our own:
// platform/ fills the snapshot from the running machine (or, for replay, from an
// image file) and supplies the message text for every code it can return.
#pragma once

#include <cstdint>

using APIRET = std::uint32_t;

// Return codes of our DosQuerySysState. All of them are non-zero in their low
// eight bits, so none can look like success to a shell that keeps only those.
inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_PROC_UNREADABLE = 2;     // /proc could not be opened or listed
inline constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4; // no descriptor left to read the machine with
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;   // no memory left to read the machine with
inline constexpr APIRET ERROR_SNAPSHOT_PARAMETER = 87; // bad buffer, size or entity mask
inline constexpr APIRET ERROR_SNAPSHOT_OVERFLOW = 111; // the state does not fit the buffer
inline constexpr APIRET ERROR_IMAGE_OPEN = 110;        // an image file could not be opened or read
inline constexpr APIRET ERROR_IMAGE_FORMAT = 11;       // not an image: magic, version or header
inline constexpr APIRET ERROR_IMAGE_TRUNCATED = 38;    // the image ends before its stated length
inline constexpr APIRET ERROR_IMAGE_CORRUPT = 13;      // the snapshot inside breaks a layout rule
inline constexpr APIRET ERROR_IMAGE_WRITE = 29;        // an image file could not be written

// Both calls have C linkage, as platform services do.
extern "C" {

// Fills buf (bufSize bytes, already zero-filled by the caller) with the system
// state. Only the entity mask 0x3F with level, pid and tid 0 is supported.
APIRET DosQuerySysState(std::uint32_t entityList, std::uint32_t entityLevel, std::uint32_t pid,
                        std::uint32_t tid, void* buf, std::uint32_t bufSize);

// Copies the text of message msgNumber (at most bufLen bytes, no NUL added) to
// buf and stores its length in *msgLen. Insertions are not supported; the table
// and file name are accepted for the caller's sake and otherwise ignored.
APIRET DosGetMessage(const char* const* insertTable, std::uint32_t insertCount, char* buf,
                     std::uint32_t bufLen, std::uint32_t msgNumber, const char* fileName,
                     std::uint32_t* msgLen);
}
