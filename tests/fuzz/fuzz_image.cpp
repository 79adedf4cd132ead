// libFuzzer target: an image (or, for an input without the magic, bare
// snapshot bytes behind a header whose address base the input also draws)
// through the loader and, when it is accepted, through every listing and
// through vumo-diff against an empty snapshot both ways. What they print must
// hold no control byte and no broken UTF-8, and never more than the bound
// that the checks promise for the image's buffer (maxListingBytes,
// maxDiffBytes), whatever its length. The readings beside a version-4 or
// version-5 image's snapshot are checked by the same loader against that
// snapshot: what it accepts belongs to the snapshot (an entry for each record
// the listings walk, each process's naming its record's PID, as vumo-diff and
// vumo-query both read them) and encodes back to the very bytes accepted.
// Every image it accepts turns into the COPY blocks of vumo-query
// --postgresql that a reader of COPY's text form, written here, reads back
// as exactly the rows every engine is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/safetext.h"
#include "query/rows.h"
#include "reports/reports.h"

namespace {
void listEverything(const QTOPLEVEL* top) {
    dumpSummary(top, 0);
    dumpProcess(top, 1, 0);
    dumpProcess(top, 0, 0x80);
    dumpShortProcess(top, 0);
    dumpSema16(top, 0);
    dumpShmem(top, 0);
    dumpModules(top, 0, 0x100);
    dumpFiles(top, 0);
    delete[] processList;
    processList = nullptr;
    processCount = 0;
}

void diffEverything(const QTOPLEVEL* image, const QTOPLEVEL* empty) {
    const DiffSections all{true, true, true, true, true, true, true, true, true, false};
    dumpDiff(empty, image, all);
    dumpDiff(image, empty, all);
}

// What `print` writes to stdout, as text.
template <class Print>
std::string printed(Print print) {
    char* out = nullptr;
    std::size_t outLen = 0;
    FILE* saved = stdout;
    stdout = open_memstream(&out, &outLen);
    if (stdout == nullptr) std::abort();
    print();
    std::fclose(stdout);
    stdout = saved;
    std::string text(out, outLen);
    std::free(out);
    return text;
}

void checkPrinted(const std::string& text, std::uint64_t bound, const char* what) {
    if (text.size() > bound) {
        std::fprintf(stderr, "%s printed %zu bytes, over the bound of %llu\n", what, text.size(),
                     static_cast<unsigned long long>(bound));
        std::abort();
    }
    // Line by line: the newlines are the listings' own.
    for (std::size_t line = 0; line < text.size();) {
        std::size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        if (!isSafeText(text.data() + line, end - line)) {
            std::fprintf(stderr, "%s printed a control byte or broken UTF-8: %.*s\n", what, static_cast<int>(end - line),
                         text.data() + line);
            std::abort();
        }
        line = end + 1;
    }
}
// Readings the check accepted are what a writer writes (they encode to the
// very bytes), and belong to the snapshot as both of their readers take
// them: the process readings one for each record of the process section, in
// its order, each naming its record's PID.
void checkReadingsMeaning(const LoadedImage& image, const QTOPLEVEL* top) {
    const ReadingsView& r = image.readings;
    if (image.version >= kExactReadingsVersion) {
        const std::vector<unsigned char> again = encodeReadings(toReadings(r), r.places, r.usage);
        if (again.size() != image.readingsSize ||
            std::memcmp(again.data(), image.bytes.data() + image.readingsAt, again.size()) != 0) {
            std::fprintf(stderr, "readings that the check accepted encode to other bytes\n");
            std::abort();
        }
    }
    const bool wide = hasWideIds(top);
    std::size_t place = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p), ++place)
        if (place >= r.processes.size() || processReading(r, place).pid != processIds(top, p, wide).pid) {
            std::fprintf(stderr, "a process reading that names another process than its record\n");
            std::abort();
        }
    if (place != r.processes.size()) {
        std::fprintf(stderr, "process readings for no record\n");
        std::abort();
    }
    // Every socket is held by a descriptor, and every descriptor's socket is
    // one of the table's: a reader that joins them finds each.
    std::vector<bool> held(r.sockets.size(), false);
    for (std::size_t i = 0; i < r.processes.size(); ++i) {
        const ProcessReading p = processReading(r, i);
        for (std::uint32_t k = 0; k < p.socketCount; ++k) {
            const std::uint32_t socket = socketAt(p, k).second;
            if (socket >= held.size()) {
                std::fprintf(stderr, "a descriptor of a socket the table lacks\n");
                std::abort();
            }
            held[socket] = true;
        }
    }
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!held[i] || (i > 0 && socketReading(r, i).inode <= socketReading(r, i - 1).inode)) {
            std::fprintf(stderr, "a socket no descriptor holds, or sockets out of order\n");
            std::abort();
        }
}

// Every value of every row, as the engines are given them: null, or the
// bytes of a text or a number.
using Rows = std::vector<std::vector<std::optional<std::string>>>;
void addValues(std::vector<std::optional<std::string>>* row, const RowValue* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (values[i].kind == RowValue::kNull) row->emplace_back();
        else if (values[i].kind == RowValue::kInteger) row->emplace_back(std::to_string(values[i].number));
        else if (values[i].kind == RowValue::kReal) {
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", values[i].real);
            row->emplace_back(text);
        }
        else row->emplace_back(std::string(values[i].text));
}
// The rows an image gives, counted table by table.
struct CollectSink : RowSink {
    Rows tables[kRowTables];
    void add(RowTable t, std::int64_t, const RowValue*, int) { tables[t].emplace_back(); }
    int begin(const RowValue* values, int count) override {
        add(kSnapshotsRow, 7, values, count);
        return 1;
    }
    bool row(RowTable t, const RowValue* values, int count) override {
        add(t, 7, values, count);
        return true;
    }
    bool end() override { return true; }
};
// Every row the script writes, by its COPY table, as it was given.
struct TapRows : CopyTap {
    std::map<std::string, Rows> tables;
    void row(const std::string& table, const RowValue* lead, std::size_t leading, const RowValue* values,
             std::size_t count) override {
        std::vector<std::optional<std::string>>& row = tables[table].emplace_back();
        addValues(&row, lead, leading);
        addValues(&row, values, count);
    }
};

[[noreturn]] void copyFault(const char* what, const std::string& line) {
    std::fprintf(stderr, "the COPY script: %s: %.200s\n", what, line.c_str());
    std::abort();
}

// COPY's text form read back as the server reads it: a block from its COPY
// line to a line of "\." alone; a line a row, tab-separated; \N alone is
// NULL; backslash escapes undone. psql reads a line only up to a NUL, so none
// may appear anywhere.
void readCopy(const std::string& script, std::map<std::string, Rows>* tables) {
    if (script.find('\0') != std::string::npos) copyFault("a NUL", "");
    Rows* table = nullptr;
    for (std::size_t at = 0; at < script.size();) {
        const std::size_t end = script.find('\n', at);
        if (end == std::string::npos) copyFault("a last line without its end", script.substr(at));
        const std::string line = script.substr(at, end - at);
        at = end + 1;
        if (table == nullptr) {
            const std::size_t name = line.find(' ', 5);
            if (line.rfind("COPY vumo_", 0) != 0 || name == std::string::npos || line.size() < 12 ||
                line.compare(name, 2, " (") != 0 || line.compare(line.size() - 12, 12, " FROM STDIN;") != 0)
                copyFault("a line outside a COPY block", line);
            table = &(*tables)[line.substr(5, name - 5)];
            continue;
        }
        if (line == "\\.") {
            table = nullptr;
            continue;
        }
        std::vector<std::optional<std::string>>& row = table->emplace_back();
        std::string value;
        bool null = false;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == '\t') {
                if (null && !value.empty()) copyFault("\\N within a value", line);
                if (null) row.emplace_back();
                else row.emplace_back(value);
                value.clear();
                null = false;
                continue;
            }
            if (line[i] == '\r') copyFault("a bare carriage return", line);
            if (line[i] != '\\') {
                value += line[i];
                continue;
            }
            if (++i == line.size()) copyFault("a backslash at a line's end", line);
            switch (line[i]) {
                case '\\': value += '\\'; break;
                case 't': value += '\t'; break;
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 'N': if (!value.empty() || (i + 1 < line.size() && line[i + 1] != '\t')) copyFault("\\N within a value", line);
                          null = true; break;
                default: copyFault("an escape we never write", line);
            }
        }
    }
    if (table != nullptr) copyFault("a COPY block left open", "");
}

// The rows that vumo-query --postgresql writes for an accepted image read
// back, table by table, row for row, column for column and byte for byte,
// as the script was given them; and as many rows of each documented table
// counted as the image gives every engine.
void checkCopyRows(const LoadedImage& image) {
    ImageOrigin origin;
    origin.file = "fuzz\tname\\.img";
    origin.sha256 = std::string(64, 'a');
    CollectSink given;
    bool added = false;
    if (!imageRows(image, origin, &given, &added)) std::abort();
    char* text = nullptr;
    std::size_t textLen = 0;
    std::FILE* out = open_memstream(&text, &textLen);
    if (out == nullptr) std::abort();
    std::uint64_t counts[kRowTables];
    TapRows tap;
    const bool written = writeCopyRows(image, origin, 7, out, counts, &added, &tap);
    std::fclose(out);
    const std::string script(text, textLen);
    std::free(text);
    if (!written) copyFault("an accepted image could not be written", "");
    std::map<std::string, Rows> read;
    readCopy(script, &read);
    for (int t = 0; t < kRowTables; ++t)
        if (counts[t] != given.tables[t].size()) copyFault("rows counted otherwise than given", tableColumns(static_cast<RowTable>(t)).table);
    if (read.size() != tap.tables.size()) copyFault("tables that read back otherwise", "");
    for (const auto& [table, rows] : tap.tables)
        if (read[table] != rows) copyFault("rows that read back otherwise", table);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> image;
    if (size == 0) return 0;
    if (size >= 8 && std::memcmp(data, "VUMOSNAP", 8) == 0) {
        image.assign(data, data + size);
    } else if ((data[0] & 0x40) != 0) {
        // Bit 6 of the first byte: the rest is the readings beside the
        // snapshot of a committed version-5 image (app1 at 04:00).
        static const std::vector<unsigned char> app1 = [] {
            LoadedImage i;
            if (readImage(VUMO_SOURCE_DIR "/tests/images/app1/app1-20261216T040000Z.img", &i) != NO_ERROR) std::abort();
            return std::vector<unsigned char>(i.bytes.data(), i.bytes.data() + i.readingsAt - 4);
        }();
        image = app1;
        const std::size_t n = size - 1;
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<unsigned char>(n >> (8 * i)));
        image.insert(image.end(), data + 1, data + size);
    } else if (size >= 5) {
        // Bit 0 of the first byte chooses our base or the next four bytes as
        // the image's base. Bit 1 makes it an image of a whole machine, up to
        // 1.5 MiB longer than vumo's buffer (bits 2 to 5 say how much): the
        // bytes stand at its start and again at its end, so that address
        // words can name places past vumo's buffer.
        std::uint32_t base = kAddressBase;
        if (data[0] & 1) std::memcpy(&base, data + 1, 4);
        const std::size_t rest = size - 5;
        if (data[0] & 2) {
            const std::size_t length = kSnapshotSize + ((data[0] >> 2 & 15u) + 1) * 98304;
            std::vector<unsigned char> whole(length, 0);
            const std::size_t n = rest < length / 2 ? rest : length / 2;
            std::memcpy(whole.data(), data + 5, n);
            std::memcpy(whole.data() + length - n, data + 5, n);
            image = imageBytes(whole.data(), static_cast<std::uint32_t>(length), base);
        } else {
            image = imageBytes(data + 5, static_cast<std::uint32_t>(rest < kSnapshotSize ? rest : kSnapshotSize), base);
        }
    } else {
        return 0;
    }
    static LoadedImage loaded;
    if (loadImage(image.data(), image.size(), &loaded, true) != NO_ERROR) return 0;
    const std::uint64_t bufferSize = loaded.view.size;
    const QTOPLEVEL* top = useImage(loaded);
    if (loaded.readings.present) checkReadingsMeaning(loaded, top);
    checkCopyRows(loaded);
    checkPrinted(printed([&] { listEverything(top); }), maxListingBytes(bufferSize), "a listing");

    // An empty machine: the diff prints every row of the image, marked.
    static std::vector<unsigned char> empty;
    if (empty.empty()) {
        empty.assign(kSnapshotSize, 0);
        auto* e = reinterpret_cast<QTOPLEVEL*>(empty.data());
        e->globalRec = snapAddress(sizeof(QTOPLEVEL));
    }
    checkPrinted(printed([&] { diffEverything(top, reinterpret_cast<const QTOPLEVEL*>(empty.data())); }),
                 maxDiffBytes(bufferSize, kSnapshotSize), "vumo-diff");
    return 0;
}
