// vumo-query [options] SQL [IMAGE...]: the snapshots of images (or of this
// machine) loaded into SQLite, and the answer to an SQL question about them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "query/query.h"

namespace {
int usage() {
    std::fprintf(stderr,
                 "usage: vumo-query [-o table|csv|json|jsonl] [--db FILE] SQL [IMAGE...]\n"
                 "\tanswers SQL about the snapshots kept in the images (- for standard input), in FILE, or of this machine\n");
    return kUsageStatus;
}

bool format(const char* name, OutputFormat* out) {
    const struct {
        const char* name;
        OutputFormat format;
    } formats[] = {{"table", OutputFormat::kTable},
                   {"csv", OutputFormat::kCsv},
                   {"json", OutputFormat::kJson},
                   {"jsonl", OutputFormat::kJsonl}};
    for (const auto& f : formats)
        if (std::strcmp(name, f.name) == 0) {
            *out = f.format;
            return true;
        }
    return false;
}

// This machine's snapshot now, as vumo-capture keeps it.
int addThisMachine(sqlite3* db, std::string* error) {
    std::vector<unsigned char> buffer(kSnapshotSize);
    const APIRET rc = DosQuerySysState(0x3F, 0, 0, 0, buffer.data(), kSnapshotSize);
    if (rc != NO_ERROR) {
        os2Message(static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    const ImageFacts facts = machineFacts();
    const std::vector<unsigned char> image =
        imageBytes(buffer.data(), snapshotLength(buffer.data(), kSnapshotSize), kAddressBase, &facts);
    QueryLoad* load = beginLoad(db, error);
    bool added = false;
    if (load == nullptr) return -1;
    const int status = addImage(load, nullptr, image, &added, error);
    if (!endLoad(load, status == 0, error) && status == 0) return -1;
    return status;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-query");
    OutputFormat output = OutputFormat::kTable;
    std::string dbPath;  // none: an in-memory database for this run
    int at = 1;
    for (; at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; ++at) {
        if (std::strcmp(argv[at], "--") == 0) {
            ++at;
            break;
        }
        if (std::strcmp(argv[at], "-o") == 0 && at + 1 < argc && format(argv[at + 1], &output)) {
            ++at;
        } else if (std::strcmp(argv[at], "--db") == 0 && at + 1 < argc && argv[at + 1][0] != '\0') {
            dbPath = argv[++at];
        } else {
            return usage();
        }
    }
    if (at >= argc || argv[at][0] == '\0') return usage();
    const std::string sql = argv[at++];
    std::vector<std::string> images(argv + at, argv + argc);
    for (const std::string& i : images)
        if (i.empty()) return usage();

    std::string error;
    sqlite3* db = openQueryDatabase(dbPath, &error);
    if (db == nullptr) {
        std::fprintf(stderr, "vumo-query: %s: %s\n", !dbPath.empty() ? dbPath.c_str() : "the database", error.c_str());
        return 1;
    }
    int status = 0;
    if (images.empty() && dbPath.empty()) {
        status = addThisMachine(db, &error);
    } else if (!images.empty()) {
        int added = 0, present = 0;
        std::string failed;
        status = addImageFiles(db, images, &added, &present, &failed, &error);
        if (status > 0) {
            // Refused as vumo-replay refuses it, with its status, and named.
            std::fprintf(stderr, "vumo-query: %s: ", failed == "-" ? "standard input" : failed.c_str());
            os2Message(status);
        }
    }
    if (status < 0) {
        std::fprintf(stderr, "vumo-query: %s\n", error.c_str());
        status = 1;
    }
    if (status == 0 && !runQuery(db, sql, output, &error)) {
        std::fflush(stdout);
        std::fprintf(stderr, "vumo-query: %s\n", error.c_str());
        status = 1;
    }
    closeQueryDatabase(db);
    return finishOutput("vumo-query", status);
}
