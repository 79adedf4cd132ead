/*
 * Prints a snapshot's open files as a table, one row for each record on the file chain, with the
 * row and title kept apart from the walk so that other reports can print marked rows.
 */
#include <cstdio>

#include "reports/reports.h"

// FAT attribute bits, highest first; bits above 0x20 are not looked at.
const char* attrib(int attributes) {
    // Shared by all calls: the next call overwrites the text, so use or copy the result first.
    static char aaa[7];
    static const char letters[] = "ADLSHR";
    // For 0x21, i = 0 tests 0x20 and i = 5 tests 0x01, which gives "A----R".
    for (int i = 0; i < 6; ++i) aaa[i] = (attributes & (0x20 >> i)) ? letters[i] : '-';
    aaa[6] = '\0';
    return aaa;
}

// Rows in chain order; a record whose type word is not 8 ends the chain.
void dumpFiles(const QTOPLEVEL* top, int noTitles) {
    if (!noTitles) printFileTitle();
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next)) {
        if (!printFileRow(top, f, "")) break;
    }
}

void printFileTitle() {
    std::printf("\n                  -== Opened files ==-\n\n"
                "OCnt SFN RCnt Flgs AccM VHD Attrib    Size     Full path\n"
                "---- --- ---- ---- ---- --- ------ ---------- -----------\n\n");
}

bool printFileRow(const QTOPLEVEL* top, const FileRecord* f, const char* prefix) {
    const OpenFileEntry* e = snapAt<OpenFileEntry>(top, f->entries);
    // Tested before the prefix is written, so a refused row leaves no output; dumpFiles ends its
    // listing on this false.
    if (e == nullptr) return false;
    if (*prefix != '\0') std::fputs(prefix, stdout);
    std::printf("%4d %03x %4d %04x %04x %03x %6s %10d %s\n", static_cast<int>(f->openCount), unsigned{e->sfn},
                int{e->refCount}, unsigned{e->flags}, unsigned{e->accessMode}, unsigned{e->volumeHandle},
                attrib(e->attributes), static_cast<int>(e->size), f->path);
    return true;
}
