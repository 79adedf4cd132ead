// vumo-query [options] SQL [IMAGE...]: the snapshots of images (or of this
// machine) loaded into SQLite, and the answer to an SQL question about them.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>


#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/host/whole.h"
#include "platform/image/image.h"
#include "platform/progress.h"
#include "platform/safetext.h"
#include "query/pieces/check.h"
#include "query/postgresql/pgsql.h"
#include "query/query.h"
#include "query/sqlite/database.h"

namespace {
// --cut fail, and a snapshot is cut: no query ran.
constexpr int kCutStatus = 3;

const char* const kUsage =
    "usage: vumo-query [-o table|csv|json|jsonl] [--db FILE] [--cut warn|ignore|fail] SQL [IMAGE...]\n"
    "       vumo-query --postgresql [IMAGE...]\n"
    "\tanswers SQL about the snapshots kept in the images (- for standard input), in FILE, or of this machine;\n"
    "\twith --postgresql, writes a script that adds them to a PostgreSQL database (for psql)\n";

// What was wrong, then the usage line.
int usage(const std::string& why) {
    std::fprintf(stderr, "vumo-query: %s\n%s", why.c_str(), kUsage);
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

// This machine's snapshot now, as vumo-capture keeps it, into *image.
int thisMachine(std::vector<unsigned char>* image) {
    std::vector<unsigned char> buffer;
    Readings readings;
    const APIRET rc = wholeSysState(&buffer, &readings);
    if (rc != NO_ERROR) {
        os2Message(static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    const ImageFacts facts = machineFacts();
    const auto size = static_cast<std::uint32_t>(buffer.size());
    const std::vector<unsigned char> beside = encodeReadings(readings);
    *image = imageBytes(buffer.data(), snapshotLength(buffer.data(), size), kAddressBase, &facts, &beside);
    return 0;
}

int addThisMachine(sqlite3* db, std::string* error) {
    std::vector<unsigned char> image;
    if (const int rc = thisMachine(&image)) return rc;
    ImageSource source;
    source.bytes = &image;
    LoadResult result;
    return addImages(db, {source}, &result, error);
}

// vumo-query --postgresql [IMAGE...]: the script that adds them (or this
// machine's snapshot) to a PostgreSQL database, on standard output.
int postgresMain(const std::vector<std::string>& images) {
    std::vector<unsigned char> machine;
    std::vector<ImageSource> sources(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) sources[i].name = images[i];
    if (images.empty()) {
        if (const int rc = thisMachine(&machine)) return rc;
        sources.emplace_back().bytes = &machine;
    }
    LoadResult result;
    ProgressLine progress(stderr, "vumo-query", "images written");
    const int status = writePostgresLoad(sources, stdout, &result, &progress);
    progress.clear();
    if (status > 0)
        imageMessage("vumo-query", result.failed.name.c_str(), status,
                     result.failed.changed ? "it changed while it was loaded" : imageReadErrorText(result.failed.readError));
    return status < 0 ? 0 : status;  // an output that failed is said by the caller
}

// What a snapshot with a cut section means for a query: its left-out rows
// are in no table, so an answer may be short.
enum class CutPolicy { kWarn, kIgnore, kFail };

// The snapshots with a cut section, as lines for standard error: at most
// kCutLines of them, then how many more. Returns how many there are.
constexpr std::size_t kCutLines = 10;
std::size_t describeCuts(sqlite3* db, std::vector<std::string>* lines) {
    const char* sql =
        "SELECT id, coalesce(host, file, 'this machine'), coalesce(taken, ''), processes_cut, modules_cut, "
        "semaphores_cut, shared_memory_cut, files_cut FROM snapshots WHERE processes_cut + modules_cut + "
        "semaphores_cut + shared_memory_cut + files_cut > 0 ORDER BY id";
    sqlite3_stmt* s = nullptr;
    std::size_t count = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return 0;
    static const char* const what[5] = {"processes", "modules", "semaphores", "shared memory objects", "open files"};
    while (sqlite3_step(s) == SQLITE_ROW) {
        if (++count > kCutLines) continue;
        std::string line = "snapshot ";
        line += std::to_string(sqlite3_column_int64(s, 0));
        line += " (";
        line += safeString(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        const std::string taken = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        if (!taken.empty()) {
            line += ' ';
            line += safeString(taken);
        }
        line += "): left out";
        const char* sep = " ";
        for (int k = 0; k < 5; ++k) {
            const sqlite3_int64 n = sqlite3_column_int64(s, 3 + k);
            if (n == 0) continue;
            line += sep + std::to_string(n) + " " + what[k];
            sep = ", ";
        }
        lines->push_back(line);
    }
    sqlite3_finalize(s);
    return count;
}

void printCuts(const char* how, std::size_t count, const std::vector<std::string>& lines) {
    std::fprintf(stderr,
                 "vumo-query: %s: %zu snapshot%s cut; the rows left out are in no table, so an answer may be "
                 "short (--cut ignore passes over this, --cut fail refuses)\n",
                 how, count, count == 1 ? " is" : "s are");
    for (const std::string& l : lines) std::fprintf(stderr, "vumo-query:   %s\n", l.c_str());
    if (count > lines.size()) std::fprintf(stderr, "vumo-query:   and %zu more\n", count - lines.size());
}
int queryMain(int argc, char* argv[]) {
    // A load's threads grow their heaps by 16 MiB at a time, not page by
    // page: each growth of a heap that other threads use costs them all, and
    // a question over a few hundred small images paid a fifth of its time
    // for it. (What is not touched costs no memory.)
    mallopt(M_TOP_PAD, 16 << 20);
    OutputFormat output = OutputFormat::kTable;
    std::string dbPath;  // none: an in-memory database for this run
    CutPolicy cuts = CutPolicy::kWarn;
    bool postgres = false;
    // Options anywhere before "--"; "-" alone is standard input's image.
    std::vector<std::string> operands;
    bool optionsEnd = false;
    for (int at = 1; at < argc; ++at) {
        const char* arg = argv[at];
        if (optionsEnd || arg[0] != '-' || arg[1] == '\0') {
            operands.emplace_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnd = true;
        } else if (std::strcmp(arg, "-o") == 0 && at + 1 < argc && format(argv[at + 1], &output)) {
            ++at;
        } else if (std::strcmp(arg, "--postgresql") == 0) {
            postgres = true;
        } else if (std::strcmp(arg, "--db") == 0 && at + 1 < argc && argv[at + 1][0] != '\0') {
            dbPath = argv[++at];
        } else if (std::strcmp(arg, "--cut") == 0 && at + 1 < argc) {
            const char* policy = argv[++at];
            if (std::strcmp(policy, "warn") == 0) cuts = CutPolicy::kWarn;
            else if (std::strcmp(policy, "ignore") == 0) cuts = CutPolicy::kIgnore;
            else if (std::strcmp(policy, "fail") == 0) cuts = CutPolicy::kFail;
            else return usage("--cut " + safeString(policy) + ": warn, ignore or fail");
        } else if (std::strcmp(arg, "-o") == 0) {
            return usage(at + 1 < argc ? "-o " + safeString(argv[at + 1]) + ": table, csv, json or jsonl" : "-o and no format after it");
        } else if (std::strcmp(arg, "--db") == 0 || std::strcmp(arg, "--cut") == 0) {
            return usage(std::string(arg) + " and no " + (arg[2] == 'd' ? "FILE" : "policy") + " after it");
        } else {
            return usage(safeString(arg) + ": no such option (a file of that name is ./" + safeString(arg) + ")");
        }
    }
    if (postgres) {
        for (const std::string& i : operands)
            if (i.empty()) return usage("an empty image name");
        return !dbPath.empty() ? usage("--postgresql and --db: one or the other") : postgresMain(operands);
    }
    if (operands.empty()) return usage("no SQL");
    if (operands[0].empty()) return usage("an empty SQL");
    const std::string sql = operands[0];
    std::vector<std::string> images(operands.begin() + 1, operands.end());
    for (const std::string& i : images)
        if (i.empty()) return usage("an empty image name");

    std::string error;
    const QueryAccess access = images.empty() ? QueryAccess::kRead : QueryAccess::kWrite;
    std::vector<ImageSource> sources(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) sources[i].name = images[i];
    // A database of this run alone takes a few milliseconds to make (its
    // schema, as every database of ours has it): its images are read and
    // checked meanwhile.
    std::unique_ptr<ImagesAhead> ahead;
    if (dbPath.empty() && !images.empty()) ahead = std::make_unique<ImagesAhead>(sources);
    sqlite3* db = openQueryDatabase(dbPath, access, &error);
    if (db == nullptr) {
        std::fprintf(stderr, "vumo-query: %s: %s\n", !dbPath.empty() ? safeString(dbPath).c_str() : "the database",
                     safeString(error).c_str());
        return 1;
    }
    int status = 0;
    if (images.empty() && dbPath.empty()) {
        status = addThisMachine(db, &error);
    } else if (!images.empty()) {
        LoadResult result;
        ProgressLine progress(stderr, "vumo-query", "images added");
        status = addImages(db, sources, &result, &error, &progress, ahead.get());
        ahead.reset();
        progress.clear();
        // Refused as vumo-replay refuses it, with its status, and named.
        if (status > 0)
            imageMessage("vumo-query", result.failed.name.c_str(), status,
                         result.failed.changed ? "it changed while it was loaded"
                                               : imageReadErrorText(result.failed.readError));
    }
    if (status < 0) {
        std::fprintf(stderr, "vumo-query: %s\n", safeString(error).c_str());
        status = 1;
    }
    std::vector<std::string> cutLines;
    const std::size_t cutCount = status == 0 && cuts != CutPolicy::kIgnore ? describeCuts(db, &cutLines) : 0;
    if (cutCount > 0 && cuts == CutPolicy::kFail) {
        printCuts("refused", cutCount, cutLines);
        status = kCutStatus;
    }
    if (status == 0) {
        const int rc = runQuery(db, sql, output, &error);
        if (rc == kQueryFailed) {
            std::fflush(stdout);
            std::fprintf(stderr, "vumo-query: %s\n", safeString(error).c_str());
            status = 1;
        }
    }
    if (status == 0 && cutCount > 0) {
        std::fflush(stdout);
        printCuts("note", cutCount, cutLines);
    }
    closeQueryDatabase(db);
    return status;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-query");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // On a thread with a stack of its own size (no run depends on the
    // shell's stack limit); a reader that goes away (vumo-query ... | head)
    // ends the run quietly.
    return programEntry("vumo-query", queryMain, argc, argv);
}
